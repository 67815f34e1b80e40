// The SysOp's child programs, with the built door and utility: the door's
// Alt+D shell, drevik's shell and its logo programs run on the SysOp's console
// terminal only. A caller on a stdio socket pair, a stdio pty, a telnet socket
// or a socket handed over as a descriptor never gets a shell, whatever keys
// the SysOp presses; without a console terminal the keys only say so.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board_drop_file.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

using e2e_support::CallerLine;

namespace fs = std::filesystem;
namespace telnet = e2e_support::telnet;
using e2e_support::kStepTimeout;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Tail(std::string_view data) { return e2e_support::Tail(data, e2e_support::Backslash::Doubled); }

// Texts a shell prints only when it ran the command typed: the command line
// itself holds the arithmetic, never its result.
constexpr std::string_view kCallerCommand = "echo PWNED$((6*7))";
constexpr std::string_view kCallerResult = "PWNED42";
constexpr std::string_view kConsoleCommand = "echo CONSOLE$((6*7))";
constexpr std::string_view kConsoleResult = "CONSOLE42";
// Written to the shell's controlling terminal, if it has one.
constexpr std::string_view kTtyCommand = "echo LEAK$((6*7)) >/dev/tty";
constexpr std::string_view kTtyResult = "LEAK42";
// The sockets among the shell's open descriptors.
constexpr std::string_view kSocketsCommand = "echo SOCKETS$(ls -l /proc/$$/fd | grep -c socket)END";
constexpr std::string_view kNoSockets = "SOCKETS0END";

constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kDropped = "SysOp has dropped to DOS.";
constexpr std::string_view kReturned = "SysOp has returned from DOS.";
constexpr std::string_view kDoorReminder = "Type 'EXIT' to return to Tolvane...";
constexpr std::string_view kDrevikReminder = "Type 'EXIT' to return to Fill Request...";
constexpr std::string_view kNoTerminal = "No SysOp terminal";

// A pseudo-terminal as the SysOp's console: what the program and its children
// write there is kept, and the SysOp types at it.
class ConsoleTerminal {
 public:
  ConsoleTerminal() {
    char name[256] = {};
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&master_, &slave_, name, nullptr, &size) != 0) return;
    path_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~ConsoleTerminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  ConsoleTerminal(const ConsoleTerminal&) = delete;
  ConsoleTerminal& operator=(const ConsoleTerminal&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& path() const { return path_; }
  const std::string& data() const { return data_; }

  void Pump() {
    char buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) data_.append(buffer, static_cast<std::size_t>(n));
  }
  void Type(std::string_view text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string data_;
};

