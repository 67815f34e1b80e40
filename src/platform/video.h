// The PC's colour text screen: 80 x 25 cells of (character, attribute) with a
// cursor, and the video BIOS services (int 10h) the programs use. Programs
// write the cells directly (DIRECTVIDEO on) or through the services; the
// display (display.h) shows the cells on a terminal.
#pragma once

#include <array>
#include <cstdint>

#include "platform/int86.h"

namespace platform {

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Text attribute: foreground bits 0-2, intensity bit 3, background bits 4-6, blink bit 7.
namespace Attribute {
constexpr std::uint8_t Normal = 0x07;
constexpr std::uint8_t ForegroundMask = 0x0F;
constexpr std::uint8_t BackgroundMask = 0xF0;
constexpr std::uint8_t Intensity = 0x08;
constexpr std::uint8_t Blink = 0x80;
}  // namespace Attribute

namespace vec {
constexpr std::uint8_t kVideo = 0x10;  // video BIOS services (AH selects)
}  // namespace vec

// Video BIOS functions (int 10h, AH) the host answers.
namespace videofn {
constexpr std::uint8_t kSetCursor = 0x02;      // BH page, DH row, DL column
constexpr std::uint8_t kGetCursor = 0x03;      // BH page -> DH row, DL column, CH/CL cursor shape
constexpr std::uint8_t kScrollUp = 0x06;       // AL lines (0 clears), BH fill, CH/CL top left, DH/DL bottom right
constexpr std::uint8_t kScrollDown = 0x07;     // as kScrollUp
constexpr std::uint8_t kWriteCharAttr = 0x09;  // AL character, BH page, BL attribute, CX count
constexpr std::uint8_t kWriteChar = 0x0A;      // AL character, BH page, CX count
constexpr std::uint8_t kTeletype = 0x0E;       // AL character, BH page
}  // namespace videofn

// The cursor shape the colour text mode starts with (first and last scan line).
constexpr std::uint8_t kCursorStartLine = 6;
constexpr std::uint8_t kCursorEndLine = 7;

// The one screen of the program. Rows and columns are 0-based here. At() takes
// a position on the screen; Put() ignores one outside it and the cursor is
// clamped into it.
class Video {
 public:
  Cell& At(int row, int column) { return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]; }
  const Cell& At(int row, int column) const {
    return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
  }
  // Writes one cell and counts the change for the display.
  void Put(int row, int column, Cell cell);
  // Row-wide forms of Put for scrolling and blanking: columns left..right of
  // one row (cut to the screen; a row off the screen is ignored) take the
  // cells of row `from` or `cell`. The display hears of a change once.
  void CopyRow(int to, int from, int left, int right);
  void FillRow(int row, int left, int right, Cell cell);

  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  void SetCursor(int row, int column);

  // Rises with every change of a cell or the cursor, so the display knows when
  // to repaint. Whoever writes through At() calls Touch().
  std::uint64_t generation() const { return generation_; }
  void Touch() { ++generation_; }

  // The video BIOS services, as int 10h offers them (0-based positions).
  void BiosSetCursor(int row, int column);  // AH=02h
  // AH=09h: `count` copies from the cursor on, running on into the following
  // rows as in video memory and stopping at the end of the screen; the cursor stays.
  void BiosWriteCharAttr(std::uint8_t c, std::uint8_t attribute, int count);
  void BiosWriteChar(std::uint8_t c, int count);  // AH=0Ah: as 09h, each cell keeps its attribute
  // AH=0Eh: BEL is ignored (no sound here), BS moves left (not past column 0),
  // LF moves down, CR goes to column 0; any other character is written keeping
  // the cell's attribute and the cursor advances, wrapping at column 80. Moving
  // down from the bottom row scrolls the whole screen up; the new row takes the
  // attribute of the cell under the cursor, as the BIOS does.
  void BiosTeletype(std::uint8_t c);
  // AH=06h / 07h: scroll the rectangle up or down by `lines` (0, or at least
  // its height, clears it), filling with blanks in `fill`. The rectangle is cut
  // to the screen; an inverted one changes nothing.
  void BiosScrollUp(int lines, int top, int left, int bottom, int right, std::uint8_t fill);
  void BiosScrollDown(int lines, int top, int left, int bottom, int right, std::uint8_t fill);

  // Blanks every cell in `attribute` and puts the cursor at the top left.
  void Clear(std::uint8_t attribute = Attribute::Normal);

 private:
  void Set(int row, int column, Cell cell);
  void NextRow(std::uint8_t fill);
  void Scroll(int lines, int top, int left, int bottom, int right, std::uint8_t fill, bool up);

  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells_{};
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  std::uint64_t generation_ = 0;
};

Video& Screen();

// Answers one int 10h call on Screen() (the functions of `videofn`; page 0 is
// the only page, so BH is not looked at). Other functions change nothing.
void VideoInterrupt(Registers& regs);

}  // namespace platform
