// The built door with a remote caller, every byte through the serial driver
// and the emulated UART: as a stdio door on a pseudo-terminal or a socketpair
// (how Linux BBS packages run doors, with no setting at all), and on a telnet
// socket it listens on. A scripted caller reads the exact bytes the door sends
// and types one key at a time, as the door discards type-ahead.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "board_drop_file.h"
#include "door_texts.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace telnet = e2e_support::telnet;
using e2e_support::DoorBinary;
using e2e_support::FreeLoopbackPort;
using e2e_support::kBlue;
using e2e_support::kCrLf;
using e2e_support::kDiscPrompt;
using e2e_support::kGoodbyeThanks;
using e2e_support::kLightCyan;
using e2e_support::kMenuPromptText;
using e2e_support::kPressAnyKey;
using e2e_support::kReturning;
using e2e_support::kStepTimeout;
using e2e_support::kWaitingCheck;
using e2e_support::kWhite;
using e2e_support::RequestBannerText;
using testing_support::CallerLine;
using testing_support::ReadFile;
using testing_support::SameBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

using testing_support::Tail;
using testing_support::Visible;

// One run of the door with the given standard input and output.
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
  }

  // Starts the door in `dir` with `args`; its environment is the inherited one
  // without any TOLVN_ setting, plus `env`. With `controlling_tty` standard
  // input is a terminal that becomes the door's controlling terminal.
  void Start(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env,
             int stdin_fd, int stdout_fd, const std::string& stderr_path, bool controlling_tty) {
    std::vector<std::string> argv = args;
    argv.front() = DoorBinary();
    pid_ = e2e_support::SpawnOnDescriptors(argv, dir, e2e_support::ChildEnvironment(env), stdin_fd, stdout_fd,
                                           stderr_path, controlling_tty);
    ASSERT_GE(pid_, 0);
  }

  void Signal(int number) { kill(pid_, number); }

  // The exit code once the door has ended, reading the caller's line meanwhile
  // so the door is never stopped by a full line; -1 when it did not end in
  // time or did not exit normally.
  // The exit code, from the status kept when the door was reaped (here or by
  // Running), so a door reaped earlier still gives its real exit code.
  int WaitForExit(CallerLine* caller) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Running()) break;
      if (caller != nullptr) {
        caller->Pump(20);
      } else {
        poll(nullptr, 0, 20);
      }
    }
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  bool Running() {
    if (exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;  // the wait status, once exited_
};

std::vector<std::string> DropFileLines() { return e2e::BoardDropFileLines(); }
std::string JoinLines(const std::vector<std::string>& lines) { return e2e::JoinDropFileLines(lines); }

std::vector<std::string> SplitLines(const std::string& text) { return e2e_support::SplitCrLfLines(text); }

// The built-in welcome of a colour caller up to its key prompt. The five rows
// of block letters are the door's own; each must fill the 77 cells inside
// the box.
std::string CheckWelcome(std::string_view data) {
  const std::string frame(77, '\xCD');
  const std::string empty_row = "\033[44m\xB3\033[77C\xB3\033[40m\r\n";
  const std::string head = "\033[2J\033[H\033[0;1;36;44m\xD5" + frame + "\xB8\033[40m\r\n" + empty_row;
  if (data.substr(0, head.size()) != head) return "the welcome begins with " + Visible(data.substr(0, 300));
  std::size_t at = head.size();
  for (int row = 1; row <= 5; ++row) {
    const std::size_t end = data.find(kCrLf, at);
    if (end == std::string_view::npos) return "letter row " + std::to_string(row) + " has no end";
    const std::string_view line = data.substr(at, end - at);
    const std::string_view begin = "\033[44m\xB3", close = "\033[36m\xB3\033[40m";
    if (line.substr(0, begin.size()) != begin || line.size() < begin.size() + close.size() ||
        line.substr(line.size() - close.size()) != close) {
      return "letter row " + std::to_string(row) + " is " + Visible(line);
    }
    // Cells between the two frame characters: glyphs and spaces count one,
    // "ESC [ n C" counts n, colour changes count none.
    std::string_view inside = line.substr(begin.size(), line.size() - begin.size() - close.size());
    int cells = 0;
    while (!inside.empty()) {
      if (inside.front() == '\033') {
        const std::size_t stop = inside.find_first_of("mC");
        if (stop == std::string_view::npos) return "letter row " + std::to_string(row) + ": " + Visible(line);
        if (inside[stop] == 'C') cells += std::atoi(std::string(inside.substr(2, stop - 2)).c_str());
        inside.remove_prefix(stop + 1);
        continue;
      }
      const auto c = static_cast<unsigned char>(inside.front());
      if (c != ' ' && c != 219 && c != 220 && c != 223) {
        return "letter row " + std::to_string(row) + ": " + Visible(line);
      }
      ++cells;
      inside.remove_prefix(1);
    }
    if (cells != 77) return "letter row " + std::to_string(row) + " has " + std::to_string(cells) + " cells";
    at = end + 2;
  }
  const std::string rest = empty_row + "\033[44m\xD4" + frame + "\xBE\033[40m\r\n" + "\r\n\r\n\r\n" +
                           "\033[33C\033[37mTolvane v.99a\r\n" +
                           "\033[19CThe Off-Line File Request Door for Spitfire\r\n" + "\r\n" + std::string(kWhite) +
                           "\r\n\r\n\r\n\r\n\r\n" + std::string(kPressAnyKey);
  if (data.substr(at, rest.size()) != rest) {
    return "after the letters expected " + Visible(rest) + "\ngot " + Visible(data.substr(at, rest.size() + 40));
  }
  if (data.size() != at + rest.size()) return "more after the key prompt: " + Visible(data.substr(at + rest.size()));
  return {};
}

// The two command lines of the main menu for a colour caller.
std::string MenuCommandLines() {
  const auto item = [](std::string_view opening, char key, std::string_view label) {
    return std::string(kBlue) + std::string(opening) + std::string(kLightCyan) + key + std::string(kBlue) + ">" +
           std::string(kWhite) + std::string(label);
  };
  return item("<", 'C', " Color On/Off  ") + item("<", 'N', " Change Disc  ") + item("<", 'F', " Find File  ") +
         item("  <", 'D', " Download Files ") + "\r\n" + item("<", 'R', " Request File  ") +
         item("<", 'E', " Edit Queue  ") + item(" <", 'T', " Text Search") + item("  <", 'Q', " Quit To BBS") +
         "\r\n" + std::string(kWhite);
}

// The main-menu prompt from the command lines on, up to where the door waits
// for the entry: the cursor to column 1, the prompt with the minutes left, the
// cursor re-sent just after the prompt, the entry colour. "" when `data` from
// `from` on is exactly that; `end` is set to the position after it.
std::string CheckMainMenu(std::string_view data, std::size_t from, std::size_t& end) {
  const std::string lines = MenuCommandLines();
  const std::size_t at = data.find(lines, from);
  if (at == std::string_view::npos) return "no command lines in " + Tail(data.substr(from));
  const std::string after(data.substr(at + lines.size()));
  const std::regex prompt(R"(^\x1B\[(\d+);1H\((\d+) mins\) Please Enter Menu Selection or Area Number: )"
                          R"(\x1B\[(\d+);(\d+)H\x1B\[0m\x1B\[36m)");
  std::smatch m;
  if (!std::regex_search(after, m, prompt)) return "the prompt is " + Visible(after.substr(0, 160));
  const int row = std::stoi(m[1].str()), minutes = std::stoi(m[2].str());
  const int cursor_row = std::stoi(m[3].str()), cursor_column = std::stoi(m[4].str());
  const int prompt_length = static_cast<int>(m[2].length() + 1 + kMenuPromptText.size());
  if (minutes < 58 || minutes > 60) return "minutes left " + m[2].str();
  if (cursor_row != row || cursor_column != prompt_length + 1) {
    return "cursor re-sent at " + m[3].str() + ";" + m[4].str() + " after a prompt at row " + m[1].str();
  }
  end = at + lines.size() + static_cast<std::size_t>(m.length(0));
  return {};
}

// What only the SysOp's screen shows: the status line's labels, the terminal
// set-up of the SysOp's display, and its UTF-8 form of the frame characters.
std::string CheckNoSysOpScreen(std::string_view data) {
  for (const std::string_view text : {"Sec:", "Node:", "Com:", "Time:", "Alt+D", "F6/F7", "\033[?1049h",
                                      "\033[?7l", "\xE2\x95\x90", "\xE2\x94\x82"}) {
    if (data.find(text) != std::string_view::npos) return "the caller got " + Visible(text);
  }
  return {};
}

// One call: a scratch copy of the demo home directory with the board's drop
// file, the door, and the scripted caller.
class RemoteCall {
 public:
  RemoteCall() {
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
    WriteFile(home_ + "/SFDOORS.DAT", JoinLines(DropFileLines()));
    stderr_path_ = scratch_.File("stderr.txt");
    today_ = Today();
  }

  // The door on a stdio line with no setting of its own (`env` aside): a pty
  // that becomes its controlling terminal, or one end of a socketpair. With
  // `board_keeps_line` the test holds the door's end as well, as the board
  // that handed it over does.
  void StartStdioDoor(bool pty, const std::vector<std::string>& env = {}, bool board_keeps_line = false) {
    int door_end = -1, caller_end = -1;
    if (pty) {
      ASSERT_EQ(openpty(&caller_end, &door_end, nullptr, nullptr, nullptr), 0);
      fcntl(caller_end, F_SETFD, FD_CLOEXEC);
    } else {
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      door_end = ends[0];
      caller_end = ends[1];
    }
    door_.Start({"tolvn", "sfdoors.dat"}, home_, env, door_end, door_end, stderr_path_, pty);
    if (board_keeps_line) {
      board_end_ = door_end;
    } else {
      close(door_end);
    }
    caller_.Attach(caller_end, /*telnet=*/false);
  }

  // The text `setting` of this home's TOLVN.CFG replaced by `replacement`.
  void ReplaceSetting(std::string_view setting, const std::string& replacement) {
    const std::string config_path = home_ + "/TOLVN.CFG";
    std::string config = ReadFile(config_path);
    const std::size_t at = config.find(setting);
    ASSERT_NE(at, std::string::npos) << setting;
    config.replace(at, setting.size(), replacement);
    WriteFile(config_path, config);
  }

  // A line of the SysOp's key FIFO, once the door has opened it.
  bool SendSysOpKey(const std::string& fifo, const std::string& line) {
    int fd = -1;
    if (!caller_.Until([&] {
          fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        })) {
      return false;
    }
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  }

  // The door listening for one telnet caller on loopback, its standard input
  // and output on /dev/null and the SysOp's screen in a screen copy; the
  // caller connects (refusing BINARY when told).
  void StartTelnetDoor(bool refuse_binary = false) {
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    door_.Start({"tolvn", "sfdoors.dat"}, home_,
                {"TOLVN_COM1=listen:127.0.0.1:" + std::to_string(port) + ",telnet", "TOLVN_SCREEN=" + ScreenCopy()},
                null_fd, null_fd, stderr_path_, false);
    close(null_fd);
    const int fd = ConnectWhenListening(port);
    ASSERT_GE(fd, 0) << "the door never listened on port " << port << "; stderr: " << ReadFile(stderr_path_);
    caller_.Attach(fd, /*telnet=*/true);
    if (refuse_binary) caller_.RefuseBinary();
    caller_.Offer(telnet::TerminalType);  // which the door refuses
  }

  // The door with COM1 bound to a pty's slave by its path, as to a serial
  // device (with no modem lines: they count as up), its standard input and
  // output on /dev/null; the test holds the slave too, as a board would.
  void StartDeviceDoor() {
    int caller_end = -1, line_end = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&caller_end, &line_end, name, nullptr, nullptr), 0);
    fcntl(caller_end, F_SETFD, FD_CLOEXEC);
    fcntl(line_end, F_SETFD, FD_CLOEXEC);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    door_.Start({"tolvn", "sfdoors.dat"}, home_, {std::string("TOLVN_COM1=") + name, "TOLVN_SCREEN=" + ScreenCopy()},
                null_fd, null_fd, stderr_path_, false);
    close(null_fd);
    board_end_ = line_end;
    caller_.Attach(caller_end, /*telnet=*/false);
  }

  // The door with COM1 bound to `binding`, which leaves no UART there, its
  // standard input and output on /dev/null and the SysOp's screen in a screen
  // copy.
  void StartDoorWithoutPort(const std::string& binding) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    door_.Start({"tolvn", "sfdoors.dat"}, home_, {"TOLVN_COM1=" + binding, "TOLVN_SCREEN=" + ScreenCopy()}, null_fd,
                null_fd, stderr_path_, false);
    close(null_fd);
  }

  // From the start to the main-menu prompt of disc 3, checking the screens on
  // the way; the position after the prompt, 0 when the call went wrong.
  std::size_t CallToMainMenu(std::string_view enter) {
    auto found = caller_.WaitFor(kPressAnyKey);
    if (!found) {
      ADD_FAILURE() << "no welcome: " << Tail(caller_.data()) << "\nstderr: " << ReadFile(stderr_path_);
      return 0;
    }
    EXPECT_EQ(CheckWelcome(caller_.data()), "");
    std::size_t at = *found;

    // The key is echoed, then comes the SysOp's welcome file; its character
    // 16 is a pause for a key.
    caller_.Send(" ");
    const std::string file = ReadFile(home_ + "/WELCOME.CLR");
    const std::size_t pause = file.find('\x10');
    if (pause == std::string::npos) {
      ADD_FAILURE() << "the demo's WELCOME.CLR has no pause";
      return 0;
    }
    const std::string welcome_file =
        " \r\n\033[2J\033[H" + std::string(kWhite) + file.substr(0, pause) + std::string(kPressAnyKey);
    found = caller_.WaitFor(welcome_file, at);
    if (!found) {
      ADD_FAILURE() << "expected " << Visible(welcome_file) << "\ngot " << Tail(caller_.data().substr(at));
      return 0;
    }
    EXPECT_EQ(caller_.data().substr(at, welcome_file.size()), welcome_file);
    at = *found;

    // The rest of the file after the key, the check for filled requests (this
    // home has no FILLED.DAT: the caller is told so and presses a key), then
    // the disc menu.
    caller_.Send(" ");
    const std::string rest = " \r\n" + file.substr(pause + 1);
    found = caller_.WaitFor(kWaitingCheck, at);
    if (found) found = caller_.WaitFor(kPressAnyKey, *found);
    if (!found) {
      ADD_FAILURE() << "no check for waiting files: " << Tail(caller_.data());
      return 0;
    }
    caller_.Send(" ");
    found = caller_.WaitFor(kDiscPrompt, *found);
    if (!found) {
      ADD_FAILURE() << Tail(caller_.data());
      return 0;
    }
    EXPECT_EQ(caller_.data().substr(at, rest.size()), rest);
    EXPECT_NE(caller_.data().find("Programming and source code", at), std::string::npos);

    // One key at a time: the digit is echoed, Enter ends the entry.
    found = caller_.Type("3", "3", *found);
    if (found) found = caller_.Type(enter, "Disc 3: Programming and source code", *found);
    if (!found) {
      ADD_FAILURE() << Tail(caller_.data());
      return 0;
    }
    return WaitForMainMenu(*found);
  }

  // The main menu drawn from `from` on; the position after its prompt, or 0.
  std::size_t WaitForMainMenu(std::size_t from) {
    std::size_t end = 0;
    if (!caller_.Until([&] { return CheckMainMenu(caller_.data(), from, end).empty(); })) {
      ADD_FAILURE() << CheckMainMenu(caller_.data(), from, end);
      return 0;
    }
    return end;
  }

  // Area 1 from the main menu at `at`, and `letters` typed one by one at its
  // first page prompt; Enter brings the banner of `requested` files with
  // `more` left today, then the main menu. The position after its prompt, or 0.
  std::size_t TagOnFirstPage(std::size_t at, std::string_view enter, std::string_view letters, int requested,
                             int more) {
    auto found = caller_.Type("1", "1", at);
    if (found) found = caller_.Type(enter, "Press enter to continue, <Q>uit, Tag <LETTERS>: ", *found);
    for (const char letter : letters) {
      if (found) found = caller_.Type(std::string(1, letter), std::string(1, letter), *found);
    }
    if (found) found = caller_.Type(enter, RequestBannerText(requested, more), *found);
    if (!found) {
      ADD_FAILURE() << "tagging " << letters << ": " << Tail(caller_.data());
      return 0;
    }
    return WaitForMainMenu(*found);
  }

  // Q and Enter at the main menu, until the goodbye file's thanks; the position
  // after them, or nullopt.
  std::optional<std::size_t> ChooseQuit(std::size_t at, std::string_view enter) {
    auto found = caller_.Type("Q", "Q", at);
    if (found) found = caller_.Type(enter, kGoodbyeThanks, *found);
    if (!found) ADD_FAILURE() << "no goodbye after Q: " << Tail(caller_.data());
    return found;
  }

  // Q and Enter at the main menu, then a key at the goodbye file; the door
  // returns to the board.
  void QuitFromMainMenu(std::size_t at, std::string_view enter) {
    auto found = ChooseQuit(at, enter);
    ASSERT_TRUE(found);
    found = caller_.AnswerPrompt(kPressAnyKey, " ", *found);
    ASSERT_TRUE(found) << Tail(caller_.data());
    found = caller_.WaitFor(kReturning, *found);
    ASSERT_TRUE(found) << Tail(caller_.data());
  }

  // The activity log: the entry and exit lines of JOHN SMITH's one call, and
  // between them the lines matched by `notices` (regular expressions).
  void ExpectOneCallLogged(const std::vector<std::string>& notices = {}) const {
    const std::string log = ReadFile(home_ + "/TOLVN.LOG");
    const std::string mark = "          \xFE ";
    std::string during;
    for (const std::string& notice : notices) during += mark + notice + "\r\n";
    const std::regex lines("^" + mark + "-{40}\r\n" + mark + "JOHN SMITH entered Tolvane at \\d\\d:\\d\\d\r\n" +
                           during + mark + "JOHN SMITH exited Tolvane at \\d\\d:\\d\\d\r\n" + mark + "-{40}\r\n$");
    EXPECT_TRUE(std::regex_match(log, lines)) << Visible(log);
  }

  // Today's caller record: 41 bytes, the name, the requests made, today's date.
  void ExpectCallerRecord(int requests = 0) const {
    const std::string record = ReadFile(home_ + "/CALLERS.DAT");
    ASSERT_EQ(record.size(), 41u) << Visible(record);
    EXPECT_EQ(record.substr(0, 11), "\x0A" "JOHN SMITH");
    EXPECT_EQ(record[31], static_cast<char>(requests)) << "requests made";
    EXPECT_EQ(record[32], '\x08');
    const std::string date = record.substr(33, 8);
    EXPECT_TRUE(date == today_ || date == Today()) << date;
  }

  // The drop file goes back to the board as `expected` (by default with the
  // time credit it had), and nothing went to ERRORS.LOG.
  void ExpectDropFileKeptAndNoErrors(const std::vector<std::string>& expected = DropFileLines()) const {
    EXPECT_EQ(SplitLines(ReadFile(home_ + "/SFDOORS.DAT")), expected);
    EXPECT_FALSE(fs::exists(home_ + "/SFDOORS.NEW"));
    EXPECT_FALSE(fs::exists(home_ + "/ERRORS.LOG")) << ReadFile(home_ + "/ERRORS.LOG");
  }

  std::string ScreenCopy() const { return scratch_.File("screen.txt"); }
  std::string Stderr() const { return ReadFile(stderr_path_); }
  const std::string& home() const { return home_; }
  DoorProcess& door() { return door_; }
  CallerLine& caller() { return caller_; }

 private:
  int ConnectWhenListening(int port) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline && door_.Running()) {
      const int fd = e2e_support::TryConnectLoopback(port);
      if (fd >= 0) return fd;
      poll(nullptr, 0, 10);
    }
    return -1;
  }

  static std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
  }

  TempDir scratch_;
  std::string home_;
  std::string stderr_path_;
  std::string today_;
  DoorProcess door_;
  CallerLine caller_;
  int board_end_ = -1;

 public:
  RemoteCall(const RemoteCall&) = delete;
  RemoteCall& operator=(const RemoteCall&) = delete;
  ~RemoteCall() {
    if (board_end_ >= 0) close(board_end_);
  }
  std::string Scratch(std::string_view name) const { return scratch_.File(name); }
};

