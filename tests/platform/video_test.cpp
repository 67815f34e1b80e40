#include "platform/video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/int86.h"

namespace {

using platform::Cell;
using platform::Video;

// Every cell of row r holds 'A' + r in attribute 10h + r, so a moved row
// shows where it came from.
char RowMark(int row) { return static_cast<char>('A' + row); }
std::uint8_t RowAttribute(int row) { return static_cast<std::uint8_t>(0x10 + row); }

void FillWithRowMarks(Video& video) {
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      video.Put(row, column, Cell{static_cast<std::uint8_t>(RowMark(row)), RowAttribute(row)});
    }
  }
}

struct Probe {
  int row, column;
  char character;
  std::uint8_t attribute;
};

void ExpectProbes(const Video& video, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    const Cell& got = video.At(p.row, p.column);
    EXPECT_EQ(got.character, static_cast<std::uint8_t>(p.character))
        << "character at row " << p.row << " column " << p.column;
    EXPECT_EQ(got.attribute, p.attribute) << "attribute at row " << p.row << " column " << p.column;
  }
}

// A probe of a cell that still holds its row mark.
Probe Kept(int row, int column) { return Probe{row, column, RowMark(row), RowAttribute(row)}; }
// A probe of a cell that now holds the mark of `from_row`.
Probe MovedFrom(int row, int column, int from_row) {
  return Probe{row, column, RowMark(from_row), RowAttribute(from_row)};
}
Probe Blank(int row, int column, std::uint8_t fill) { return Probe{row, column, ' ', fill}; }

