/*
 * Tests the menu program from outside: it decodes screen images, draws the menu and reads back its
 * cells, feeds keys, runs the shell on a pseudo-terminal and goes through start-up in a temporary
 * directory. Screen, key buffer, console state, settings and debug mode belong to the whole
 * process, so the fixtures set up what a test relies on and clear what could reach the next one.
 * The usual order is to queue keys, call the code under test, then compare the screen, the keys
 * left over and the files. Keys go in first because the calls block until they have read what they
 * need. Expected rows and columns count from 1, while platform::Video counts from 0, so the
 * helpers subtract 1.
 */
#include "fill/drevik_menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/records.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "fill/utility.h"
#include "platform/child_process.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/idle.h"
#include "platform/int86.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/console_pty.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fill {
namespace {

using testing_support::ScopedEnv;
using testing_support::ConsolePty;

namespace fs = std::filesystem;
using platform::Cell;
using platform::PcKey;
using testing_support::ReadFile;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

// Keeps every wait short and stops a test whose code waits for a key it was
// never given, showing the screen, instead of letting it hang.
class WaitGuard : public platform::IdleSource {
 public:
  // The platform gets a bare pointer to this object, so the destructor has to take it back before
  // the memory goes away.
  WaitGuard() { platform::AddIdleSource(this); }
  ~WaitGuard() override { platform::RemoveIdleSource(this); }
  // A copy would not be registered by any constructor, yet its destructor would remove a source,
  // so copying is ruled out.
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  // There is no descriptor behind this guard; -1 says so, and the guard works through OnPoll
  // alone.
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  // Claiming work at all times is what shortens the waits: OnPoll has to get its turn even though
  // no descriptor will ever wake the wait.
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    // The steady clock is used so that a change of the system's time can neither trigger the limit
    // early nor put it off.
    if (std::chrono::steady_clock::now() < give_up_) return;
    std::fprintf(stderr, "Still waiting for a key; the screen is:\n%s\n", platform::ScreenText().c_str());
    // A failed expectation could not get out of a blocked key read, so the whole test program is
    // ended; the screen printed before shows which prompt was waiting.
    std::abort();
  }