class DoorRemoteE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DoorBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DoorBinary())) << DoorBinary();
  }
};

// Escape sequences a terminal sends for F10, Alt+F1 and Alt+D, the SysOp's
// keys that end the call, log the caller off and open a shell.
constexpr std::string_view kSysOpKeySequences[] = {"\033[21~", "\033[1;3P", "\033d", "\033[[J", "\033OP"};

TEST_F(DoorRemoteE2eTest, AStdioDoorGivesTheCallerTheDoorAndNeverTheSysOpScreen) {
  for (const bool pty : {true, false}) {
    SCOPED_TRACE(pty ? "pty" : "socketpair");
    RemoteCall call;
    ASSERT_NO_FATAL_FAILURE(call.StartStdioDoor(pty));
    std::size_t at = call.CallToMainMenu("\r");
    ASSERT_GT(at, 0u);

    // A caller's escape sequences are a caller's characters: none of them is
    // a SysOp key, and the call stays at the main menu.
    for (const std::string_view sequence : kSysOpKeySequences) {
      SCOPED_TRACE(Visible(sequence));
      call.caller().Send(sequence);
      // Pressed again: the door takes the sequence's first byte and flushes what came with it.
      const auto found = call.caller().Press("\r", MenuCommandLines(), at, e2e_support::kDroppedKeyResend);
      ASSERT_TRUE(found) << Tail(call.caller().data());
      at = call.WaitForMainMenu(*found - MenuCommandLines().size());
      ASSERT_GT(at, 0u);
      EXPECT_TRUE(call.door().Running());
    }
    EXPECT_EQ(ReadFile(call.home() + "/TOLVN.LOG").find("exited"), std::string::npos);

    call.QuitFromMainMenu(at, "\r");
    EXPECT_EQ(call.door().WaitForExit(&call.caller()), 0) << call.Stderr();
    EXPECT_EQ(CheckNoSysOpScreen(call.caller().data()), "");
    call.ExpectOneCallLogged();
    call.ExpectCallerRecord();
    call.ExpectDropFileKeptAndNoErrors();
  }
}

