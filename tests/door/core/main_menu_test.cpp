// The door's entry and main menu: what an entry at the menu prompt selects,
// the command lines and the prompt, the colour toggle, the home directory
// rule and the usage screen.
#include "door/core/main_menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/config.h"
#include "data/records.h"
#include "door/core/discs.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include "local_call.h"

namespace door {
namespace {

using local_call::FakeClock;
using local_call::PushKeys;
using local_call::ScopedCurrentDir;
using local_call::TempDir;
using local_call::TickingIdle;

std::string ScreenRow(int row) {
  const std::string screen = platform::ScreenText();
  std::size_t start = 0;
  for (int i = 0; i < row; ++i) start = screen.find('\n', start) + 1;
  return screen.substr(start, screen.find('\n', start) - start);
}

struct EntryRow {
  const char* typed;
  std::string text;
  int area;
  MenuCommand command;
};

TEST(InterpretMenuEntryTest, AreasAndCommands) {
  const EntryRow rows[] = {
      {"12", "12", 12, MenuCommand::BrowseArea},
      {"F1", "F1", 0, MenuCommand::FindFile},
      {"1F", "1F", 0, MenuCommand::BrowseArea},
      {"\r", "\r", 0, MenuCommand::BrowseArea},
      {"251", "0", 0, MenuCommand::BrowseArea},
      {"300", "0", 0, MenuCommand::BrowseArea},
      {"999", "0", 0, MenuCommand::BrowseArea},
      {"250", "250", 250, MenuCommand::BrowseArea},
      {"099", "099", 99, MenuCommand::BrowseArea},
      {"1234", "123", 123, MenuCommand::BrowseArea},
      {"2519", "0", 0, MenuCommand::BrowseArea},
      {"c", "c", 0, MenuCommand::ToggleColour},
      {"N", "N", 0, MenuCommand::ChangeDisc},
      {"d", "d", 0, MenuCommand::Download},
      {"R", "R", 0, MenuCommand::RequestFile},
      {"e", "e", 0, MenuCommand::EditQueue},
      {"T", "T", 0, MenuCommand::TextSearch},
      {"q", "q", 0, MenuCommand::Quit},
      {"Q12", "Q12", 0, MenuCommand::Quit},
  };
  for (const EntryRow& row : rows) {
    SCOPED_TRACE(row.typed);
    const MenuEntry entry = InterpretMenuEntry(row.typed);
    EXPECT_EQ(entry.text, row.text);
    EXPECT_EQ(entry.area, row.area);
    EXPECT_EQ(entry.command, row.command);
  }
}

class MainMenuTest : public local_call::LocalCall {
 protected:
  void SetUp() override {
    LocalCall::SetUp();
    SetCurrentArea(1);
    // An area number typed at the menu opens the browser, which reads the
    // disc's file: a disc without areas returns to the menu at once.
    home_.Write("DISC1.CFG", "Test disc\r\n0\r\n0\r\n");
  }
};

TEST_F(MainMenuTest, TheTypedEntrySelectsTheArea) {
  const struct {
    const char* name;
    std::string keys;
    int area;
  } rows[] = {
      {"an area number", "12\r", 12},
      // C rather than F: the searches ask for a pattern, which these keys do not answer.
      {"a command letter with a digit after it", "C1\r", 0},
      {"a digit followed by a letter", "1F\r", 0},
      {"Enter alone", "\r", 0},
      {"above 250", "251\r", 0},
      {"far above 250", "999\r", 0},
      {"250 itself", "250\r", 250},
      {"keys that are not commands are not taken", "x7y\r", 7},
      {"Backspace takes a key back", "15\b3\r", 13},
      {"four keys end the entry by themselves", "1234", 123},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Screen().Clear();
    PushKeys(row.keys);
    MainMenu();
    EXPECT_EQ(CurrentArea(), row.area);
    EXPECT_FALSE(platform::KeyAvailable()) << "every key is taken";
  }
}

TEST_F(MainMenuTest, EachPassEmptiesTheCarryOverText) {
  CarryOverText() = "the rest of a description";
  PushKeys("\r");
  MainMenu();
  EXPECT_EQ(CarryOverText(), "");
}

TEST_F(MainMenuTest, TheCommandLinesAndThePrompt) {
  const std::string minutes = NumberText(MinutesLeft(), 1);
  PushKeys("\r");
  MainMenu();
  EXPECT_EQ(ScreenRow(0), "<C> Color On/Off  <N> Change Disc  <F> Find File    <D> Download Files");
  EXPECT_EQ(ScreenRow(1), "<R> Request File  <E> Edit Queue   <T> Text Search  <Q> Quit To BBS");
  EXPECT_EQ(ScreenRow(2), "(" + minutes + " mins) Please Enter Menu Selection or Area Number:");

  // Brackets in blue, the key in light cyan, the label in white.
  const platform::Video& video = platform::Screen();
  const struct {
    int row, column;
    char character;
    std::uint8_t attribute;
  } cells[] = {
      {0, 0, '<', 0x01}, {0, 1, 'C', 0x0B}, {0, 2, '>', 0x01}, {0, 4, 'C', 0x0F}, {0, 16, ' ', 0x0F},
      {0, 50, ' ', 0x01}, {0, 52, '<', 0x01}, {0, 53, 'D', 0x0B}, {0, 55, ' ', 0x0F}, {1, 34, ' ', 0x01},
      {1, 35, '<', 0x01}, {1, 36, 'T', 0x0B}, {1, 53, 'Q', 0x0B}, {1, 56, 'Q', 0x0F},
  };
  for (const auto& cell : cells) {
    SCOPED_TRACE(testing::Message() << "row " << cell.row << " column " << cell.column);
    EXPECT_EQ(video.At(cell.row, cell.column).character, static_cast<std::uint8_t>(cell.character));
    EXPECT_EQ(video.At(cell.row, cell.column).attribute, cell.attribute);
  }
}

TEST_F(MainMenuTest, APromptThatWouldStartOnRow23GoesOneRowDown) {
  dos::GotoXY(1, 21);
  PushKeys("\r");
  MainMenu();
  EXPECT_EQ(ScreenRow(22), "") << platform::ScreenText();
  EXPECT_EQ(ScreenRow(23).rfind("(", 0), 0u) << platform::ScreenText();

  platform::Screen().Clear();
  dos::GotoXY(1, 20);
  PushKeys("\r");
  MainMenu();
  EXPECT_EQ(ScreenRow(21).rfind("(", 0), 0u) << platform::ScreenText();
}

TEST_F(MainMenuTest, CTogglesTheColour) {
  PushKeys("c\r");
  MainMenu();
  EXPECT_EQ(TheCaller().display_suffix.str(), "BBS");
  EXPECT_FALSE(TheCaller().colour);
  PushKeys("C\r");
  MainMenu();
  EXPECT_EQ(TheCaller().display_suffix.str(), "CLR");
  EXPECT_TRUE(TheCaller().colour);
}

TEST_F(MainMenuTest, QEndsTheCall) {
  PushKeys("Q\r");
  EXPECT_EXIT(MainMenu(), testing::ExitedWithCode(0), "");
}

TEST(HomeDirectoryTest, EverythingBeforeTheProgramName) {
  const struct {
    const char* path;
    const char* home;
  } rows[] = {
      {R"(C:\DOORS\TOLVN.EXE)", R"(C:\DOORS\)"},
      {"/srv/bbs/tolvn.exe", "/srv/bbs/"},
      {"/srv/bbs/Tolvn.Exe", "/srv/bbs/"},
      {"/srv/TOLVN.EXE.d/bin/TOLVN.EXE", "/srv/"},
      {"TOLVN.EXE", ""},
      {"/usr/local/bin/tolvn", ""},
      {"/srv/bbs/TOLVN.COM", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(HomeDirectoryFromProgramPath(row.path), row.home);
  }
}

TEST(HomeDirectoryTest, TheProgramPathIsMadeAbsoluteWithoutResolvingLinks) {
  const TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("alias"));
  const ScopedCurrentDir cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(AbsoluteProgramPath("alias/TOLVN.EXE"), here + "/alias/TOLVN.EXE");
  EXPECT_EQ(HomeDirectoryFromProgramPath(AbsoluteProgramPath("alias/TOLVN.EXE")), here + "/alias/");
  EXPECT_EQ(AbsoluteProgramPath("/srv/bbs/TOLVN.EXE"), "/srv/bbs/TOLVN.EXE");
  EXPECT_EQ(AbsoluteProgramPath(""), "");
}

// The door run from its entry in a child process, with no terminal.
class RunDoorTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TOLVN_CONSOLE", "none", 1);
    unsetenv("TOLVN_SCREEN");
    unsetenv("TOLVN_KEYS");
    SetHomeDirectory("");  // as at the start of the program
  }
  void TearDown() override { unsetenv("TOLVN_CONSOLE"); }

