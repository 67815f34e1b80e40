#include "dos/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard.h"
#include "platform/video.h"

namespace {

using platform::Screen;

// A screen of '.' in attribute 07h and a fresh whole-screen console.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(true); }
  void TearDown() override { dos::SetDirectVideo(true); }

  static void Reset(bool direct_video) {
    Screen().Clear();
    for (int row = 0; row < platform::kScreenRows; ++row) {
      for (int column = 0; column < platform::kScreenColumns; ++column) {
        Screen().Put(row, column, platform::Cell{'.', platform::Attribute::Normal});
      }
    }
    dos::SetDirectVideo(direct_video);
    dos::StartConsole();
  }

  // `length` characters of screen row `row` from column `column` (1-based).
  static std::string Text(int row, int column, int length) {
    std::string text;
    for (int i = 0; i < length; ++i) text += static_cast<char>(Screen().At(row - 1, column - 1 + i).character);
    return text;
  }
  static std::uint8_t AttributeAt(int row, int column) { return Screen().At(row - 1, column - 1).attribute; }
};

TEST_F(ConsoleTest, WindowKeepsTheCursorRelativeAndRejectsBadRectangles) {
  dos::Window(10, 5, 30, 8);
  EXPECT_EQ(dos::WhereX(), 1);
  EXPECT_EQ(dos::WhereY(), 1);
  EXPECT_EQ(Screen().cursor_row(), 4);
  EXPECT_EQ(Screen().cursor_column(), 9);

  dos::GotoXY(21, 4);  // the bottom right corner of the window
  EXPECT_EQ(Screen().cursor_row(), 7);
  EXPECT_EQ(Screen().cursor_column(), 29);

  struct Position {
    const char* name;
    int column, row;
  };
  const Position outside[] = {
      {"right of the window", 22, 1}, {"below the window", 1, 5}, {"column 0", 0, 1}, {"row 0", 1, 0}};
  for (const Position& p : outside) {
    SCOPED_TRACE(p.name);
    dos::GotoXY(p.column, p.row);
    EXPECT_EQ(dos::WhereX(), 21);
    EXPECT_EQ(dos::WhereY(), 4);
  }

  struct Rect {
    const char* name;
    int left, top, right, bottom;
  };
  const Rect bad[] = {{"left beyond right", 31, 5, 30, 8}, {"top below bottom", 10, 9, 30, 8},
                      {"left 0", 0, 5, 30, 8},              {"top 0", 10, 0, 30, 8},
                      {"right beyond 80", 10, 5, 81, 8},     {"bottom beyond 25", 10, 5, 30, 26}};
  for (const Rect& r : bad) {
    SCOPED_TRACE(r.name);
    dos::Window(r.left, r.top, r.right, r.bottom);
    const dos::ConsoleWindow w = dos::CurrentWindow();
    EXPECT_EQ(w.left, 10);
    EXPECT_EQ(w.top, 5);
    EXPECT_EQ(w.right, 30);
    EXPECT_EQ(w.bottom, 8);
  }
}

TEST_F(ConsoleTest, TextWrapsAndScrollsInsideTheWindowOnly) {
  dos::Window(11, 3, 15, 4);  // 5 columns, 2 rows
  dos::SetTextAttr(0x1E);
  dos::WriteText("abcdefghijklm");
  EXPECT_EQ(Text(3, 11, 5), "fghij");
  EXPECT_EQ(Text(4, 11, 5), "klm  ");
  EXPECT_EQ(AttributeAt(4, 15), 0x1E) << "the scrolled-in line takes the current attribute";
  EXPECT_EQ(dos::WhereX(), 4);
  EXPECT_EQ(dos::WhereY(), 2);
  // Nothing outside the window moved.
  EXPECT_EQ(Text(2, 10, 7), ".......");
  EXPECT_EQ(Text(3, 10, 1), ".");
  EXPECT_EQ(Text(3, 16, 1), ".");
  EXPECT_EQ(Text(5, 10, 7), ".......");
  EXPECT_EQ(AttributeAt(3, 16), platform::Attribute::Normal);
}

TEST_F(ConsoleTest, ControlCharactersMoveTheCursor) {
  dos::Window(21, 10, 40, 12);
  dos::WriteText("abc\n");
  EXPECT_EQ(dos::WhereX(), 4) << "a line feed keeps the column";
  EXPECT_EQ(dos::WhereY(), 2);
  dos::WriteText("\r");
  EXPECT_EQ(dos::WhereX(), 1);
  dos::WriteText("\b");
  EXPECT_EQ(dos::WhereX(), 1) << "backspace stops at the window's left edge";
  EXPECT_EQ(Text(11, 20, 1), ".");
  dos::WriteText("xy\b");
  EXPECT_EQ(dos::WhereX(), 2);
  EXPECT_EQ(Text(11, 21, 2), "xy") << "backspace moves without erasing";
  dos::WriteText("\a");
  EXPECT_EQ(dos::WhereX(), 2) << "the bell writes nothing";
  EXPECT_EQ(Text(11, 21, 3), "xy.");

  dos::GotoXY(5, 3);
  dos::WriteText("\n");
  EXPECT_EQ(dos::WhereY(), 3) << "a line feed on the bottom row scrolls";
  EXPECT_EQ(Text(10, 21, 3), "xy.");
  EXPECT_EQ(Text(12, 21, 20), std::string(20, ' '));

  dos::WriteLine("end");
  EXPECT_EQ(dos::WhereX(), 1);
  EXPECT_EQ(Text(11, 25, 3), "end");
}