TEST_F(DoorRemoteE2eTest, ATelnetCallerOnAListenSocketHasTheDoorThroughTheDriver) {
  RemoteCall call;
  ASSERT_NO_FATAL_FAILURE(call.StartTelnetDoor());
  const std::size_t at = call.CallToMainMenu("\r\n");
  ASSERT_GT(at, 0u);
  CallerLine& caller = call.caller();

  // The door offered its options before the first byte of the welcome and
  // refused the terminal type; none of the negotiation is in the data.
  const std::vector<std::string>& commands = caller.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "DONT 24"), commands.end())
      << testing::PrintToString(commands);
  const std::vector<std::string> before(commands.begin(),
                                        commands.begin() + static_cast<std::ptrdiff_t>(caller.commands_before_data()));
  for (const char* offered : {"WILL 1", "WILL 3"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), offered), before.end())
        << offered << " in " << testing::PrintToString(before);
  }

  // An area number and Enter as a telnet client may send it (CR NUL): the
  // area's listing up to its page prompt; Enter there, and the menus come back.
  constexpr std::string_view kCrNul("\r\0", 2);
  auto found = caller.Type("1", "1", at);
  ASSERT_TRUE(found) << Tail(caller.data());
  found = caller.Type(kCrNul, e2e_support::kPagePrompt, *found);
  ASSERT_TRUE(found) << Tail(caller.data());
  found = caller.Type(kCrNul, MenuCommandLines(), *found);
  ASSERT_TRUE(found) << Tail(caller.data());
  ASSERT_GT(call.WaitForMainMenu(*found - MenuCommandLines().size()), 0u);

  // The SysOp has the call on the screen copy, status line and all.
  EXPECT_TRUE(caller.Until([&] { return ReadFile(call.ScreenCopy()).find("Sec:20") != std::string::npos; }))
      << ReadFile(call.ScreenCopy());
  EXPECT_EQ(CheckNoSysOpScreen(caller.data()), "");

  // The caller hangs up at the prompt: the call ends through the goodbye.
  caller.HangUp();
  EXPECT_EQ(call.door().WaitForExit(nullptr), 0) << call.Stderr();
  call.ExpectOneCallLogged();
  call.ExpectCallerRecord();
  call.ExpectDropFileKeptAndNoErrors();
}