 private:
  // Waiting this long is waiting for a key nobody gives.
  const std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

// Counts matches that do not overlap, because each search resumes behind the last match: "aa" is
// found twice in "aaaa". `what` must not be empty, since the search position would then never move
// on.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The cast to an unsigned byte comes first, so a character above 127 does not turn into a negative
// number on its way to the key.
PcKey Key(char c) { return platform::AsciiKeyOf(static_cast<std::uint8_t>(c)); }

// The keys are queued in the order given, and the code under test reads them later in that same
// order.
void PushKeys(const std::vector<PcKey>& keys) {
  for (const PcKey key : keys) platform::PushKey(key);
}

// What is left in the keyboard, as the console reads it.
std::string KeysLeft() {
  // Reading takes the keys out, so this check also empties the keyboard; a second call returns an
  // empty string unless something was pushed in between.
  std::string left;
  while (dos::KeyPressed()) left += dos::ReadKey();
  return left;
}

// Walks over row - 1 line ends to reach the 1-based row: for row 3 it skips two. If no line end
// follows the row, the length becomes huge and substr stops at the end of the text. The row must
// exist, because a failed search gives npos, and npos + 1 is 0, the start of the text again.
std::string ScreenLine(int row) {
  const std::string text = platform::ScreenText();
  std::size_t start = 0;
  for (int r = 1; r < row; ++r) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// ---------------------------------------------------------------------------
// The image decoder.

struct Stored {
  int row, column;  // 1-based
  // The attribute holds the foreground in its low four bits, the background in the next three and
  // the blink bit on top, so 0x1E is foreground 14 on background 1.
  std::uint8_t character, attribute;
};

// The cells a decode is expected to change from the marked screen.
constexpr Cell kMark{'.', 0x70};

// Each row decodes one small image onto a marked page and compares the complete page, so a cell
// written by mistake fails the test just like a missing one. An image starts in attribute 0x07;
// codes below 32 change colour, position or repetition, and the bytes from 32 up are stored as
// they are.
TEST(DrevikImage, EachCodeAsDescribed) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> image;
    int row, column;
    std::vector<Stored> expected;
  };
  // The longest run, 256 cells from the top left corner, fills three rows of 80 and 16 cells of
  // the fourth: the last index, 255, gives row 1 + 3 = 4 and column 1 + 15 = 16.
  std::vector<Stored> full_run;
  for (int i = 0; i < 256; ++i) full_run.push_back({1 + i / 80, 1 + i % 80, '*', 0x07});
  // An example of the colour codes: {27, 12, 16 + 4, 'x'} starts at 0x07, 27 flips the blink bit
  // to 0x87, 12 replaces the foreground to give 0x8C, and 20 sets background 4, which ends at
  // 0xCC. The two numbers after the image are the starting row and column, which also fix the left
  // column that code 24 returns to.
  const std::vector<Row> rows = {
      {"a character in the starting colour, light grey on black", {'A'}, 1, 1, {{1, 1, 'A', 0x07}}},
      {"a foreground code keeps the background", {16 + 1, 14, 'x'}, 1, 1, {{1, 1, 'x', 0x1E}}},
      {"a background code keeps the foreground and the blink bit",
       {27, 12, 16 + 4, 'x'}, 1, 1, {{1, 1, 'x', 0xCC}}},
      {"a foreground code keeps the blink bit", {27, 16 + 2, 3, 'x'}, 1, 1, {{1, 1, 'x', 0xA3}}},
      {"27 twice puts the blink bit back", {27, 'a', 27, 'b'}, 1, 1, {{1, 1, 'a', 0x87}, {1, 2, 'b', 0x07}}},
      {"25 n writes n+1 blanks in the current colour", {16 + 1, 25, 2, 'z'}, 3, 5,
       {{3, 5, ' ', 0x17}, {3, 6, ' ', 0x17}, {3, 7, ' ', 0x17}, {3, 8, 'z', 0x17}}},
      {"25 0 writes one blank", {25, 0, 'z'}, 1, 1, {{1, 1, ' ', 0x07}, {1, 2, 'z', 0x07}}},
      {"26 n c writes n+1 copies of c", {26, 3, 205}, 2, 2,
       {{2, 2, 205, 0x07}, {2, 3, 205, 0x07}, {2, 4, 205, 0x07}, {2, 5, 205, 0x07}}},
      {"26 n c takes any byte as c, a code below 32 too", {26, 1, 7}, 1, 1, {{1, 1, 7, 0x07}, {1, 2, 7, 0x07}}},
      {"26 255 c writes 256 copies", {26, 255, '*'}, 1, 1, full_run},
      {"24 starts the next row at the same left column", {'a', 'b', 24, 'c', 24, 24, 'd'}, 2, 10,
       {{2, 10, 'a', 0x07}, {2, 11, 'b', 0x07}, {3, 10, 'c', 0x07}, {5, 10, 'd', 0x07}}},
      {"a run past column 80 goes on at the start of the next row", {26, 4, '#'}, 1, 78,
       {{1, 78, '#', 0x07}, {1, 79, '#', 0x07}, {1, 80, '#', 0x07}, {2, 1, '#', 0x07}, {2, 2, '#', 0x07}}},
      {"nothing is stored past the last cell of the page", {26, 4, '#', 'x'}, 25, 79,
       {{25, 79, '#', 0x07}, {25, 80, '#', 0x07}}},
      {"a new row below the last row stores nothing", {'a', 24, 'b', 24, 'c'}, 24, 1, {{24, 1, 'a', 0x07}, {25, 1, 'b', 0x07}}},
      {"codes 28 to 31 are passed over", {28, 29, 30, 31, 'x'}, 1, 1, {{1, 1, 'x', 0x07}}},
      {"32 and 255 are characters", {32, 255}, 1, 1, {{1, 1, ' ', 0x07}, {1, 2, 255, 0x07}}},
      {"a blank run cut off by the end of the image stops", {'a', 25}, 1, 1, {{1, 1, 'a', 0x07}}},
      {"a repeat cut off after its count stops", {'a', 26, 3}, 1, 1, {{1, 1, 'a', 0x07}}},
      {"an empty image stores nothing", {}, 1, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both pages are made anew for each row, so nothing decoded earlier can hide or cause a
    // difference.
    platform::Video video;
    platform::Video expected;
    for (int r = 0; r < platform::kScreenRows; ++r) {
      // Each cell is marked, not blanked: a blank the decoder stores in 0x07 could look the same
      // as an untouched cell of an empty page, while no expected cell equals the mark.
      for (int c = 0; c < platform::kScreenColumns; ++c) {
        video.At(r, c) = kMark;
        expected.At(r, c) = kMark;
      }
    }
    // The table counts from 1 and the page from 0, hence the two subtractions.
    for (const Stored& s : row.expected) expected.At(s.row - 1, s.column - 1) = Cell{s.character, s.attribute};
    // The decoder itself takes the 1-based position straight from the table, unlike At.
    DecodeScreenImage(row.image, video, row.row, row.column);
    int differences = 0;
    for (int r = 0; r < platform::kScreenRows; ++r) {
      for (int c = 0; c < platform::kScreenColumns; ++c) {
        const Cell got = video.At(r, c);
        const Cell want = expected.At(r, c);
        // The order in the condition matters: the counter rises for real differences alone. After
        // three of them the details stop, so a badly shifted image does not flood the output, but
        // counting goes on.
        if (got != want && ++differences <= 3) {
          ADD_FAILURE() << "row " << r + 1 << " column " << c + 1 << ": expected character "
                        << int{want.character} << " attribute " << int{want.attribute} << ", got "
                        << int{got.character} << " attribute " << int{got.attribute};
        }
      }
    }
    // Gives the full number of wrong cells, including those whose details were held back above.
    EXPECT_EQ(differences, 0);
  }
}

// ---------------------------------------------------------------------------
// The menu screen.

constexpr std::uint8_t kLightBlueOnBlack = 0x09;
// Background 1 in the high half and foreground 11 in the low half make 0x1B; the other colours
// here have background 0, so they equal their foreground number.
constexpr std::uint8_t kLightCyanOnBlue = 0x1B;
constexpr std::uint8_t kLightMagentaOnBlack = 0x0D;
constexpr std::uint8_t kWhiteOnBlack = 0x0F;
constexpr std::uint8_t kLightGreenOnBlack = 0x0A;

// Draws the menu over a dirty screen before each test, so the tests read finished cells and a spot
// the drawing leaves out shows up as a red 'x'.
class DrevikMenuScreen : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    // Whatever was there before, in other colours, is gone.
    dos::TextBackground(4);
    // Both the cells and the console's current background are red here, so a menu that merely
    // inherited its colour would fail the checks for background 0.
    for (int r = 0; r < platform::kScreenRows; ++r) {
      for (int c = 0; c < platform::kScreenColumns; ++c) platform::Screen().Put(r, c, Cell{'x', 0x4E});
    }
    DrawMainMenu();
  }
  // Takes the 1-based position used in the expectations. The reference points into the live
  // screen, so a later drawing changes what it shows.
  static const Cell& At(int row, int column) { return platform::Screen().At(row - 1, column - 1); }
};