TEST_F(ConsoleTest, ClrEolAndClrScrStayInsideTheWindow) {
  dos::Window(11, 3, 20, 5);
  dos::SetTextAttr(0x4F);
  dos::GotoXY(4, 2);
  dos::ClrEol();
  EXPECT_EQ(Text(4, 10, 12), "...." + std::string(7, ' ') + ".");
  EXPECT_EQ(AttributeAt(4, 14), 0x4F);
  EXPECT_EQ(AttributeAt(4, 13), platform::Attribute::Normal);
  EXPECT_EQ(dos::WhereX(), 4) << "the cursor stays";
  EXPECT_EQ(dos::WhereY(), 2);

  dos::GotoXY(7, 3);
  dos::ClrScr();
  EXPECT_EQ(dos::WhereX(), 1);
  EXPECT_EQ(dos::WhereY(), 1);
  for (int row = 3; row <= 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Text(row, 10, 12), "." + std::string(10, ' ') + ".");
    EXPECT_EQ(AttributeAt(row, 20), 0x4F);
  }
  EXPECT_EQ(Text(2, 11, 10), "..........");
  EXPECT_EQ(Text(6, 11, 10), "..........");
}

TEST_F(ConsoleTest, ColoursChangeTheirOwnBitsOnly) {
  struct Row {
    const char* name;
    std::uint8_t start;
    void (*change)();
    std::uint8_t expected;
  };
  const Row rows[] = {
      {"foreground keeps the background, clears blink", 0x9A, [] { dos::TextColor(0x0E); }, 0x1E},
      {"foreground beyond 15 uses its low nibble", 0x00, [] { dos::TextColor(0x1C); }, 0x0C},
      {"background keeps foreground and blink", 0x8E, [] { dos::TextBackground(4); }, 0xCE},
      {"background beyond 7 uses its low three bits", 0x07, [] { dos::TextBackground(9); }, 0x17},
      {"normal video is the start-up attribute", 0x4F, [] { dos::NormVideo(); }, 0x07},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dos::SetTextAttr(row.start);
    row.change();
    EXPECT_EQ(dos::TextAttr(), row.expected);
  }
}

// The same work through direct cell stores and through the video BIOS must leave
// the same screen and cursor.
TEST_F(ConsoleTest, DirectVideoAndBiosOutputGiveTheSameScreen) {
  const auto script = [] {
    dos::SetTextAttr(0x1F);
    dos::WriteLine("Tolvane");
    dos::Window(5, 10, 24, 13);
    dos::SetTextAttr(0x2E);
    dos::ClrScr();
    for (int i = 0; i < 9; ++i) dos::WriteText("0123456789abcdefghij-");  // wraps and scrolls
    dos::WriteText("\b\bZ\r\n");
    dos::GotoXY(7, 2);
    dos::SetTextAttr(0x70);
    dos::ClrEol();
    dos::WriteText("\a!");
    dos::Window(70, 24, 80, 25);
    dos::WriteText("bottom right corner text");
    dos::Window(30, 2, 50, 4);
    dos::SetTextAttr(0x5A);
    dos::ClrScr();
    dos::WriteText("hi");
  };
  script();
  const platform::Video direct = Screen();
  EXPECT_EQ(Text(1, 1, 7), "Tolvane");
  EXPECT_EQ(Text(10, 5, 20), "efghij-0123456789abc");
  EXPECT_EQ(Text(11, 5, 20), "defghi!" + std::string(13, ' '));
  EXPECT_EQ(Text(12, 5, 20), "cdefghiZ-" + std::string(11, ' '));
  EXPECT_EQ(Text(13, 5, 20), std::string(20, ' '));
  EXPECT_EQ(Text(24, 70, 11), "t corner te");
  EXPECT_EQ(Text(25, 70, 11), "xt         ");
  EXPECT_EQ(Text(3, 29, 23), "." + std::string(21, ' ') + ".");
  EXPECT_EQ(AttributeAt(3, 40), 0x5A);

  Reset(false);
  script();
  const platform::Video bios = Screen();
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
      EXPECT_EQ(bios.At(row, column).character, direct.At(row, column).character);
      EXPECT_EQ(bios.At(row, column).attribute, direct.At(row, column).attribute);
    }
  }
  EXPECT_EQ(bios.cursor_row(), direct.cursor_row());
  EXPECT_EQ(bios.cursor_column(), direct.cursor_column());
}

TEST_F(ConsoleTest, CheckSnowChangesNothing) {
  dos::SetCheckSnow(true);
  dos::WriteText("snow");
  dos::SetCheckSnow(false);
  EXPECT_EQ(Text(1, 1, 5), "snow.");
}

TEST_F(ConsoleTest, ExtendedKeysReadAsZeroThenTheirScanCode) {
  platform::ClearKeyBuffer();
  EXPECT_FALSE(dos::KeyPressed());
  platform::PushKey({0, platform::ScanCode::F10});
  platform::PushKey({'a', 30});
  EXPECT_TRUE(dos::KeyPressed());
  EXPECT_EQ(dos::ReadKey(), 0);
  EXPECT_TRUE(dos::KeyPressed()) << "the scan code is still to come";
  EXPECT_EQ(dos::ReadKey(), static_cast<char>(platform::ScanCode::F10));
  EXPECT_EQ(dos::ReadKey(), 'a');
  EXPECT_FALSE(dos::KeyPressed());
}

}  // namespace