// A telnet client that refuses BINARY reads the door as a network virtual
// terminal: a CR alone in the SysOp's welcome file comes as CR NUL, CR LF
// stays, and no CR the door sends is followed by anything but LF or NUL.
TEST_F(DoorRemoteE2eTest, ATelnetCallerWithoutBinaryGetsALoneCrAsCrNul) {
  RemoteCall call;
  WriteFile(call.home() + "/WELCOME.CLR", "Counting 1\r2\r3\r\nDone.\r\n\x10\r\n");
  ASSERT_NO_FATAL_FAILURE(call.StartTelnetDoor(/*refuse_binary=*/true));
  CallerLine& caller = call.caller();
  auto found = caller.WaitFor(kPressAnyKey);
  ASSERT_TRUE(found) << Tail(caller.data()) << "\nstderr: " << call.Stderr();
  caller.Send(" ");
  const std::string welcome_file = " \r\n\033[2J\033[H" + std::string(kWhite) + "Counting 1\r" + '\0' + "2\r" + '\0' +
                                   "3\r\nDone.\r\n" + std::string(kPressAnyKey);
  const std::size_t at = *found;
  found = caller.WaitFor(welcome_file, at);
  ASSERT_TRUE(found) << "expected " << Visible(welcome_file) << "\ngot " << Tail(caller.data().substr(at));
  EXPECT_EQ(Visible(caller.data().substr(at, welcome_file.size())), Visible(welcome_file));

  const std::string& data = caller.data();
  for (std::size_t cr = data.find('\r'); cr != std::string::npos && cr + 1 < data.size();
       cr = data.find('\r', cr + 1)) {
    EXPECT_TRUE(data[cr + 1] == '\n' || data[cr + 1] == '\0') << "a CR before " << Visible(data.substr(cr, 8));
  }

  caller.HangUp();
  EXPECT_EQ(call.door().WaitForExit(nullptr), 0) << call.Stderr();
}

