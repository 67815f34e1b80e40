// The disc catalogue: which screen files each caller gets, the disc-number
// entry keys, the disc menu's level check and pauses, the area menu, the first
// disc, and the fatal missing-file ends. Local calls in a temporary home
// directory, with keys pushed into the PC keyboard.
#include "door/core/discs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/config.h"
#include "door/core/main_menu.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include "local_call.h"

namespace door {
namespace {

using local_call::Count;
using local_call::FakeClock;
using local_call::PushKeys;
using local_call::TempDir;
using local_call::TickingIdle;

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// DISC<n>.CFG with a title, the level and three areas.
std::string DiscConfig(std::string_view level) {
  return Lines({"A disc", level, "3", R"(D:\A D:\A.LST)", R"(D:\B D:\B.LST)", R"(D:\C D:\C.LST)"});
}

std::string NumberedLines(int count) {
  std::string text;
  char line[16];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(line, sizeof line, "line %02d", i);
    text += std::string(line) + "\r\n";
  }
  return text;
}

class LocalCallTest : public local_call::LocalCall {
 protected:
  void SetLevel(std::string_view level) { TheCaller().security_level = level; }
  std::string ErrorsLog() const { return home_.Read("ERRORS.LOG"); }
};

std::string BaseName(const std::string& path) {
  return path.empty() ? std::string() : std::filesystem::path(path).filename().string();
}

struct ScreenFileRow {
  const char* name;
  std::vector<std::string> files;
  std::string level;
  std::string suffix;
  bool rip;
  std::string expected_rip;
  std::string expected_text;
};

using ScreenFilesTest = LocalCallTest;

TEST_F(ScreenFilesTest, DiscMenuChoicesAndFallbacks) {
  const ScreenFileRow rows[] = {
      {"level 10 gets its own menu before the disc-wide one", {"DISC10.CLR", "DISCMENU.CLR"}, "10", "CLR", false,
       "", "DISC10.CLR"},
      {"level 20 without its own menu gets the disc-wide one", {"DISC10.CLR", "DISCMENU.CLR"}, "20", "CLR", false,
       "", "DISCMENU.CLR"},
      {"a colour caller with only the plain menu gets it", {"DISCMENU.BBS"}, "10", "CLR", false, "", "DISCMENU.BBS"},
      {"a monochrome caller gets the plain menu first", {"DISCMENU.CLR", "DISCMENU.BBS"}, "10", "BBS", false, "",
       "DISCMENU.BBS"},
      {"the level's menu in the other suffix comes before the disc-wide one", {"DISC10.BBS", "DISCMENU.CLR"}, "10",
       "CLR", false, "", "DISC10.BBS"},
      {"names are found in any case", {"discmenu.clr"}, "10", "CLR", false, "", "discmenu.clr"},
      {"no text part at all", {"DISCMENU.RIP"}, "10", "CLR", true, "DISCMENU.RIP", ""},
      {"a RIP caller without the level's RIP part gets the disc-wide one", {"DISC10.CLR", "DISCMENU.RIP"}, "10",
       "CLR", true, "DISCMENU.RIP", "DISC10.CLR"},
      {"a RIP caller gets the level's RIP part", {"DISC10.RIP", "DISCMENU.RIP", "DISCMENU.CLR"}, "10", "CLR", true,
       "DISC10.RIP", "DISCMENU.CLR"},
      {"RIP parts are not looked for for other callers", {"DISC10.RIP", "DISCMENU.CLR"}, "10", "CLR", false, "",
       "DISCMENU.CLR"},
  };
  for (const ScreenFileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir home;
    for (const std::string& file : row.files) home.Write(file, "x\r\n");
    SetHomeDirectory(home.path() + "/");
    SetLevel(row.level);
    TheCaller().display_suffix = row.suffix;
    TheCaller().rip = row.rip;
    const ScreenFiles found = FindDiscMenuFiles();
    EXPECT_EQ(BaseName(found.rip), row.expected_rip);
    EXPECT_EQ(BaseName(found.text), row.expected_text);
  }
}

TEST_F(ScreenFilesTest, AreaMenuChoicesAndFallbacks) {
  const ScreenFileRow rows[] = {
      {"the level's menu first", {"M2_10.CLR", "MENU2.CLR"}, "10", "CLR", false, "", "M2_10.CLR"},
      {"another level gets the disc's menu", {"M2_10.CLR", "MENU2.CLR"}, "20", "CLR", false, "", "MENU2.CLR"},
      {"the level's menu in the other suffix before the disc's", {"M2_10.BBS", "MENU2.CLR"}, "10", "CLR", false, "",
       "M2_10.BBS"},
      {"a colour caller with only the plain disc menu gets it", {"MENU2.BBS"}, "10", "CLR", false, "", "MENU2.BBS"},
      {"a RIP caller with the level's text part but no RIP part gets no RIP menu",
       {"M2_10.CLR", "MENU2.RIP", "MENU2.CLR"}, "10", "CLR", true, "", "M2_10.CLR"},
      {"a RIP caller without the level's parts gets the disc's RIP menu", {"MENU2.RIP", "MENU2.CLR"}, "10", "CLR",
       true, "MENU2.RIP", "MENU2.CLR"},
      {"a RIP caller gets the level's RIP part", {"M2_10.RIP", "M2_10.BBS"}, "10", "CLR", true, "M2_10.RIP",
       "M2_10.BBS"},
      {"no text part at all", {"MENU2.RIP"}, "10", "BBS", true, "MENU2.RIP", ""},
  };
  for (const ScreenFileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir home;
    for (const std::string& file : row.files) home.Write(file, "x\r\n");
    SetHomeDirectory(home.path() + "/");
    SetLevel(row.level);
    TheCaller().display_suffix = row.suffix;
    TheCaller().rip = row.rip;
    const ScreenFiles found = FindAreaMenuFiles("2");
    EXPECT_EQ(BaseName(found.rip), row.expected_rip);
    EXPECT_EQ(BaseName(found.text), row.expected_text);
  }
}

struct DiscKeysRow {
  const char* name;
  std::string keys;
  std::optional<int> number;
  std::string echo;  // what the entry leaves on its screen line
};

using DiscNumberEntryTest = LocalCallTest;

TEST_F(DiscNumberEntryTest, Keys) {
  const DiscKeysRow rows[] = {
      {"one digit and Enter", "3\r", 3, "3"},
      {"two digits and Enter", "12\r", 12, "12"},
      {"0 and Enter reads as 0, which no disc has", "0\r", 0, "0"},
      {"05 selects disc 5", "05\r", 5, "05"},
      {"a third key completes two digits and is dropped", "123", 12, "12"},
      {"Backspace after the second digit leaves the first", "12\b\r", 1, "1"},
      {"a new second digit after Backspace", "12\b5\r", 15, "15"},
      {"Backspace after the first digit starts again", "1\b4\r", 4, "4"},
      {"DEL after the second digit leaves the first", "12\x7f\r", 1, "1"},
      {"DEL after the first digit starts again", "1\x7f" "4\r", 4, "4"},
      {"keys other than digits and Q are ignored first", "x7\r", 7, "7"},
      {"Q after a digit is ignored", "1q\r", 1, "1"},
      {"Q leaves", "q", std::nullopt, ""},
      {"upper-case Q leaves", "Q", std::nullopt, ""},
  };
  for (const DiscKeysRow& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Screen().Clear();
    dos::GotoXY(1, 1);
    platform::ClearKeyBuffer();
    PushKeys(row.keys);
    EXPECT_EQ(ReadDiscNumber(), row.number);
    EXPECT_FALSE(platform::KeyAvailable()) << "every key is taken";
    const std::string screen = platform::ScreenText();
    EXPECT_EQ(screen.substr(0, screen.find('\n')), row.echo);
  }
}

TEST_F(DiscNumberEntryTest, AnInterruptionEndsTheEntryAndIsCleared) {
  SetSysOpEvent(SysOpEventKind::Interrupted);
  SetRipFileShowing(true);
  PushKeys("x");
  EXPECT_EQ(ReadDiscNumber(), std::nullopt);
  EXPECT_EQ(SysOpEvent(), SysOpEventKind::None);
  EXPECT_FALSE(RipFileShowing());
}

class DiscMenuTest : public LocalCallTest {
 protected:
  void SetUp() override {
    LocalCallTest::SetUp();
    home_.Write("DISC1.CFG", DiscConfig("0"));
    home_.Write("DISC2.CFG", DiscConfig("10"));
    home_.Write("DISC3.CFG", DiscConfig("50"));
    SetLevel("10");
  }
};

// The prompt as the screen shows it before a key is typed (trailing blanks are not kept).
constexpr std::string_view kDiscPrompt = "Enter disc number [1..3] or <Q>uit:";
constexpr std::string_view kDiscPause = "Press enter to continue or <Q>uit:";

TEST_F(DiscMenuTest, ADiscTheCallerMayUseBecomesCurrent) {
  home_.Write("DISCMENU.CLR", Lines({"The discs of this board"}));
  ticking_.TypeAt(kDiscPrompt, "2\r");
  DiscMenu();
  EXPECT_EQ(CurrentDisc(), 2);
  const std::string screen = platform::ScreenText();
  EXPECT_NE(screen.find("The discs of this board\n\n" + std::string(kDiscPrompt) + " 2"), std::string::npos)
      << screen;
}

TEST_F(DiscMenuTest, ADiscAboveTheCallersLevelChangesNothing) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  ticking_.TypeAt(kDiscPrompt, "3\r");
  DiscMenu();
  EXPECT_EQ(CurrentDisc(), 1);
}

