#include "dos/ansi_console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dos/console.h"
#include "platform/video.h"

namespace {

using platform::Screen;

constexpr char kEsc = '\x1b';

struct Calls {
  int clear_screen = 0, bell = 0, form_feed = 0, pause = 0;
  friend bool operator==(const Calls&, const Calls&) = default;
};
Calls g_calls;

std::ostream& operator<<(std::ostream& out, const Calls& c) {
  return out << "{clear screen " << c.clear_screen << ", bell " << c.bell << ", form feed " << c.form_feed
             << ", pause " << c.pause << "}";
}

// What a row expects of the screen: `text` at (column, row), 1-based, with
// `attribute` when given.
struct CellCheck {
  int column, row;
  std::string text;
  std::optional<std::uint8_t> attribute = std::nullopt;
};

struct Modes {
  bool bold, blink, reverse;
};

struct Case {
  const char* name;
  std::string input;
  int start_x = 1, start_y = 1;
  std::vector<CellCheck> cells = {};
  int x = 0, y = 0;  // the cursor afterwards
  std::optional<std::uint8_t> attribute = std::nullopt;
  std::optional<Modes> modes = std::nullopt;
  Calls calls = {};
};

std::string Dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }
std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
std::string Esc(std::string_view rest) { return std::string(1, kEsc) + std::string(rest); }

std::string ScreenText(int column, int row, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>(Screen().At(row - 1, column - 1 + static_cast<int>(i)).character);
  }
  return text;
}

// Every case starts on a screen of '.' in 07h with counting procedures; the
// clear-screen procedure also clears, as the default one does.
void Prepare(const Case& c) {
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      Screen().Put(row, column, platform::Cell{'.', platform::Attribute::Normal});
    }
  }
  dos::SetDirectVideo(true);
  dos::StartConsole();
  dos::StartAnsiConsole();
  g_calls = {};
  dos::SetAnsiClearScreen([] {
    ++g_calls.clear_screen;
    dos::ClrScr();
  });
  dos::SetAnsiBell([] { ++g_calls.bell; });
  dos::SetAnsiFormFeed([] { ++g_calls.form_feed; });
  dos::SetAnsiPause([] { ++g_calls.pause; });
  dos::GotoXY(c.start_x, c.start_y);
}

void Verify(const Case& c) {
  for (const CellCheck& check : c.cells) {
    SCOPED_TRACE(testing::Message() << "cells from column " << check.column << " row " << check.row);
    EXPECT_EQ(ScreenText(check.column, check.row, check.text.size()), check.text);
    if (check.attribute) {
      for (std::size_t i = 0; i < check.text.size(); ++i) {
        EXPECT_EQ(Screen().At(check.row - 1, check.column - 1 + static_cast<int>(i)).attribute, *check.attribute)
            << "at offset " << i;
      }
    }
  }
  EXPECT_EQ(dos::WhereX(), c.x) << "cursor column";
  EXPECT_EQ(dos::WhereY(), c.y) << "cursor row";
  if (c.attribute) {
    EXPECT_EQ(dos::TextAttr(), *c.attribute) << "attribute";
  }
  if (c.modes) {
    const dos::AnsiModes m = dos::CurrentAnsiModes();
    EXPECT_EQ(m.bold, c.modes->bold) << "bold";
    EXPECT_EQ(m.blink, c.modes->blink) << "blink";
    EXPECT_EQ(m.reverse, c.modes->reverse) << "reverse";
  }
  EXPECT_EQ(g_calls, c.calls);
}

// Each case is fed whole, in two pieces split at every byte, and byte by byte:
// the interpreter keeps its state between calls.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  {
    SCOPED_TRACE("fed whole");
    Prepare(c);
    dos::AnsiWrite(c.input);
    Verify(c);
  }
  for (std::size_t split = 1; split < c.input.size(); ++split) {
    SCOPED_TRACE(testing::Message() << "split after byte " << split);
    Prepare(c);
    dos::AnsiWrite(std::string_view(c.input).substr(0, split));
    dos::AnsiWrite(std::string_view(c.input).substr(split));
    Verify(c);
  }
  {
    SCOPED_TRACE("byte by byte");
    Prepare(c);
    for (char ch : c.input) dos::AnsiChar(ch);
    Verify(c);
  }
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) RunCase(c);
}