// Looks at the banner twice. The screen text is compared as UTF-8 line characters, then the stored
// cells are checked as single bytes, which for this banner must lie between 179 and 218. A banner
// line is at most 51 characters wide and starts after 15 blanks, so it ends at column 66.
TEST_F(DrevikMenuScreen, TheBannerSpellsTolvaneInLineCharactersInItsPlace) {
  const std::vector<std::string> banner = {
      "═══╦═══  ╔════╗  ╦      ╦  ╦  ╔════╗  ╔╗  ╦  ╔═════",
      "   ║     ║    ║  ║      ╚╗╔╝  ╠════╣  ║╚╗ ║  ╠═══",
      "   ╩     ╚════╝  ╚════   ╚╝   ╩    ╩  ╩ ╚═╝  ╚═════",
  };
  for (int row = 2; row <= 4; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(ScreenLine(row), std::string(15, ' ') + banner[static_cast<std::size_t>(row - 2)]);
    for (int column = 1; column <= platform::kScreenColumns; ++column) {
      const Cell& cell = At(row, column);
      // Outside columns 16 to 66 the cells must be blank, but their colour is left open; inside,
      // the colour counts just for cells that show something.
      if (column < 16 || column > 66) {
        EXPECT_EQ(cell.character, ' ') << column;
      } else if (cell.character != ' ') {
        EXPECT_EQ(cell.attribute, kLightBlueOnBlack) << column;
        EXPECT_TRUE(cell.character >= 179 && cell.character <= 218) << column << ": " << int{cell.character};
      }
    }
  }
  // The loop shows that nothing lies beyond the banner's edges; these two show that its first line
  // really reaches both of them.
  EXPECT_NE(At(2, 16).character, ' ');
  EXPECT_NE(At(2, 66).character, ' ');
}

// The frame mixes double horizontal lines (205) with single vertical ones (179), which is why its
// corners are 213, 184, 212 and 190. Inside it are 31 columns, 26 to 56, and 11 rows, 8 to 18.
TEST_F(DrevikMenuScreen, TheBoxIsLightCyanOnBlueAroundABlackInside) {
  EXPECT_EQ(At(7, 25), (Cell{213, kLightCyanOnBlue}));
  EXPECT_EQ(At(7, 57), (Cell{184, kLightCyanOnBlue}));
  EXPECT_EQ(At(19, 25), (Cell{212, kLightCyanOnBlue}));
  EXPECT_EQ(At(19, 57), (Cell{190, kLightCyanOnBlue}));
  for (int column = 26; column <= 56; ++column) {
    EXPECT_EQ(At(7, column), (Cell{205, kLightCyanOnBlue})) << column;
    EXPECT_EQ(At(19, column), (Cell{205, kLightCyanOnBlue})) << column;
  }
  for (int row = 8; row <= 18; ++row) {
    EXPECT_EQ(At(row, 25), (Cell{179, kLightCyanOnBlue})) << row;
    EXPECT_EQ(At(row, 57), (Cell{179, kLightCyanOnBlue})) << row;
    for (int column = 26; column <= 56; ++column) {
      // The foreground is masked out because the items inside use several text colours; just the
      // black background is common to all these cells.
      EXPECT_EQ(At(row, column).attribute & platform::Attribute::BackgroundMask, 0) << row << "," << column;
    }
    // The cells next to the frame must be blank, so an edge drawn one column too wide is noticed.
    EXPECT_EQ(At(row, 24).character, ' ') << row;
    EXPECT_EQ(At(row, 58).character, ' ') << row;
  }
}

TEST_F(DrevikMenuScreen, TheFiveItemsInTheirRowsAndColours) {
  struct Item {
    int row;
    char key;
    std::string label;
  };
  const std::vector<Item> items = {{9, 'A', "Add Logo to Files"},
                                   {11, 'E', "Edit Requests"},
                                   {13, 'F', "Fill Requests"},
                                   {15, 'C', "Clean Requests"},
                                   {17, 'Q', "Quit"}};
  for (const Item& item : items) {
    SCOPED_TRACE(item.label);
    const std::string line = ScreenLine(item.row);
    // Searching for '[' avoids counting bytes: the frame character before it takes three bytes in
    // UTF-8, so string offsets and screen columns differ. Labels start at column 35 and are padded
    // to 22 places, which ends at column 56, right before the frame. "Quit" therefore needs 18
    // blanks.
    EXPECT_EQ(line.substr(line.find('[')), std::string("[") + item.key + "].. " + item.label +
                                                    std::string(22 - item.label.size(), ' ') + "│");
    EXPECT_EQ(At(item.row, 29), (Cell{'[', kLightMagentaOnBlack}));
    EXPECT_EQ(At(item.row, 30), (Cell{static_cast<std::uint8_t>(item.key), kWhiteOnBlack}));
    EXPECT_EQ(At(item.row, 31), (Cell{']', kLightMagentaOnBlack}));
    // These cells hold the two dots and the blank after them. Their characters were compared with
    // the line above, so the colour is what remains to check.
    for (int column = 32; column <= 34; ++column) EXPECT_EQ(At(item.row, column).attribute, kLightGreenOnBlack);
    for (std::size_t i = 0; i < item.label.size(); ++i) {
      const int column = 35 + static_cast<int>(i);
      EXPECT_EQ(At(item.row, column), (Cell{static_cast<std::uint8_t>(item.label[i]), kWhiteOnBlack})) << column;
    }
    for (int column = 26; column <= 28; ++column) EXPECT_EQ(At(item.row, column).character, ' ');
  }
  // The even rows between the items must stay empty, which also catches an item drawn one row off.
  for (int row : {8, 10, 12, 14, 16, 18}) {
    for (int column = 26; column <= 56; ++column) EXPECT_EQ(At(row, column).character, ' ') << row;
  }
}

