// The built door started as a Linux board starts a DOOR32.SYS door: the
// caller's telnet socket inherited as descriptor 3, named on line 2 of the
// drop file, with no TOLVN_ setting at all.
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
#include <vector>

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
  const std::vector<std::string> lines = {"2",          std::to_string(kBoardHandle), "38400", "Test BBS 1.0", "7",
                                          "John Smith", "JOHNNY B",                   "20",    std::to_string(kMinutesLeft),
                                          "1",          "1"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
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

// The door in `home` with the drop file `door32.sys` (in lower case, as
// Linux boards name it), standard input and output on /dev/null, and
// `handle` (or nothing, for -1) as descriptor 3; no other descriptor of the
// test's goes to it.
pid_t StartBoardDoor(const std::string& home, int handle, const std::string& stderr_path) {
  std::vector<std::string> args = {e2e_support::DoorBinary(), "door32.sys"};
  std::vector<std::string> environment = e2e_support::ChildEnvironment({});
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

class Door32E2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
    WriteFile(DropFile(), Door32Text());
  }

  std::string DropFile() const { return home_ + "/door32.sys"; }
  std::string Stderr() const { return ReadFile(scratch_.File("stderr.txt")); }

  TempDir scratch_;
  std::string home_;
};

TEST_F(Door32E2eTest, ATelnetCallerOnTheInheritedSocketReachesTheMenuAndQuits) {
  Connection connection = ConnectLoopback();
  ASSERT_GE(connection.board, 0);
  const pid_t pid = StartBoardDoor(home_, connection.board, scratch_.File("stderr.txt"));
  ASSERT_GT(pid, 0);
  close(connection.board);  // the door's copy is the board's line now
  CallerLine caller;
  caller.Attach(connection.caller, /*telnet=*/true);

  // Welcome, the pause in the SysOp's welcome file, the check for waiting
  // files, the disc menu: a key at each.
  std::optional<std::size_t> at = 0;
  for (const std::string_view step : {kPressAnyKey, kPressAnyKey, kWaitingCheck}) {
    at = caller.WaitFor(step, *at);
    ASSERT_TRUE(at) << step << ": " << Tail(caller.data()) << "\nstderr: " << Stderr();
    if (step == kPressAnyKey) caller.Send(" ");
  }
  at = caller.WaitFor(kPressAnyKey, *at);
  ASSERT_TRUE(at) << Tail(caller.data());
  caller.Send(" ");
  at = caller.WaitFor(kDiscPrompt, *at);
  ASSERT_TRUE(at) << Tail(caller.data());

  // The door negotiated telnet on the socket: it offered to echo and to
  // suppress go-ahead.
  const std::vector<std::string>& commands = caller.commands();
  for (const char* offered : {"WILL 1", "WILL 3"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), offered), commands.end()) << offered;
  }

  // Disc 3, then the main menu with the minutes of line 9 on its prompt.
  at = caller.Press("3", "3", *at);
  if (at) at = caller.Press("\r\n", std::string(kMenuPromptText), *at);
  ASSERT_TRUE(at) << Tail(caller.data());
  const std::size_t prompt = *at - kMenuPromptText.size();
  const std::size_t open = caller.data().rfind('(', prompt);
  ASSERT_NE(open, std::string::npos);
  const int minutes = std::atoi(caller.data().substr(open + 1, prompt - open - 1).c_str());
  EXPECT_LE(minutes, kMinutesLeft);
  EXPECT_GE(minutes, kMinutesLeft - 3) << "the prompt came within a few minutes of the start";

  // Q: the goodbye, a key, and the door returns to the board.
  at = caller.Press("Q", "Q", *at);
  if (at) at = caller.Press("\r\n", kGoodbyeThanks, *at);
  if (at) at = caller.WaitFor(kPressAnyKey, *at);
  ASSERT_TRUE(at) << Tail(caller.data());
  caller.Send(" ");
  EXPECT_TRUE(caller.WaitFor(kReturning, *at)) << Tail(caller.data());
  EXPECT_EQ(WaitForExit(pid, &caller), 0) << Stderr();

  // The caller was known by the alias; the drop file is as the board wrote it.
  const std::string record = ReadFile(home_ + "/CALLERS.DAT");
  ASSERT_EQ(record.size(), 41u);
  EXPECT_EQ(record.substr(0, 9), "\x08JOHNNY B");
  EXPECT_NE(ReadFile(home_ + "/TOLVN.LOG").find("JOHNNY B entered Tolvane at "), std::string::npos);
  EXPECT_EQ(ReadFile(DropFile()), Door32Text());
  EXPECT_FALSE(fs::exists(home_ + "/door32.NEW"));
  EXPECT_FALSE(fs::exists(home_ + "/DOOR32.NEW"));
  EXPECT_FALSE(fs::exists(home_ + "/ERRORS.LOG")) << ReadFile(home_ + "/ERRORS.LOG");
}

// A board whose handle is not open gets the reason at once, on standard
// error and in ERRORS.LOG, and exit code 1: the door never waits on it.
TEST_F(Door32E2eTest, AHandleThatIsNotOpenEndsTheDoorWithTheReason) {
  const pid_t pid = StartBoardDoor(home_, -1, scratch_.File("stderr.txt"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForExit(pid, nullptr), 1) << Stderr();
  const std::string reason = "line 2: descriptor 3 is not open.";
  EXPECT_NE(Stderr().find(reason), std::string::npos) << Stderr();
  const std::string errors = ReadFile(home_ + "/ERRORS.LOG");
  EXPECT_NE(errors.find(reason), std::string::npos) << errors;
  EXPECT_NE(errors.find(" not found."), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(DropFile()), Door32Text());
}

}  // namespace
