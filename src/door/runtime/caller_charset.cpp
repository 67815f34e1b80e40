#include "door/runtime/caller_charset.h"

#include <algorithm>
#include <span>

#include "door/runtime/caller.h"
#include "dos/caller_line.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/timers.h"
#include "platform/ascii.h"
#include "platform/byte_table.h"
#include "platform/cp437.h"

namespace door {
namespace {

namespace Ascii = platform::Ascii;

constexpr unsigned char kFirstHigh = 0x80;
constexpr std::string_view kAskPosition = "\033[6n";

struct CharsetState {
  CallerCharset charset = CallerCharset::Cp437;
  platform::Utf8ToCp437 decoder;
  std::optional<char> waiting;  // a character decoded and not yet taken
};

CharsetState& State() {
  static CharsetState state;
  return state;
}

bool Translated(unsigned char c) { return c >= kFirstHigh && State().charset == CallerCharset::Utf8; }

// --- cursor position reports --------------------------------------------------

using ReportState = PositionReportReader::State;
using ReportAction = PositionReportReader::Action;

using Transition = platform::ByteTransition<ReportAction, ReportState>;

constexpr std::uint8_t kEsc = static_cast<std::uint8_t>(Ascii::Esc);

// ESC anywhere starts a report afresh; a byte that fits no report is dropped.
constexpr Transition kIdle[] = {
    {0x00, kEsc - 1, ReportAction::None, ReportState::Idle},
    {kEsc, kEsc, ReportAction::None, ReportState::Escape},
    {kEsc + 1, 0xFF, ReportAction::None, ReportState::Idle},
};
constexpr Transition kEscape[] = {
    {0x00, kEsc - 1, ReportAction::None, ReportState::Idle},
    {kEsc, kEsc, ReportAction::None, ReportState::Escape},
    {kEsc + 1, '[' - 1, ReportAction::None, ReportState::Idle},
    {'[', '[', ReportAction::BeginRow, ReportState::Row},
    {'[' + 1, 0xFF, ReportAction::None, ReportState::Idle},
};
constexpr Transition kRow[] = {
    {0x00, kEsc - 1, ReportAction::None, ReportState::Idle},
    {kEsc, kEsc, ReportAction::None, ReportState::Escape},
    {kEsc + 1, '0' - 1, ReportAction::None, ReportState::Idle},
    {'0', '9', ReportAction::RowDigit, ReportState::Row},
    {':', ':', ReportAction::None, ReportState::Idle},
    {';', ';', ReportAction::BeginColumn, ReportState::Column},
    {'<', 0xFF, ReportAction::None, ReportState::Idle},
};
constexpr Transition kColumn[] = {
    {0x00, kEsc - 1, ReportAction::None, ReportState::Idle},
    {kEsc, kEsc, ReportAction::None, ReportState::Escape},
    {kEsc + 1, '0' - 1, ReportAction::None, ReportState::Idle},
    {'0', '9', ReportAction::ColumnDigit, ReportState::Column},
    {'9' + 1, 'R' - 1, ReportAction::None, ReportState::Idle},
    {'R', 'R', ReportAction::Report, ReportState::Idle},
    {'R' + 1, 0xFF, ReportAction::None, ReportState::Idle},
};

constexpr std::span<const Transition> TableOf(ReportState state) {
  switch (state) {
    case ReportState::Idle: return kIdle;
    case ReportState::Escape: return kEscape;
    case ReportState::Row: return kRow;
    case ReportState::Column: return kColumn;
  }
  return kIdle;
}

static_assert(platform::CoversEveryByte(kIdle) && platform::CoversEveryByte(kEscape) &&
              platform::CoversEveryByte(kRow) && platform::CoversEveryByte(kColumn));

constexpr int kDecimalBase = 10;

void AddDigit(int& number, std::uint8_t digit) {
  number = std::min(number * kDecimalBase + (digit - '0'), PositionReportReader::kMaxNumber);
}

// --- the test at the start of the call -----------------------------------------

// The caller's port, raw: the test's bytes go out untranslated and its
// answers are read before any decoding.
class RawLine {
 public:
  explicit RawLine(dos::SerialPort* port) : port_(port) {}

  // The port is still the caller's: an error on it closes it.
  bool Open() const { return CallerPort() == port_; }

  void Send(std::string_view bytes) {
    for (const char c : bytes) {
      if (!Open()) return;
      dos::Driver().QueueChar(port_, static_cast<std::uint8_t>(c));
    }
  }

  // The next position report, read within kCharsetAnswerTicks; every other
  // byte that comes meanwhile is dropped. Nothing when the time runs out or
  // the caller has gone.
  std::optional<CursorPosition> AwaitPosition() {
    dos::TickTimer timer;
    dos::StartTimerTicks(timer, kCharsetAnswerTicks);
    for (;;) {
      if (!Open()) return std::nullopt;
      while (dos::Driver().HasInput(port_)) {
        std::uint8_t byte = 0;
        dos::Driver().TakeChar(port_, byte);
        if (const auto position = reader_.Feed(byte)) return position;
      }
      if (dos::TimerDone(timer) || !dos::CarrierPresent(port_)) return std::nullopt;
      dos::ReleaseTimeSlice();
    }
  }