TEST_F(DrevikMenuScreen, EverythingElseIsBlankOnBlackAndThePromptIsOnRow22) {
  // These are the rows outside the banner (2 to 4), the box (7 to 19) and the prompt (22).
  for (int row : {1, 5, 6, 20, 21, 23, 24, 25}) {
    SCOPED_TRACE("row " + std::to_string(row));
    for (int column = 1; column <= platform::kScreenColumns; ++column) {
      EXPECT_EQ(At(row, column).character, ' ') << column;
      EXPECT_EQ(At(row, column).attribute & platform::Attribute::BackgroundMask, 0) << column;
    }
  }
  // Row 20 is cleared in the white of the prompt.
  for (int column = 1; column <= platform::kScreenColumns; ++column) {
    EXPECT_EQ(At(20, column).attribute, kWhiteOnBlack) << column;
  }
  EXPECT_EQ(ScreenLine(22), "Enter your selection:");
  EXPECT_EQ(At(22, 1), (Cell{'E', kWhiteOnBlack}));
  // The cursor counts from 0: index 21 is row 22, and the prompt's 21 characters fill indexes 0 to
  // 20, so the cursor stands right behind the colon.
  EXPECT_EQ(platform::Screen().cursor_row(), 21);
  EXPECT_EQ(platform::Screen().cursor_column(), 21);
}

TEST_F(DrevikMenuScreen, ALeftOverWindowDoesNotCutTheMenu) {
  // SetUp has already drawn a correct menu, so the screen is spoiled again; otherwise the checks
  // would pass on the old drawing.
  for (int r = 0; r < platform::kScreenRows; ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) platform::Screen().Put(r, c, Cell{'x', 0x4E});
  }
  // The window covers columns 10 to 30 and rows 5 to 10. A clear or a write confined to it would
  // leave the 'x' in the corner cells and could not put the prompt on row 22.
  dos::Window(10, 5, 30, 10);
  DrawMainMenu();
  EXPECT_EQ(ScreenLine(22), "Enter your selection:");
  EXPECT_EQ(At(1, 1).character, ' ');
  EXPECT_EQ(At(25, 80).character, ' ');
  EXPECT_EQ(At(7, 25), (Cell{213, kLightCyanOnBlue}));
}

// ---------------------------------------------------------------------------
// The menu's keys.

class DrevikMenuKeys : public testing::Test {
 protected:
  // The key buffer outlives a test, so it is emptied before and after: a stray key would be taken
  // as the next test's first answer.
  void SetUp() override {
    dos::StartConsole();
    dos::DetectMultitasker();
    platform::ClearKeyBuffer();
  }
  void TearDown() override { platform::ClearKeyBuffer(); }
  // A new fixture object is made for each test, so each one gets its own 30 seconds.
  WaitGuard guard_;
};