TEST(AnsiConsole, Attributes) {
  RunCases({
      {.name = "plain text in the current attribute",
       .input = "abc",
       .cells = {{1, 1, "abc", 0x07}, {4, 1, "."}},
       .x = 4, .y = 1, .attribute = 0x07},
      {.name = "ESC[1;33;44m is bright yellow on blue",
       .input = Esc("[1;33;44mX"),
       .cells = {{1, 1, "X", 0x1E}},
       .x = 2, .y = 1, .attribute = 0x1E, .modes = Modes{true, false, false}},
      {.name = "ESC[7m after ESC[0m is 70h",
       .input = Esc("[0m") + Esc("[7m"),
       .x = 1, .y = 1, .attribute = 0x70, .modes = Modes{false, false, true}},
      {.name = "ESC[31m in reverse shows red as the background",
       .input = Esc("[0m") + Esc("[7m") + Esc("[31m"),
       .x = 1, .y = 1, .attribute = 0x40, .modes = Modes{false, false, true}},
      {.name = "ESC[27m turns reverse off again",
       .input = Esc("[7m") + Esc("[27m"),
       .x = 1, .y = 1, .attribute = 0x07, .modes = Modes{false, false, false}},
      {.name = "ESC[m turns bold on (a missing parameter counts as 1)",
       .input = Esc("[m"),
       .x = 1, .y = 1, .attribute = 0x0F, .modes = Modes{true, false, false}},
      {.name = "underline shows as bold", .input = Esc("[4m"), .x = 1, .y = 1, .attribute = 0x0F},
      {.name = "blink", .input = Esc("[5m"), .x = 1, .y = 1, .attribute = 0x87, .modes = Modes{false, true, false}},
      {.name = "rapid blink shows as blink", .input = Esc("[6m"), .x = 1, .y = 1, .attribute = 0x87},
      {.name = "bold and reverse", .input = Esc("[1;7m"), .x = 1, .y = 1, .attribute = 0x78},
      {.name = "blink after reverse sets the blink bit again", .input = Esc("[7;5m"), .x = 1, .y = 1,
       .attribute = 0xF0},
      {.name = "concealed is 00h, bold still adds intensity", .input = Esc("[1;8m"), .x = 1, .y = 1,
       .attribute = 0x08},
      {.name = "background then black foreground", .input = Esc("[42;30m"), .x = 1, .y = 1, .attribute = 0x20},
      {.name = "ESC[0m resets colour and modes", .input = Esc("[1;5;7;32;41m") + Esc("[0m"), .x = 1, .y = 1,
       .attribute = 0x07, .modes = Modes{false, false, false}},
      {.name = "five parameters are all applied", .input = Esc("[0;1;5;7;33m"), .x = 1, .y = 1,
       .attribute = 0xE8, .modes = Modes{true, true, true}},
      {.name = "unknown values change nothing", .input = Esc("[2;39;99;65535m"), .x = 1, .y = 1,
       .attribute = 0x07, .modes = Modes{false, false, false}},
  });
}