TEST(VideoTeletype, ActsOnControlCharactersAndWrapsAndScrolls) {
  struct Row {
    const char* name;
    int start_row, start_column;
    std::string text;
    int end_row, end_column;
    std::vector<Probe> probes;
  };
  const std::uint8_t under_cursor = RowAttribute(24);
  const Row rows[] = {
      {"characters are written in the cell's attribute and advance", 0, 0, "AB", 0, 2,
       {{0, 0, 'A', RowAttribute(0)}, {0, 1, 'B', RowAttribute(0)}, Kept(0, 2)}},
      {"the cursor wraps from column 80 to the next row", 3, 78, "xyz", 4, 1,
       {{3, 78, 'x', RowAttribute(3)}, {3, 79, 'y', RowAttribute(3)}, {4, 0, 'z', RowAttribute(4)}, Kept(4, 1)}},
      {"BS moves left without erasing", 2, 5, "\b", 2, 4, {Kept(2, 4), Kept(2, 5)}},
      {"BS stops at column 0", 2, 0, "\b\b", 2, 0, {Kept(2, 0)}},
      {"CR goes to column 0 of the same row", 7, 40, "\r", 7, 0, {Kept(7, 0), Kept(7, 40)}},
      {"LF goes down and keeps the column", 7, 40, "\n", 8, 40, {Kept(7, 40), Kept(8, 40)}},
      {"CR LF starts the next row", 7, 40, "\r\n", 8, 0, {Kept(8, 0)}},
      {"LF on the bottom row scrolls the whole screen up", 24, 10, "\n", 24, 10,
       {MovedFrom(0, 0, 1), MovedFrom(0, 79, 1), MovedFrom(23, 40, 24), Blank(24, 0, under_cursor),
        Blank(24, 79, under_cursor)}},
      {"writing the last cell of the screen scrolls", 24, 79, "Q", 24, 0,
       {MovedFrom(0, 5, 1), {23, 79, 'Q', RowAttribute(24)}, MovedFrom(23, 78, 24), Blank(24, 0, under_cursor)}},
      {"BEL is ignored", 5, 5, "\a", 5, 5, {Kept(5, 5)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Video video;
    FillWithRowMarks(video);
    video.SetCursor(row.start_row, row.start_column);
    for (char c : row.text) video.BiosTeletype(static_cast<std::uint8_t>(c));
    EXPECT_EQ(video.cursor_row(), row.end_row);
    EXPECT_EQ(video.cursor_column(), row.end_column);
    ExpectProbes(video, row.probes);
  }
}

TEST(VideoTeletype, BellChangesNothingAtAll) {
  Video video;
  FillWithRowMarks(video);
  video.SetCursor(5, 5);
  const std::uint64_t before = video.generation();
  video.BiosTeletype(0x07);
  EXPECT_EQ(video.generation(), before);
}

TEST(VideoScroll, MovesTheRectangleAndFillsTheNewRows) {
  struct Row {
    const char* name;
    bool up;
    int lines, top, left, bottom, right;
    std::uint8_t fill;
    std::vector<Probe> probes;
  };
  const Row rows[] = {
      {"up one line inside a rectangle", true, 1, 5, 10, 8, 20, 0x1F,
       {MovedFrom(5, 10, 6), MovedFrom(7, 20, 8), Blank(8, 10, 0x1F), Blank(8, 20, 0x1F), Kept(5, 9), Kept(5, 21),
        Kept(4, 10), Kept(9, 10)}},
      {"up 0 lines clears the rectangle", true, 0, 2, 0, 3, 79, 0x70,
       {Blank(2, 0, 0x70), Blank(3, 79, 0x70), Kept(1, 0), Kept(4, 79)}},
      {"up by more than the height clears it", true, 10, 2, 2, 4, 4, 0x07,
       {Blank(2, 2, 0x07), Blank(4, 4, 0x07), Kept(2, 1), Kept(5, 2)}},
      {"down two lines", false, 2, 10, 0, 14, 79, 0x4E,
       {Blank(10, 0, 0x4E), Blank(11, 79, 0x4E), MovedFrom(12, 0, 10), MovedFrom(14, 5, 12), Kept(9, 0),
        Kept(15, 0)}},
      {"down 0 lines clears", false, 0, 0, 0, 0, 3, 0x00, {Blank(0, 0, 0x00), Blank(0, 3, 0x00), Kept(0, 4)}},
      {"a rectangle reaching past the screen is cut to it", true, 1, 20, 70, 30, 90, 0x07,
       {MovedFrom(20, 70, 21), MovedFrom(23, 79, 24), Blank(24, 79, 0x07), Kept(20, 69)}},
      {"an inverted rectangle changes nothing", true, 1, 8, 10, 5, 20, 0x07, {Kept(5, 10), Kept(8, 10)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Video video;
    FillWithRowMarks(video);
    if (row.up) {
      video.BiosScrollUp(row.lines, row.top, row.left, row.bottom, row.right, row.fill);
    } else {
      video.BiosScrollDown(row.lines, row.top, row.left, row.bottom, row.right, row.fill);
    }
    ExpectProbes(video, row.probes);
  }
}

TEST(VideoWrite, WritesCountCopiesFromTheCursorAndLeavesTheCursor) {
  struct Row {
    const char* name;
    bool with_attribute;
    int start_row, start_column, count;
    std::vector<Probe> probes;
  };
  const Row rows[] = {
      {"a count past the right edge runs on into the next row", true, 0, 78, 5,
       {{0, 78, 'X', 0x4E}, {0, 79, 'X', 0x4E}, {1, 0, 'X', 0x4E}, {1, 2, 'X', 0x4E}, Kept(1, 3), Kept(0, 77)}},
      {"a count past the end of the screen stops there", true, 24, 78, 5,
       {{24, 78, 'X', 0x4E}, {24, 79, 'X', 0x4E}, Kept(0, 0), Kept(0, 1)}},
      {"count 0 writes nothing", true, 3, 3, 0, {Kept(3, 3)}},
      {"without an attribute each cell keeps its own", false, 3, 79, 2,
       {{3, 79, 'X', RowAttribute(3)}, {4, 0, 'X', RowAttribute(4)}, Kept(4, 1)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Video video;
    FillWithRowMarks(video);
    video.SetCursor(row.start_row, row.start_column);
    if (row.with_attribute) {
      video.BiosWriteCharAttr('X', 0x4E, row.count);
    } else {
      video.BiosWriteChar('X', row.count);
    }
    EXPECT_EQ(video.cursor_row(), row.start_row);
    EXPECT_EQ(video.cursor_column(), row.start_column);
    ExpectProbes(video, row.probes);
  }
}

TEST(VideoCursor, IsClampedIntoTheScreen) {
  Video video;
  video.SetCursor(30, 100);
  EXPECT_EQ(video.cursor_row(), 24);
  EXPECT_EQ(video.cursor_column(), 79);
  video.BiosSetCursor(-1, -5);
  EXPECT_EQ(video.cursor_row(), 0);
  EXPECT_EQ(video.cursor_column(), 0);
}

TEST(VideoGeneration, RisesOnEveryChangeAndOnlyThen) {
  Video video;
  std::uint64_t last = video.generation();
  auto rose = [&] {
    const bool up = video.generation() > last;
    last = video.generation();
    return up;
  };
  video.Put(1, 1, Cell{'x', 0x07});
  EXPECT_TRUE(rose()) << "a new character";
  video.Put(1, 1, Cell{'x', 0x07});
  EXPECT_FALSE(rose()) << "the same cell again";
  video.Put(1, 1, Cell{'x', 0x1F});
  EXPECT_TRUE(rose()) << "a new attribute";
  video.Put(25, 0, Cell{'y', 0x07});
  EXPECT_FALSE(rose()) << "a cell off the screen";
  video.SetCursor(3, 4);
  EXPECT_TRUE(rose()) << "the cursor moved";
  video.SetCursor(3, 4);
  EXPECT_FALSE(rose()) << "the cursor stayed";
  video.Touch();
  EXPECT_TRUE(rose()) << "a direct write announced";
  // The row-wide forms scrolling and blanking use count as their cells would.
  video.FillRow(2, 0, 79, Cell{' ', 0x07});
  EXPECT_FALSE(rose()) << "blanking a blank row";
  video.FillRow(2, 70, 90, Cell{'-', 0x07});
  EXPECT_TRUE(rose()) << "filling part of a row";
  EXPECT_EQ(video.At(2, 69).character, ' ') << "left of the filled part";
  EXPECT_EQ(video.At(2, 79).character, '-') << "the fill is cut at the screen's edge";
  video.CopyRow(5, 6, 0, 79);
  EXPECT_FALSE(rose()) << "copying a row onto an equal one";
  video.CopyRow(5, 2, 75, 79);
  EXPECT_TRUE(rose()) << "copying changed cells";
  EXPECT_EQ(video.At(5, 75).character, '-');
  EXPECT_EQ(video.At(5, 74).character, ' ') << "left of the copied part";
  video.CopyRow(25, 2, 0, 79);
  video.FillRow(-1, 0, 79, Cell{'z', 0x07});
  EXPECT_FALSE(rose()) << "rows off the screen";
}

TEST(VideoClear, BlanksEveryCellAndHomesTheCursor) {
  Video video;
  FillWithRowMarks(video);
  video.SetCursor(10, 10);
  video.Clear(0x1E);
  ExpectProbes(video, {Blank(0, 0, 0x1E), Blank(12, 40, 0x1E), Blank(24, 79, 0x1E)});
  EXPECT_EQ(video.cursor_row(), 0);
  EXPECT_EQ(video.cursor_column(), 0);
}

platform::Registers Video10h(std::uint8_t ah, std::uint8_t al, std::uint16_t bx, std::uint16_t cx, std::uint16_t dx) {
  platform::Registers r;
  r.set_ah(ah);
  r.set_al(al);
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  return r;
}

// The plain host answers int 10h on the program's screen.
TEST(VideoInterrupt, TheHostAnswersInt10hOnTheScreen) {
  using namespace platform::videofn;
  Video& screen = platform::Screen();
  FillWithRowMarks(screen);

  platform::Registers set = Video10h(kSetCursor, 0, 0, 0, 0x0C21);  // row 12, column 33
  platform::Int86(platform::vec::kVideo, set);
  EXPECT_EQ(screen.cursor_row(), 12);
  EXPECT_EQ(screen.cursor_column(), 33);

  platform::Registers get = Video10h(kGetCursor, 0, 0, 0xFFFF, 0xFFFF);
  platform::Int86(platform::vec::kVideo, get);
  EXPECT_EQ(get.dx, 0x0C21) << "DH row, DL column";
  EXPECT_EQ(get.cx, (platform::kCursorStartLine << 8) | platform::kCursorEndLine);

  platform::Registers attr = Video10h(kWriteCharAttr, 'Z', 0x0071, 3, 0);  // BL = 71h
  platform::Int86(platform::vec::kVideo, attr);
  ExpectProbes(screen, {{12, 33, 'Z', 0x71}, {12, 35, 'Z', 0x71}, Kept(12, 36)});

  platform::Registers chr = Video10h(kWriteChar, 'w', 0x00FF, 2, 0);
  platform::Int86(platform::vec::kVideo, chr);
  ExpectProbes(screen, {{12, 33, 'w', 0x71}, {12, 34, 'w', 0x71}, {12, 35, 'Z', 0x71}});

  platform::Registers tty = Video10h(kTeletype, 'T', 0, 0, 0);
  platform::Int86(platform::vec::kVideo, tty);
  ExpectProbes(screen, {{12, 33, 'T', 0x71}});
  EXPECT_EQ(screen.cursor_column(), 34);

  platform::Registers up = Video10h(kScrollUp, 1, 0x1F00, 0x0000, 0x0104);  // rows 0-1, columns 0-4
  platform::Int86(platform::vec::kVideo, up);
  ExpectProbes(screen, {MovedFrom(0, 0, 1), Blank(1, 4, 0x1F), Kept(1, 5), Kept(2, 0)});

  platform::Registers down = Video10h(kScrollDown, 0, 0x2000, 0x0A0A, 0x0A0B);  // AL 0: clear
  platform::Int86(platform::vec::kVideo, down);
  ExpectProbes(screen, {Blank(10, 10, 0x20), Blank(10, 11, 0x20), Kept(10, 12)});

  const std::uint64_t before = screen.generation();
  platform::Registers other = Video10h(0x00, 0x03, 0, 0, 0);  // set video mode: not offered
  platform::Int86(platform::vec::kVideo, other);
  EXPECT_EQ(screen.generation(), before);
  screen.Clear();
}

}  // namespace