// An extended key is a 0 followed by a scan code, and many scan codes equal letters: F7 is 65,
// which is 'A'. A reader that dropped the 0 alone would then choose a menu item from the second
// half.
TEST_F(DrevikMenuKeys, OnlySpaceACEFQChooseAndExtendedKeysArePassedOverWhole) {
  using platform::ExtendedKey;
  namespace scan = platform::ScanCode;
  struct Row {
    const char* name;
    std::vector<PcKey> keys;
    MenuChoice expected;
    std::string left;  // what stays in the keyboard
  };
  // Each list has to contain a key that chooses, since ReadMenuChoice returns on nothing else and
  // the guard would end the run. In the row with x, f and q, x is skipped, f chooses, and q must
  // still be waiting.
  const std::vector<Row> rows = {
      {"a", {Key('a')}, MenuChoice::AddLogo, ""},
      {"A", {Key('A')}, MenuChoice::AddLogo, ""},
      {"c", {Key('c')}, MenuChoice::CleanRequests, ""},
      {"E", {Key('E')}, MenuChoice::EditRequests, ""},
      {"f", {Key('f')}, MenuChoice::FillRequests, ""},
      {"q", {Key('q')}, MenuChoice::Quit, ""},
      {"Q", {Key('Q')}, MenuChoice::Quit, ""},
      {"space", {Key(' ')}, MenuChoice::Shell, ""},
      {"other letters, digits, Enter, Escape, Backspace, Tab are passed over",
       {Key('b'), Key('x'), Key('1'), Key('\r'), Key(27), Key('\b'), Key('\t'), Key('d'), Key('e')},
       MenuChoice::EditRequests, ""},
      {"only the key that chooses is read", {Key('x'), Key('f'), Key('q')}, MenuChoice::FillRequests, "q"},
      {"F7, whose scan code is an A", {ExtendedKey(scan::F7), Key('e')}, MenuChoice::EditRequests, ""},
      {"F9, whose scan code is a C", {ExtendedKey(scan::F9), Key('f')}, MenuChoice::FillRequests, ""},
      {"PageDown, whose scan code is a Q", {ExtendedKey(scan::PageDown), Key('a')}, MenuChoice::AddLogo, ""},
      {"Alt+D, whose scan code is a space", {ExtendedKey(scan::AltD), Key('c')}, MenuChoice::CleanRequests, ""},
      {"scan code 69, an E", {ExtendedKey(69), Key(' ')}, MenuChoice::Shell, ""},
      {"scan code 70, an F", {ExtendedKey(70), Key('q')}, MenuChoice::Quit, ""},
      {"function and cursor keys", {ExtendedKey(scan::F1), ExtendedKey(scan::Home), ExtendedKey(scan::End),
                                    ExtendedKey(scan::Up), ExtendedKey(scan::AltF1), Key('A')},
       MenuChoice::AddLogo, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ClearKeyBuffer();
    PushKeys(row.keys);
    // Both sides are cast to char so that a failure prints characters, which are easier to read
    // than the raw enum values.
    EXPECT_EQ(static_cast<char>(ReadMenuChoice()), static_cast<char>(row.expected));
    EXPECT_EQ(KeysLeft(), row.left);
  }
}

// The choice ends the process, so EXPECT_EXIT runs it in a child and reads the exit code there.
// The empty pattern accepts any error output.
TEST_F(DrevikMenuKeys, QEndsTheProgramWithExitCodeZero) {
  EXPECT_EXIT(RunMenuChoice(MenuChoice::Quit), testing::ExitedWithCode(0), "");
}

// The whole loop: keys that choose nothing, Space runs the shell on the
// SysOp's terminal and the menu comes back, Q ends the program. The shell's
// interpreter prints its environment, so the run leaves one Fill Request
// prompt behind.
TEST_F(DrevikMenuKeys, TheLoopRunsTheShellOnSpaceAndComesBackUntilQ) {
  TempDir dir;
  ScopedEnv comspec("COMSPEC", "/usr/bin/printenv");
  ScopedEnv prompt("PROMPT", std::nullopt);
  // Leaving the shell changes to the program's directory, so that directory is pointed at the
  // temporary one.
  SetProgramPath(dir.File("DREVIK.EXE"));
  // PageDown carries the scan code 81, a 'Q', and would end the loop at once if read in halves.
  // The 'z' after the space reaches the menu when it is back, and 'Q' must then still work.
  PushKeys({platform::ExtendedKey(platform::ScanCode::PageDown), Key('x'), Key(' '), Key('z'), Key('Q')});
  ConsolePty console;
  // RunMainMenu is expected to end the process, so the text behind it is returned just when the
  // loop wrongly comes back.
  EXPECT_EQ(console.Run([] {
    RunMainMenu();
    return std::string("the menu returned");
  }),
            "");
  const std::vector<std::string> printed = console.HandedOverOutputs();
  // This has to be an ASSERT: going on with an empty list would make front() undefined.
  ASSERT_EQ(printed.size(), 1u) << "the shell ran once";
  EXPECT_EQ(Count(printed.front(), "PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g\n"), 1u)
      << printed.front();
}

// ---------------------------------------------------------------------------
// The shell and the program's own directory.

TEST(DrevikProgramDirectory, TheDirectoryPartOfAProgramPath) {
  struct Row {
    const char* path;
    const char* expected;
  };
  // The cut is made at the last separator of either kind. The separator itself is dropped, so the
  // drive root becomes "C:", but "/" is kept because nothing else would be left. A bare file name
  // has no directory and gives an empty string.
  const std::vector<Row> rows = {
      {"C:\\SF\\REQ\\DREVIK.EXE", "C:\\SF\\REQ"},
      {"C:\\DREVIK.EXE", "C:"},
      {"/srv/bbs/DREVIK.EXE", "/srv/bbs"},
      {"/DREVIK.EXE", "/"},
      {"DREVIK.EXE", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(DirectoryPart(row.path), row.expected);
  }
}

// No DREVIK.EXE is created here, so the answer comes from the path given and the current directory
// alone. The name has to match in full apart from case: "drevik" without its extension and
// "xdrevik.exe" both fall back to the start directory.
TEST(DrevikProgramDirectory, DrevikExeGivesItsDirectoryAnyOtherNameTheStartDirectory) {
  TempDir dir;
  fs::create_directories(dir.File("home/sub"));
  ScopedCurrentDir cwd(dir.File("home"));
  // Read after the change of directory, because this is the base a relative path is completed
  // with: "sub/DREVIK.EXE" becomes home + "/sub".
  const std::string home = platform::DosCurrentDir();
  struct Row {
    const char* name;
    std::string argv0;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"DREVIK.EXE by its full path", dir.File("home/sub/DREVIK.EXE"), dir.File("home/sub")},
      {"drevik.exe in lower case", dir.File("home/sub/drevik.exe"), dir.File("home/sub")},
      {"DREVIK.EXE by a relative path", "sub/DREVIK.EXE", home + "/sub"},
      {"a program installed as drevik elsewhere", "/usr/local/bin/drevik", home},
      {"a program named like drevik.exe but longer", "/opt/xdrevik.exe", home},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetProgramPath(row.argv0);
    EXPECT_EQ(ProgramDirectory(), row.expected);
  }
}

// Keeps two directories apart, the one the shell is started from and the program's own, so that
// the change of directory after the shell can be seen.
class DrevikShell : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    platform::Screen().Clear();
    platform::ClearKeyBuffer();
    fs::create_directories(dir_.File("home"));
    fs::create_directories(dir_.File("elsewhere"));
    SetProgramPath(dir_.File("home/DREVIK.EXE"));
  }
  void TearDown() override { platform::ClearKeyBuffer(); }

  // Runs the menu's shell from `elsewhere` on the SysOp's terminal; "" when
  // the current directory is then the program's own and `screen_check` finds
  // the screen as it should be.
  std::string RunShell(const std::function<std::string(const std::string& screen)>& screen_check = NothingOnScreen) {
    // Puts the test program's own directory back when the run is over, whatever the shell code
    // changed.
    ScopedCurrentDir cwd(dir_.File("elsewhere"));
    // The checks sit in the same call, right behind the shell, and report as text: first the
    // directory, then the screen. An empty string means both were as expected.
    return console_.Run([&] {
      ShellFromMenu();
      const std::string directory = platform::DosCurrentDir();
      if (directory != dir_.File("home")) return "the current directory is " + directory;
      return screen_check(platform::ScreenText());
    });
  }
  // Looks for the load error and nothing else, so other text on the screen is accepted.
  static std::string NothingOnScreen(const std::string& screen) {
    return screen.find("Error loading Command.com") == std::string::npos ? "" : "the shell reported an error";
  }
  // What the interpreter printed, the one time it ran.
  std::string Printed() const {
    // The last output is taken because one console serves several runs in the table test. The
    // placeholder covers a shell that never ran, where back() on an empty list would be undefined.
    const std::vector<std::string> outputs = console_.HandedOverOutputs();
    return outputs.empty() ? "(no shell)" : outputs.back();
  }

  TempDir dir_;
  ConsolePty console_;
};