TEST(AnsiConsole, CursorMoves) {
  RunCases({
      {.name = "ESC[5A on row 3 goes to row 1", .input = Esc("[5A"), .start_x = 7, .start_y = 3, .x = 7, .y = 1},
      {.name = "ESC[A moves one row", .input = Esc("[A"), .start_x = 7, .start_y = 3, .x = 7, .y = 2},
      {.name = "ESC[0A moves one row", .input = Esc("[0A"), .start_x = 7, .start_y = 3, .x = 7, .y = 2},
      {.name = "ESC[2B", .input = Esc("[2B"), .start_x = 7, .start_y = 3, .x = 7, .y = 5},
      {.name = "ESC[B beyond the bottom stays", .input = Esc("[23B"), .start_x = 7, .start_y = 3, .x = 7, .y = 3},
      {.name = "ESC[C to the last column", .input = Esc("[73C"), .start_x = 7, .start_y = 3, .x = 80, .y = 3},
      {.name = "ESC[C beyond the right edge stays", .input = Esc("[74C"), .start_x = 7, .start_y = 3, .x = 7,
       .y = 3},
      {.name = "ESC[3D", .input = Esc("[3D"), .start_x = 7, .start_y = 3, .x = 4, .y = 3},
      {.name = "ESC[D beyond the left edge stops at column 1", .input = Esc("[10D"), .start_x = 7, .start_y = 3,
       .x = 1, .y = 3},
      {.name = "a huge count still moves to the edge", .input = Esc("[99999A"), .start_x = 7, .start_y = 3,
       .x = 7, .y = 1},
      {.name = "ESC[10;20H", .input = Esc("[10;20H"), .x = 20, .y = 10},
      {.name = "ESC[10;20f", .input = Esc("[10;20f"), .x = 20, .y = 10},
      {.name = "ESC[H is home", .input = Esc("[H"), .start_x = 9, .start_y = 9, .x = 1, .y = 1},
      {.name = "ESC[0;0H is home", .input = Esc("[0;0H"), .start_x = 9, .start_y = 9, .x = 1, .y = 1},
      {.name = "ESC[;5H is column 5 of row 1", .input = Esc("[;5H"), .start_x = 9, .start_y = 9, .x = 5, .y = 1},
      {.name = "ESC[5H is column 1 of row 5", .input = Esc("[5H"), .start_x = 9, .start_y = 9, .x = 1, .y = 5},
      {.name = "row 26 leaves the cursor", .input = Esc("[26;1H"), .start_x = 9, .start_y = 9, .x = 9, .y = 9},
      {.name = "column 81 leaves the cursor", .input = Esc("[5;81H"), .start_x = 9, .start_y = 9, .x = 9,
       .y = 9},
      {.name = "private-mode markers are skipped", .input = Esc("[?5;=10H"), .x = 10, .y = 5},
      {.name = "a sixth digit is dropped", .input = Esc("[000003;4H"), .start_x = 9, .start_y = 9, .x = 4,
       .y = 1},
      {.name = "ESC[s and ESC[u", .input = Esc("[5;6H") + Esc("[s") + Esc("[1;1H") + Esc("[u"), .x = 6, .y = 5},
      {.name = "ESC[u without ESC[s is home", .input = Esc("[u"), .start_x = 9, .start_y = 9, .x = 1, .y = 1},
  });
}

TEST(AnsiConsole, Clearing) {
  RunCases({
      {.name = "ESC[J clears the whole screen",
       .input = Esc("[J"), .start_x = 5, .start_y = 5,
       .cells = {{1, 1, Blanks(80)}, {1, 13, Blanks(80)}, {1, 25, Blanks(80)}},
       .x = 1, .y = 1, .calls = {.clear_screen = 1}},
      {.name = "ESC[2J clears the whole screen",
       .input = Esc("[2J"), .start_x = 5, .start_y = 5,
       .cells = {{1, 1, Blanks(80)}, {1, 25, Blanks(80)}},
       .x = 1, .y = 1, .calls = {.clear_screen = 1}},
      {.name = "ESC[0J clears from the cursor to the end of the screen",
       .input = Esc("[0J"), .start_x = 10, .start_y = 3,
       .cells = {{1, 2, Dots(80)}, {1, 3, Dots(9) + Blanks(71)}, {1, 4, Blanks(80)}, {1, 25, Blanks(80)}},
       .x = 10, .y = 3},
      {.name = "ESC[1J clears from the top to the cursor",
       .input = Esc("[1J"), .start_x = 10, .start_y = 3,
       .cells = {{1, 1, Blanks(80)}, {1, 2, Blanks(80)}, {1, 3, Blanks(10) + Dots(70)}, {1, 4, Dots(80)}},
       .x = 10, .y = 3},
      {.name = "ESC[1J on the first row",
       .input = Esc("[1J"), .start_x = 4, .start_y = 1,
       .cells = {{1, 1, Blanks(4) + Dots(76)}, {1, 2, Dots(80)}},
       .x = 4, .y = 1},
      {.name = "ESC[3J does nothing", .input = Esc("[3J"), .start_x = 10, .start_y = 3,
       .cells = {{1, 3, Dots(80)}}, .x = 10, .y = 3},
      {.name = "ESC[K clears the whole line",
       .input = Esc("[K"), .start_x = 10, .start_y = 3,
       .cells = {{1, 2, Dots(80)}, {1, 3, Blanks(80)}, {1, 4, Dots(80)}},
       .x = 10, .y = 3},
      {.name = "ESC[0K clears to the end of the line",
       .input = Esc("[0K"), .start_x = 10, .start_y = 3,
       .cells = {{1, 3, Dots(9) + Blanks(71)}}, .x = 10, .y = 3},
      {.name = "ESC[1K clears from column 1 to the cursor",
       .input = Esc("[1K"), .start_x = 10, .start_y = 3,
       .cells = {{1, 3, Blanks(10) + Dots(70)}}, .x = 10, .y = 3},
      {.name = "ESC[1K at the last column clears the line",
       .input = Esc("[1K"), .start_x = 80, .start_y = 25,
       .cells = {{1, 24, Dots(80)}, {1, 25, Blanks(80)}}, .x = 80, .y = 25},
      {.name = "ESC[9K does nothing", .input = Esc("[9K"), .start_x = 10, .start_y = 3,
       .cells = {{1, 3, Dots(80)}}, .x = 10, .y = 3},
      {.name = "clearing uses the current colour",
       .input = Esc("[44m") + Esc("[K"), .start_x = 10, .start_y = 3,
       .cells = {{1, 3, Blanks(80), 0x17}}, .x = 10, .y = 3},
  });
}

