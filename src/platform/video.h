// The PC's colour text screen: 80 x 25 cells of (character, attribute) with a
// cursor, and the video BIOS services (int 10h) the programs use. Programs
// write the cells directly (DIRECTVIDEO on) or through the services; the
// display (display.h) shows the cells on a terminal.
#pragma once

#include <array>
#include <cstdint>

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

// The one screen of the program. Rows and columns are 0-based here.
class Video {
 public:
  Cell& At(int row, int column) { return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]; }
  const Cell& At(int row, int column) const {
    return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
  }
  // Writes one cell and counts the change for the display.
  void Put(int row, int column, Cell cell);

  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  void SetCursor(int row, int column);

  // Rises with every change of a cell or the cursor, so the display knows when to repaint.
  std::uint64_t generation() const { return generation_; }
  void Touch() { ++generation_; }

  // The video BIOS services, as int 10h offers them (0-based positions).
  void BiosSetCursor(int row, int column);                                   // AH=02h
  void BiosWriteCharAttr(std::uint8_t c, std::uint8_t attribute, int count);  // AH=09h, cursor stays
  void BiosWriteChar(std::uint8_t c, int count);                              // AH=0Ah, attribute kept
  void BiosTeletype(std::uint8_t c);  // AH=0Eh: BEL, BS, LF, CR act; other characters advance, scrolling the screen
  // AH=06h / 07h: scroll the rectangle up or down by `lines` (0 clears it), filling with `fill`.
  void BiosScrollUp(int lines, int top, int left, int bottom, int right, std::uint8_t fill);
  void BiosScrollDown(int lines, int top, int left, int bottom, int right, std::uint8_t fill);

  void Clear(std::uint8_t attribute = Attribute::Normal);

 private:
  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells_{};
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  std::uint64_t generation_ = 0;
};

Video& Screen();

}  // namespace platform