// The two texts differ by one letter, "Requests" against "Request", and neither contains the
// other, so the counts tell a replaced variable from an added one. The MYPROMPT row guards against
// finding "PROMPT=" in the middle of a longer name and overwriting that variable.
TEST_F(DrevikShell, ReplacingAPromptSaysFillRequestsAddingOneSaysFillRequest) {
  struct Row {
    const char* name;
    std::optional<std::string> prompt;
    std::optional<std::string> my_prompt;  // a variable whose name ends in PROMPT
    std::size_t replaced_count;
    std::size_t added_count;
  };
  const std::string replaced = "PROMPT=Type 'EXIT' to return to Fill Requests...$_$_$P$g\n";
  const std::string added = "PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g\n";
  const std::vector<Row> rows = {
      {"a PROMPT in the environment is replaced", "$P$G", std::nullopt, 1, 0},
      {"without PROMPT one is added", std::nullopt, std::nullopt, 0, 1},
      {"MYPROMPT is kept, and PROMPT added", std::nullopt, "x", 0, 1},
  };
  // Only the rows' own variables hold "PROMPT=".
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // Removes each variable whose entry holds "PROMPT=" anywhere, in its name or its value. The
  // guards are collected in a vector that lives to the end of the test, so the values do not come
  // back between rows.
  for (const std::string& s : platform::CurrentEnvironment()) {
    if (s.find("PROMPT=") != std::string::npos) {
      cleared.push_back(std::make_unique<ScopedEnv>(s.substr(0, s.find('=')).c_str(), std::nullopt));
    }
  }
  ScopedEnv comspec("COMSPEC", "/usr/bin/printenv");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // These guards end with each pass, so one row's variables are gone before the next row sets
    // its own.
    ScopedEnv prompt("PROMPT", row.prompt);
    ScopedEnv my_prompt("TOLVANE_MYPROMPT", row.my_prompt);
    EXPECT_EQ(RunShell(), "");
    const std::string printed = Printed();
    EXPECT_EQ(Count(printed, replaced), row.replaced_count) << printed;
    EXPECT_EQ(Count(printed, added), row.added_count) << printed;
    // The old value must have disappeared, not just been followed by a second PROMPT entry.
    EXPECT_EQ(printed.find("PROMPT=$P$G"), std::string::npos) << printed;
    if (row.my_prompt) {
      EXPECT_EQ(Count(printed, "TOLVANE_MYPROMPT=" + *row.my_prompt + "\n"), 1u) << printed;
    }
  }
}

TEST_F(DrevikShell, AfterTheShellTheCurrentDirectoryIsTheProgramsOwn) {
  // This interpreter succeeds without doing anything, so the new current directory can have come
  // from the menu's code alone.
  ScopedEnv comspec("COMSPEC", "/usr/bin/true");
  EXPECT_EQ(RunShell(), "");
}

TEST_F(DrevikShell, AnInterpreterThatCannotBeStartedIsReportedAndTheDirectoryStillChanges) {
  // The file is never created, so starting it must fail. RunShell checks the directory before it
  // looks at the screen, so an empty result proves both halves of the test's name.
  ScopedEnv comspec("COMSPEC", dir_.File("COMMAND.COM"));
  EXPECT_EQ(RunShell([](const std::string& screen) {
    return screen.find("Error loading Command.com\n") != std::string::npos ? "" : "no report on\n" + screen;
  }),
            "");
}