TEST(AnsiConsole, InvalidSequencesShowAsText) {
  RunCases({
      {.name = "ESC[;;H is shown as plain characters",
       .input = Esc("[;;H"),
       .cells = {{1, 1, Esc("[;;H") + "."}}, .x = 6, .y = 1},
      {.name = "ESC[6n gives nothing",
       .input = Esc("[6n"), .start_x = 3, .start_y = 2,
       .cells = {{1, 2, Dots(80)}}, .x = 3, .y = 2},
      {.name = "mode changes give nothing",
       .input = Esc("[?25h") + Esc("[=7l"),
       .cells = {{1, 1, Dots(80)}}, .x = 1, .y = 1},
      {.name = "ESC without '['",
       .input = Esc("Ab"),
       .cells = {{1, 1, Esc("Ab.")}}, .x = 4, .y = 1},
      {.name = "ESC ESC shows both, the rest is text",
       .input = Esc("") + Esc("[1m"),
       .cells = {{1, 1, Esc("") + Esc("[1m.")}}, .x = 6, .y = 1, .attribute = 0x07},
      {.name = "two ';' in a row",
       .input = Esc("[1;;2H"),
       .cells = {{1, 1, Esc("[1;;2H.")}}, .x = 8, .y = 1},
      {.name = "a sixth parameter: the ten pending characters are shown, the rest is text",
       .input = Esc("[1;2;3;4;5;6m"),
       .cells = {{1, 1, Esc("[1;2;3;4;6m.")}}, .x = 13, .y = 1, .attribute = 0x07},
      {.name = "an unknown final is shown",
       .input = Esc("[5z"),
       .cells = {{1, 1, Esc("[5z.")}}, .x = 5, .y = 1},
      {.name = "at most ten characters of an unknown sequence are shown",
       .input = Esc("[12345678z") + "x",
       .cells = {{1, 1, Esc("[12345678x.")}}, .x = 12, .y = 1},
      {.name = "form feed as a final clears the screen",
       .input = Esc("[2\f"), .start_x = 5, .start_y = 5,
       .cells = {{1, 1, Blanks(80)}, {1, 5, Blanks(80)}}, .x = 1, .y = 1, .calls = {.clear_screen = 1}},
      {.name = "bell as a final rings",
       .input = Esc("[3\a"),
       .cells = {{1, 1, Esc("[3.")}}, .x = 4, .y = 1, .calls = {.bell = 1}},
      {.name = "text after a shown sequence is plain again",
       .input = Esc("[5z") + Esc("[1;31mR"),
       .cells = {{1, 1, Esc("[5z") + "R"}, {5, 1, "R", 0x0C}}, .x = 6, .y = 1, .attribute = 0x0C},
  });
}