  // Runs RunDoor and keeps the screen's text and the attributes of the first
  // character of each of its first rows in `report`.
  [[noreturn]] static void RunAndReport(std::vector<const char*> argv, const std::string& report) {
    const int code = RunDoor(static_cast<int>(argv.size()), argv.data());
    std::string text = platform::ScreenText() + "--\n";
    const platform::Video& video = platform::Screen();
    for (int row = 0; row < 12; ++row) {
      int column = 0;
      while (column < platform::kScreenColumns && video.At(row, column).character == ' ') ++column;
      char attribute[8] = "--";
      if (column < platform::kScreenColumns) std::snprintf(attribute, sizeof attribute, "%02X", video.At(row, column).attribute);
      text += std::string(attribute) + "\n";
    }
    testing_support::WriteFile(report, text);
    std::exit(code);
  }

  TempDir dir_;
  ScopedCurrentDir cwd_{dir_.path()};
  FakeClock clock_;
  TickingIdle ticking_{clock_};
};

TEST_F(RunDoorTest, AWrongCommandLineShowsTheUsageScreen) {
  const std::string expected_text =
      "\n"
      "Tolvane v.99a\n"
      "\n"
      "Invalid command line paramaters. Possible command lines are:\n"
      "To use Tolvane in local mode:\n"
      "     TOLVN LOCAL\n"
      "To use Tolvane on a Spitfire BBS:\n"
      "     TOLVN <Path and file name of SF Drop File>\n"
      "Drop file can be SFDOORS.DAT, SFMAIN.DAT, SFFILE.DAT, or SFMESS.DAT\n"
      "\n"
      "Read the text file TOLVN.DOC for more information.\n";
  // White, yellow, light blue, light red, light blue, light red, white.
  const std::string expected_attributes = "--\n0F\n--\n0E\n09\n0C\n09\n0C\n0F\n--\n0F\n--\n";
  const struct {
    const char* name;
    std::vector<const char*> argv;
  } rows[] = {
      {"no argument", {"tolvn"}},
      {"two arguments, even LOCAL and another word", {"tolvn", "LOCAL", "now"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir_.File("ERRORS.LOG"));
    const std::string report = dir_.File("report");
    EXPECT_EXIT(RunAndReport(row.argv, report), testing::ExitedWithCode(1), "");
    const std::string got = testing_support::ReadFile(report);
    const auto split = got.find("--\n");
    ASSERT_NE(split, std::string::npos) << got;
    EXPECT_EQ(got.substr(0, expected_text.size()), expected_text);
    EXPECT_EQ(got.substr(split + 3), expected_attributes);
    EXPECT_EQ(dir_.Read("ERRORS.LOG"), "12/22 00:00 Invalid command line options.\r\n");
  }
}

TEST_F(RunDoorTest, LocalInLowerCaseIsAccepted) {
  // Without TOLVN.CFG the call stops when it reads the configuration, past
  // the command line.
  EXPECT_EXIT(RunDoor(2, std::vector<const char*>{"tolvn", "local"}.data()), testing::ExitedWithCode(1), "");
  EXPECT_EQ(dir_.Read("ERRORS.LOG"), "12/22 00:00 TOLVN.CFG file not found.\r\n");
}

// Requests an earlier call kept in REQUESTS.PND reach REQUESTS.DAT when the
// door starts (here a local call that ends after the welcome: no disc).
TEST_F(RunDoorTest, TheStartAddsTheRequestsAnEarlierCallKept) {
  RequestRecord request;
  request.caller_name = "ANNA BERG";
  request.file_name = "A.ZIP";
  request.disc = 1;
  request.area = 2;
  request.date = "12 21";
  const auto encoded = Encode(request);
  const std::string bytes(encoded.begin(), encoded.end());
  dir_.Write("TOLVN.CFG", "NUMBEROFDISCS 0\r\n");
  dir_.Write("REQUESTS.PND", bytes);
  ticking_.TypeAt("Press any key to continue...", "x");
  EXPECT_EXIT(RunDoor(2, std::vector<const char*>{"tolvn", "LOCAL"}.data()), testing::ExitedWithCode(0), "");
  EXPECT_EQ(dir_.Read("REQUESTS.DAT"), bytes);
  EXPECT_FALSE(dir_.Exists("REQUESTS.PND"));
  EXPECT_NE(dir_.Read("ERRORS.LOG").find("1 requests kept in REQUESTS.PND added to REQUESTS.DAT."), std::string::npos)
      << dir_.Read("ERRORS.LOG");
}

TEST_F(RunDoorTest, TheHomeDirectoryComesFromTheProgramPath) {
  std::filesystem::create_directory(dir_.File("door"));
  const std::string program = dir_.File("door/TOLVN.EXE");
  EXPECT_EXIT(RunDoor(2, std::vector<const char*>{program.c_str(), "LOCAL"}.data()), testing::ExitedWithCode(1), "");
  EXPECT_EQ(dir_.Read("door/ERRORS.LOG"), "12/22 00:00 TOLVN.CFG file not found.\r\n");
  EXPECT_FALSE(dir_.Exists("ERRORS.LOG"));
}

}  // namespace
}  // namespace door