TEST_F(DiscMenuTest, BlanksAfterTheLevelKeepTheDiscClosed) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  home_.Write("DISC3.CFG", Lines({"A disc", "50 ", "0"}));
  ticking_.TypeAt(kDiscPrompt, "3\r");
  DiscMenu();
  EXPECT_EQ(CurrentDisc(), 1);
}

TEST_F(DiscMenuTest, NumbersOutsideTheDiscsRepeatThePrompt) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  TheDoorConfig().number_of_discs = 3;
  ticking_.TypeAt(kDiscPrompt, "0\r", 1);
  ticking_.TypeAt(kDiscPrompt, "9\r", 2);
  ticking_.TypeAt(kDiscPrompt, "2\r", 3);
  DiscMenu();
  EXPECT_EQ(CurrentDisc(), 2);
  const std::string screen = platform::ScreenText();
  EXPECT_EQ(Count(screen, kDiscPrompt), 3u) << screen;
  EXPECT_EQ(Count(screen, "menu"), 1u) << "the menu is not shown again";
}

TEST_F(DiscMenuTest, QLeavesWithTheDiscUnchanged) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  SetCurrentDisc(2);
  ticking_.TypeAt(kDiscPrompt, "q");
  DiscMenu();
  EXPECT_EQ(CurrentDisc(), 2);
}