TEST(AnsiConsole, PlainControlCharacters) {
  RunCases({
      {.name = "form feed calls the installed form-feed procedure",
       .input = "a\fb",
       .cells = {{1, 1, "ab."}}, .x = 3, .y = 1, .calls = {.form_feed = 1}},
      {.name = "character 16 calls the installed pause",
       .input = "a\x10" "b",
       .cells = {{1, 1, "ab."}}, .x = 3, .y = 1, .calls = {.pause = 1}},
      {.name = "a plain bell is the console's, not the bell procedure",
       .input = "a\ab",
       .cells = {{1, 1, "ab."}}, .x = 3, .y = 1},
      {.name = "line feed, carriage return and backspace act",
       .input = "abc\r\nde\bX",
       .cells = {{1, 1, "abc."}, {1, 2, "dX."}}, .x = 3, .y = 2},
      {.name = "ESC inside text starts a sequence",
       .input = "ab" + Esc("[1;1Hc"),
       .cells = {{1, 1, "cb."}}, .x = 2, .y = 1},
  });
}

class AnsiConsoleDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Screen().Clear();
    for (int row = 0; row < platform::kScreenRows; ++row) {
      for (int column = 0; column < platform::kScreenColumns; ++column) {
        Screen().Put(row, column, platform::Cell{'.', platform::Attribute::Normal});
      }
    }
    dos::StartConsole();
    dos::SetAnsiClearScreen(nullptr);
    dos::SetAnsiBell(nullptr);
    dos::SetAnsiFormFeed(nullptr);
    dos::SetAnsiPause(nullptr);
    dos::StartAnsiConsole();
  }
};

TEST_F(AnsiConsoleDefaults, ClearScreenAndFormFeedClearTheLocalWindowOnly) {
  for (const std::string& input : {Esc("[2J"), std::string("\f")}) {
    SCOPED_TRACE(testing::Message() << "input of " << input.size() << " bytes");
    SetUp();
    dos::Window(1, 14, 80, 25);
    dos::GotoXY(5, 5);
    dos::AnsiWrite(input);
    EXPECT_EQ(ScreenText(1, 13, 80), Dots(80));
    EXPECT_EQ(ScreenText(1, 14, 80), Blanks(80));
    EXPECT_EQ(ScreenText(1, 25, 80), Blanks(80));
    EXPECT_EQ(dos::WhereX(), 1);
    EXPECT_EQ(dos::WhereY(), 1);
    dos::Window(1, 1, 80, 25);
  }
}

TEST_F(AnsiConsoleDefaults, PauseDoesNothingUntilInstalledAndPositionsAreWindowRelative) {
  dos::Window(1, 14, 80, 25);
  dos::AnsiWrite(Esc("[2;3H") + "\x10" + "P");
  EXPECT_EQ(ScreenText(1, 15, 4), "..P.");
  dos::AnsiWrite(Esc("[13;1H"));  // beyond the window's 12 rows
  EXPECT_EQ(dos::WhereY(), 2);
  dos::Window(1, 1, 80, 25);
}

TEST_F(AnsiConsoleDefaults, StartUpKeepsTheInstalledFormFeedAndPause) {
  static int form_feeds = 0;
  dos::SetAnsiFormFeed([] { ++form_feeds; });
  dos::StartAnsiConsole();  // the local console starts after the door runtime installed its procedures
  dos::AnsiWrite("\f");
  EXPECT_EQ(form_feeds, 1);
  EXPECT_EQ(ScreenText(1, 1, 3), "...");
  dos::SetAnsiFormFeed(nullptr);
}

TEST_F(AnsiConsoleDefaults, ResetAnsiDropsAHalfReadSequence) {
  dos::AnsiWrite(Esc("[3"));
  dos::ResetAnsi();
  dos::AnsiWrite("B");
  EXPECT_EQ(ScreenText(1, 1, 2), "B.");
}

}  // namespace
