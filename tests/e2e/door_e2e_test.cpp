// The built door on a pseudo-terminal, as a SysOp runs it: a scratch copy of
// the demo home directory, keys typed at the terminal and written to the key
// FIFO, and the SysOp's screen read from its text copy after every step.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "board_drop_file.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e_support::ChildEnvironment;
using e2e_support::DoorBinary;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// One run of the door with its terminal on a pty; a wait ends as soon as the
// door has.
class DoorProcess : public e2e_support::PtyProcess {
 public:
  DoorProcess() : PtyProcess({.name = "the door", .keep_output = false, .stop_waits_at_exit = true}) {}
};

// A scratch home directory holding a copy of demo/, with the screen copy and
// the key FIFO beside it.
class DoorE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DoorBinary())) << DoorBinary();
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
    screen_ = scratch_.File("screen.txt");
    fifo_ = scratch_.File("keys");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  void Start(const std::vector<std::string>& args, const std::string& dir, std::vector<std::string> env = {}) {
    env.push_back("TOLVN_CONSOLE=tty");
    env.push_back("TOLVN_SCREEN=" + screen_);
    env.push_back("TOLVN_KEYS=" + fifo_);
    door_.Start(args.front() == "tolvn" ? DoorBinary() : args.front(), args, dir, ChildEnvironment(env), screen_,
                fifo_);
  }

  // The minutes of the main-menu prompt, once they are at least `at_least`
  // (the last value seen if they never are).
  int PromptMinutes(int at_least) {
    const std::regex prompt(R"(\((\d+) mins\) Please Enter Menu Selection or Area Number:)");
    int minutes = -1;
    door_.WaitForScreenWhere([&](const std::string& screen) {
      for (auto it = std::sregex_iterator(screen.begin(), screen.end(), prompt); it != std::sregex_iterator(); ++it) {
        minutes = std::stoi((*it)[1].str());
      }
      return minutes >= at_least;
    });
    return minutes;
  }

  TempDir scratch_;
  std::string home_;
  std::string screen_;
  std::string fifo_;
  DoorProcess door_;
};

constexpr const char* kWelcomeTitle = "Tolvane v.99a";
constexpr const char* kWelcomeSubtitle = "The Off-Line File Request Door for Spitfire";
constexpr const char* kPressAnyKey = "Press any key to continue...";
constexpr const char* kWelcomeFile = "Welcome to the Harbour Light BBS off-line file library.";
constexpr const char* kDiscMenu = "Harbour Light BBS  -  Off-Line CD-ROM Library";
constexpr const char* kDiscPrompt = "Enter disc number [1..3] or <Q>uit:";
constexpr const char* kMenuPrompt = "Please Enter Menu Selection or Area Number:";
constexpr const char* kCommandLine1 = "<C> Color On/Off  <N> Change Disc  <F> Find File    <D> Download Files";
constexpr const char* kCommandLine2 = "<R> Request File  <E> Edit Queue   <T> Text Search  <Q> Quit To BBS";
constexpr const char* kGoodbyeFile = "Thank you for using the Harbour Light off-line library.";
constexpr const char* kReturning = "Now returning to Harbour Light BBS";

