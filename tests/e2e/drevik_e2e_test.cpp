// The built filling utility on a pseudo-terminal, as a SysOp runs it: a
// scratch copy of the demo home directory as the current directory, keys typed
// at the terminal or written to the key FIFO, and the screen read from its
// text copy.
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
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const fs::path kSourceDir = fs::path(__FILE__).parent_path();
constexpr auto kStepTimeout = std::chrono::seconds(15);

std::string DrevikBinary() {
  const char* build = std::getenv("TOLVANE_BUILD_DIR");
  return build == nullptr ? std::string() : std::string(build) + "/src/fill/drevik";
}

// One run of drevik with its terminal on a pty. Everything it writes to the
// terminal is kept, so what a child program printed there can be read.
class DrevikProcess {
 public:
  DrevikProcess() = default;
  DrevikProcess(const DrevikProcess&) = delete;
  DrevikProcess& operator=(const DrevikProcess&) = delete;
  ~DrevikProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (fifo_ >= 0) close(fifo_);
  }

  // Starts drevik with `args` in `dir`, with the inherited environment less
  // every TOLVN_ setting and every string holding "PROMPT=", plus `env`.
  void Start(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env,
             const std::string& screen_copy, const std::string& fifo) {
    screen_copy_ = screen_copy;
    fifo_path_ = fifo;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TOLVN_", 6) != 0 && std::strstr(*e, "PROMPT=") == nullptr) environment.emplace_back(*e);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string program = DrevikBinary();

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

  // Waits until `done` holds; false at the time-out.
  bool WaitFor(const std::function<bool()>& done) { return WaitUntil(done); }

  std::string Screen() const { return ReadFile(screen_copy_); }
  // Everything written to the terminal so far.
  const std::string& TerminalOutput() {
    Drain();
    return output_;
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // One line of the key FIFO, which drevik opens at start-up.
  void SendFifoLine(const std::string& line) {
    if (fifo_ < 0) {
      ASSERT_TRUE(WaitUntil([&] {
        fifo_ = open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo_ >= 0;
      })) << "drevik never opened the key FIFO";
    }
    const std::string text = line + "\n";
    ASSERT_EQ(write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The exit code once drevik has ended; -1 when it did not within the time-out.
  int WaitForExit() {
    int status = 0;
    const bool ended = WaitUntil([&] {
      if (exited_) return true;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      return true;
    });
    if (!ended || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  // Polls `done` while reading what drevik writes to its terminal (a full pty
  // would stop it), waking at every output or every few milliseconds.
  template <class Done>
  bool WaitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Drain();
      if (done()) return true;
      pollfd fd{master_, POLLIN, 0};
      poll(&fd, 1, 20);
    }
    Drain();
    return done();
  }

  void Drain() {
    char buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) output_.append(buffer, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int master_ = -1;
  int fifo_ = -1;
  std::string screen_copy_;
  std::string fifo_path_;
  std::string output_;
};

// A scratch home directory holding a copy of demo/, with extra TOLVN.CFG
// settings before its SEC line, and the screen copy and key FIFO beside it.
class DrevikE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DrevikBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DrevikBinary())) << DrevikBinary();
    home_ = scratch_.File("home");
    fs::copy(kSourceDir / "../../demo", home_, fs::copy_options::recursive);
    screen_ = scratch_.File("screen.txt");
    fifo_ = scratch_.File("keys");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  void AddSettings(const std::string& lines) {
    std::string config = ReadFile(home_ + "/TOLVN.CFG");
    const std::size_t sec = config.find("\nSEC LIMITS");
    ASSERT_NE(sec, std::string::npos);
    config.insert(sec + 1, lines);
    WriteFile(home_ + "/TOLVN.CFG", config);
  }

  void Start(const std::vector<std::string>& args = {"drevik"}, std::vector<std::string> env = {}) {
    env.push_back("TOLVN_CONSOLE=tty");
    env.push_back("TOLVN_SCREEN=" + screen_);
    env.push_back("TOLVN_KEYS=" + fifo_);
    drevik_.Start(args, home_, env, screen_, fifo_);
  }

  bool WaitForMenu() {
    return drevik_.WaitForScreen({"═══╦═══  ╔════╗", "╒═══", "│   [A].. Add Logo to Files", "[E].. Edit Requests",
                                  "[F].. Fill Requests", "[C].. Clean Requests", "[Q].. Quit", "╘═══",
                                  "Enter your selection:"});
  }

  TempDir scratch_;
  std::string home_;
  std::string screen_;
  std::string fifo_;
  DrevikProcess drevik_;
};

// Keys whose scan codes equal the codes of menu keys would show: F7's is an A
// (Add Logo runs touch on an old file), Alt+D's a space (the shell prints its
// environment to the terminal).
class DrevikIgnoredKeysTest : public DrevikE2eTest {
 protected:
  void SetUp() override {
    DrevikE2eTest::SetUp();
    AddSettings("FILEEXT TXT /usr/bin/touch\r\n");
    WriteFile(home_ + "/filled/NOTE.TXT", "x");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (home_ + "/filled/NOTE.TXT").c_str(), old_times, 0), 0);
  }
  void ExpectNothingRan() {
    struct stat st {};
    ASSERT_EQ(stat((home_ + "/filled/NOTE.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << "Add Logo ran";
    EXPECT_EQ(drevik_.TerminalOutput().find("PROMPT="), std::string::npos) << "the shell ran";
  }
  const std::vector<std::string> env_{"COMSPEC=/usr/bin/printenv"};
};

TEST_F(DrevikIgnoredKeysTest, TheMenuComesUpIgnoresOtherKeysAndQEndsWithZero) {
  Start({"drevik"}, env_);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.SendFifoLine("F7");
  drevik_.SendFifoLine("ALT-D");
  drevik_.SendFifoLine("ALT-A");
  drevik_.SendFifoLine("text:xz1");
  drevik_.SendFifoLine("ENTER");
  drevik_.SendFifoLine("text:q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
  ExpectNothingRan();
  EXPECT_FALSE(fs::exists(home_ + "/DREVIKS.LOG"));
}

TEST_F(DrevikIgnoredKeysTest, KeysTypedAtTheTerminalWorkTheSameWay) {
  Start({"drevik", "debug"}, env_);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  // F7, Alt+D, then Q: one write, so the sequences arrive whole and in order.
  drevik_.Type("\033[18~\033dxQ");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
  ExpectNothingRan();
  EXPECT_EQ(ReadFile(home_ + "/DREVIKS.LOG"), "Trace code: ----------------\r\n");
}

TEST_F(DrevikE2eTest, SpaceRunsTheShellWithTheFillRequestPromptAndTheMenuComesBack) {
  Start({"drevik"}, {"COMSPEC=/usr/bin/printenv"});
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type(" ");
  ASSERT_TRUE(drevik_.WaitFor([&] {
    return drevik_.TerminalOutput().find("PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g") !=
           std::string::npos;
  })) << drevik_.TerminalOutput();
  const std::string printed = drevik_.TerminalOutput();
  EXPECT_EQ(printed.find("Fill Requests...$_"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("COMSPEC=/usr/bin/printenv"), printed.rfind("COMSPEC=/usr/bin/printenv")) << "one shell";
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
}

TEST_F(DrevikE2eTest, AddLogoRunsTheProgramOnEachFileAndTheMenuTakesKeysAgain) {
  AddSettings("FILEEXT TXT /usr/bin/touch\r\n");
  WriteFile(home_ + "/filled/OLD.TXT", "x");
  WriteFile(home_ + "/filled/KEEP.ZIP", "x");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"/filled/OLD.TXT", "/filled/KEEP.ZIP"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (home_ + name).c_str(), old_times, 0), 0);
  }
  auto mtime = [&](const char* name) {
    struct stat st {};
    return stat((home_ + name).c_str(), &st) == 0 ? st.st_mtime : 0;
  };
  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("a");
  EXPECT_TRUE(drevik_.WaitFor([&] { return mtime("/filled/OLD.TXT") > 1000000000; }));
  EXPECT_EQ(mtime("/filled/KEEP.ZIP"), 1000000000);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("Q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
}

TEST_F(DrevikE2eTest, AMissingConfigurationEndsWithItsMessageAndExitCodeOne) {
  fs::remove(home_ + "/TOLVN.CFG");
  Start();
  EXPECT_EQ(drevik_.WaitForExit(), 1) << drevik_.Screen();
  const std::string message = "TOLVN.CFG not found. Run Drevik.exe from Tolvane home dir.";
  EXPECT_NE(drevik_.Screen().find(message), std::string::npos) << drevik_.Screen();
  // The terminal keeps it once its own screen is back.
  const std::string& output = drevik_.TerminalOutput();
  const std::size_t left = output.rfind("\033[?1049l");
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(output.find(message, left), std::string::npos) << output.substr(left);
}

}  // namespace
