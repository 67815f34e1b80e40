#include "dos/ansi_console.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "dos/console.h"
#include "platform/ascii.h"
#include "platform/child_process.h"
#include "platform/pc_colours.h"
#include "platform/video.h"

namespace dos {
namespace {

namespace Ascii = platform::Ascii;

constexpr std::size_t kMaxPending = 10;
constexpr std::size_t kParameters = 5;
constexpr std::size_t kMaxDigits = 5;

// The size the sequences' region clears work with, whatever the window.
constexpr int kScreenWidth = 80;
constexpr int kScreenHeight = 25;

// ESC[J and ESC[K without a number clear everything (2) rather than from the
// cursor (0); reversing clears blink.
constexpr bool kStandardEraseDefault = false;
constexpr bool kReverseClearsBlink = true;

namespace Sgr {
constexpr std::uint16_t Reset = 0;
constexpr std::uint16_t Bold = 1;
constexpr std::uint16_t Underline = 4;
constexpr std::uint16_t Blink = 5;
constexpr std::uint16_t RapidBlink = 6;
constexpr std::uint16_t Reverse = 7;
constexpr std::uint16_t Concealed = 8;
constexpr std::uint16_t ReverseOff = 27;
constexpr std::uint16_t ForegroundFirst = 30;
constexpr std::uint16_t ForegroundLast = 37;
constexpr std::uint16_t BackgroundFirst = 40;
constexpr std::uint16_t BackgroundLast = 47;
}  // namespace Sgr

enum class State : std::uint8_t { Plain = 0, Escape = 1, Bracket = 2, Semicolon = 3, Number = 4 };

enum class Action : std::uint8_t {
  None,
  Print,          // plain text to the console
  BeginSequence,  // ESC: the pending characters start afresh with it
  Pause,          // character 16
  FormFeed,
  ShowPending,
  Digit,
  NextParameter,
  Final,
};

// One row of a state's table: a byte in first..last runs the action and moves
// to next. The rows of a state are tried in order and the last covers every
// byte, so no byte leaves the parser without a transition.
struct Transition {
  std::uint8_t first;
  std::uint8_t last;
  Action action;
  State next;
};

constexpr Transition kPlainTable[] = {
    {Ascii::Esc, Ascii::Esc, Action::BeginSequence, State::Escape},
    {kAnsiPause, kAnsiPause, Action::Pause, State::Plain},
    {kAnsiFormFeed, kAnsiFormFeed, Action::FormFeed, State::Plain},
    {0x00, 0xFF, Action::Print, State::Plain},
};

// The bytes that leave plain text, as the table above has them: every row but
// the last is one byte, and the last prints.
constexpr std::size_t kPlainRows = sizeof kPlainTable / sizeof kPlainTable[0];
static_assert(kPlainRows == 4 && kPlainTable[kPlainRows - 1].action == Action::Print &&
              kPlainTable[kPlainRows - 1].next == State::Plain);
static_assert(kPlainTable[0].first == kPlainTable[0].last && kPlainTable[1].first == kPlainTable[1].last &&
              kPlainTable[2].first == kPlainTable[2].last);
constexpr char kNotPlain[] = {static_cast<char>(kPlainTable[0].first), static_cast<char>(kPlainTable[1].first),
                              static_cast<char>(kPlainTable[2].first)};

// How much of `text` is plain from its start.
std::size_t PlainPrefix(std::string_view text) {
  const auto at = std::find_if(text.begin(), text.end(), [](char c) {
    return c == kNotPlain[0] || c == kNotPlain[1] || c == kNotPlain[2];
  });
  return static_cast<std::size_t>(at - text.begin());
}

constexpr Transition kEscapeTable[] = {
    {'[', '[', Action::None, State::Bracket},
    {0x00, 0xFF, Action::ShowPending, State::Plain},
};

// After ESC [ and inside a number; '=' and '?' (private-mode markers) are ignored.
constexpr Transition kBracketTable[] = {
    {'0', '9', Action::Digit, State::Number},       {'=', '=', Action::None, State::Bracket},
    {'?', '?', Action::None, State::Bracket},       {';', ';', Action::NextParameter, State::Semicolon},
    {0x00, 0xFF, Action::Final, State::Plain},
};

constexpr Transition kNumberTable[] = {
    {'0', '9', Action::Digit, State::Number},       {'=', '=', Action::None, State::Number},
    {'?', '?', Action::None, State::Number},        {';', ';', Action::NextParameter, State::Semicolon},
    {0x00, 0xFF, Action::Final, State::Plain},
};

// Two ';' in a row make the sequence invalid.
constexpr Transition kSemicolonTable[] = {
    {'0', '9', Action::Digit, State::Number},       {'=', '=', Action::None, State::Semicolon},
    {'?', '?', Action::None, State::Semicolon},     {';', ';', Action::ShowPending, State::Plain},
    {0x00, 0xFF, Action::Final, State::Plain},
};

std::span<const Transition> TableFor(State state) {
  switch (state) {
    case State::Plain:
      return kPlainTable;
    case State::Escape:
      return kEscapeTable;
    case State::Bracket:
      return kBracketTable;
    case State::Semicolon:
      return kSemicolonTable;
    case State::Number:
      return kNumberTable;
  }
  return kPlainTable;
}

const Transition& Lookup(State state, std::uint8_t c) {
  const std::span<const Transition> table = TableFor(state);
  for (const Transition& t : table) {
    if (c >= t.first && c <= t.last) return t;
  }
  return table.back();
}

struct Parameter {
  std::array<char, kMaxDigits> digits{};
  std::size_t length = 0;
  std::uint16_t value = 0;
  bool missing = false;
};

void DefaultClearScreen() { ClrScr(); }
void DefaultBell() { Tone(220, 200); }
void DefaultPause() {}

struct AnsiState {
  State state = State::Plain;
  std::array<std::uint8_t, kMaxPending> pending{};
  std::size_t pending_count = 0;
  std::array<Parameter, kParameters> parameters{};
  std::size_t parameter_number = 1;
  AnsiModes modes;
  std::uint8_t saved_column = 1;
  std::uint8_t saved_row = 1;
  AnsiProcedure clear_screen = DefaultClearScreen;
  AnsiProcedure bell = DefaultBell;
  AnsiProcedure form_feed = DefaultClearScreen;
  AnsiProcedure pause = DefaultPause;
};

AnsiState& Ansi() {
  static AnsiState state;
  return state;
}

void ShowPending() {
  AnsiState& a = Ansi();
  const std::size_t count = a.pending_count;
  const auto pending = a.pending;
  ResetAnsi();
  for (std::size_t i = 0; i < count; ++i) PutCh(static_cast<char>(pending[i]));
}

// An unknown final: the pending characters as text, except that a form feed
// clears the screen and a bell rings.
void ShowPendingOfUnknownFinal() {
  AnsiState& a = Ansi();
  const std::size_t count = a.pending_count;
  const auto pending = a.pending;
  const AnsiProcedure clear_screen = a.clear_screen;
  const AnsiProcedure bell = a.bell;
  ResetAnsi();
  for (std::size_t i = 0; i < count; ++i) {
    if (pending[i] == kAnsiFormFeed) {
      clear_screen();
    } else if (pending[i] == Ascii::Bel) {
      bell();
    } else {
      PutCh(static_cast<char>(pending[i]));
    }
  }
}

// The parameter texts as numbers: an empty text counts as 1 and is marked
// missing. Five digits can exceed 16 bits; such a value stays at 65535, so a
// huge count still reads as huge.
void ConvertParameters(std::uint8_t final) {
  for (Parameter& p : Ansi().parameters) {
    if (p.length == 0) {
      p.value = 1;
      p.missing = true;
      continue;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < p.length; ++i) value = value * 10 + static_cast<std::uint32_t>(p.digits[i] - '0');
    p.value = value > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(value);
    p.missing = false;
  }
  Parameter& first = Ansi().parameters[0];
  if ((final == 'J' || final == 'K') && first.missing) first.value = kStandardEraseDefault ? 0 : 2;
  if (final >= 'A' && final <= 'D' && first.value == 0) first.value = 1;
}

// Cursor positioning: below 1 counts as 1; beyond the window the cursor stays.
void MoveTo(int column, int row) { GotoXY(column < 1 ? 1 : column, row < 1 ? 1 : row); }

bool RowInWindow(int row) {
  const ConsoleWindow w = CurrentWindow();
  return row >= 1 && row <= w.bottom - w.top + 1;
}

// Columns a..b of a row: to the end of the line when b is the last column,
// else b - a + 1 spaces in the current attribute.
void ClearColumns(int a, int b, int row) {
  if (!RowInWindow(row)) return;
  MoveTo(a, row);
  if (b == kScreenWidth) {
    ClrEol();
  } else {
    for (int i = a; i <= b; ++i) PutCh(' ');
  }
}

void ClearRegion(int x1, int y1, int x2, int y2) {
  const int x = WhereX();
  const int y = WhereY();
  if (y1 == y2) {
    ClearColumns(x1, x2, y1);
  } else {
    ClearColumns(x1, kScreenWidth, y1);
    for (int row = y1 + 1; row < y2; ++row) ClearColumns(1, kScreenWidth, row);
    ClearColumns(1, x2, y2);
  }
  GotoXY(x, y);
}

std::uint8_t SwapNibbles(std::uint8_t attribute) {
  return static_cast<std::uint8_t>(((attribute & 0x0F) << 4) | ((attribute & 0xF0) >> 4));
}

void ChangeAttribute(std::uint16_t value) {
  AnsiModes& m = Ansi().modes;
  std::uint8_t attribute = TextAttr();
  if (m.reverse) attribute = SwapNibbles(attribute);
  const std::uint8_t fg = attribute & platform::Attribute::ForegroundMask;
  const std::uint8_t bg = attribute & platform::Attribute::BackgroundMask;
  if (value == Sgr::Reset) {
    attribute = platform::Attribute::Normal;
    m = AnsiModes{};
  } else if (value == Sgr::Bold || value == Sgr::Underline) {
    m.bold = true;
  } else if (value == Sgr::Blink || value == Sgr::RapidBlink) {
    m.blink = true;
  } else if (value == Sgr::Reverse) {
    m.reverse = true;
  } else if (value == Sgr::Concealed) {
    attribute = 0x00;
  } else if (value == Sgr::ReverseOff) {
    m.reverse = false;
  } else if (value >= Sgr::ForegroundFirst && value <= Sgr::ForegroundLast) {
    attribute = static_cast<std::uint8_t>(bg + platform::kPcAnsiColourSwap[value - Sgr::ForegroundFirst]);
  } else if (value >= Sgr::BackgroundFirst && value <= Sgr::BackgroundLast) {
    attribute = static_cast<std::uint8_t>(fg + 16 * platform::kPcAnsiColourSwap[value - Sgr::BackgroundFirst]);
  }
  if (m.reverse) {
    attribute = SwapNibbles(attribute);
    if (kReverseClearsBlink) attribute &= static_cast<std::uint8_t>(~platform::Attribute::Blink);
  }
  if (m.bold) attribute |= platform::Attribute::Intensity;
  if (m.blink) attribute |= platform::Attribute::Blink;
  SetTextAttr(attribute);
}

void ExecuteFinal(std::uint8_t final) {
  AnsiState& a = Ansi();
  ConvertParameters(final);
  const int p1 = a.parameters[0].value;
  const int p2 = a.parameters[1].value;
  const int x = WhereX();
  const int y = WhereY();
  switch (final) {
    case 'H':
    case 'f':
      MoveTo(p2, p1);
      break;
    case 'A':
      MoveTo(x, y - p1);
      break;
    case 'B':
      MoveTo(x, y + p1);
      break;
    case 'C':
      MoveTo(x + p1, y);
      break;
    case 'D':
      MoveTo(x - p1, y);
      break;
    case 'J':
      if (p1 == 0) {
        ClearRegion(x, y, kScreenWidth, kScreenHeight);
      } else if (p1 == 1) {
        ClearRegion(1, 1, x, y);
      } else if (p1 == 2) {
        a.clear_screen();
      }
      break;
    case 'K':
      if (p1 == 0) {
        ClearRegion(x, y, kScreenWidth, y);
      } else if (p1 == 1) {
        ClearRegion(1, y, x, y);
      } else if (p1 == 2) {
        ClearRegion(1, y, kScreenWidth, y);
      }
      break;
    case 'h':
    case 'l':
      break;  // mode changes are ignored
    case 'm':
      for (std::size_t i = 0; i < a.parameter_number; ++i) ChangeAttribute(a.parameters[i].value);
      break;
    case 'n':
      break;  // a status report has nobody to answer
    case 's':
      a.saved_column = static_cast<std::uint8_t>(x);
      a.saved_row = static_cast<std::uint8_t>(y);
      break;
    case 'u':
      MoveTo(a.saved_column, a.saved_row);
      break;
    default:
      ShowPendingOfUnknownFinal();
      return;
  }
  ResetAnsi();
}

}  // namespace

void StartAnsiConsole() {
  AnsiState& a = Ansi();
  ResetAnsi();
  a.modes = AnsiModes{};
  a.saved_column = 1;
  a.saved_row = 1;
  a.clear_screen = DefaultClearScreen;
  a.bell = DefaultBell;
}

void ResetAnsi() {
  AnsiState& a = Ansi();
  a.state = State::Plain;
  a.pending_count = 0;
  a.parameters = {};
  a.parameter_number = 1;
}

void AnsiChar(char ch) {
  AnsiState& a = Ansi();
  const auto c = static_cast<std::uint8_t>(ch);
  if (a.state == State::Plain) a.pending_count = 0;
  if (a.pending_count < kMaxPending) a.pending[a.pending_count++] = c;

  const Transition& t = Lookup(a.state, c);
  a.state = t.next;
  switch (t.action) {
    case Action::None:
    case Action::BeginSequence:
      break;
    case Action::Print:
      a.pending_count = 0;
      PutCh(ch);
      break;
    case Action::Pause:
      a.pending_count = 0;
      a.pause();
      break;
    case Action::FormFeed:
      a.pending_count = 0;
      a.form_feed();
      break;
    case Action::ShowPending:
      ShowPending();
      break;
    case Action::Digit: {
      Parameter& p = a.parameters[a.parameter_number - 1];
      if (p.length < kMaxDigits) p.digits[p.length++] = ch;
      break;
    }
    case Action::NextParameter:
      if (++a.parameter_number > kParameters) ShowPending();
      break;
    case Action::Final:
      ExecuteFinal(c);
      break;
  }
}

// Outside a sequence, the text up to the next ESC, pause or form feed is plain
// and goes to the console in one piece.
void AnsiWrite(std::string_view text) {
  AnsiState& a = Ansi();
  while (!text.empty()) {
    if (a.state == State::Plain) {
      const std::size_t plain = PlainPrefix(text);
      if (plain > 0) {
        a.pending_count = 0;
        WriteText(text.substr(0, plain));
        text.remove_prefix(plain);
        continue;
      }
    }
    AnsiChar(text.front());
    text.remove_prefix(1);
  }
}

void SetAnsiClearScreen(AnsiProcedure procedure) { Ansi().clear_screen = procedure ? procedure : DefaultClearScreen; }
void SetAnsiBell(AnsiProcedure procedure) { Ansi().bell = procedure ? procedure : DefaultBell; }
void SetAnsiFormFeed(AnsiProcedure procedure) { Ansi().form_feed = procedure ? procedure : DefaultClearScreen; }
void SetAnsiPause(AnsiProcedure procedure) { Ansi().pause = procedure ? procedure : DefaultPause; }

AnsiModes CurrentAnsiModes() { return Ansi().modes; }

// ---------------------------------------------------------------------------
// Outside programs inside a window.

namespace {

struct ChildOutcome {
  int exit_code = 0;
  std::uint16_t error = 0;
};

ChildOutcome& LastChild() {
  static ChildOutcome outcome;
  return outcome;
}

constexpr int kTabWidth = 8;

void SetBiosCursor(const ChildWindow& w) { platform::Screen().BiosSetCursor(w.row, w.column); }

void WindowLineFeed(ChildWindow& w) {
  if (w.row < w.bottom) {
    ++w.row;
  } else {
    platform::Screen().BiosScrollUp(1, w.top, w.left, w.bottom, w.right, w.attribute);
  }
}

void WindowWrite(ChildWindow& w, std::uint8_t c) {
  platform::Video& v = platform::Screen();
  v.BiosSetCursor(w.row, w.column);
  v.BiosWriteCharAttr(c, w.attribute, 1);
  if (++w.column > w.right) {
    w.column = w.left;
    WindowLineFeed(w);
  }
}

}  // namespace

void PutWindowChar(ChildWindow& w, std::uint8_t c) {
  switch (c) {
    case Ascii::Bel:
      break;
    case Ascii::Bs:
      if (w.column > w.left) {
        --w.column;
        platform::Video& v = platform::Screen();
        v.BiosSetCursor(w.row, w.column);
        v.BiosWriteCharAttr(' ', w.attribute, 1);
      }
      break;
    case Ascii::Tab:
      do {
        WindowWrite(w, ' ');
      } while ((w.column - w.left) % kTabWidth != 0);
      break;
    case Ascii::Lf:
      WindowLineFeed(w);
      break;
    case Ascii::Cr:
      w.column = w.left;
      break;
    default:
      WindowWrite(w, c);
      break;
  }
  SetBiosCursor(w);
}

// On the PC the program's console output was caught by taking over interrupts
// 21h, 10h and 29h for the length of the run and putting the saved vectors
// back afterwards. Here the program writes to a pty and every byte of it comes
// to PutWindowChar; there are no vectors to take over or to put back.
std::uint16_t ExecInWindow(const std::string& program, const std::string& command_line, int left, int top,
                           int right, int bottom, std::uint8_t attribute) {
  if (left < 1 || top < 1 || left > right || top > bottom || right > platform::kScreenColumns ||
      bottom > platform::kScreenRows) {
    return kBadWindow;
  }
  ChildWindow w;
  w.left = left - 1;
  w.top = top - 1;
  w.right = right - 1;
  w.bottom = bottom - 1;
  w.attribute = attribute;
  const platform::Video& v = platform::Screen();
  w.column = std::clamp(v.cursor_column(), w.left, w.right);
  w.row = std::clamp(v.cursor_row(), w.top, w.bottom);
  SetBiosCursor(w);

  platform::PtySize size;
  size.rows = static_cast<std::uint16_t>(bottom - top + 1);
  size.columns = static_cast<std::uint16_t>(right - left + 1);
  const platform::ChildResult result =
      platform::RunChildOnPty(program, platform::SplitCommandLine(command_line), platform::CurrentEnvironment(),
                              [&w](std::uint8_t c) { PutWindowChar(w, c); }, size);
  LastChild().exit_code = result.exit_code;
  LastChild().error = platform::Code(result.error);
  return 0;
}

int LastChildExitCode() { return LastChild().exit_code; }
std::uint16_t LastChildError() { return LastChild().error; }

}  // namespace dos
