#include <gtest/gtest.h>

#include <string>

#include "dos/ansi_console.h"
#include "platform/dos_error.h"
#include "platform/video.h"
#include "support/temp_dir.h"

namespace {

using platform::Screen;

constexpr std::uint8_t kWindowAttribute = 0x0C;

void FillScreen() {
  Screen().Clear();
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      Screen().Put(row, column, platform::Cell{'.', platform::Attribute::Normal});
    }
  }
}

// `length` characters of 0-based screen row `row` from 0-based column `column`.
std::string Text(int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) text += static_cast<char>(Screen().At(row, column + i).character);
  return text;
}

class ExecInWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { FillScreen(); }
};

TEST_F(ExecInWindowTest, BadRectanglesReturn99AndRunNothing) {
  testing_support::TempDir dir;
  const std::string marker = dir.File("ran");
  struct Row {
    const char* name;
    int left, top, right, bottom;
  };
  const Row rows[] = {
      {"left 0", 0, 14, 80, 25},        {"top 0", 1, 0, 80, 25},
      {"left beyond right", 41, 14, 40, 25}, {"top below bottom", 1, 20, 80, 19},
      {"right beyond the screen", 1, 14, 81, 25}, {"bottom beyond the screen", 1, 14, 80, 26},
      {"negative left", -3, 14, 80, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dos::ExecInWindow("/usr/bin/touch", marker, row.left, row.top, row.right, row.bottom, kWindowAttribute),
              dos::kBadWindow);
    EXPECT_FALSE(dir.Exists("ran"));
  }
  // The same call with a sound rectangle does run the program.
  EXPECT_EQ(dos::ExecInWindow("/usr/bin/touch", marker, 1, 14, 80, 25, kWindowAttribute), 0);
  EXPECT_TRUE(dir.Exists("ran"));
}

TEST_F(ExecInWindowTest, LongOutputWrapsAndScrollsInsideTheWindow) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  Screen().Put(13, 0, platform::Cell{'T', platform::Attribute::Normal});  // top row of the window
  Screen().Put(14, 0, platform::Cell{'U', platform::Attribute::Normal});
  Screen().SetCursor(22, 0);  // three rows above the window's bottom, counting its own

  EXPECT_EQ(dos::ExecInWindow("/usr/bin/printf", text, 1, 14, 80, 25, kWindowAttribute), 0);
  EXPECT_EQ(dos::LastChildError(), 0);
  EXPECT_EQ(dos::LastChildExitCode(), 0);

  // Three full rows and 60 columns of a fourth: one scroll of the window.
  EXPECT_EQ(Text(21, 0, 80), text.substr(0, 80));
  EXPECT_EQ(Text(22, 0, 80), text.substr(80, 80));
  EXPECT_EQ(Text(23, 0, 80), text.substr(160, 80));
  EXPECT_EQ(Text(24, 0, 80), text.substr(240, 60) + std::string(20, ' '));
  for (int column = 0; column < 80; ++column) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Screen().At(24, column).attribute, kWindowAttribute);
  }
  EXPECT_EQ(Text(13, 0, 1), "U") << "the window scrolled up one line";
  EXPECT_EQ(Text(12, 0, 80), std::string(80, '.')) << "the row above the window stays";
  EXPECT_EQ(Screen().cursor_row(), 24);
  EXPECT_EQ(Screen().cursor_column(), 60);
}

TEST_F(ExecInWindowTest, TheCursorStartsClampedIntoTheWindow) {
  Screen().SetCursor(2, 40);
  EXPECT_EQ(dos::ExecInWindow("/usr/bin/printf", "X", 10, 14, 20, 16, kWindowAttribute), 0);
  EXPECT_EQ(Text(13, 19, 1), "X");
  EXPECT_EQ(Screen().At(13, 19).attribute, kWindowAttribute);
  EXPECT_EQ(Text(2, 40, 1), ".");
}

TEST_F(ExecInWindowTest, TheExitCodeAndStartErrorComeBack) {
  EXPECT_EQ(dos::ExecInWindow("/usr/bin/false", "", 1, 14, 80, 25, kWindowAttribute), 0);
  EXPECT_EQ(dos::LastChildExitCode(), 1);
  EXPECT_EQ(dos::LastChildError(), 0);

  EXPECT_EQ(dos::ExecInWindow("/usr/bin/printf", "ok", 1, 14, 80, 25, kWindowAttribute), 0);
  EXPECT_EQ(dos::LastChildExitCode(), 0);

  testing_support::TempDir dir;
  EXPECT_EQ(dos::ExecInWindow(dir.File("missing"), "", 1, 14, 80, 25, kWindowAttribute), 0);
  EXPECT_EQ(dos::LastChildError(), platform::Code(platform::DosError::FileNotFound));
}