// However the caller goes while the door waits at the main menu, the call
// ends through EndCall: the exit lines, the caller record, the drop file,
// exit code 0.
TEST_F(DoorRemoteE2eTest, ACallerWhoGoesAtThePromptEndsTheCallWithNothingLost) {
  enum class Line { Pty, Socketpair, Telnet, Device };
  enum class Gone { Sighup, Sigterm, Closed };
  struct Row {
    const char* name;
    Line line;
    Gone gone;
  };
  const Row rows[] = {
      {"SIGHUP, socketpair", Line::Socketpair, Gone::Sighup},
      {"SIGTERM, socketpair", Line::Socketpair, Gone::Sigterm},
      {"SIGHUP, pty", Line::Pty, Gone::Sighup},
      {"SIGHUP, telnet", Line::Telnet, Gone::Sighup},
      {"SIGTERM, telnet", Line::Telnet, Gone::Sigterm},
      {"pty closed", Line::Pty, Gone::Closed},
      {"socketpair closed", Line::Socketpair, Gone::Closed},
      {"SIGHUP, pty as a device", Line::Device, Gone::Sighup},
      {"pty as a device closed", Line::Device, Gone::Closed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteCall call;
    if (row.line == Line::Telnet) {
      ASSERT_NO_FATAL_FAILURE(call.StartTelnetDoor());
    } else if (row.line == Line::Device) {
      ASSERT_NO_FATAL_FAILURE(call.StartDeviceDoor());
    } else {
      ASSERT_NO_FATAL_FAILURE(call.StartStdioDoor(row.line == Line::Pty));
    }
    ASSERT_GT(call.CallToMainMenu(row.line == Line::Telnet ? "\r\n" : "\r"), 0u);

    switch (row.gone) {
      case Gone::Sighup: call.door().Signal(SIGHUP); break;
      case Gone::Sigterm: call.door().Signal(SIGTERM); break;
      case Gone::Closed: call.caller().HangUp(); break;
    }
    EXPECT_EQ(call.door().WaitForExit(row.gone == Gone::Closed ? nullptr : &call.caller()), 0) << call.Stderr();
    call.ExpectOneCallLogged();
    call.ExpectCallerRecord();
    call.ExpectDropFileKeptAndNoErrors();
  }
}

// A port that cannot be opened leaves the call going on with the port closed
// (a binding that cannot be opened is logged as well), and the board ends
// such a door the same way: its signal ends the call at the next wait.
TEST_F(DoorRemoteE2eTest, ACallWhosePortIsClosedGoesOnUntilTheBoardEndsIt) {
  struct Row {
    const char* name;
    std::string binding;
    int signal_number;
    const char* logged;  // the lines of ERRORS.LOG after their date and time
  };
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const Row rows[] = {
      {"no UART", "none", SIGHUP, R"(Failed To Open Port Com1)"},
      {"not a binding", "bogus", SIGTERM, R"(TOLVN_COM1=bogus: not a binding\r\n.{12}Failed To Open Port Com1)"},
      {"nobody to connect to", refused, SIGTERM,
       R"(TOLVN_COM1=tcp:127\.0\.0\.1:\d+: .+\r\n.{12}Failed To Open Port Com1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteCall call;
    // The goodbye files stay: the goodbye's wait for a key ends at the signal too.
    ASSERT_NO_FATAL_FAILURE(call.StartDoorWithoutPort(row.binding));
    ASSERT_TRUE(call.caller().Until([&] {
      return ReadFile(call.ScreenCopy()).find(std::string(kPressAnyKey)) != std::string::npos;
    })) << ReadFile(call.ScreenCopy()) << call.Stderr();

    call.door().Signal(row.signal_number);
    EXPECT_EQ(call.door().WaitForExit(nullptr), 0) << call.Stderr();
    call.ExpectOneCallLogged();
    call.ExpectCallerRecord();
    const std::string errors = ReadFile(call.home() + "/ERRORS.LOG");
    const std::regex logged(std::string(R"(\d\d/\d\d \d\d:\d\d )") + row.logged + "\r\n");
    EXPECT_TRUE(std::regex_match(errors, logged)) << Visible(errors);
  }
}

// A request record as the door writes it: each text its length byte and its
// characters, padded to the field's width; only the bytes the door sets are
// compared (after a text's length they are undefined).
std::string RequestRecordText(std::string_view file, int disc, int area, std::string_view date) {
  const auto field = [](std::string_view text, std::size_t width) {
    std::string out(1, static_cast<char>(text.size()));
    out += text;
    out.resize(width + 1, '\0');
    return out;
  };
  std::string record = field("JOHN SMITH", 30) + field(file, 12);
  record += static_cast<char>(disc);
  record += static_cast<char>(area);
  record += '\0';
  record += field(date, 5);
  return record;
}

// The request date of today: month and day.
std::string RequestDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[8];
  std::strftime(text, sizeof text, "%m %d", &local);
  return text;
}

// A caller tags two files in area 1 of disc 3 and requests a third by name
// from area 2; then the line drops at the main menu. The queue reaches
// REQUESTS.DAT exactly, the flag file is raised, and the day's total is in
// CALLERS.DAT.
TEST_F(DoorRemoteE2eTest, RequestsQueuedBeforeTheLineDropsAreWritten) {
  enum class Line { Socketpair, Telnet };
  enum class Gone { Sighup, Closed };
  struct Row {
    const char* name;
    Line line;
    Gone gone;
  };
  const Row rows[] = {
      {"socketpair closed", Line::Socketpair, Gone::Closed},
      {"SIGHUP, socketpair", Line::Socketpair, Gone::Sighup},
      {"telnet closed", Line::Telnet, Gone::Closed},
  };
  const std::string white(kWhite), blue(kBlue);
  const std::string green(e2e_support::kLightGreen), light_blue(e2e_support::kLightBlue);
  const std::string dot = blue + "." + white;
  const std::string by_name = white + "\r\n\r\nEnter file name to request: " + green + "cxref.zip" + white +
                              "\r\nSearching" + blue + dot + dot + "Found!\r\n" + white + "File " + light_blue +
                              "CXREF.ZIP" + white + " added to queue.\r\n" + RequestBannerText(3, 7);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteCall call;
    ASSERT_NO_FATAL_FAILURE(call.ReplaceSetting("FLAGFILE NONE", "FLAGFILE WORK.FLG"));
    const std::string date_before = RequestDate();

    const std::string enter = row.line == Line::Telnet ? "\r\n" : "\r";
    if (row.line == Line::Telnet) {
      ASSERT_NO_FATAL_FAILURE(call.StartTelnetDoor());
    } else {
      ASSERT_NO_FATAL_FAILURE(call.StartStdioDoor(false));
    }
    std::size_t at = call.CallToMainMenu(enter);
    ASSERT_GT(at, 0u);
    CallerLine& caller = call.caller();

    // Area 1, and the letters A and C at its page prompt.
    at = call.TagOnFirstPage(at, enter, "ac", 2, 8);
    ASSERT_GT(at, 0u);

    // R, and the name typed in lower case.
    auto found = caller.Type("R", "R", at);
    ASSERT_TRUE(found) << Tail(caller.data());
    found = caller.Type(enter, "Enter file name to request: " + green, *found);
    ASSERT_TRUE(found) << Tail(caller.data());
    const std::size_t prompt_end = *found;
    for (const char c : std::string_view("cxref.zip")) {
      found = caller.Type(std::string(1, c), std::string(1, c), *found);
      ASSERT_TRUE(found) << Tail(caller.data());
    }
    found = caller.Type(enter, RequestBannerText(3, 7), *found);
    ASSERT_TRUE(found) << Tail(caller.data());
    const std::size_t dialogue = caller.data().rfind(by_name.substr(0, by_name.find("Enter")), prompt_end);
    ASSERT_NE(dialogue, std::string::npos);
    EXPECT_TRUE(SameBytes(by_name, caller.data().substr(dialogue, *found - dialogue)));
    at = call.WaitForMainMenu(*found);
    ASSERT_GT(at, 0u);
    EXPECT_FALSE(fs::exists(call.home() + "/REQUESTS.DAT")) << "written before the call ended";

    switch (row.gone) {
      case Gone::Sighup: call.door().Signal(SIGHUP); break;
      case Gone::Closed: caller.HangUp(); break;
    }
    EXPECT_EQ(call.door().WaitForExit(row.gone == Gone::Closed ? nullptr : &caller), 0) << call.Stderr();

    const std::string requests = ReadFile(call.home() + "/REQUESTS.DAT");
    const std::string date_after = RequestDate();
    const auto queue = [&](const std::string& date) {
      return RequestRecordText("SWAG9502.ZIP", 3, 1, date) + RequestRecordText("TPCRT.ZIP   ", 3, 1, date) +
             RequestRecordText("CXREF.ZIP", 3, 2, date);
    };
    EXPECT_TRUE(requests == queue(date_before) || requests == queue(date_after)) << Visible(requests);
    EXPECT_EQ(ReadFile(call.home() + "/WORK.FLG"),
              "This file created by Tolvane v.99a\r\nFile requests need to be filled.\r\n");
    const std::string record = ReadFile(call.home() + "/CALLERS.DAT");
    ASSERT_EQ(record.size(), 41u) << Visible(record);
    EXPECT_EQ(record.substr(0, 11), "\x0A" "JOHN SMITH");
    EXPECT_EQ(record[31], '\x03') << "requests made";
    const std::string log = ReadFile(call.home() + "/TOLVN.LOG");
    for (const char* requested : {"SWAG9502.ZIP requested.", "TPCRT.ZIP    requested.", "CXREF.ZIP requested."}) {
      EXPECT_NE(log.find(requested), std::string::npos) << requested << " in " << Visible(log);
    }
    EXPECT_NE(log.find("JOHN SMITH exited Tolvane at "), std::string::npos) << Visible(log);
    call.ExpectDropFileKeptAndNoErrors();
  }
}