// Without the SysOp's terminal no shell runs anywhere: the SysOp is told so,
// a key brings the menu back, and nothing else changes.
TEST_F(DrevikShell, WithoutASysOpTerminalTheShellOnlySaysSo) {
  // The script leaves a file named after itself, shell.ran, as proof that it was started.
  dir_.Write("shell", "#!/bin/sh\ntouch \"$0.ran\"\n");
  // Without the execute bit the script could not run in any case, and the missing shell.ran would
  // prove nothing.
  ASSERT_EQ(chmod(dir_.File("shell").c_str(), 0755), 0);
  ScopedEnv comspec("COMSPEC", dir_.File("shell"));
  // The case depends on having no terminal, which is why ShellFromMenu is called directly here and
  // not through the console helper.
  ASSERT_FALSE(platform::DisplayOnTerminal());
  ScopedCurrentDir cwd(dir_.File("elsewhere"));
  PushKeys({Key('k'), Key('m')});
  ShellFromMenu();
  EXPECT_FALSE(dir_.Exists("shell.ran")) << "the shell ran";
  const std::string screen = platform::ScreenText();
  // rfind with position 0 tries the very start and nowhere else, so the message has to be the
  // first thing on the screen.
  EXPECT_EQ(screen.rfind("No SysOp terminal: the shell runs only on the SysOp's console.\n"
                         "Set TOLVN_CONSOLE to the SysOp's terminal to use it.\n"
                         "Press any key to continue...",
                         0),
            0u)
      << screen;
  EXPECT_EQ(KeysLeft(), "m") << "one key read";
  // Unlike after a real shell, the directory stays where it was and does not become the program's
  // own.
  EXPECT_EQ(platform::DosCurrentDir(), dir_.File("elsewhere"));
}

// ---------------------------------------------------------------------------
// Start-up.

// Answers the SHARE check as told and everything else as the plain host does.
class ShareHost : public platform::InterruptHost {
 public:
  explicit ShareHost(std::uint8_t al) : al_(al) {}
  void Interrupt(std::uint8_t number, platform::Registers& regs) override {
    // Both the interrupt number and the complete AX value must match; other multiplex calls go on
    // to the plain host.
    if (number == platform::vec::kMultiplex && regs.ax == 0x1000) {
      ++share_checks;
      regs.set_al(al_);
      // Returning here keeps the plain host from replacing the answer that was just stored in AL.
      return;
    }
    platform::PlainDosHost().Interrupt(number, regs);
  }
  std::uint8_t PeekByte(platform::FarPointer address) override { return platform::PlainDosHost().PeekByte(address); }
  // Lets a test prove that start-up asked, and how often, not merely that it behaved as if it had.
  int share_checks = 0;

 private:
  std::uint8_t al_;
};

class ScopedHost {
 public:
  // Borrows the host without owning it. Declare it after the host, so that it is destroyed first
  // and the pointer is cleared while the host still exists. It sets nullptr and not the previous
  // host, so two of these must not be nested.
  explicit ScopedHost(platform::InterruptHost* host) { platform::UseInterruptHost(host); }
  ~ScopedHost() { platform::UseInterruptHost(nullptr); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;
};

// Gives start-up a home directory with a small valid configuration and the directory that
// FILLEDDIR names. Tests that need something broken change it afterwards.
class DrevikStartUp : public testing::Test {
 protected:
  void SetUp() override {
    platform::ClearKeyBuffer();
    platform::Screen().Clear();
    home_.Write("TOLVN.CFG", "NUMBEROFDISCS 4\r\nFILLEDDIR filled\r\nMESSAGEAREA 7\r\nSEC LIMITS\r\n");
    fs::create_directories(home_.File("filled"));
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    // Debug mode is process-wide and would otherwise stay on for later tests.
    SetDebugMode(false);
  }

  void Start(std::vector<const char*> argv) {
    // Builds what main would receive: a null pointer closes the list but is not counted, so
    // {"drevik", "debug"} gives an argument count of 2. The vector is taken by value, so the
    // caller's row does not grow.
    argv.push_back(nullptr);
    StartDrevik(static_cast<int>(argv.size() - 1), argv.data());
  }