TEST_F(DiscMenuTest, TheMainMenusNRunsIt) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  PushKeys("N\r");
  ticking_.TypeAt(kDiscPrompt, "2\r");
  MainMenu();
  EXPECT_EQ(CurrentDisc(), 2);
}

TEST_F(DiscMenuTest, PausesAfterEvery22LinesAndQLeaves) {
  home_.Write("DISCMENU.CLR", NumberedLines(30));
  ticking_.TypeAt(kDiscPause, "q");
  DiscMenu();
  const std::string screen = platform::ScreenText();
  EXPECT_NE(screen.find("line 22\nPress enter to continue or <Q>uit:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("line 23"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Enter disc number"), std::string::npos) << screen;
  EXPECT_EQ(CurrentDisc(), 1);
}

TEST_F(DiscMenuTest, EnterAtThePauseGoesOn) {
  home_.Write("DISCMENU.CLR", NumberedLines(30));
  ticking_.TypeAt(kDiscPause, "x\r");  // keys other than Enter and Q do not end the pause
  ticking_.TypeAt(kDiscPrompt, "2\r");
  DiscMenu();
  const std::string screen = platform::ScreenText();
  EXPECT_NE(screen.find("line 23"), std::string::npos) << screen;
  EXPECT_NE(screen.find("line 30\n\n" + std::string(kDiscPrompt)), std::string::npos) << screen;
  EXPECT_EQ(CurrentDisc(), 2);
}

