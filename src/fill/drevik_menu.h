// The utility's start-up and main menu.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/video.h"

namespace fill {

// The whole program: start-up, then the menu until Q ends it with exit code 0.
// Fatal start-up errors end it with exit code 1.
int RunDrevik(int argc, const char* const* argv);

// Start-up: the screen (the console and the SysOp's display), the multitasker
// detection, DebugMode from the first argument, TOLVN.CFG into Settings() with
// the console switches it holds, the requests kept in REQUESTS.PND, the SHARE
// check, and the trace log's start-up line. The program's own directory is
// taken from argv[0].
void StartDrevik(int argc, const char* const* argv);

// The main menu, pass after pass; returns never (Q ends the program).
[[noreturn]] void RunMainMenu();

// What the menu's keys choose.
enum class MenuChoice : char {
  AddLogo = 'A',
  CleanRequests = 'C',
  EditRequests = 'E',
  FillRequests = 'F',
  Shell = ' ',
  Quit = 'Q',
};

// Step 1 of a pass: the menu screen on a black background, row 20 cleared and
// "Enter your selection:" at column 1 of row 22, in white.
void DrawMainMenu();

// Step 2: reads keys until one chooses something. An extended key (0 and its
// scan code) is passed over whole, whatever its scan code is.
MenuChoice ReadMenuChoice();

// Step 3: runs the choice; Quit ends the program with exit code 0.
void RunMenuChoice(MenuChoice choice);

// The menu screen as its run-length image.
std::span<const std::uint8_t> MenuScreenImage();

// The image's codes, as DecodeScreenImage reads them.
namespace ImageCode {
constexpr std::uint8_t kLastForeground = 15;    // 0-15: foreground colour
constexpr std::uint8_t kFirstBackground = 16;   // 16-23: background colour + 16
constexpr std::uint8_t kLastBackground = 23;
constexpr std::uint8_t kNextRow = 24;           // the next row, at the same left column
constexpr std::uint8_t kBlanks = 25;            // 25 n: n+1 blanks
constexpr std::uint8_t kRepeat = 26;            // 26 n c: n+1 copies of c
constexpr std::uint8_t kToggleBlink = 27;       // the attribute's blink bit flips
constexpr std::uint8_t kFirstCharacter = 32;    // 32 and above: the character itself
}  // namespace ImageCode

// Decodes a run-length image into `video`'s cells from (row, column), 1-based,
// as stores into the colour text page: a run past column 80 goes on at the
// start of the next row, and nothing is stored beyond the last cell of the
// page. Colours start as light grey on black; codes 28-31 mean nothing and are
// passed over, and a run cut off by the end of the image stops there.
void DecodeScreenImage(std::span<const std::uint8_t> image, platform::Video& video, int row, int column);

// The ShellToDos of the menu's Space: the shell with the utility's prompt,
// "Error loading Command.com" when it cannot be started, then the program's
// own directory as the current directory again. Without a SysOp terminal for
// the shell the SysOp is told so and nothing else happens.
void ShellFromMenu();

// True when DOS's multiplex interrupt (2Fh, AX=1000h) reports SHARE installed.
bool ShareInstalled();
// Warns and waits for a key when SHARE is not installed.
void CheckShare();
// Adds the requests the door kept in REQUESTS.PND to REQUESTS.DAT before any
// menu action reads it; a move that fails is shown, waits for a key, and
// leaves REQUESTS.PND for the next start.
void TakeInPendingRequests();

// The directory part of a program path: everything before its last separator
// ("\" or "/"); C:\SF\REQ\DREVIK.EXE gives C:\SF\REQ, C:\DREVIK.EXE gives C:,
// /DREVIK.EXE gives "/".
std::string DirectoryPart(std::string_view program_path);

// Takes the program's own directory from argv[0] (made absolute): the
// directory of DREVIK.EXE when the program is installed under that name in
// its home directory, otherwise (the Linux way, a program named drevik
// anywhere) the directory it was started in, which holds TOLVN.CFG.
void SetProgramPath(std::string_view argv0);
const std::string& ProgramDirectory();

}  // namespace fill
