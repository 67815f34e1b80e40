// The local ANSI interpreter: turns the escape sequences of text meant for a
// caller's ANSI terminal into cursor moves, clears and colours on the local
// console, and runs outside programs with their output kept inside a
// rectangle of the screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace dos {

// Start-up step: ResetAnsi, attribute modes off, the clear-screen procedure :=
// clear the local window, the bell procedure := a 220 Hz tone for 200 ms. The
// form-feed and pause procedures stay as installed: the door runtime starts
// before the local console.
void StartAnsiConsole();

void ResetAnsi();
void AnsiChar(char c);
void AnsiWrite(std::string_view text);

// The procedures the interpreter calls. The clear-screen and bell procedures
// serve ESC[2J and the bell; form feed and character 16 in plain text call the
// door's own operations, installed by the door runtime (form feed: its
// ClearScreen; character 16: its "Press any key" pause). Until then form feed
// clears the local window and character 16 does nothing. nullptr puts a
// procedure back to its default.
// The two plain-text characters that call the door's operations.
constexpr char kAnsiFormFeed = platform::Ascii::Ff;
constexpr char kAnsiPause = platform::Ascii::Dle;  // character 16
using AnsiProcedure = void (*)();
void SetAnsiClearScreen(AnsiProcedure procedure);
void SetAnsiBell(AnsiProcedure procedure);
void SetAnsiFormFeed(AnsiProcedure procedure);
void SetAnsiPause(AnsiProcedure procedure);

// The interpreter's attribute modes, for tests.
struct AnsiModes {
  bool bold = false, blink = false, reverse = false;
};
AnsiModes CurrentAnsiModes();

// Result of ExecInWindow for an empty or inverted rectangle.
constexpr std::uint16_t kBadWindow = 99;

// Runs `program` with `command_line` (split into arguments, never through a
// shell), its screen output confined to the rectangle left..right, top..bottom
// (1-based screen columns and rows) in `attribute`. Returns 99 for a bad
// rectangle (empty, inverted, or reaching past the screen; nothing runs),
// otherwise 0; the program's exit code is then LastChildExitCode(), and a
// program that could not be started leaves its DOS error in LastChildError().
std::uint16_t ExecInWindow(const std::string& program, const std::string& command_line, int left, int top,
                           int right, int bottom, std::uint8_t attribute);
int LastChildExitCode();
std::uint16_t LastChildError();

// The window put-character step of ExecInWindow, for the child's output bytes.
struct ChildWindow {
  int left = 0, top = 0, right = 79, bottom = 24;  // 0-based screen coordinates
  std::uint8_t attribute = 0x0C;
  int column = 0, row = 0;  // the window cursor, 0-based screen coordinates
};
void PutWindowChar(ChildWindow& window, std::uint8_t c);

}  // namespace dos
