#include "door/runtime/terminal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "data/config.h"
#include "door/runtime/caller.h"
#include "door/runtime/caller_charset.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "dos/ansi_console.h"
#include "dos/caller_line.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/timers.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"
#include "platform/video.h"

namespace door {

const std::array<std::string_view, 16> kColourTable = {
    "\033[0m\033[30m", "\033[0m\033[34m", "\033[0m\033[32m", "\033[0m\033[36m",
    "\033[0m\033[31m", "\033[0m\033[35m", "\033[0m\033[33m", "\033[0m\033[37m",
    "\033[1;30m",      "\033[1;34m",      "\033[1;32m",      "\033[1;36m",
    "\033[1;31m",      "\033[1;35m",      "\033[1;33m",      "\033[1;37m",
};

namespace {

namespace Ascii = platform::Ascii;
namespace PcColour = platform::PcColour;

constexpr char kFirstPrintable = 32;
constexpr char kLastPrintable = 126;
// A text is sent only when the transmit buffer has this much room beyond it
// (CR, LF and one byte to spare).
constexpr std::size_t kRoomBeyondText = 3;
constexpr std::size_t kFirstWordLength = 12;
constexpr std::uint32_t kSecondsPerMinute = 60;
constexpr std::string_view kRubOut = "\b \b";
constexpr std::string_view kLocalNewLine = "\r\n";
constexpr std::string_view kCallerNewLine = "\r\n";
// Form feed and character 16: for the local console only.
constexpr char kLocalOnlyCharacters[] = {dos::kAnsiFormFeed, dos::kAnsiPause};
// The next local-only character from `start` on, or npos (the nearer of two
// searches for a single character, which run at memchr's speed).
std::size_t FindLocalOnly(std::string_view text, std::size_t start) {
  return std::min(text.find(kLocalOnlyCharacters[0], start), text.find(kLocalOnlyCharacters[1], start));
}

// The longest the door's queued output is waited for before a program takes
// the caller's line or the SysOp's terminal.
constexpr std::chrono::seconds kOutputDrainLimit{5};

namespace pause_ms {
constexpr std::uint16_t CarrierLost = 400;
constexpr std::uint16_t TimeExpired = 800;
constexpr std::uint16_t Inactivity = 1000;
}  // namespace pause_ms

struct TerminalState {
  bool local_echo = true;
  bool rip_file_showing = false;
  bool control_panels = false;
  SysOpEventKind sysop_event = SysOpEventKind::None;
  std::int32_t inactivity_seconds = 180;
  bool carrier_loss_reported = false;  // the call is ending because the caller has gone
  bool ended_for_inactivity = false;
};

TerminalState& State() {
  static TerminalState state;
  return state;
}

bool IsPrintable(char c) { return c >= kFirstPrintable && c <= kLastPrintable; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The caller's port as the terminal sees it. The door keeps calling these
// whenever it is not in local mode; while the port is not open (it failed to
// open, or the error handler closed it) they touch no port: nothing is sent,
// nothing is received, and the line counts as up, so the SysOp can go on with
// the call locally until the board ends the door.
namespace remote {

dos::SerialPort* OpenPort() { return PortOpen() ? CallerPort() : nullptr; }

bool HasRoomFor(std::size_t bytes) {
  dos::SerialPort* port = OpenPort();
  return port == nullptr || dos::OutputRoom(port) >= bytes;
}

// Queues a text in one go (translated for a UTF-8 caller); false when the
// port refused a character.
bool QueueText(std::string_view text) {
  dos::SerialPort* port = OpenPort();
  if (port == nullptr) return true;
  if (CallerLineCharset() != CallerCharset::Utf8) {
    dos::QueueText(port, text);
  } else {
    std::string bytes;
    for (const char c : text) bytes += CallerLineBytes(c);
    dos::QueueText(port, bytes);
  }
  return dos::CommStatus() == dos::comm_code::kSuccess;
}

// The whole text or nothing (its first 255 characters; translated, in pieces
// of at most 255 bytes, each whole or nothing: a text that does not fit
// raises the port's error at the piece that does not); false when the port
// raised an error.
bool SendString(std::string_view text) {
  dos::SerialPort* port = OpenPort();
  if (port == nullptr) return true;
  const platform::ShortText<255> cut(text);
  if (CallerLineCharset() != CallerCharset::Utf8) {
    dos::SendString(port, cut);
    return dos::CommStatus() == dos::comm_code::kSuccess;
  }
  std::string piece;
  for (const char& c : cut.view()) {
    const std::string_view bytes = CallerLineBytes(c);
    if (piece.size() + bytes.size() > cut.kCapacity) {
      dos::SendString(port, platform::ShortText<255>(piece));
      if (dos::CommStatus() != dos::comm_code::kSuccess) return false;
      piece.clear();
    }
    piece += bytes;
  }
  dos::SendString(port, platform::ShortText<255>(piece));
  return dos::CommStatus() == dos::comm_code::kSuccess;
}

bool HasInput() {
  dos::SerialPort* port = OpenPort();
  return port != nullptr && CallerCharacterWaiting(port);
}

char Take() {
  dos::SerialPort* port = OpenPort();
  return port != nullptr ? TakeCallerCharacter(port) : '\0';
}

void FlushInput() {
  if (dos::SerialPort* port = OpenPort()) FlushCallerInput(port);
}

bool CtsHigh() {
  dos::SerialPort* port = OpenPort();
  return port == nullptr || dos::CtsHigh(port);
}

// Without an open port the line counts as up until the board ends the door
// (SIGHUP or SIGTERM), which is carrier loss like any other.
bool CarrierPresent() {
  dos::SerialPort* port = OpenPort();
  if (port == nullptr) return !dos::LineHungUp();
  return dos::CarrierPresent(port);
}

}  // namespace remote

std::string WithBoardName(std::string_view before, std::string_view after = {}) {
  std::string text(before);
  text += BoardName();
  text += after;
  return text;
}

[[noreturn]] void InactivityTimeOut() {
  State().ended_for_inactivity = true;
  SetColour(PcColour::White, PcColour::Yellow);
  SendText("", true);
  SendText(WithBoardName("Inactivity time-out. Returning to "), true);
  dos::DelayMs(pause_ms::Inactivity);
  SetColour(PcColour::White, PcColour::White);
  EndCall();
}

[[noreturn]] void TimeExpired() {
  SetColour(PcColour::White, PcColour::Yellow);
  SendText("", true);
  SendText(WithBoardName("Your time has expired. Returning to ", "."), true);
  dos::DelayMs(pause_ms::TimeExpired);
  EndCall();
}

// The caller has gone: only the SysOp is told.
[[noreturn]] void CarrierLost() {
  State().carrier_loss_reported = true;
  WriteLocal("Carrier lost", true);
  WriteLocal(WithBoardName("Returning to "), true);
  dos::DelayMs(pause_ms::CarrierLost);
  EndCall();
}

enum class KeyFilter : std::uint8_t { Any, Printable, Digits };

// DEL is the Backspace key of xterm, PuTTY and the Linux console: every key
// wait hands it on as character 8, so each reader rubs out with either.
char AsBackspace(char key) { return key == Ascii::Del ? Key::Backspace : key; }

// 8, 13 and 32-126 for the filtered wait; any key for the others.
bool Accepted(KeyFilter filter, char key) {
  if (filter != KeyFilter::Printable) return true;
  return key == Key::Backspace || key == Key::Enter || IsPrintable(key);
}

bool Echoed(KeyFilter filter, char key) {
  switch (filter) {
    case KeyFilter::Any: return IsPrintable(key);
    case KeyFilter::Printable: return false;
    case KeyFilter::Digits: return IsDigit(key);
  }
  return false;
}

// When a key wait with no key must look again: at its inactivity limit or
// when the caller's time runs out; at once when the caller has gone or the
// call ended for inactivity, which need no more waiting.
std::chrono::steady_clock::time_point NextCheck(const dos::TickTimer& inactivity) {
  if ((CallEnding() && EndedForInactivity()) || (!LocalMode() && !remote::CarrierPresent())) {
    return platform::MonotonicNow();
  }
  return std::min(dos::TimerDeadline(inactivity), TimeRunsOut());
}

// The key waits: one key from the SysOp or the caller, watching inactivity,
// the time left and the carrier. A pass makes its time and carrier checks
// before it hands back the key it found. An extended local key runs its SysOp
// function and gives 0. While the call is ending, each of those endings ends
// the wait with 0 instead.
char WaitKey(KeyFilter filter) {
  dos::TickTimer inactivity;
  dos::StartTimerSeconds(inactivity, static_cast<std::uint32_t>(State().inactivity_seconds));
  bool sysop_key = false;
  for (;;) {
    if (!KeyWaiting()) SleepUntil(NextCheck(inactivity));
    if (CallEnding() && EndedForInactivity()) return 0;  // nobody to wait for
    if (dos::TimerDone(inactivity)) {
      if (CallEnding()) return 0;
      InactivityTimeOut();
    }

    std::optional<char> result;
    if (LocalKeyWaiting()) {
      const char key = AsBackspace(dos::ReadKey());
      if (key != 0) {
        if (Accepted(filter, key)) result = key;
      } else {
        HandleSysOpKey(static_cast<std::uint8_t>(dos::ReadKey()));
        sysop_key = true;
      }
    }

    if (MinutesLeft() < 1) {
      if (CallEnding()) return 0;
      TimeExpired();
    }

    if (!LocalMode()) {
      if (!remote::CarrierPresent()) {
        if (CallEnding()) return 0;
        CarrierLost();
      }
      // A local key found in this pass leaves the caller's character waiting.
      if (!result && remote::HasInput()) {
        const char c = AsBackspace(remote::Take());
        remote::FlushInput();  // type-ahead is not kept
        if (remote::CtsHigh() && Accepted(filter, c)) result = c;
      }
    }

    if (result) {
      if (Echoed(filter, *result)) EchoChar(*result);
      return *result;
    }
    if (sysop_key) return 0;
  }
}

// Character 16 in a text: the caller and the SysOp get a pause.
void PauseForKey() {
  SendText("Press any key to continue...");
  GetKey();
  SendText("", true);
}

}  // namespace

bool LocalEcho() { return State().local_echo; }
void SetLocalEcho(bool on) { State().local_echo = on; }
bool RipFileShowing() { return State().rip_file_showing; }
void SetRipFileShowing(bool on) { State().rip_file_showing = on; }
bool ControlPanels() { return State().control_panels; }
void SetControlPanels(bool on) { State().control_panels = on; }
SysOpEventKind SysOpEvent() { return State().sysop_event; }
void SetSysOpEvent(SysOpEventKind event) { State().sysop_event = event; }
std::int32_t InactivitySeconds() { return State().inactivity_seconds; }
bool EndedForInactivity() { return State().ended_for_inactivity; }
void SetInactivitySeconds(std::int32_t seconds) { State().inactivity_seconds = seconds; }

void StartTerminal() {
  dos::SetAnsiFormFeed(ClearScreen);
  dos::SetAnsiPause(PauseForKey);
}

// Form feed and character 16 are not sent: the local console acts on them
// (its clear-screen and pause procedures), and what those do reaches the
// caller in its place in the text, so the caller sees the text in the order
// the SysOp does.
void SendText(std::string_view text, bool new_line) {
  const bool to_port = !LocalMode() && !RipFileShowing();
  if (to_port && !remote::HasRoomFor(CallerLineSize(text) + kRoomBeyondText)) return;
  for (std::size_t start = 0;;) {
    const std::size_t stop = FindLocalOnly(text, start);
    const std::string_view piece = text.substr(start, stop == std::string_view::npos ? stop : stop - start);
    if (to_port && !remote::QueueText(piece)) return;
    if (LocalEcho()) dos::AnsiWrite(piece);
    if (stop == std::string_view::npos) break;
    if (LocalEcho()) dos::AnsiChar(text[stop]);
    start = stop + 1;
  }
  if (new_line) {
    if (to_port) static_cast<void>(remote::QueueText(kCallerNewLine));
    if (LocalEcho()) dos::AnsiWrite(kLocalNewLine);
  }
}

// The mended wait for clear-to-send gives its time slices back and ends the
// call when the caller is gone, so a dropped line cannot hold the node. Once
// the call is ending for that reason, RIP text (the goodbye's) is dropped
// instead of ending the call a second time.
void SendRip(std::string_view text, bool new_line) {
  if (LocalMode()) return;
  for (;;) {
    if (remote::OpenPort() == nullptr) return;
    if (!remote::CarrierPresent()) {
      if (State().carrier_loss_reported || CallEnding()) return;
      CarrierLost();
    }
    if (remote::CtsHigh()) break;
    dos::ReleaseTimeSlice();
  }
  if (remote::SendString(text) && new_line) static_cast<void>(remote::QueueText(kCallerNewLine));
}

// A caller whose line has stalled loses the echo rather than the call: with
// no room left the character is not queued, as SendText drops a text.
void EchoChar(char c) {
  const std::string_view character(&c, 1);
  if (!LocalMode() && remote::HasRoomFor(CallerLineSize(character))) static_cast<void>(remote::QueueText(character));
  dos::AnsiChar(c);
}

bool CallerConnected() { return LocalMode() || remote::CarrierPresent(); }

// The local screen always takes the second colour: a monochrome caller's
// colour text goes to the caller only, and the local console is given the
// second colour's text, so the local ANSI state follows what is shown.
void SetColour(std::uint8_t monochrome, std::uint8_t colour) {
  constexpr std::uint8_t kColourMask = platform::Attribute::ForegroundMask;
  const bool echo = LocalEcho();
  if (echo) dos::TextColor(colour);
  if (TheCaller().colour) {
    SendText(kColourTable[colour & kColourMask]);
    return;
  }
  SetLocalEcho(false);
  SendText(kColourTable[monochrome & kColourMask]);
  SetLocalEcho(echo);
  if (echo) WriteLocal(kColourTable[colour & kColourMask]);
}

// Erase in Display leaves the cursor where it was on ECMA-48 terminals; the
// home after it puts the next text at the top there as on a BBS terminal.
void ClearScreen() {
  dos::ClrScr();
  if (!LocalMode()) SendText("\033[2J\033[H");
}

void ResetRipScreen() {
  SendRip("", true);
  SendRip("!|1K|*", true);
}

void MoveCursor(int column, int row) {
  dos::GotoXY(column, row);
  if (!LocalMode()) SendText("\033[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

char GetKey() { return WaitKey(KeyFilter::Any); }
char GetKeyNoEcho() { return WaitKey(KeyFilter::Printable); }
char GetDigitKey() { return WaitKey(KeyFilter::Digits); }

// Waits for a key without taking it. The mended loop gives its time slices
// back while nothing happens. While the call is ending, a lost line or
// inactivity ends the wait instead of the call.
void WaitForKey() {
  dos::TickTimer inactivity;
  dos::StartTimerSeconds(inactivity, static_cast<std::uint32_t>(State().inactivity_seconds));
  for (;;) {
    if (SysOpEvent() != SysOpEventKind::None) return;
    if (!LocalMode() && !remote::CarrierPresent()) {
      if (CallEnding()) return;
      EndCall();
    }
    const bool waiting = KeyWaiting();
    if (waiting) return;
    if (CallEnding() && EndedForInactivity()) return;
    if (dos::TimerDone(inactivity)) {
      if (CallEnding()) return;
      InactivityTimeOut();
    }
    SleepUntil(dos::TimerDeadline(inactivity));
  }
}

void CheckTimeLeft() {
  if (MinutesLeft() <= 0) TimeExpired();
}

std::string ReadLine() {
  constexpr std::size_t kMaxLine = 255;
  std::string text;
  char key = 0;
  do {
    // A full line echoes no further character, so the caller sees what the
    // line holds and a Backspace rubs out the character it removes.
    key = text.size() < kMaxLine ? GetKey() : GetKeyNoEcho();
    if (IsPrintable(key)) {
      if (text.size() < kMaxLine) text += key;
    } else if (key == Key::Backspace && !text.empty()) {
      text.pop_back();
      SendText(kRubOut);
    }
  } while (key != Key::Enter && SysOpEvent() == SysOpEventKind::None);
  SetSysOpEvent(SysOpEventKind::None);
  return text.empty() ? std::string("\r") : text;
}

std::string ReadCommand() {
  constexpr std::string_view kCommandLetters = "CDEFNQRT";
  constexpr int kMaxCommandKeys = 4;
  std::string text;
  int count = 0;
  for (;;) {
    const char key = GetKeyNoEcho();
    const char upper = platform::UpperCaseChar(key);
    const bool letter = kCommandLetters.find(upper) != std::string_view::npos;
    if (IsDigit(upper) || letter) {
      ++count;
      SendText(std::string_view(&key, 1));
      text += key;
      if (letter && ControlPanels() && !RipFileShowing()) break;
    } else if (key == Key::Backspace && !text.empty()) {
      --count;
      text.pop_back();
      SendText(kRubOut);
    }
    if (key == Key::Enter || SysOpEvent() != SysOpEventKind::None || count == kMaxCommandKeys) break;
  }
  SetSysOpEvent(SysOpEventKind::None);
  return text.empty() ? std::string("\r") : text;
}

void PurgeInput() {
  if (!LocalMode()) {
    remote::FlushInput();
    return;
  }
  while (dos::KeyPressed()) dos::ReadKey();
}

void DrainOutputToCaller() {
  const auto until = std::chrono::steady_clock::now() + kOutputDrainLimit;
  while (PortOpen() && CallerConnected() && std::chrono::steady_clock::now() < until) {
    std::uint16_t receive_free = 0, transmit_free = 0, receive_used = 0, transmit_used = 0;
    dos::Driver().BufferCounts(CallerPort(), receive_free, transmit_free, receive_used, transmit_used);
    if (transmit_used == 0) return;
    dos::ReleaseTimeSlice();
  }
}

bool KeyWaiting() {
  if (LocalKeyWaiting()) return true;
  return !LocalMode() && remote::HasInput();
}

bool LocalKeyWaiting() { return dos::KeyPressed(); }

std::int32_t MinutesLeft() { return static_cast<std::int32_t>(dos::SecondsLeft(CallTimer()) / kSecondsPerMinute); }

std::chrono::steady_clock::time_point TimeRunsOut() { return dos::WhenSecondsLeftBelow(CallTimer(), kSecondsPerMinute); }

void SleepUntil(platform::IdleDeadline deadline) {
  const platform::IdleUntil until(deadline);
  dos::ReleaseTimeSlice();
}

std::string NumberText(std::int64_t value, int width) { return platform::NumberText(value, width); }

void UpperCase(std::string& text) { text = platform::UpperCase(text); }

std::string FirstWord(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {};
  return std::string(text.substr(0, std::min(space, kFirstWordLength)));
}

void WriteLocal(std::string_view text, bool new_line) {
  dos::AnsiWrite(text);
  if (new_line) dos::AnsiWrite(kLocalNewLine);
}

void NormalLocalColours() { dos::NormVideo(); }

}  // namespace door