TEST_F(DoorE2eTest, ALocalCallFromWelcomeToGoodbye) {
  Start({"tolvn", "LOCAL"}, home_);

  ASSERT_TRUE(door_.WaitForScreen({kWelcomeTitle, kWelcomeSubtitle, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({kWelcomeFile, kPressAnyKey})) << door_.Screen();
  door_.Type(" ");

  ASSERT_TRUE(door_.WaitForScreen({kDiscMenu, "Programming and source code", kDiscPrompt})) << door_.Screen();
  door_.Type("2\r");
  ASSERT_TRUE(door_.WaitForScreen({"Disc 2: Games and entertainment", "New arrivals (view only below level 50)",
                                   kCommandLine1, kCommandLine2, kMenuPrompt}))
      << door_.Screen();
  const int minutes = PromptMinutes(0);
  EXPECT_GE(minutes, 990) << door_.Screen();
  EXPECT_LE(minutes, 999) << door_.Screen();

  // F7 gives the caller five more minutes; Enter alone redraws the menus.
  door_.SendFifoLine("F7");
  door_.SendFifoLine("ENTER");
  const int more = PromptMinutes(minutes + 4);
  EXPECT_GE(more, minutes + 4) << door_.Screen();
  EXPECT_LE(more, minutes + 5) << door_.Screen();

  // N goes back to the disc menu.
  door_.Type("n\r");
  ASSERT_TRUE(door_.WaitForScreen({kDiscMenu, kDiscPrompt})) << door_.Screen();
  door_.Type("1\r");
  ASSERT_TRUE(door_.WaitForScreen({"Disc 1: Communications and BBS utilities", kMenuPrompt})) << door_.Screen();

  door_.Type("q\r");
  ASSERT_TRUE(door_.WaitForScreen({kGoodbyeFile, kPressAnyKey})) << door_.Screen();
  door_.Type(" ");
  EXPECT_TRUE(door_.WaitForScreen({kWelcomeTitle, kWelcomeSubtitle, kReturning})) << door_.Screen();
  EXPECT_EQ(door_.WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(home_ + "/ERRORS.LOG")) << ReadFile(home_ + "/ERRORS.LOG");
}

TEST_F(DoorE2eTest, TheHomeDirectoryIsWhereTolvnExeIsAndF10EndsTheCall) {
  // The door installed as TOLVN.EXE in the home directory, started from
  // another directory by a relative path.
  fs::create_symlink(DoorBinary(), home_ + "/TOLVN.EXE");
  const std::string elsewhere = scratch_.File("elsewhere");
  fs::create_directory(elsewhere);
  Start({"../home/TOLVN.EXE", "local"}, elsewhere);

  ASSERT_TRUE(door_.WaitForScreen({kWelcomeTitle, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({kWelcomeFile})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({kDiscMenu, kDiscPrompt})) << door_.Screen();
  door_.Type("3\r");
  ASSERT_TRUE(door_.WaitForScreen({"Disc 3: Programming and source code", kMenuPrompt})) << door_.Screen();

  door_.SendFifoLine("F10");
  ASSERT_TRUE(door_.WaitForScreen({kGoodbyeFile, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  EXPECT_TRUE(door_.WaitForScreen({kReturning})) << door_.Screen();
  EXPECT_EQ(door_.WaitForExit(), 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(DoorE2eTest, AMissingDiscMenuEndsTheCallThroughTheGoodbye) {
  fs::remove(home_ + "/DISCMENU.CLR");
  fs::remove(home_ + "/DISCMENU.BBS");
  Start({"tolvn", "LOCAL"}, home_);
  ASSERT_TRUE(door_.WaitForScreen({kWelcomeTitle, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({kWelcomeFile})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({"DISCMENU.CLR not found. Halting Tolvane!"})) << door_.Screen();
  ASSERT_TRUE(door_.WaitForScreen({kGoodbyeFile, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  EXPECT_EQ(door_.WaitForExit(), 0);
  const std::string errors = ReadFile(home_ + "/ERRORS.LOG");
  EXPECT_NE(errors.find(" DISCMENU.CLR not found.\r\n"), std::string::npos) << errors;
}

TEST_F(DoorE2eTest, ADropFileThatCannotBeOpenedEndsWithExitCode1) {
  Start({"tolvn", "nowhere.dat"}, home_);
  EXPECT_TRUE(door_.WaitForScreen({"Halting Tolvane!"})) << door_.Screen();
  EXPECT_EQ(door_.WaitForExit(), 1);
  const std::string errors = ReadFile(home_ + "/ERRORS.LOG");
  EXPECT_NE(errors.find("NOWHERE.DAT not found."), std::string::npos) << errors;
}

std::string DropFile() { return e2e::JoinDropFileLines(e2e::BoardDropFileLines()); }

std::vector<std::string> FileLines(const std::string& path) { return e2e_support::SplitCrLfLines(ReadFile(path)); }

TEST_F(DoorE2eTest, ADropFileCallWhosePortFailsToOpenGoesOnLocally) {
  WriteFile(home_ + "/SFDOORS.DAT", DropFile());
  Start({"tolvn", "sfdoors.dat"}, home_, {"TOLVN_COM1=none"});

  ASSERT_TRUE(door_.WaitForScreen({kWelcomeTitle, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  ASSERT_TRUE(door_.WaitForScreen({kWelcomeFile})) << door_.Screen();
  door_.Type("\r");
  // A remote caller's check for filled requests: this home has none.
  ASSERT_TRUE(door_.WaitForScreen({"Checking for waiting files...", "Filled.dat not found.", kPressAnyKey}))
      << door_.Screen();
  door_.Type("\r");
  // The status line: the caller from the drop file.
  ASSERT_TRUE(door_.WaitForScreen({"JOHN SMITH", "Test caller", "Sec:20", "Node:1", "Com:1", "2400", kDiscMenu,
                                   kDiscPrompt}))
      << door_.Screen();
  door_.Type("3\r");  // level 20 may use disc 3
  ASSERT_TRUE(door_.WaitForScreen({"Disc 3: Programming and source code", kMenuPrompt})) << door_.Screen();
  const int minutes = PromptMinutes(0);
  EXPECT_GE(minutes, 58);
  EXPECT_LE(minutes, 60);

  // Home shows the SysOp's key reminder in place of the status line, End
  // brings the status line back.
  door_.SendFifoLine("HOME");
  ASSERT_TRUE(door_.WaitForScreen({"F6/F7 -/+ 5 Minutes", "Alt+W - Write Req to Disk"})) << door_.Screen();
  door_.SendFifoLine("END");
  ASSERT_TRUE(door_.WaitForScreen({"Sec:20"})) << door_.Screen();
  EXPECT_EQ(door_.Screen().find("F6/F7 -/+ 5 Minutes"), std::string::npos) << door_.Screen();

  door_.SendFifoLine("F7");
  door_.SendFifoLine("ENTER");
  EXPECT_GE(PromptMinutes(minutes + 4), minutes + 4) << door_.Screen();

  door_.Type("q\r");
  ASSERT_TRUE(door_.WaitForScreen({kGoodbyeFile, kPressAnyKey})) << door_.Screen();
  door_.Type("\r");
  EXPECT_EQ(door_.WaitForExit(), 0);

  const std::string errors = ReadFile(home_ + "/ERRORS.LOG");
  EXPECT_NE(errors.find(" Failed To Open Port Com1\r\n"), std::string::npos) << errors;
  const std::string activity = ReadFile(home_ + "/TOLVN.LOG");
  EXPECT_NE(activity.find("\xFE ----------------------------------------\r\n"), std::string::npos) << activity;
  EXPECT_NE(activity.find("\xFE JOHN SMITH entered Tolvane at "), std::string::npos) << activity;
  EXPECT_NE(activity.find("\xFE JOHN SMITH exited Tolvane at "), std::string::npos) << activity;
  // The five minutes the SysOp gave go back to the board as time credit.
  const std::vector<std::string> drop = FileLines(home_ + "/SFDOORS.DAT");
  ASSERT_EQ(drop.size(), 34u);
  EXPECT_EQ(drop[16 - 1], "3900");
  EXPECT_EQ(drop[2 - 1], "JOHN SMITH");
  EXPECT_EQ(fs::file_size(home_ + "/CALLERS.DAT"), 41u);
}

}  // namespace