// How a call ends, in the table of endings below.
enum class Ending { Quit, LineClosed, Sighup, Sigterm, TimeUp, Inactivity, F10, LogOff };

struct EndingRow {
  const char* name;
  Ending ending;
  // What the caller is told before the goodbye; empty for nothing.
  std::string_view notice;
  // The goodbye screens reach the caller, who is still on the line.
  bool goodbye_seen;
  // The caller presses a key at each of the goodbye's key prompts; otherwise
  // the door must go on by itself.
  bool presses;
};

void PrintTo(const EndingRow& row, std::ostream* os) { *os << row.name; }

constexpr EndingRow kEndingRows[] = {
    {"Quit", Ending::Quit, "", true, true},
    {"LineClosed", Ending::LineClosed, "", false, false},
    {"Sighup", Ending::Sighup, "", false, false},
    {"Sigterm", Ending::Sigterm, "", false, false},
    {"TimeUp", Ending::TimeUp, "Your time has expired. Returning to Harbour Light BBS.\r\n", true, false},
    {"Inactivity", Ending::Inactivity, "Inactivity time-out. Returning to Harbour Light BBS\r\n", true, false},
    {"F10", Ending::F10, "The SysOp has terminated this program.\r\nPlease standby as control returns to the BBS.\r\n",
     true, true},
    {"AltF1", Ending::LogOff, "", false, false},
};

