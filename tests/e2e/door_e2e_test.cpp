// The built door on a pseudo-terminal, as a SysOp runs it: a scratch copy of
// the demo home directory, keys typed at the terminal and written to the key
// FIFO, and the SysOp's screen read from its text copy after every step.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "board_drop_file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const fs::path kSourceDir = fs::path(__FILE__).parent_path();
constexpr auto kStepTimeout = std::chrono::seconds(15);

std::string DoorBinary() {
  const char* build = std::getenv("TOLVANE_BUILD_DIR");
  return build == nullptr ? std::string() : std::string(build) + "/src/door/core/tolvn";
}

// One run of the door with its terminal on a pty.
class DoorProcess {
 public:
  DoorProcess() = default;
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;
  ~DoorProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (fifo_ >= 0) close(fifo_);
  }

  // Starts `program` with `args` in `dir`; `env` is added to the inherited
  // environment without any TOLVN_ setting of its own.
  void Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
             const std::vector<std::string>& env, const std::string& screen_copy, const std::string& fifo) {
    screen_copy_ = screen_copy;
    fifo_path_ = fifo;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TOLVN_", 6) != 0) environment.emplace_back(*e);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, &size), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave) != 0 || chdir(dir.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }

  // Waits until the screen copy holds every one of `texts`; false at the time-out.
  bool WaitForScreen(const std::vector<std::string>& texts) {
    return WaitUntil([&] {
      const std::string screen = Screen();
      for (const std::string& text : texts) {
        if (screen.find(text) == std::string::npos) return false;
      }
      return true;
    });
  }

  // Waits until `accepts` takes the screen copy; false at the time-out.
  bool WaitForScreenWhere(const std::function<bool(const std::string&)>& accepts) {
    return WaitUntil([&] { return accepts(Screen()); });
  }

  std::string Screen() const { return ReadFile(screen_copy_); }

  // Keys typed at the SysOp's terminal.
  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // One line of the key FIFO. The door opens its end at start-up.
  void SendFifoLine(const std::string& line) {
    if (fifo_ < 0) {
      ASSERT_TRUE(WaitUntil([&] {
        fifo_ = open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo_ >= 0;
      })) << "the door never opened the key FIFO";
    }
    const std::string text = line + "\n";
    ASSERT_EQ(write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The exit code once the door has ended; -1 when it did not within the time-out.
  int WaitForExit() {
    int status = 0;
    const bool ended = WaitUntil([&] {
      if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      return true;
    });
    if (!ended || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  // Polls `done` while draining what the door writes to its terminal (a full
  // pty would stop the door), waking at every output or every few milliseconds.
  template <class Done>
  bool WaitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Drain();
      if (done()) return true;
      if (exited_) return false;
      pollfd fd{master_, POLLIN, 0};
      poll(&fd, 1, 20);
    }
    Drain();
    return done();
  }

  void Drain() {
    char buffer[4096];
    while (read(master_, buffer, sizeof buffer) > 0) {
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int master_ = -1;
  int fifo_ = -1;
  std::string screen_copy_;
  std::string fifo_path_;
};

// A scratch home directory holding a copy of demo/, with the screen copy and
// the key FIFO beside it.
class DoorE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DoorBinary())) << DoorBinary();
    home_ = scratch_.File("home");
    fs::copy(kSourceDir / "../../demo", home_, fs::copy_options::recursive);
    screen_ = scratch_.File("screen.txt");
    fifo_ = scratch_.File("keys");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  void Start(const std::vector<std::string>& args, const std::string& dir, std::vector<std::string> env = {}) {
    env.push_back("TOLVN_CONSOLE=tty");
    env.push_back("TOLVN_SCREEN=" + screen_);
    env.push_back("TOLVN_KEYS=" + fifo_);
    door_.Start(args.front() == "tolvn" ? DoorBinary() : args.front(), args, dir, env, screen_, fifo_);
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

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(path);
  std::size_t start = 0;
  for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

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
