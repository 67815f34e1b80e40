// The character set of the caller's terminal. The door writes and reads code
// page 437; for a caller whose terminal reads UTF-8 the caller's port (and only
// it: the local screen and a transfer program's bytes are never translated)
// sends every character 128-255 as the UTF-8 of its glyph and reads the
// caller's UTF-8 back into code page 437. The terminal's set is configured, or
// found out at the start of the call by asking the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/config.h"
#include "dos/serial_port.h"

namespace door {

// The set the caller's port speaks: Cp437 (bytes as the door writes them, the
// start of every call) or Utf8.
CallerCharset CallerLineCharset();
void SetCallerLineCharset(CallerCharset charset);

// The bytes the door's character `c` takes on the caller's line (`c` itself
// unless translated; the text lives as long as `c`).
std::string_view CallerLineBytes(const char& c);
// How many bytes `text` takes on the caller's line.
std::size_t CallerLineSize(std::string_view text);

// Whether a whole character from the caller is waiting on `port`: in UTF-8
// the bytes that have come are read through the decoder until one is
// complete (a character split across reads waits for its last byte).
bool CallerCharacterWaiting(dos::SerialPort* port);
// The waiting character, or 0 when none is.
char TakeCallerCharacter(dos::SerialPort* port);
// Empties the port's receive buffer and forgets a character half read.
void FlushCallerInput(dos::SerialPort* port);

// A cursor position report's place (ESC [ row ; column R).
struct CursorPosition {
  int row = 0;
  int column = 0;
};

// Reads cursor position reports from a terminal's bytes, one byte at a time;
// every other byte is dropped. Numbers are held at kMaxNumber.
class PositionReportReader {
 public:
  enum class State : std::uint8_t { Idle, Escape, Row, Column };
  enum class Action : std::uint8_t { None, BeginRow, RowDigit, BeginColumn, ColumnDigit, Report };
  static constexpr int kMaxNumber = 9999;

  std::optional<CursorPosition> Feed(std::uint8_t byte);

 private:
  State state_ = State::Idle;
  CursorPosition position_;
};

// What the start of an AUTO call found: the set, whether the terminal
// answered both questions, how many columns the test character moved the
// cursor (nullopt when unanswered or moved to another row), and the telnet
// client's terminal type (empty when none was named).
struct CallerTerminal {
  CallerCharset charset = CallerCharset::Cp437;
  bool answered = false;
  std::optional<int> moved;
  std::string terminal_type;
};

// The test character: one character that is two bytes in UTF-8 and takes one
// column wherever it is shown as one character.
inline constexpr std::string_view kCharsetTestCharacter = "\xc3\xa2";  // U+00E2
// How long each answer is waited for: about a second, in ticks.
inline constexpr std::uint32_t kCharsetAnswerTicks = 18;

// Asks the terminal on the caller's port, as the call starts: its cursor
// position, the test character, the position again, then writes spaces over
// what the character left and puts the cursor back. A cursor moved by one
// column is a UTF-8 terminal; moved by more, or no answer within
// kCharsetAnswerTicks, is code page 437. The answers are taken off the line
// and never reach the door as keys. On a telnet line the client is asked for
// its terminal type at the same time (`com_number`'s transport). Sets the
// caller's set and returns what it found.
CallerTerminal FindCallerTerminal(int com_number);

// The activity-log line that names what FindCallerTerminal found.
std::string CallerTerminalLogLine(const CallerTerminal& found);

}  // namespace door