// The put-character rules, one character at a time on a window of columns
// 11-30, rows 6-8 (0-based 10-29, 5-7) whose cells start as 'x'.
TEST(PutWindowChar, ActsOnEachCharacterInsideTheWindow) {
  struct Row {
    const char* name;
    int column, row;  // the window cursor before, 0-based screen coordinates
    std::string input;
    int expect_column, expect_row;
    std::vector<std::pair<int, std::string>> rows;  // screen row, cells of columns 9..30
  };
  const std::string xs(20, 'x');
  const Row rows[] = {
      {"a bell is ignored", 12, 5, "\a", 12, 5, {{5, "." + xs + "."}}},
      {"backspace at the left edge does nothing", 10, 6, "\b", 10, 6, {{6, "." + xs + "."}}},
      {"backspace erases the cell to the left", 13, 6, "\b", 12, 6, {{6, ".xx xxxxxxxxxxxxxxxxx."}}},
      {"a tab at window column 5 writes 3 spaces", 15, 5, "\t", 18, 5, {{5, ".xxxxx   xxxxxxxxxxxx."}}},
      {"a tab at window column 0 writes 8 spaces", 10, 5, "\t", 18, 5, {{5, ".        xxxxxxxxxxxx."}}},
      {"a tab at window column 7 writes 1 space", 17, 5, "\t", 18, 5, {{5, ".xxxxxxx xxxxxxxxxxxx."}}},
      {"a tab at window column 16 reaches the right edge and wraps", 26, 5, "\t", 10, 6,
       {{5, ".xxxxxxxxxxxxxxxx    ."}, {6, "." + xs + "."}}},
      {"carriage return goes to the left edge", 20, 7, "\r", 10, 7, {{7, "." + xs + "."}}},
      {"line feed keeps the column", 20, 5, "\n", 20, 6, {{5, "." + xs + "."}}},
      {"line feed on the bottom row scrolls the window", 20, 7, "A\n", 21, 7,
       {{4, std::string(22, '.')}, {5, "." + xs + "."}, {6, ".xxxxxxxxxxAxxxxxxxxx."},
        {7, ".                    ."}, {8, std::string(22, '.')}}},
      {"a character at the right edge wraps", 29, 5, "AB", 11, 6,
       {{5, ".xxxxxxxxxxxxxxxxxxxA."}, {6, ".Bxxxxxxxxxxxxxxxxxxx."}}},
      {"a character at the bottom right scrolls", 29, 7, "A", 10, 7,
       {{6, ".xxxxxxxxxxxxxxxxxxxA."}, {7, ".                    ."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FillScreen();
    for (int r = 5; r <= 7; ++r) {
      for (int c = 10; c <= 29; ++c) Screen().Put(r, c, platform::Cell{'x', platform::Attribute::Normal});
    }
    dos::ChildWindow w;
    w.left = 10;
    w.top = 5;
    w.right = 29;
    w.bottom = 7;
    w.attribute = kWindowAttribute;
    w.column = row.column;
    w.row = row.row;
    Screen().SetCursor(w.row, w.column);
    for (char c : row.input) dos::PutWindowChar(w, static_cast<std::uint8_t>(c));
    EXPECT_EQ(w.column, row.expect_column);
    EXPECT_EQ(w.row, row.expect_row);
    EXPECT_EQ(Screen().cursor_column(), row.expect_column) << "the BIOS cursor follows the window cursor";
    EXPECT_EQ(Screen().cursor_row(), row.expect_row);
    for (const auto& [screen_row, cells] : row.rows) {
      SCOPED_TRACE(testing::Message() << "screen row " << screen_row);
      EXPECT_EQ(Text(screen_row, 9, 22), cells);
    }
  }
}

TEST(PutWindowChar, WritesAndFillsInTheWindowAttribute) {
  FillScreen();
  dos::ChildWindow w;
  w.left = 0;
  w.top = 0;
  w.right = 9;
  w.bottom = 1;
  w.attribute = 0x1F;
  w.column = 8;
  w.row = 1;
  Screen().SetCursor(w.row, w.column);
  for (char c : std::string("ab\t")) dos::PutWindowChar(w, static_cast<std::uint8_t>(c));
  EXPECT_EQ(Screen().At(0, 8).attribute, 0x1F);
  EXPECT_EQ(Screen().At(0, 9).attribute, 0x1F);
  for (int column = 0; column <= 9; ++column) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Screen().At(1, column).attribute, 0x1F) << "tab spaces and the scrolled-in line";
  }
  EXPECT_EQ(Screen().At(1, 10).attribute, platform::Attribute::Normal);
  EXPECT_EQ(Text(1, 10, 1), ".");
}

}  // namespace