  // The three variables are fixed before start-up runs, so settings of the machine the tests run
  // on cannot leak in; nullopt unsets a variable.
  ScopedEnv console_{"TOLVN_CONSOLE", "none"};
  ScopedEnv screen_{"TOLVN_SCREEN", std::nullopt};
  ScopedEnv keys_{"TOLVN_KEYS", std::nullopt};
  TempDir home_;
  // Has to stay below home_: it needs the finished path, and since members are destroyed in
  // reverse, the directory is left before it is deleted.
  ScopedCurrentDir cwd_{home_.path()};
  WaitGuard guard_;
};

TEST_F(DrevikStartUp, TheSettingsAreReadIntoTheRunsSettings) {
  Start({"drevik"});
  EXPECT_EQ(Settings().number_of_discs, 4);
  EXPECT_EQ(Settings().message_area.str(), "7");
  // The configuration says "filled"; a backslash is added at the end so a file name can be
  // appended directly.
  EXPECT_EQ(Settings().filled_dir.str(), "filled\\");
  EXPECT_EQ(platform::DosCurrentDir(), home_.path()) << "the directory check changes back";
}

TEST_F(DrevikStartUp, DebugComesFromTheFirstArgumentInAnyCase) {
  struct Row {
    const char* name;
    std::vector<const char*> argv;
    bool debug;
  };
  const std::vector<Row> rows = {
      {"no argument", {"drevik"}, false},
      {"DEBUG", {"drevik", "DEBUG"}, true},
      {"debug in lower case", {"drevik", "debug"}, true},
      {"mixed case", {"drevik", "DeBuG"}, true},
      {"another word", {"drevik", "DEBUGGER"}, false},
      {"DEBUG as the second argument only", {"drevik", "x", "DEBUG"}, false},
      {"DEBUG followed by more arguments", {"drevik", "debug", "x"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log of an earlier row would make a later "no log" check fail.
    fs::remove(home_.File("DREVIKS.LOG"));
    // Starts from the opposite of what is expected, so start-up has to switch the mode off as well
    // as on; leaving it alone would fail in every row.
    SetDebugMode(!row.debug);
    Start(row.argv);
    EXPECT_EQ(DebugMode(), row.debug);
    if (row.debug) {
      EXPECT_EQ(home_.Read("DREVIKS.LOG"), "Trace code: ----------------\r\n");
    } else {
      EXPECT_FALSE(home_.Exists("DREVIKS.LOG"));
    }
  }
}

TEST_F(DrevikStartUp, ShareMissingWarnsAndWaitsForAKeyInstalledGoesOn) {
  struct Row {
    const char* name;
    std::uint8_t al;
    bool warned;
  };
  // Just FFh counts as installed. In the other rows the waiting 'z' is used up by the warning; in
  // the last it must still be there.
  const std::vector<Row> rows = {
      {"AL 0: not installed", 0x00, true},
      {"AL 1: not installed, may not be installed", 0x01, true},
      {"AL FFh: installed", 0xFF, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShareHost host(row.al);
    ScopedHost use(&host);
    platform::ClearKeyBuffer();
    PushKeys({Key('z')});
    // Debug is on so that the log line shows start-up went on past the warning.
    Start({"drevik", "debug"});
    EXPECT_EQ(host.share_checks, 1);
    const std::string screen = platform::ScreenText();
    const std::string warning =
        "\nShare not detected. You must have DOS Share loaded for\n"
        "Fill Requests to write messages. Press any key to continue...";
    EXPECT_EQ(screen.find(warning) != std::string::npos, row.warned) << screen;
    EXPECT_EQ(KeysLeft(), row.warned ? "" : "z");
    EXPECT_EQ(home_.Read("DREVIKS.LOG"), "Trace code: ----------------\r\n") << "the start goes on";
    fs::remove(home_.File("DREVIKS.LOG"));
  }
}

TEST_F(DrevikStartUp, AnExtendedKeyAtTheShareWarningIsTakenWhole) {
  ShareHost host(0x00);
  ScopedHost use(&host);
  PushKeys({platform::ExtendedKey(platform::ScanCode::F9), Key('q')});
  Start({"drevik"});
  // F9 is a 0 and then 67, a 'C'. If the warning took the 0 alone, "Cq" would be left here.
  EXPECT_EQ(KeysLeft(), "q");
}

// Requests the door kept in REQUESTS.PND reach REQUESTS.DAT before any menu
// action reads it; a move that fails is shown and the file waits.
TEST_F(DrevikStartUp, RequestsKeptByTheDoorAreAddedToRequestsDatFirst) {
  door::RequestRecord request;
  request.caller_name = "ANNA BERG";
  request.file_name = "A.ZIP";
  request.disc = 1;
  request.area = 2;
  request.date = "03 07";
  const auto encoded = door::Encode(request);
  const std::string bytes(encoded.begin(), encoded.end());
  const std::string failure = "Requests kept in REQUESTS.PND not added to REQUESTS.DAT.";
  struct Row {
    const char* name;
    bool requests_dat_opens;
  };
  // One row starts without REQUESTS.DAT, so the move has to create it. In the other a directory
  // has that name, which cannot be opened as a file whatever the user's rights are.
  for (const Row row : {Row{"moved", true}, Row{"REQUESTS.DAT cannot be opened", false}}) {
    SCOPED_TRACE(row.name);
    // remove_all is needed because the name may belong to a file or to a directory; it also
    // accepts that nothing is there.
    fs::remove_all(home_.File("REQUESTS.DAT"));
    if (!row.requests_dat_opens) fs::create_directory(home_.File("REQUESTS.DAT"));
    home_.Write("REQUESTS.PND", bytes);
    platform::Screen().Clear();
    platform::ClearKeyBuffer();
    PushKeys({Key('z')});
    Start({"drevik"});
    const std::string screen = platform::ScreenText();
    if (row.requests_dat_opens) {
      EXPECT_EQ(home_.Read("REQUESTS.DAT"), bytes);
      EXPECT_FALSE(home_.Exists("REQUESTS.PND"));
      EXPECT_EQ(screen.find(failure), std::string::npos) << screen;
      // No key was taken, so a successful move goes by without a prompt.
      EXPECT_EQ(KeysLeft(), "z");
    } else {
      // The kept requests must survive a failed move byte for byte, or they would be lost.
      EXPECT_EQ(home_.Read("REQUESTS.PND"), bytes);
      EXPECT_NE(screen.find("Error 5 opening REQUESTS.DAT.\n" + failure + "\nPress any key to continue..."),
                std::string::npos)
          << screen;
      EXPECT_EQ(KeysLeft(), "") << "the warning waits for a key";
    }
  }
}

// No ShareHost is installed in this test, so the answer comes from the default host.
TEST_F(DrevikStartUp, TheRealHostReportsShareInstalled) { EXPECT_TRUE(ShareInstalled()); }

TEST_F(DrevikStartUp, AMissingConfigurationEndsWithExitCodeOne) {
  // SetUp wrote the file, so it is removed here, before the child process of EXPECT_EXIT starts
  // with this directory.
  fs::remove(home_.File("TOLVN.CFG"));
  EXPECT_EXIT(Start({"drevik"}), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace fill