// Seconds without a key before the inactivity row's call ends: short, yet far
// more than the caller takes to answer the door.
constexpr int kShortInactivity = 5;
// F6 takes five minutes: twelve take the caller's sixty.
constexpr int kF6ToUseUpTheTime = 12;

// A row of endings, with a goodbye file that holds the pause code or not.
class DoorCallEndingE2eTest : public DoorRemoteE2eTest,
                              public testing::WithParamInterface<std::tuple<EndingRow, bool>> {};

// However a call ends, with a file tagged first: the door ends by itself with
// exit code 0, the activity log has the exit, today's record counts the
// request, REQUESTS.DAT holds it and the drop file is rewritten (its time
// credit as a plain number, the work file gone). A caller still on the line
// gets the goodbye, the pause of its pause code included; a pause that meets
// a dead line, an expired time or inactivity does not hold the call. Only the
// SysOp's log-off skips the goodbye and hangs the line up (closing the port
// drops DTR, and the transport hangs up although the board still holds the
// line); every other ending leaves it up for the board.
TEST_P(DoorCallEndingE2eTest, TheCallIsWrittenHoweverItEnds) {
  const auto& [row, pause] = GetParam();
  RemoteCall call;
  CallerLine& caller = call.caller();

  // The pause code at the start of the line after the goodbye's thanks.
  const std::string goodbye_path = call.home() + "/GOODBYE.CLR";
  std::vector<std::string> goodbye = SplitLines(ReadFile(goodbye_path));
  const auto thanks = std::find_if(goodbye.begin(), goodbye.end(), [](const std::string& line) {
    return line.find(kGoodbyeThanks) != std::string::npos;
  });
  ASSERT_TRUE(thanks != goodbye.end() && thanks + 1 != goodbye.end()) << "the demo's GOODBYE.CLR has no thanks";
  std::string before_pause = "\033[2J\033[H" + std::string(kWhite), after_pause;
  for (auto line = goodbye.begin(); line != goodbye.end(); ++line) {
    (line <= thanks ? before_pause : after_pause) += *line + "\r\n";
  }
  if (pause) {
    thanks[1].insert(0, 1, '\x10');
    WriteFile(goodbye_path, JoinLines(goodbye));
  }

  if (row.ending == Ending::Inactivity) {
    ASSERT_NO_FATAL_FAILURE(call.ReplaceSetting("INACTIVE 180", "INACTIVE " + std::to_string(kShortInactivity)));
  }

  // Leading zeros in the time credit show the rewrite, which writes a plain
  // number: the credit less what the SysOp took.
  std::vector<std::string> drop_file = DropFileLines();
  drop_file[16 - 1] = "003600";
  WriteFile(call.home() + "/SFDOORS.DAT", JoinLines(drop_file));
  drop_file[16 - 1] = row.ending == Ending::TimeUp ? "0" : "3600";

  const std::string fifo = call.Scratch("keys");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string date_before = RequestDate();
  ASSERT_NO_FATAL_FAILURE(call.StartStdioDoor(false, {"TOLVN_KEYS=" + fifo}, /*board_keeps_line=*/true));
  std::size_t at = call.CallToMainMenu("\r");
  ASSERT_GT(at, 0u);
  at = call.TagOnFirstPage(at, "\r", "a", 1, 9);
  ASSERT_GT(at, 0u);

  switch (row.ending) {
    case Ending::Quit: ASSERT_TRUE(call.ChooseQuit(at, "\r")); break;
    case Ending::LineClosed: caller.HangUp(); break;
    case Ending::Sighup: call.door().Signal(SIGHUP); break;
    case Ending::Sigterm: call.door().Signal(SIGTERM); break;
    case Ending::TimeUp:
      for (int i = 0; i < kF6ToUseUpTheTime; ++i) ASSERT_TRUE(call.SendSysOpKey(fifo, "F6"));
      break;
    case Ending::Inactivity: break;
    case Ending::F10: ASSERT_TRUE(call.SendSysOpKey(fifo, "F10")); break;
    case Ending::LogOff: ASSERT_TRUE(call.SendSysOpKey(fifo, "ALT-F1")); break;
  }
  if (!row.notice.empty()) {
    ASSERT_TRUE(caller.WaitFor(row.notice, at)) << Tail(caller.data());
  }

  if (row.goodbye_seen) {
    const auto start = caller.WaitFor(before_pause, at);
    ASSERT_TRUE(start) << "no goodbye file: " << Tail(caller.data());
    const std::size_t from = *start - before_pause.size();
    std::string shown = before_pause;
    if (pause) {
      shown += std::string(kPressAnyKey);
      ASSERT_TRUE(caller.WaitFor(shown, from)) << "no pause in the goodbye: " << Tail(caller.data());
      if (row.presses) {
        EXPECT_TRUE(SameBytes(shown, caller.data().substr(from))) << "the pause did not wait for the key";
        caller.Send(" ");
        shown += " ";
      }
      shown += "\r\n";
    }
    shown += after_pause + std::string(kPressAnyKey);
    ASSERT_TRUE(caller.WaitFor(after_pause + std::string(kPressAnyKey), from)) << Tail(caller.data());
    EXPECT_TRUE(SameBytes(shown, caller.data().substr(from, shown.size())));
    if (row.presses) caller.Send(" ");
    EXPECT_TRUE(caller.WaitFor(kReturning, from)) << Tail(caller.data());
  }
  if (row.ending == Ending::LogOff) {
    EXPECT_TRUE(caller.Until([&] { return caller.Ended(); })) << "the line was not hung up";
    const std::string after = caller.data().substr(at);
    for (const std::string_view goodbye_text : {kGoodbyeThanks, kPressAnyKey, std::string_view("Now returning")}) {
      EXPECT_EQ(after.find(goodbye_text), std::string::npos) << "a goodbye after the log-off: " << Visible(after);
    }
  }

  EXPECT_EQ(call.door().WaitForExit(row.ending == Ending::LineClosed ? nullptr : &caller), 0) << call.Stderr();
  if (row.ending != Ending::LineClosed && row.ending != Ending::LogOff) {
    caller.Pump(100);
    EXPECT_FALSE(caller.Ended()) << "the line was hung up";
  }
  call.ExpectOneCallLogged({R"(SWAG9502\.ZIP requested\.)"});
  call.ExpectCallerRecord(1);
  const std::string requests = ReadFile(call.home() + "/REQUESTS.DAT");
  EXPECT_TRUE(requests == RequestRecordText("SWAG9502.ZIP", 3, 1, date_before) ||
              requests == RequestRecordText("SWAG9502.ZIP", 3, 1, RequestDate()))
      << Visible(requests);
  call.ExpectDropFileKeptAndNoErrors(drop_file);
}