// Starts `args` in `dir` with `environment`; its standard input and output
// are `in_fd` and `out_fd`, `extra_fd` (when not -1) stays open in it as
// descriptor `extra_number` without close-on-exec, as a board hands a door
// its caller, and standard error goes to a new file at `stderr_path`. With
// `controlling_tty` standard input becomes its controlling terminal.
pid_t Spawn(std::vector<std::string> args, const std::string& dir, std::vector<std::string> environment, int in_fd,
            int out_fd, int extra_fd, int extra_number, const std::string& stderr_path, bool controlling_tty) {
  std::vector<char*> envp = e2e_support::CStrings(environment);
  std::vector<char*> argv = e2e_support::CStrings(args);
  const pid_t pid = fork();
  if (pid == 0) {
    if (controlling_tty && (setsid() < 0 || ioctl(in_fd, TIOCSCTTY, 0) != 0)) _exit(125);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    if (extra_fd >= 0 && (extra_fd == extra_number ? fcntl(extra_fd, F_SETFD, 0) : dup2(extra_fd, extra_number)) < 0) {
      _exit(126);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != extra_number || extra_fd < 0) close(fd);
    }
    execve(argv.front(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Started(pid_t pid) { pid_ = pid; }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // The exit code once it ended; -1 while it runs or when a signal ended it.
  int ExitCode() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Writes one line to the key FIFO once the program has opened it.
bool SendKeyLine(const std::string& fifo, const std::string& line, const std::function<void()>& pump) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  int fd = -1;
  while (std::chrono::steady_clock::now() < deadline &&
         (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    pump();
  }
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

bool Contains(std::string_view data, std::string_view text) { return data.find(text) != std::string_view::npos; }

// One run of a program: a scratch home (a copy of the demo), a screen copy
// and a key FIFO beside it, a console terminal for the runs that have one,
// and the other end of the program's line.
class SysOpRun {
 public:
  SysOpRun() {
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
    screen_ = scratch_.File("screen.txt");
    fifo_ = scratch_.File("keys");
    stderr_path_ = scratch_.File("stderr.txt");
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    EXPECT_TRUE(console_.ok());
  }
  SysOpRun(const SysOpRun&) = delete;
  SysOpRun& operator=(const SysOpRun&) = delete;

  std::string Screen() const { return ReadFile(screen_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

  // Reads the line and the console until `done` holds; false at the time-out,
  // or once the program ended without it.
  bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      console_.Pump();
      if (done()) return true;
      if (!process_.Running()) {
        line_.Pump(0);
        console_.Pump();
        return done();
      }
      line_.Pump(20);
    }
    return done();
  }
  bool SysOpKey(const std::string& key) {
    return SendKeyLine(fifo_, key, [this] {
      console_.Pump();
      line_.Pump(20);
    });
  }
  // Waits for the program's end, reading both ends meanwhile; its exit code.
  int WaitForExit() {
    Until([this] { return !process_.Running(); });
    return process_.ExitCode();
  }

  ConsoleTerminal& console() { return console_; }
  CallerLine& line() { return line_; }
  Process& process() { return process_; }
  const std::string& home() const { return home_; }

 protected:
  TempDir scratch_;
  std::string home_;
  std::string screen_;
  std::string fifo_;
  std::string stderr_path_;
  ConsoleTerminal console_;
  CallerLine line_;
  Process process_;
};

// --- The door ------------------------------------------------------------------

enum class LineKind { StdioSocketPair, StdioPty, Telnet, HandedSocket };

// The descriptor a board hands the door its caller on, in the runs that do.
constexpr int kHandedFd = 7;

// A call: JOHN SMITH on COM1, his line `line`.
class DoorRun : public SysOpRun {
 public:
  DoorRun() { WriteFile(home_ + "/SFDOORS.DAT", e2e::JoinDropFileLines(e2e::BoardDropFileLines())); }

  // The door with its caller on `line`; `env` adds to the SysOp's settings of
  // this run (the key FIFO, the screen copy and the shell are always set).
  void Start(LineKind line, std::vector<std::string> env) {
    line_kind_ = line;
    env.push_back("TOLVN_KEYS=" + fifo_);
    env.push_back("TOLVN_SCREEN=" + screen_);
    env.push_back("COMSPEC=/bin/sh");
    const std::vector<std::string> args = {e2e_support::DoorBinary(), "sfdoors.dat"};
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    int door_end = -1, caller_end = -1;
    switch (line) {
      case LineKind::StdioPty:
        ASSERT_EQ(openpty(&caller_end, &door_end, nullptr, nullptr, nullptr), 0);
        fcntl(caller_end, F_SETFD, FD_CLOEXEC);
        fcntl(door_end, F_SETFD, FD_CLOEXEC);
        process_.Started(Spawn(args, home_, e2e_support::ChildEnvironment(env), door_end, door_end, -1, -1,
                               stderr_path_, true));
        break;
      case LineKind::StdioSocketPair:
      case LineKind::HandedSocket: {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        door_end = ends[0];
        caller_end = ends[1];
        if (line == LineKind::StdioSocketPair) {
          process_.Started(Spawn(args, home_, e2e_support::ChildEnvironment(env), door_end, door_end, -1, -1,
                                 stderr_path_, false));
        } else {
          env.push_back("TOLVN_COM1=fd:" + std::to_string(kHandedFd));
          process_.Started(Spawn(args, home_, e2e_support::ChildEnvironment(env), null_fd, null_fd, door_end,
                                 kHandedFd, stderr_path_, false));
        }
        break;
      }
      case LineKind::Telnet: {
        const int port = e2e_support::FreeLoopbackPort();
        ASSERT_GT(port, 0);
        env.push_back("TOLVN_COM1=listen:127.0.0.1:" + std::to_string(port) + ",telnet");
        process_.Started(
            Spawn(args, home_, e2e_support::ChildEnvironment(env), null_fd, null_fd, -1, -1, stderr_path_, false));
        const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
        while (caller_end < 0 && std::chrono::steady_clock::now() < deadline && process_.Running()) {
          caller_end = e2e_support::TryConnectLoopback(port);
          if (caller_end < 0) poll(nullptr, 0, 10);
        }
        ASSERT_GE(caller_end, 0) << "the door never listened; stderr: " << Stderr();
        break;
      }
    }
    close(null_fd);
    if (door_end >= 0) close(door_end);
    line_.Attach(caller_end, line == LineKind::Telnet);
  }

  // Until the welcome waits for the caller's key.
  bool WaitForWelcome() {
    return Until([&] { return Contains(line_.data(), kPressAnyKey); });
  }

  // The caller types a shell command, as a caller who expects a shell would.
  void CallerTypesCommand() {
    line_.Send(std::string(kCallerCommand) + (line_kind_ == LineKind::Telnet ? "\r\n" : "\r"));
  }

  void ExpectCallerGotNoShell() const {
    const std::string& data = line_.data();
    EXPECT_FALSE(Contains(data, kCallerResult)) << Tail(data);
    EXPECT_FALSE(Contains(data, kTtyResult)) << Tail(data);
    EXPECT_FALSE(Contains(data, kDoorReminder)) << Tail(data);
  }

 private:
  LineKind line_kind_ = LineKind::StdioSocketPair;
};

class DoorShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(e2e_support::DoorBinary())) << e2e_support::DoorBinary();
  }
};

// With a console terminal the shell is the SysOp's: the caller is told before
// it starts, what the caller types never reaches it, and it runs on the
// console alone (its three descriptors, no socket, no controlling terminal
// that could lead to the caller's). A caller who hangs up meanwhile gets the
// usual end of the call once the SysOp leaves the shell.
TEST_F(DoorShellTest, WithAConsoleTheShellRunsThereAndTheCallerNeverReachesIt) {
  struct Row {
    const char* name;
    LineKind line;
    bool alt_d_typed_at_console;  // else through the key FIFO
    bool caller_hangs_up_during_shell;
  };
  const Row rows[] = {
      {"stdio socket pair", LineKind::StdioSocketPair, false, false},
      {"stdio pty, the door's controlling terminal", LineKind::StdioPty, false, false},
      {"telnet, Alt+D typed at the console", LineKind::Telnet, true, false},
      {"a socket handed over as a descriptor", LineKind::HandedSocket, false, false},
      {"stdio socket pair, the caller hangs up during the shell", LineKind::StdioSocketPair, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoorRun run;
    ConsoleTerminal& console = run.console();
    CallerLine& caller = run.line();
    ASSERT_NO_FATAL_FAILURE(run.Start(row.line, {"TOLVN_CONSOLE=" + console.path()}));
    ASSERT_TRUE(run.WaitForWelcome()) << Tail(caller.data()) << "\nstderr: " << run.Stderr();

    if (row.alt_d_typed_at_console) {
      console.Type("\033d");
    } else {
      ASSERT_TRUE(run.SysOpKey("ALT-D"));
    }
    // The caller is told while the shell runs, and the shell shows the
    // reminder as its prompt on the console.
    ASSERT_TRUE(run.Until([&] { return Contains(caller.data(), kDropped) && Contains(console.data(), kDoorReminder); }))
        << "caller: " << Tail(caller.data()) << "\nconsole: " << Tail(console.data());
    run.CallerTypesCommand();
    if (row.caller_hangs_up_during_shell) caller.HangUp();

    const std::size_t shell_start = console.data().find(kDoorReminder);
    console.Type(std::string(kConsoleCommand) + "\n" + std::string(kTtyCommand) + "\n" +
                 std::string(kSocketsCommand) + "\n" + "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2\n" +
                 "[ -e /proc/$$/fd/" + std::to_string(kHandedFd) + " ] && echo OPEN$((6*7)) || echo SHUT$((6*7))\n");
    ASSERT_TRUE(run.Until([&] { return Contains(console.data(), "SHUT42") || Contains(console.data(), "OPEN42"); }))
        << Tail(console.data());
    const std::string shell_output = console.data().substr(shell_start);
    EXPECT_TRUE(Contains(shell_output, kConsoleResult)) << Tail(shell_output);
    EXPECT_TRUE(Contains(shell_output, kNoSockets)) << Tail(shell_output);
    EXPECT_TRUE(Contains(shell_output, "SHUT42")) << Tail(shell_output);
    const std::string path = console.path();
    EXPECT_TRUE(Contains(shell_output, path + "\r\n" + path + "\r\n" + path + "\r\n")) << Tail(shell_output);
    EXPECT_FALSE(Contains(shell_output, kTtyResult)) << "the shell has a terminal of its own: " << Tail(shell_output);
    console.Type("exit\n");

    if (!row.caller_hangs_up_during_shell) {
      ASSERT_TRUE(run.Until([&] { return Contains(caller.data(), kReturned); })) << Tail(caller.data());
      // The call goes on until the caller leaves.
      EXPECT_TRUE(run.process().Running());
      caller.HangUp();
    }
    EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
    const std::string log = ReadFile(run.home() + "/TOLVN.LOG");
    EXPECT_TRUE(Contains(log, "JOHN SMITH exited Tolvane at ")) << log;
    EXPECT_EQ(ReadFile(run.home() + "/CALLERS.DAT").size(), 41u) << "the caller record";
    run.ExpectCallerGotNoShell();
  }
}

// Without a console terminal (none set, a caller on the door's own standard
// input and output, or a headless node) Alt+D only says so on the SysOp's
// screen: the caller is told nothing, no shell runs, and the call goes on.
TEST_F(DoorShellTest, WithoutAConsoleAltDOnlySaysSoAndTheCallGoesOn) {
  struct Row {
    const char* name;
    LineKind line;
    std::vector<std::string> env;
  };
  const Row rows[] = {
      {"stdio socket pair, no console setting", LineKind::StdioSocketPair, {}},
      {"stdio pty, no console setting", LineKind::StdioPty, {}},
      {"stdio pty, console none", LineKind::StdioPty, {"TOLVN_CONSOLE=none"}},
      {"a headless telnet node", LineKind::Telnet, {}},
      {"a socket handed over, console none", LineKind::HandedSocket, {"TOLVN_CONSOLE=none"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoorRun run;
    CallerLine& caller = run.line();
    ASSERT_NO_FATAL_FAILURE(run.Start(row.line, row.env));
    ASSERT_TRUE(run.WaitForWelcome()) << Tail(caller.data()) << "\nstderr: " << run.Stderr();
    ASSERT_TRUE(run.SysOpKey("ALT-D"));
    ASSERT_TRUE(run.Until([&] { return Contains(run.Screen(), kNoTerminal); })) << run.Screen();
    // More SysOp keys change nothing; what the caller types is the door's input.
    const std::size_t before = caller.data().size();
    ASSERT_TRUE(run.SysOpKey("ALT-D"));
    run.CallerTypesCommand();
    ASSERT_TRUE(run.SysOpKey("ALT-D"));
    // The door still answers the caller: a key at the welcome's prompt brings
    // the SysOp's welcome file. Pressed again: the door flushes the command's keys, maybe with it.
    ASSERT_TRUE(e2e_support::PressUntilAnswered(caller, " ", "\033[2J", before))
        << Tail(caller.data()) << "\nstderr: " << run.Stderr();
    EXPECT_TRUE(run.process().Running());
    caller.HangUp();
    EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
    EXPECT_FALSE(Contains(caller.data(), kDropped)) << Tail(caller.data());
    run.ExpectCallerGotNoShell();
  }
}

// --- drevik --------------------------------------------------------------------

// drevik with its standard input and output on a socket (anything but the
// SysOp's terminal), its screen on `console` ("none" or a terminal's path),
// and a logo program for TXT files that records where its descriptors lead
// and how many of them are sockets.
class DrevikRun : public SysOpRun {
 public:
  void Start(const std::string& console) {
    std::string config = ReadFile(home_ + "/TOLVN.CFG");
    const std::size_t sec = config.find("\nSEC LIMITS");
    ASSERT_NE(sec, std::string::npos);
    config.insert(sec + 1, "FILEEXT TXT " + scratch_.File("logo") + "\r\n");
    WriteFile(home_ + "/TOLVN.CFG", config);
    WriteFile(scratch_.File("logo"),
              "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "sockets=$(ls -l /proc/$$/fd | grep -c socket)\n"
              "printf '%s\\n%s\\n' \"$fds\" \"$sockets\" > \"$1.fds\"\n");
    ASSERT_EQ(chmod(scratch_.File("logo").c_str(), 0755), 0);
    WriteFile(home_ + "/filled/NOTE.TXT", "x");

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::vector<std::string> env = {"TOLVN_CONSOLE=" + console, "TOLVN_KEYS=" + fifo_,
                                          "TOLVN_SCREEN=" + screen_, "COMSPEC=/bin/sh"};
    process_.Started(Spawn({e2e_support::DrevikBinary(), "drevik"}, home_, e2e_support::ChildEnvironment(env),
                           ends[0], ends[0], -1, -1, stderr_path_, false));
    close(ends[0]);
    line_.Attach(ends[1], false);  // drevik's standard input and output, where nobody is
  }

  bool WaitForMenu() {
    return Until([&] { return Contains(Screen(), "Enter your selection:") && !Contains(Screen(), kPressAnyKey); });
  }
  std::string LogoRecord() const { return ReadFile(home_ + "/filled/NOTE.TXT.fds"); }
};

class DrevikShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::DrevikBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(e2e_support::DrevikBinary())) << e2e_support::DrevikBinary();
  }
};

TEST_F(DrevikShellTest, WithAConsoleTheShellAndLogoProgramsRunThereAlone) {
  DrevikRun run;
  ConsoleTerminal& console = run.console();
  ASSERT_NO_FATAL_FAILURE(run.Start(console.path()));
  ASSERT_TRUE(run.WaitForMenu()) << run.Screen() << run.Stderr();
  ASSERT_TRUE(run.SysOpKey("text: "));
  ASSERT_TRUE(run.Until([&] { return Contains(console.data(), kDrevikReminder); })) << Tail(console.data());
  const std::size_t shell_start = console.data().find(kDrevikReminder);
  console.Type(std::string(kConsoleCommand) + "\n" + std::string(kSocketsCommand) + "\nexit\n");
  ASSERT_TRUE(run.Until([&] { return Contains(console.data().substr(shell_start), kNoSockets); }))
      << Tail(console.data());
  EXPECT_TRUE(Contains(console.data().substr(shell_start), kConsoleResult)) << Tail(console.data());
  ASSERT_TRUE(run.WaitForMenu()) << run.Screen();

  ASSERT_TRUE(run.SysOpKey("text:a"));
  const std::string path = console.path();
  const std::string expected = path + "\n" + path + "\n" + path + "\n0\n";
  EXPECT_TRUE(run.Until([&] { return run.LogoRecord() == expected; })) << run.LogoRecord();
  ASSERT_TRUE(run.WaitForMenu()) << run.Screen();

  ASSERT_TRUE(run.SysOpKey("text:q"));
  EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
  EXPECT_EQ(run.line().data(), "") << "drevik's standard output got " << Tail(run.line().data());
}

TEST_F(DrevikShellTest, WithoutAConsoleTheShellAndLogoKeysOnlySaySo) {
  DrevikRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start("none"));
  ASSERT_TRUE(run.WaitForMenu()) << run.Screen() << run.Stderr();
  for (const char* key : {"text: ", "text:a"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(run.SysOpKey(key));
    ASSERT_TRUE(run.Until([&] { return Contains(run.Screen(), kNoTerminal) && Contains(run.Screen(), kPressAnyKey); }))
        << run.Screen();
    ASSERT_TRUE(run.SysOpKey("ENTER"));
    ASSERT_TRUE(run.WaitForMenu()) << run.Screen();
  }
  ASSERT_TRUE(run.SysOpKey("text:q"));
  EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
  EXPECT_EQ(run.LogoRecord(), "") << "the logo program ran";
  EXPECT_EQ(run.line().data(), "") << "drevik's standard output got " << Tail(run.line().data());
}

}  // namespace
