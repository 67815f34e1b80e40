// Every text the door shows the caller and every key it takes from the
// caller: output to the port mirrored on the local console, input from the
// local keyboard and the port, and the waits that watch inactivity, the time
// left and the carrier.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/idle.h"
#include "platform/text_rules.h"

namespace door {

// Call flags.
bool LocalEcho();
void SetLocalEcho(bool on);
bool RipFileShowing();
void SetRipFileShowing(bool on);
bool ControlPanels();
void SetControlPanels(bool on);

// SysOpEvent: nothing pending, a chat in progress, or an interruption (chat,
// shell) that has just ended and makes the interrupted input give up.
enum class SysOpEventKind : std::uint8_t { None = 0, Interrupted = 2, Chat = 3 };
SysOpEventKind SysOpEvent();
void SetSysOpEvent(SysOpEventKind event);

std::int32_t InactivitySeconds();
void SetInactivitySeconds(std::int32_t seconds);
// True once the inactivity limit has ended the call: the goodbye's waits then
// wait for nobody.
bool EndedForInactivity();

// The texts that select PC colours 0-15 on the caller's terminal.
extern const std::array<std::string_view, 16> kColourTable;

namespace Key {
constexpr char Backspace = platform::Ascii::Bs;
constexpr char Enter = platform::Ascii::Cr;
constexpr char Escape = platform::Ascii::Esc;
}  // namespace Key

// Start-up step of the door runtime: installs the ANSI console's form-feed and
// pause procedures (ClearScreen and the "Press any key" pause).
void StartTerminal();

void SendText(std::string_view text, bool new_line = false);
void SendRip(std::string_view text, bool new_line = false);
void EchoChar(char c);
void SetColour(std::uint8_t monochrome, std::uint8_t colour);
void ClearScreen();
void ResetRipScreen();
void MoveCursor(int column, int row);
char GetKey();
char GetKeyNoEcho();
char GetDigitKey();
void WaitForKey();
void CheckTimeLeft();
std::string ReadLine();
std::string ReadCommand();
void PurgeInput();
// Lets what the door has queued for the caller leave the driver before a
// program takes the line over or the SysOp's shell holds the door, so the
// caller reads the door's last lines first; a caller whose line has stalled is
// given a few seconds.
void DrainOutputToCaller();
bool KeyWaiting();
// A local key is waiting (the SysOp types), as opposed to a caller's character.
bool LocalKeyWaiting();
std::int32_t MinutesLeft();
// When MinutesLeft falls below 1 and the caller's time has expired.
std::chrono::steady_clock::time_point TimeRunsOut();
// Gives the time slice back and sleeps until a key, a caller's byte, the
// carrier's loss, a signal or `deadline`: for a wait that watches nothing
// else, so a door at a prompt wakes only when something it watches changes.
void SleepUntil(platform::IdleDeadline deadline);
// The caller is still on the line: always in local mode; otherwise the
// carrier, a port that is not open counting as connected until the board
// signals a hang-up.
bool CallerConnected();

std::string NumberText(std::int64_t value, int width);
using platform::TwoDigits;
void UpperCase(std::string& text);
std::string FirstWord(std::string_view text);

// Writes on the local screen only (the caller sees nothing): the text through
// the local ANSI console, and with `new_line` the local line ended.
void WriteLocal(std::string_view text, bool new_line = false);
// Restores the normal local colours.
void NormalLocalColours();

}  // namespace door
