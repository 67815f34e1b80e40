// The built door started as Linux boards start it: with DOOR32.SYS, the
// caller's telnet socket inherited as descriptor 3 and named on line 2 of
// the drop file, with no TOLVN_ setting at all; with DOOR.SYS, on the COM
// port its line 1 names, bound by TOLVN_COM<n>.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_drop_file.h"
#include "door_texts.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e_support::kDiscPrompt;
using e2e_support::kGoodbyeThanks;
using e2e_support::kMenuPromptText;
using e2e_support::kPressAnyKey;
using e2e_support::kReturning;
using e2e_support::kStepTimeout;
using e2e_support::kWaitingCheck;
using testing_support::CallerLine;
using testing_support::ReadFile;
using testing_support::Tail;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int kBoardHandle = 3;
constexpr int kMinutesLeft = 42;

// DOOR32.SYS as a board writes it for a telnet caller on descriptor 3: the
// alias JOHNNY B (real name John Smith), level 20, 42 minutes, ANSI, node 1.
std::string Door32Text() {
  return e2e::JoinDropFileLines({"2", std::to_string(kBoardHandle), "38400", "Test BBS 1.0", "7", "John Smith",
                                 "JOHNNY B", "20", std::to_string(kMinutesLeft), "1", "1"});
}

// DOOR.SYS for MARY JONES (alias Mimi) on COM2 at 57600, node 1, level 20,
// 42 minutes, colour.
std::string DoorSysText() {
  std::vector<std::string> lines(52, "N");
  lines[1 - 1] = "COM2:";
  lines[2 - 1] = "57600";
  lines[4 - 1] = "1";
  lines[10 - 1] = "MARY JONES";
  lines[15 - 1] = "20";
  lines[18 - 1] = std::to_string(kMinutesLeft * 60);
  lines[19 - 1] = std::to_string(kMinutesLeft);
  lines[20 - 1] = "GR";
  lines[33 - 1] = "C:\\BBS\\";
  lines[34 - 1] = "C:\\BBS\\GEN\\";
  lines[36 - 1] = "Mimi";
  return e2e::JoinDropFileLines(lines);
}

// A loopback TCP connection: the board's end and the caller's.
struct Connection {
  int board = -1;
  int caller = -1;
};

Connection ConnectLoopback() {
  Connection connection;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    connection.caller = e2e_support::TryConnectLoopback(ntohs(address.sin_port));
    if (connection.caller >= 0) connection.board = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listener >= 0) close(listener);
  return connection;
}

// The door in `home` with the drop file `drop_file` and `env` added to an
// environment without TOLVN_ settings, standard input and output on
// /dev/null, and `handle` (or nothing, for -1) as descriptor 3; no other
// descriptor of the test's goes to it.
pid_t StartBoardDoor(const std::string& home, const std::string& drop_file, int handle,
                     const std::vector<std::string>& env, const std::string& stderr_path) {
  std::vector<std::string> args = {e2e_support::DoorBinary(), drop_file};
  std::vector<std::string> environment = e2e_support::ChildEnvironment(env);
  std::vector<char*> argv = e2e_support::CStrings(args);
  std::vector<char*> envp = e2e_support::CStrings(environment);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  constexpr int kAboveTheLine = 100;
  const int moved = handle >= 0 ? fcntl(handle, F_DUPFD, kAboveTheLine) : -1;
  const int null_fd = open("/dev/null", O_RDWR);
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null_fd < 0 || err < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 ||
      dup2(err, STDERR_FILENO) < 0 || chdir(home.c_str()) != 0) {
    _exit(126);
  }
  if (moved >= 0 && dup2(moved, kBoardHandle) != kBoardHandle) _exit(126);
  for (int fd = kBoardHandle + 1; fd < 1024; ++fd) close(fd);
  if (handle < 0) close(kBoardHandle);
  execve(argv.front(), argv.data(), envp.data());
  _exit(127);
}

