#include "platform/video.h"

#include <algorithm>

#include "platform/ascii.h"

namespace platform {
namespace {

constexpr std::uint8_t kBlank = ' ';

constexpr int kLastRow = kScreenRows - 1;
constexpr int kLastColumn = kScreenColumns - 1;

bool OnScreen(int row, int column) { return row >= 0 && row < kScreenRows && column >= 0 && column < kScreenColumns; }

std::uint8_t High(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }
std::uint8_t Low(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }
std::uint16_t Word(std::uint8_t high, std::uint8_t low) { return static_cast<std::uint16_t>((high << 8) | low); }

}  // namespace

void Video::Set(int row, int column, Cell cell) {
  Cell& target = At(row, column);
  if (target == cell) return;
  target = cell;
  ++generation_;
}

void Video::Put(int row, int column, Cell cell) {
  if (OnScreen(row, column)) Set(row, column, cell);
}

void Video::CopyRow(int to, int from, int left, int right) {
  left = std::max(left, 0);
  right = std::min(right, kLastColumn);
  if (to == from || !OnScreen(to, 0) || !OnScreen(from, 0) || left > right) return;
  const auto begin = static_cast<std::size_t>(left), end = static_cast<std::size_t>(right) + 1;
  const auto& source = cells_[static_cast<std::size_t>(from)];
  auto& target = cells_[static_cast<std::size_t>(to)];
  if (std::equal(source.begin() + begin, source.begin() + end, target.begin() + begin)) return;
  std::copy(source.begin() + begin, source.begin() + end, target.begin() + begin);
  ++generation_;
}

void Video::FillRow(int row, int left, int right, Cell cell) {
  left = std::max(left, 0);
  right = std::min(right, kLastColumn);
  if (!OnScreen(row, 0) || left > right) return;
  auto& cells = cells_[static_cast<std::size_t>(row)];
  const auto first = cells.begin() + left, last = cells.begin() + right + 1;
  if (std::all_of(first, last, [cell](const Cell& c) { return c == cell; })) return;
  std::fill(first, last, cell);
  ++generation_;
}

void Video::SetCursor(int row, int column) {
  row = std::clamp(row, 0, kLastRow);
  column = std::clamp(column, 0, kLastColumn);
  if (row == cursor_row_ && column == cursor_column_) return;
  cursor_row_ = row;
  cursor_column_ = column;
  ++generation_;
}

void Video::BiosSetCursor(int row, int column) { SetCursor(row, column); }

void Video::BiosWriteCharAttr(std::uint8_t c, std::uint8_t attribute, int count) {
  int index = cursor_row_ * kScreenColumns + cursor_column_;
  const int end = std::min(kScreenRows * kScreenColumns, index + std::max(count, 0));
  for (; index < end; ++index) Set(index / kScreenColumns, index % kScreenColumns, Cell{c, attribute});
}

void Video::BiosWriteChar(std::uint8_t c, int count) {
  int index = cursor_row_ * kScreenColumns + cursor_column_;
  const int end = std::min(kScreenRows * kScreenColumns, index + std::max(count, 0));
  for (; index < end; ++index) {
    const int row = index / kScreenColumns;
    const int column = index % kScreenColumns;
    Set(row, column, Cell{c, At(row, column).attribute});
  }
}

void Video::NextRow(std::uint8_t fill) {
  if (cursor_row_ < kLastRow) {
    SetCursor(cursor_row_ + 1, cursor_column_);
  } else {
    BiosScrollUp(1, 0, 0, kLastRow, kLastColumn, fill);
  }
}

void Video::BiosTeletype(std::uint8_t c) {
  switch (c) {
    case Ascii::Bel: return;
    case Ascii::Bs:
      if (cursor_column_ > 0) SetCursor(cursor_row_, cursor_column_ - 1);
      return;
    case Ascii::Lf: NextRow(At(cursor_row_, cursor_column_).attribute); return;
    case Ascii::Cr: SetCursor(cursor_row_, 0); return;
    default: break;
  }
  const std::uint8_t attribute = At(cursor_row_, cursor_column_).attribute;
  Set(cursor_row_, cursor_column_, Cell{c, attribute});
  if (cursor_column_ < kLastColumn) {
    SetCursor(cursor_row_, cursor_column_ + 1);
  } else {
    SetCursor(cursor_row_, 0);
    NextRow(attribute);
  }
}

void Video::Scroll(int lines, int top, int left, int bottom, int right, std::uint8_t fill, bool up) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kLastRow);
  right = std::min(right, kLastColumn);
  if (top > bottom || left > right) return;
  const int height = bottom - top + 1;
  if (lines <= 0 || lines > height) lines = height;
  for (int i = 0; i < height; ++i) {
    // Rows are moved in the order that never reads a row already overwritten.
    const int row = up ? top + i : bottom - i;
    const int source = up ? row + lines : row - lines;
    const bool from_inside = up ? source <= bottom : source >= top;
    if (from_inside) {
      CopyRow(row, source, left, right);
    } else {
      FillRow(row, left, right, Cell{kBlank, fill});
    }
  }
}

void Video::BiosScrollUp(int lines, int top, int left, int bottom, int right, std::uint8_t fill) {
  Scroll(lines, top, left, bottom, right, fill, true);
}

void Video::BiosScrollDown(int lines, int top, int left, int bottom, int right, std::uint8_t fill) {
  Scroll(lines, top, left, bottom, right, fill, false);
}

void Video::Clear(std::uint8_t attribute) {
  for (int row = 0; row < kScreenRows; ++row) {
    for (int column = 0; column < kScreenColumns; ++column) Set(row, column, Cell{kBlank, attribute});
  }
  SetCursor(0, 0);
}

Video& Screen() {
  static Video screen;
  return screen;
}

void VideoInterrupt(Registers& regs) {
  Video& screen = Screen();
  switch (regs.ah()) {
    case videofn::kSetCursor: screen.BiosSetCursor(High(regs.dx), Low(regs.dx)); break;
    case videofn::kGetCursor:
      regs.dx = Word(static_cast<std::uint8_t>(screen.cursor_row()), static_cast<std::uint8_t>(screen.cursor_column()));
      regs.cx = Word(kCursorStartLine, kCursorEndLine);
      break;
    case videofn::kScrollUp:
    case videofn::kScrollDown: {
      const bool up = regs.ah() == videofn::kScrollUp;
      const int lines = regs.al();
      const int top = High(regs.cx), left = Low(regs.cx), bottom = High(regs.dx), right = Low(regs.dx);
      if (up) {
        screen.BiosScrollUp(lines, top, left, bottom, right, regs.bh());
      } else {
        screen.BiosScrollDown(lines, top, left, bottom, right, regs.bh());
      }
      break;
    }
    case videofn::kWriteCharAttr: screen.BiosWriteCharAttr(regs.al(), regs.bl(), regs.cx); break;
    case videofn::kWriteChar: screen.BiosWriteChar(regs.al(), regs.cx); break;
    case videofn::kTeletype: screen.BiosTeletype(regs.al()); break;
    default: break;
  }
}

}  // namespace platform