std::string EndingRowName(const testing::TestParamInfo<std::tuple<EndingRow, bool>>& row) {
  return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "GoodbyePause" : "PlainGoodbye");
}

INSTANTIATE_TEST_SUITE_P(Endings, DoorCallEndingE2eTest,
                         testing::Combine(testing::ValuesIn(kEndingRows), testing::Bool()), EndingRowName);

// 300 characters at once at the R prompt: the door keeps what it takes of
// them (at most 12), and the caller's next keys still reach it.
TEST_F(DoorRemoteE2eTest, ABurstOf300CharactersAtAPromptLeavesTheDoorAnswering) {
  RemoteCall call;
  ASSERT_NO_FATAL_FAILURE(call.StartStdioDoor(false));
  std::size_t at = call.CallToMainMenu("\r");
  ASSERT_GT(at, 0u);
  CallerLine& caller = call.caller();
  auto found = caller.Type("R", "R", at);
  ASSERT_TRUE(found) << Tail(caller.data());
  found = caller.Type("\r", "Enter file name to request: \033[1;32m", *found);
  ASSERT_TRUE(found) << Tail(caller.data());
  const std::size_t prompt_end = *found;
  caller.Send(std::string(300, 'x'));
  // Pressed again: an Enter that goes with the burst is flushed with it.
  found = caller.Press("\r", "\" not found. Press Enter to continue.\r\n", prompt_end, e2e_support::kDroppedKeyResend);
  ASSERT_TRUE(found) << Tail(caller.data());
  const std::string dialogue = caller.data().substr(prompt_end, *found - prompt_end);
  const std::regex not_found(R"(^x{1,300}\x1B\[1;37m\r\nSearching(.|\r|\n)*File "\x1B\[1;34mX{1,12}\x1B\[1;37m" not found)");
  EXPECT_TRUE(std::regex_search(dialogue, not_found)) << Visible(dialogue);
  found = caller.Type("\r", MenuCommandLines(), *found);
  ASSERT_TRUE(found) << Tail(caller.data());
  at = call.WaitForMainMenu(*found - MenuCommandLines().size());
  ASSERT_GT(at, 0u);
  call.QuitFromMainMenu(at, "\r");
  EXPECT_EQ(call.door().WaitForExit(&caller), 0) << call.Stderr();
  EXPECT_FALSE(fs::exists(call.home() + "/REQUESTS.DAT"));
  call.ExpectCallerRecord();
  call.ExpectDropFileKeptAndNoErrors();
}

// A telnet caller on a terminal of today: DEL (xterm's Backspace) rubs out at
// the browser's tag prompt, and every erase of the screen the call sends is
// followed by the cursor home, which such terminals do not do on the erase.
TEST_F(DoorRemoteE2eTest, DelRubsOutAtTheTagPromptAndEveryClearHomesTheCursor) {
  RemoteCall call;
  ASSERT_NO_FATAL_FAILURE(call.StartTelnetDoor());
  std::size_t at = call.CallToMainMenu("\r\n");
  ASSERT_GT(at, 0u);
  CallerLine& caller = call.caller();

  // Area 1, then A, B and DEL at its page prompt. Each key is typed once, when
  // its prompt or the echo of the key before has come: a key typed twice
  // would tag or rub out twice.
  const std::string banner = RequestBannerText(1, 9);
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"1", "1"}, {"\r\n", e2e_support::kPagePrompt}, {"a", "a"}, {"b", "b"}, {"\x7f", "\b \b"}, {"\r\n", banner}};
  std::optional<std::size_t> found = at;
  for (const auto& [key, answer] : keys) {
    caller.Send(key);
    found = caller.WaitFor(answer, *found);
    ASSERT_TRUE(found) << Visible(key) << " brought no " << Visible(answer) << ": " << Tail(caller.data());
  }
  at = call.WaitForMainMenu(*found);
  ASSERT_GT(at, 0u);
  call.QuitFromMainMenu(at, "\r\n");
  EXPECT_EQ(call.door().WaitForExit(&caller), 0) << call.Stderr();
  call.ExpectCallerRecord(1);

  const std::string& data = caller.data();
  constexpr std::string_view kErase = "\033[2J";
  std::size_t erases = 0;
  for (std::size_t i = data.find(kErase); i != std::string::npos; i = data.find(kErase, i + 1)) {
    ++erases;
    EXPECT_EQ(Visible(data.substr(i, 7)), Visible("\033[2J\033[H")) << "the erase at byte " << i;
  }
  EXPECT_GE(erases, 5u) << "welcome, welcome file, waiting files, page, goodbye";
}

}  // namespace