// The exit code once the door has ended, reading the caller's line (when
// there is one) meanwhile; -1 when it did not end in time or not normally.
int WaitForExit(pid_t pid, CallerLine* caller) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (caller != nullptr) {
      caller->Pump(20);
    } else {
      poll(nullptr, 0, 20);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class BoardDoorE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
  }

  std::string Stderr() const { return ReadFile(scratch_.File("stderr.txt")); }

  // The door with `drop_file` from `handle` (see StartBoardDoor); the board's
  // copy of the handle is closed once the door has its own.
  pid_t Start(const std::string& drop_file, int handle, const std::vector<std::string>& env = {}) {
    const pid_t pid = StartBoardDoor(home_, drop_file, handle, env, scratch_.File("stderr.txt"));
    if (handle >= 0) close(handle);
    return pid;
  }

  // From the welcome to the main menu of disc 3, whose prompt must show the
  // minutes of the drop file, then Q and the goodbye; false, with the
  // failure added, when a step did not come.
  bool CallToMenuAndQuit(CallerLine& caller, std::string_view enter) {
    std::optional<std::size_t> at = 0;
    // Welcome, the pause in the SysOp's welcome file, the check for waiting
    // files: a key at each prompt.
    for (const std::string_view step : {kPressAnyKey, kPressAnyKey, kWaitingCheck, kPressAnyKey}) {
      at = caller.WaitFor(step, *at);
      if (!at) return Failed(caller, std::string(step));
      if (step == kPressAnyKey) caller.Send(" ");
    }
    at = caller.WaitFor(kDiscPrompt, *at);
    if (at) at = caller.Type("3", "3", *at);
    if (at) at = caller.Type(enter, std::string(kMenuPromptText), *at);
    if (!at) return Failed(caller, "the main menu");
    const std::size_t prompt = *at - kMenuPromptText.size();
    const std::size_t open = caller.data().rfind('(', prompt);
    if (open == std::string::npos) return Failed(caller, "the minutes on the prompt");
    const int minutes = std::atoi(caller.data().substr(open + 1, prompt - open - 1).c_str());
    EXPECT_LE(minutes, kMinutesLeft);
    EXPECT_GE(minutes, kMinutesLeft - 3) << "the prompt came within a few minutes of the start";

    at = caller.Type("Q", "Q", *at);
    if (at) at = caller.Type(enter, kGoodbyeThanks, *at);
    if (at) at = caller.WaitFor(kPressAnyKey, *at);
    if (!at) return Failed(caller, "the goodbye");
    caller.Send(" ");
    if (!caller.WaitFor(kReturning, *at)) return Failed(caller, "the return to the board");
    return true;
  }

  // The call was logged and recorded under `name`, and nothing went wrong.
  void ExpectCallOf(std::string_view name) const {
    const std::string record = ReadFile(home_ + "/CALLERS.DAT");
    ASSERT_EQ(record.size(), 41u);
    EXPECT_EQ(record.substr(0, name.size() + 1), static_cast<char>(name.size()) + std::string(name));
    EXPECT_NE(ReadFile(home_ + "/TOLVN.LOG").find(std::string(name) + " entered Tolvane at "), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ + "/ERRORS.LOG")) << ReadFile(home_ + "/ERRORS.LOG");
  }

  TempDir scratch_;
  std::string home_;

 private:
  bool Failed(const CallerLine& caller, const std::string& step) const {
    ADD_FAILURE() << "no " << step << ": " << Tail(caller.data()) << "\nstderr: " << Stderr();
    return false;
  }
};

TEST_F(BoardDoorE2eTest, ADoor32TelnetCallerOnTheInheritedSocketReachesTheMenuAndQuits) {
  WriteFile(home_ + "/door32.sys", Door32Text());
  Connection connection = ConnectLoopback();
  ASSERT_GE(connection.board, 0);
  const pid_t pid = Start("door32.sys", connection.board);
  ASSERT_GT(pid, 0);
  CallerLine caller;
  caller.Attach(connection.caller, /*telnet=*/true);

  ASSERT_TRUE(CallToMenuAndQuit(caller, "\r\n"));
  EXPECT_EQ(WaitForExit(pid, &caller), 0) << Stderr();

  // The door negotiated telnet on the socket: it offered to echo and to
  // suppress go-ahead.
  const std::vector<std::string>& commands = caller.commands();
  for (const char* offered : {"WILL 1", "WILL 3"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), offered), commands.end()) << offered;
  }
  // Known by the alias; the drop file is as the board wrote it.
  ExpectCallOf("JOHNNY B");
  EXPECT_EQ(ReadFile(home_ + "/door32.sys"), Door32Text());
  EXPECT_FALSE(fs::exists(home_ + "/door32.NEW"));
  EXPECT_FALSE(fs::exists(home_ + "/DOOR32.NEW"));
}

TEST_F(BoardDoorE2eTest, ADoorSysCallerOnItsBoundComPortReachesTheMenuAndQuits) {
  WriteFile(home_ + "/DOOR.SYS", DoorSysText());
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const pid_t pid = Start("DOOR.SYS", ends[0], {"TOLVN_COM2=fd:" + std::to_string(kBoardHandle)});
  ASSERT_GT(pid, 0);
  CallerLine caller;
  caller.Attach(ends[1], /*telnet=*/false);

  ASSERT_TRUE(CallToMenuAndQuit(caller, "\r"));
  EXPECT_EQ(WaitForExit(pid, &caller), 0) << Stderr();
  ExpectCallOf("MARY JONES");
  EXPECT_EQ(ReadFile(home_ + "/DOOR.SYS"), DoorSysText());
  EXPECT_FALSE(fs::exists(home_ + "/DOOR.NEW"));
}

// A board whose handle is not open gets the reason at once, on standard
// error and in ERRORS.LOG, and exit code 1: the door never waits on it.
TEST_F(BoardDoorE2eTest, ADoor32HandleThatIsNotOpenEndsTheDoorWithTheReason) {
  WriteFile(home_ + "/door32.sys", Door32Text());
  const pid_t pid = Start("door32.sys", -1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForExit(pid, nullptr), 1) << Stderr();
  const std::string reason = "line 2: descriptor 3 is not open.";
  EXPECT_NE(Stderr().find(reason), std::string::npos) << Stderr();
  const std::string errors = ReadFile(home_ + "/ERRORS.LOG");
  EXPECT_NE(errors.find(reason), std::string::npos) << errors;
  EXPECT_NE(errors.find(" not found."), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(home_ + "/door32.sys"), Door32Text());
}

}  // namespace
