#include "dos/console.h"

#include <optional>

#include "platform/ascii.h"
#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/video.h"

namespace dos {
namespace {

namespace Ascii = platform::Ascii;

constexpr std::uint8_t kBlank = ' ';

struct ConsoleState {
  ConsoleWindow window;
  std::uint8_t attribute = platform::Attribute::Normal;
  std::uint8_t start_attribute = platform::Attribute::Normal;
  bool direct_video = true;
  bool check_snow = false;
  std::optional<std::uint8_t> pending_scan;  // the second half of an extended key
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

bool ValidWindow(int left, int top, int right, int bottom) {
  return left >= 1 && left <= right && right <= platform::kScreenColumns && top >= 1 && top <= bottom &&
         bottom <= platform::kScreenRows;
}

// The window in 0-based screen coordinates.
struct Rect {
  int left, top, right, bottom;
};
Rect WindowRect() {
  const ConsoleWindow& w = State().window;
  return {w.left - 1, w.top - 1, w.right - 1, w.bottom - 1};
}

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

// The cursor lives in Video so that the display shows it and the BIOS services
// see it; it is read back clamped into the window, so that output never lands
// outside the window even after something else moved the cursor.
struct Position {
  int row, column;
};
Position Cursor() {
  const Rect r = WindowRect();
  const platform::Video& v = platform::Screen();
  return {Clamp(v.cursor_row(), r.top, r.bottom), Clamp(v.cursor_column(), r.left, r.right)};
}

void SetCursor(Position p) {
  platform::Video& v = platform::Screen();
  if (State().direct_video) {
    v.SetCursor(p.row, p.column);
  } else {
    v.BiosSetCursor(p.row, p.column);
  }
}

void StoreCell(Position p, std::uint8_t c) {
  platform::Video& v = platform::Screen();
  const std::uint8_t attribute = State().attribute;
  if (State().direct_video) {
    v.Put(p.row, p.column, platform::Cell{c, attribute});
  } else {
    v.BiosSetCursor(p.row, p.column);
    v.BiosWriteCharAttr(c, attribute, 1);
  }
}

// Blanks columns from..to of one screen row in the current attribute.
void BlankCells(int row, int from, int to) {
  platform::Video& v = platform::Screen();
  const std::uint8_t attribute = State().attribute;
  if (State().direct_video) {
    v.FillRow(row, from, to, platform::Cell{kBlank, attribute});
  } else {
    v.BiosSetCursor(row, from);
    v.BiosWriteCharAttr(kBlank, attribute, to - from + 1);
  }
}

void ScrollWindowUp() {
  const Rect r = WindowRect();
  platform::Video& v = platform::Screen();
  if (!State().direct_video) {
    v.BiosScrollUp(1, r.top, r.left, r.bottom, r.right, State().attribute);
    return;
  }
  for (int row = r.top; row < r.bottom; ++row) v.CopyRow(row, row + 1, r.left, r.right);
  BlankCells(r.bottom, r.left, r.right);
}

void LineFeed(Position& p) {
  if (p.row < WindowRect().bottom) {
    ++p.row;
  } else {
    ScrollWindowUp();
  }
}

}  // namespace

void StartConsole() {
  ConsoleState& s = State();
  s.window = ConsoleWindow{};
  s.attribute = platform::Attribute::Normal;
  s.start_attribute = s.attribute;
  s.pending_scan.reset();
  SetCursor({0, 0});
}

void SetDirectVideo(bool on) { State().direct_video = on; }

// Kept only so the setting can be read and reported; no store waits for anything.
void SetCheckSnow(bool on) { State().check_snow = on; }

void Window(int left, int top, int right, int bottom) {
  if (!ValidWindow(left, top, right, bottom)) return;
  State().window = ConsoleWindow{left, top, right, bottom};
  SetCursor({top - 1, left - 1});
}

ConsoleWindow CurrentWindow() { return State().window; }

void GotoXY(int column, int row) {
  const Rect r = WindowRect();
  if (column < 1 || row < 1 || r.left + column - 1 > r.right || r.top + row - 1 > r.bottom) return;
  SetCursor({r.top + row - 1, r.left + column - 1});
}

int WhereX() { return Cursor().column - WindowRect().left + 1; }
int WhereY() { return Cursor().row - WindowRect().top + 1; }

std::uint8_t TextAttr() { return State().attribute; }
void SetTextAttr(std::uint8_t attribute) { State().attribute = attribute; }

void TextColor(std::uint8_t colour) {
  State().attribute = static_cast<std::uint8_t>((State().attribute & 0x70) | (colour & platform::Attribute::ForegroundMask));
}

void TextBackground(std::uint8_t colour) {
  State().attribute = static_cast<std::uint8_t>((State().attribute & 0x8F) | ((colour & 0x07) << 4));
}

void NormVideo() { State().attribute = State().start_attribute; }

void ClrScr() {
  const Rect r = WindowRect();
  if (State().direct_video) {
    for (int row = r.top; row <= r.bottom; ++row) BlankCells(row, r.left, r.right);
  } else {
    platform::Screen().BiosScrollUp(0, r.top, r.left, r.bottom, r.right, State().attribute);
  }
  SetCursor({r.top, r.left});
}

void ClrEol() {
  const Position p = Cursor();
  BlankCells(p.row, p.column, WindowRect().right);
  SetCursor(p);
}

namespace {

// One character at p, which moves on as PutCh moves the cursor.
void Put(const Rect& r, Position& p, char c) {
  switch (c) {
    case Ascii::Bel:
      platform::DisplayBell();
      break;
    case Ascii::Bs:
      if (p.column > r.left) --p.column;
      break;
    case Ascii::Lf:
      LineFeed(p);
      break;
    case Ascii::Cr:
      p.column = r.left;
      break;
    default:
      StoreCell(p, static_cast<std::uint8_t>(c));
      if (++p.column > r.right) {
        p.column = r.left;
        LineFeed(p);
      }
      break;
  }
}

}  // namespace

void PutCh(char c) { WriteText(std::string_view(&c, 1)); }

// The cursor is read once and set once for the whole text.
void WriteText(std::string_view text) {
  if (text.empty()) return;
  const Rect r = WindowRect();
  Position p = Cursor();
  for (const char c : text) Put(r, p, c);
  SetCursor(p);
}

void WriteLine(std::string_view text) {
  WriteText(text);
  PutCh(Ascii::Cr);
  PutCh(Ascii::Lf);
}

// The PC sounds the speaker for `ms` and waits that long; here the tone is the
// display's bell and nothing waits: a bell is no reason to hold up a node that
// is also serving a caller.
void Tone(unsigned hz, unsigned ms) {
  static_cast<void>(hz);
  static_cast<void>(ms);
  platform::DisplayBell();
}

bool KeyPressed() { return State().pending_scan.has_value() || platform::KeyAvailable(); }

char ReadKey() {
  ConsoleState& s = State();
  if (s.pending_scan) {
    const std::uint8_t scan = *s.pending_scan;
    s.pending_scan.reset();
    return static_cast<char>(scan);
  }
  const platform::PcKey key = platform::TakeKey();
  if (key.ascii == 0) s.pending_scan = key.scan;
  return static_cast<char>(key.ascii);
}

}  // namespace dos