TEST_F(DiscMenuTest, AMissingMenuEndsTheCall) {
  EXPECT_EXIT(DiscMenu(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 DISCMENU.CLR not found.\r\n");
}

TEST_F(DiscMenuTest, AMissingMenuIsNamedWithTheCallersSuffix) {
  TheCaller().display_suffix = "BBS";
  TheCaller().colour = false;
  EXPECT_EXIT(DiscMenu(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 DISCMENU.BBS not found.\r\n");
}

TEST_F(DiscMenuTest, AMissingDiscFileEndsTheCall) {
  home_.Write("DISCMENU.CLR", Lines({"menu"}));
  std::filesystem::remove(home_.File("DISC2.CFG"));
  ticking_.TypeAt(kDiscPrompt, "2\r");
  EXPECT_EXIT(DiscMenu(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 DISC2.CFG not found\r\n");
}

TEST_F(DiscMenuTest, TheBrowserLogsAMissingDiscFileWithAStop) {
  EXPECT_EXIT(HaltForMissingDiscFile(4, true), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 DISC4.CFG not found.\r\n");
}

using ChooseFirstDiscTest = LocalCallTest;

TEST_F(ChooseFirstDiscTest, TheFirstDiscTheCallerReaches) {
  home_.Write("DISC1.CFG", DiscConfig("50"));
  home_.Write("DISC2.CFG", DiscConfig("20"));
  home_.Write("DISC3.CFG", DiscConfig("0"));
  const struct {
    const char* level;
    int disc;
  } rows[] = {{"20", 2}, {"50", 1}, {"999", 1}, {"5", 3}, {"abc", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    SetLevel(row.level);
    SetCurrentDisc(0);
    ChooseFirstDisc();
    EXPECT_EQ(CurrentDisc(), row.disc);
    EXPECT_EQ(CurrentDiscText(), std::to_string(row.disc));
  }
}

TEST_F(ChooseFirstDiscTest, TheLevelIsTheFirstSixCharactersOfLine2) {
  home_.Write("DISC1.CFG", Lines({"A disc", "000050 and more", "0"}));
  home_.Write("DISC2.CFG", DiscConfig("0"));
  SetLevel("49");
  ChooseFirstDisc();
  EXPECT_EQ(CurrentDisc(), 2);
  SetLevel("50");
  ChooseFirstDisc();
  EXPECT_EQ(CurrentDisc(), 1);
}

TEST_F(ChooseFirstDiscTest, BlanksAfterTheLevelKeepTheDiscClosed) {
  home_.Write("DISC1.CFG", Lines({"A disc", "50  ", "0"}));
  home_.Write("DISC2.CFG", DiscConfig("0"));
  SetLevel("10");
  ChooseFirstDisc();
  EXPECT_EQ(CurrentDisc(), 2);
}

TEST_F(ChooseFirstDiscTest, AMissingDiscFileEndsTheCall) {
  home_.Write("DISC1.CFG", DiscConfig("50"));
  SetLevel("10");
  EXPECT_EXIT(ChooseFirstDisc(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 DISC2.CFG not found\r\n");
}

// A call from the board's drop file, so the activity log is written.
class BoardCallTest : public LocalCallTest {
 protected:
  void SetUp() override {
    LocalCallTest::SetUp();
    std::string drop;
    for (int line = 1; line <= 34; ++line) drop += (line == 2 ? "JOHN SMITH" : line == 16 ? "600" : "0") + std::string("\r\n");
    home_.Write("SFDOORS.DAT", drop);
    home_.Write("CALLERS.DAT", "");  // made at the start of every call
    TheCaller().drop_file_path = home_.File("SFDOORS.DAT");
    TheCaller().name = "JOHN SMITH";
    SetLocalMode(false);
  }
  std::string ActivityLog() const { return home_.Read("TOLVN.LOG"); }
};

TEST_F(BoardCallTest, NoDiscForTheCallersLevelEndsTheCall) {
  home_.Write("DISC1.CFG", DiscConfig("50"));
  home_.Write("DISC2.CFG", DiscConfig("60"));
  home_.Write("DISC3.CFG", DiscConfig("70"));
  SetLevel("40");
  EXPECT_EXIT(ChooseFirstDisc(), testing::ExitedWithCode(0), "");
  const std::string log = ActivityLog();
  EXPECT_EQ(log.rfind(std::string(10, ' ') + "\xFE Security level too low to view any disc.\r\n", 0), 0u) << log;
  EXPECT_NE(log.find("JOHN SMITH exited Tolvane at"), std::string::npos) << log;
}

TEST_F(BoardCallTest, NoDiscsAtAllEndTheCall) {
  TheDoorConfig().number_of_discs = 0;
  SetLevel("999");
  EXPECT_EXIT(ChooseFirstDisc(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ActivityLog().rfind(std::string(10, ' ') + "\xFE Security level too low to view any disc.\r\n", 0), 0u);
}

class AreaMenuTest : public LocalCallTest {
 protected:
  void SetUp() override {
    LocalCallTest::SetUp();
    SetLevel("10");
  }
};

TEST_F(AreaMenuTest, ShowsTheMenuOfTheCurrentDisc) {
  home_.Write("MENU1.CLR", Lines({"areas of disc one"}));
  home_.Write("MENU2.CLR", Lines({"areas of disc two"}));
  SetCurrentDisc(2);
  ShowAreaMenu();
  EXPECT_EQ(CurrentDiscText(), "2");
  const std::string screen = platform::ScreenText();
  EXPECT_EQ(screen.rfind("areas of disc two\n", 0), 0u) << screen;
  EXPECT_FALSE(RipFileShowing());
}

TEST_F(AreaMenuTest, PausesAfterEvery23LinesAndQLeaves) {
  home_.Write("MENU1.CLR", NumberedLines(30));
  SetRipFileShowing(true);
  PushKeys("q");
  ShowAreaMenu();
  const std::string screen = platform::ScreenText();
  EXPECT_NE(screen.find("line 23\nPress enter to continue, <Q>uit:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("line 24"), std::string::npos) << screen;
  EXPECT_FALSE(RipFileShowing());
}

TEST_F(AreaMenuTest, EnterAtThePauseGoesOn) {
  home_.Write("MENU1.CLR", NumberedLines(30));
  PushKeys("\r");
  ShowAreaMenu();
  const std::string screen = platform::ScreenText();
  EXPECT_NE(screen.find("line 30\n"), std::string::npos) << screen;
  EXPECT_EQ(Count(screen, "Press enter to continue, <Q>uit:"), 1u) << screen;
}

TEST_F(AreaMenuTest, ARipMenuStaysShowingForTheMainMenu) {
  TheCaller().rip = true;
  home_.Write("MENU1.RIP", "!|1K|*\r\n");
  home_.Write("MENU1.CLR", Lines({"text part"}));
  ShowAreaMenu();
  EXPECT_TRUE(RipFileShowing());
  EXPECT_EQ(platform::ScreenText().rfind("text part\n", 0), 0u) << "the text part is on the local screen";

  home_.Write("M1_10.CLR", Lines({"level text part"}));
  ShowAreaMenu();
  EXPECT_FALSE(RipFileShowing()) << "the level's own text part has no RIP part";
}

TEST_F(AreaMenuTest, AMissingMenuEndsTheCall) {
  SetCurrentDisc(3);
  EXPECT_EXIT(ShowAreaMenu(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ErrorsLog(), "12/22 00:00 MENU3.CLR not found.\r\n");
}

}  // namespace
}  // namespace door