 private:
  dos::SerialPort* port_;
  PositionReportReader reader_;
};

std::string CursorTo(const CursorPosition& at) {
  return "\033[" + std::to_string(at.row) + ";" + std::to_string(at.column) + "H";
}

// Waits, within kCharsetAnswerTicks, for the telnet client to name its
// terminal or refuse to.
std::string AwaitTerminalType(int com_number, dos::SerialPort* port) {
  dos::TickTimer timer;
  dos::StartTimerTicks(timer, kCharsetAnswerTicks);
  for (;;) {
    if (const std::optional<std::string> name = dos::CallerTerminalType(com_number)) return *name;
    if (dos::TimerDone(timer) || CallerPort() != port || !dos::CarrierPresent(port)) return {};
    dos::ReleaseTimeSlice();
  }
}

}  // namespace

CallerCharset CallerLineCharset() { return State().charset; }

void SetCallerLineCharset(CallerCharset charset) {
  State().charset = charset == CallerCharset::Utf8 ? CallerCharset::Utf8 : CallerCharset::Cp437;
  State().decoder.Reset();
  State().waiting.reset();
}

std::string_view CallerLineBytes(const char& c) {
  const auto byte = static_cast<unsigned char>(c);
  return Translated(byte) ? platform::Cp437Glyph(byte) : std::string_view(&c, 1);
}

std::size_t CallerLineSize(std::string_view text) {
  if (State().charset != CallerCharset::Utf8) return text.size();
  std::size_t size = 0;
  for (const char& c : text) size += CallerLineBytes(c).size();
  return size;
}

bool CallerCharacterWaiting(dos::SerialPort* port) {
  CharsetState& state = State();
  if (state.charset != CallerCharset::Utf8) return dos::Driver().HasInput(port);
  while (!state.waiting && dos::Driver().HasInput(port)) {
    std::uint8_t byte = 0;
    dos::Driver().TakeChar(port, byte);
    state.waiting = state.decoder.Feed(byte);
  }
  return state.waiting.has_value();
}

char TakeCallerCharacter(dos::SerialPort* port) {
  CharsetState& state = State();
  if (state.charset != CallerCharset::Utf8) {
    std::uint8_t c = 0;
    dos::Driver().TakeChar(port, c);
    return static_cast<char>(c);
  }
  if (!CallerCharacterWaiting(port)) return 0;
  const char c = *state.waiting;
  state.waiting.reset();
  return c;
}

void FlushCallerInput(dos::SerialPort* port) {
  dos::FlushInput(port);
  State().decoder.Reset();
  State().waiting.reset();
}

std::optional<CursorPosition> PositionReportReader::Feed(std::uint8_t byte) {
  for (const Transition& t : TableOf(state_)) {
    if (byte < t.first || byte > t.last) continue;
    state_ = t.next;
    switch (t.action) {
      case Action::None: break;
      case Action::BeginRow: position_ = {}; break;
      case Action::RowDigit: AddDigit(position_.row, byte); break;
      case Action::BeginColumn: position_.column = 0; break;
      case Action::ColumnDigit: AddDigit(position_.column, byte); break;
      case Action::Report: return position_;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

CallerTerminal FindCallerTerminal(int com_number) {
  SetCallerLineCharset(CallerCharset::Cp437);
  CallerTerminal found;
  dos::SerialPort* port = CallerPort();
  if (port == nullptr) return found;
  const bool asked = dos::AskCallerTerminalType(com_number);

  RawLine line(port);
  line.Send(kAskPosition);
  if (const std::optional<CursorPosition> before = line.AwaitPosition()) {
    line.Send(kCharsetTestCharacter);
    line.Send(kAskPosition);
    const std::optional<CursorPosition> after = line.AwaitPosition();
    found.answered = after.has_value();
    // A wrap to the next row moved the cursor by something other than one.
    if (after && after->row == before->row) found.moved = after->column - before->column;
    // As many spaces as the character took, or as it has bytes when that is unknown.
    const int width = found.moved && *found.moved >= 1 && *found.moved <= static_cast<int>(kCharsetTestCharacter.size())
                          ? *found.moved
                          : static_cast<int>(kCharsetTestCharacter.size());
    line.Send(CursorTo(*before) + std::string(static_cast<std::size_t>(width), ' ') + CursorTo(*before));
  }
  if (asked) found.terminal_type = AwaitTerminalType(com_number, port);
  found.charset = found.moved == 1 ? CallerCharset::Utf8 : CallerCharset::Cp437;
  SetCallerLineCharset(found.charset);
  return found;
}

std::string CallerTerminalLogLine(const CallerTerminal& found) {
  std::string line = "Terminal type ";
  line += found.terminal_type.empty() ? std::string("not named") : found.terminal_type;
  line += found.charset == CallerCharset::Utf8 ? "; UTF-8 caller" : "; CP437 caller";
  if (!found.answered) {
    line += " (no answer)";
  } else if (!found.moved) {
    line += " (moved to another row)";
  } else if (found.charset != CallerCharset::Utf8) {
    line += " (moved " + std::to_string(*found.moved) + ")";
  }
  return line;
}

}  // namespace door
