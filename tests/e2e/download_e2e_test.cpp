// Downloads of filled requests through the built door: a remote caller with
// files waiting answers the offers, picks a protocol, and the real lrzsz
// receiver on the caller's side (rz, rb, rx) gets the files from our dsz over
// the caller's line, on a stdio door's socket pair or a telnet connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "board_drop_file.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace telnet = e2e_support::telnet;
using e2e_support::BuildDir;
using e2e_support::DoorBinary;
using e2e_support::DszBinary;
using e2e_support::FreeLoopbackPort;
using e2e_support::kStepTimeout;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr auto kTransferTimeout = std::chrono::seconds(90);
constexpr std::size_t kFilledRecordSize = 50;
constexpr std::size_t kFileNameField = 31;
constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kDiscPrompt = "Enter disc number [1..3] or <Q>uit: ";
constexpr std::string_view kWhite = "\033[1;37m";

// The end of `data` made readable for a failure message, a backslash as \x5C.
std::string Tail(std::string_view data) { return e2e_support::Tail(data, e2e_support::Backslash::Hex); }

// What a receiver run on the caller's side came to.
struct Received {
  bool finished = false;  // it exited by itself in time
  int exit_code = -1;
  std::size_t bytes_in = 0;  // bytes of the line it was given
  std::string messages;      // its standard error
};

// The caller's end of the line (every descriptor here is a socket, written
// with MSG_NOSIGNAL so a peer that has gone is an error, not a signal): reads
// what the door sends (with telnet: the
// data apart from the commands, which it answers taking BINARY, ECHO and
// SUPPRESS-GO-AHEAD) and, during a transfer, pumps the line to and from a
// receiver program instead.
class CallerLine {
 public:
  CallerLine() = default;
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;
  ~CallerLine() { HangUp(); }

  void Attach(int fd, bool telnet) {
    fd_ = fd;
    telnet_ = telnet;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  void Send(std::string_view bytes) { WriteLine(Escaped(bytes)); }

  // Waits until the data from `from` on holds `text`; the position after it.
  std::optional<std::size_t> WaitFor(std::string_view text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    for (;;) {
      const std::size_t at = data_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      Pump(20);
    }
  }

  // Sends `key` until the data from `from` on holds `answer`; the position after it.
  std::optional<std::size_t> Press(std::string_view key, std::string_view answer, std::size_t from) {
    return e2e_support::PressUntilAnswered(*this, key, answer, from);
  }

  // Runs `argv` in `dir` with its standard input and output on the line: the
  // data from `from` on is the start of the transfer and goes to it first. Ends
  // when it exits; with `hang_up_after`, the caller hangs up instead once that
  // many bytes have reached it (the receiver is killed, the line closed).
  Received Receive(const std::vector<std::string>& argv, const std::string& dir, std::size_t from,
                   std::optional<std::size_t> hang_up_after = std::nullopt) {
    Received result;
    std::string to_receiver = data_.substr(from);
    data_.resize(from);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return result;
    const std::string messages_path = dir + "/.receiver-stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open(messages_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || chdir(dir.c_str()) != 0 || dup2(ends[1], STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
          dup2(err, STDERR_FILENO) < 0) {
        _exit(126);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args.front(), args.data());
      _exit(127);
    }
    close(ends[1]);
    const int program = ends[0];
    fcntl(program, F_SETFL, fcntl(program, F_GETFL) | O_NONBLOCK);

    sink_ = &to_receiver;
    std::string to_line;
    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (hang_up_after && result.bytes_in >= *hang_up_after) break;
      // Into the receiver what the line brought, out to the line what it wrote.
      if (!to_receiver.empty()) {
        const ssize_t n = send(program, to_receiver.data(), to_receiver.size(), MSG_NOSIGNAL);
        if (n > 0) {
          result.bytes_in += static_cast<std::size_t>(n);
          to_receiver.erase(0, static_cast<std::size_t>(n));
        }
      }
      if (!to_line.empty()) {
        const ssize_t n = send(fd_, to_line.data(), to_line.size(), MSG_NOSIGNAL);
        if (n > 0) to_line.erase(0, static_cast<std::size_t>(n));
      }
      pollfd p[2] = {{fd_, static_cast<short>(to_receiver.size() < (1 << 20) && !ended_ ? POLLIN : 0), 0},
                     {program, static_cast<short>(POLLIN | (to_receiver.empty() ? 0 : POLLOUT)), 0}};
      if (!to_line.empty()) p[0].events = static_cast<short>(p[0].events | POLLOUT);
      poll(p, 2, 20);
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadLineInput();
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[65536];
        const ssize_t n = read(program, buffer, sizeof buffer);
        if (n > 0) to_line += Escaped(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
    sink_ = &data_;
    // What the line brought that the receiver never got is the door's again:
    // its output after the transfer may have come in the same read.
    data_ += to_receiver;
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (hang_up_after) HangUp();
    } else {
      // What it wrote last still goes to the door: the rest of its output up
      // to its end (its final acknowledgement may be there), then the line.
      for (;;) {
        char buffer[65536];
        const ssize_t n = read(program, buffer, sizeof buffer);
        if (n <= 0) break;
        to_line += Escaped(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
           !to_line.empty() && std::chrono::steady_clock::now() < until;) {
        const ssize_t n = send(fd_, to_line.data(), to_line.size(), MSG_NOSIGNAL);
        if (n > 0) to_line.erase(0, static_cast<std::size_t>(n));
        Pump(5);
      }
    }
    close(program);
    result.finished = exited;
    result.exit_code = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.messages = ReadFile(messages_path);
    fs::remove(messages_path);
    return result;
  }

  void Pump(int timeout_ms) {
    if (fd_ < 0 || ended_) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) ReadLineInput();
  }

  void HangUp() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Ended() const { return ended_; }
  const std::string& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  void ReadLineInput() {
    for (;;) {
      unsigned char buffer[65536];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) Take(buffer[i]);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended_ = true;
      return;
    }
  }

  std::string Escaped(std::string_view bytes) const {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
      out.push_back(c);
      if (telnet_ && static_cast<unsigned char>(c) == telnet::Iac) out.push_back(c);
    }
    return out;
  }

  void WriteLine(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        Pump(20);
      } else {
        return;
      }
    }
  }

  void Take(unsigned char c) {
    if (!telnet_) {
      sink_->push_back(static_cast<char>(c));
      return;
    }
    switch (state_) {
      case State::Data:
        if (c == telnet::Iac) {
          state_ = State::Iac;
        } else {
          sink_->push_back(static_cast<char>(c));
        }
        return;
      case State::Iac:
        if (c == telnet::Iac) {
          sink_->push_back(static_cast<char>(c));
          state_ = State::Data;
        } else if (c >= telnet::Will && c <= telnet::Dont) {
          verb_ = c;
          state_ = State::Option;
        } else {
          state_ = c == telnet::Sb ? State::Sub : State::Data;
        }
        return;
      case State::Option:
        Negotiate(verb_, c);
        state_ = State::Data;
        return;
      case State::Sub:
        if (c == telnet::Iac) state_ = State::SubIac;
        return;
      case State::SubIac: state_ = c == telnet::Se ? State::Data : State::Sub; return;
    }
  }

  void Negotiate(unsigned char verb, unsigned char option) {
    const bool wanted = option == telnet::Binary || option == telnet::Echo || option == telnet::SuppressGoAhead;
    const bool ours = option == telnet::Binary || option == telnet::SuppressGoAhead;
    unsigned char reply = 0;
    if (verb == telnet::Will && !door_will_[option]) {
      door_will_[option] = true;
      reply = wanted ? telnet::Do : telnet::Dont;
    } else if (verb == telnet::Do && !we_will_[option]) {
      we_will_[option] = true;
      reply = ours ? telnet::Will : telnet::Wont;
    }
    if (reply == 0) return;
    const char bytes[] = {static_cast<char>(telnet::Iac), static_cast<char>(reply), static_cast<char>(option)};
    WriteLine(std::string_view(bytes, sizeof bytes));
  }

  enum class State { Data, Iac, Option, Sub, SubIac };
  int fd_ = -1;
  bool telnet_ = false;
  bool ended_ = false;
  State state_ = State::Data;
  unsigned char verb_ = 0;
  std::string data_;
  std::string* sink_ = &data_;
  bool door_will_[256] = {};
  bool we_will_[256] = {};
};

// One file the SysOp filled for JOHN SMITH.
struct FilledFile {
  std::string name;
  std::string contents;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string FilledRecord(std::string_view caller, std::string_view file) {
  std::string record(kFilledRecordSize, '\0');
  record[0] = static_cast<char>(caller.size());
  record.replace(1, caller.size(), caller);
  record[kFileNameField] = static_cast<char>(file.size());
  record.replace(kFileNameField + 1, file.size(), file);
  record[44] = 5;
  record.replace(45, 5, "12 20");
  return record;
}

// The file-name fields of FILLED.DAT's records.
std::vector<std::string> FilledFileNames(const std::string& contents) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at + kFilledRecordSize <= contents.size(); at += kFilledRecordSize) {
    const auto length = static_cast<unsigned char>(contents[at + kFileNameField]);
    names.push_back(contents.substr(at + kFileNameField + 1, length));
  }
  return names;
}

// A call of JOHN SMITH at 57600 bps with filled files waiting: a scratch
// copy of the demo home, the files in its filled directory, FILLED.DAT, our
// dsz first on the door's PATH, and the door.
class DownloadCall {
 public:
  explicit DownloadCall(const std::vector<FilledFile>& files) {
    home_ = scratch_.File("home");
    fs::copy(e2e_support::DemoDir(), home_, fs::copy_options::recursive);
    std::vector<std::string> lines = e2e::BoardDropFileLines();
    lines[5 - 1] = "57600";
    WriteFile(home_ + "/SFDOORS.DAT", e2e::JoinDropFileLines(lines));
    fs::create_directories(home_ + "/filled");
    std::string filled_dat = FilledRecord("SOMEONE ELSE", files.front().name);
    for (const FilledFile& file : files) {
      WriteFile(home_ + "/filled/" + file.name, file.contents);
      filled_dat += FilledRecord("JOHN SMITH", file.name);
    }
    WriteFile(home_ + "/FILLED.DAT", filled_dat);
    fs::create_directories(scratch_.File("bin"));
    fs::create_symlink(DszBinary(), scratch_.File("bin/dsz"));
    fs::create_directories(received_ = scratch_.File("received"));
  }
  DownloadCall(const DownloadCall&) = delete;
  DownloadCall& operator=(const DownloadCall&) = delete;
  ~DownloadCall() {
    caller_.HangUp();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The door as a stdio door on a socket pair, or listening for one telnet
  // caller who connects.
  void Start(bool telnet) {
    const std::string path = "PATH=" + scratch_.File("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!telnet) {
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      Spawn({path}, ends[0]);
      close(ends[0]);
      caller_.Attach(ends[1], false);
      return;
    }
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    Spawn({path, "TOLVN_COM1=listen:127.0.0.1:" + std::to_string(port) + ",telnet",
           "TOLVN_SCREEN=" + scratch_.File("screen.txt")},
          null_fd);
    close(null_fd);
    const int fd = Connect(port);
    ASSERT_GE(fd, 0) << "the door never listened; stderr: " << ReadFile(stderr_path());
    caller_.Attach(fd, true);
  }

  // From the welcome to the protocol menu, taking every offer; the position
  // after the menu, or nullopt.
  std::optional<std::size_t> ToProtocolMenu(const std::vector<FilledFile>& files, std::string& menu) {
    auto at = caller_.WaitFor(kPressAnyKey);
    if (!at) return Fail("no welcome");
    caller_.Send(" ");
    at = caller_.WaitFor(kPressAnyKey, *at);  // the pause in the SysOp's welcome file
    if (!at) return Fail("no pause in the welcome file");
    caller_.Send(" ");
    at = caller_.WaitFor("Would you like to download them now <Y/n>? ", *at);
    if (!at) return Fail("no waiting files found");
    at = caller_.Press("Y", " Yes", *at);
    for (const FilledFile& file : files) {
      if (!at) return Fail("no answer");
      const std::string offer =
          "Would you like to download " + file.name + " (" + std::to_string(file.contents.size()) + " bytes) <Y/n>?";
      at = caller_.WaitFor(offer, *at);
      if (!at) return Fail("no offer of " + file.name);
      at = caller_.Press("Y", " Yes", *at);
    }
    if (!at) return Fail("no answer");
    const auto menu_start = caller_.WaitFor("\r\n\r\n", *at);
    const auto menu_end = caller_.WaitFor(" or <Q>uit:", *at);
    if (!menu_start || !menu_end) return Fail("no protocol menu");
    menu = caller_.data().substr(*menu_start, *menu_end - *menu_start);
    return menu_end;
  }

  // Picks the protocol, declines the log-off and waits for the door's last
  // line before the transfer; the position where the transfer begins.
  std::optional<std::size_t> ChooseProtocol(char key, std::size_t at, std::string_view last_line) {
    auto found = caller_.Press(std::string(1, key), std::string(1, key) + "\r\n", at);
    if (found) found = caller_.WaitFor("Log-off after transfer <y/N>? ", *found);
    if (found) found = caller_.Press("N", " No\r\n", *found);
    if (found) found = caller_.WaitFor(last_line, *found);
    if (!found) return Fail("no transfer screen");
    return found;
  }

  // The exit code once the door has ended, reading the line meanwhile; -1 when
  // it did not end in time.
  int WaitForExit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      caller_.Pump(20);
    }
    return -1;
  }

  CallerLine& caller() { return caller_; }
  const std::string& home() const { return home_; }
  const std::string& received() const { return received_; }
  std::string stderr_path() const { return scratch_.File("stderr.txt"); }

 private:
  std::nullopt_t Fail(const std::string& what) {
    ADD_FAILURE() << what << ": " << Tail(caller_.data()) << "\nstderr: " << ReadFile(stderr_path());
    return std::nullopt;
  }

  void Spawn(const std::vector<std::string>& env, int line_fd) {
    const auto drop_path = [](const char* entry) { return std::strncmp(entry, "PATH=", 5) == 0; };
    pid_ = e2e_support::SpawnOnDescriptors({DoorBinary(), "sfdoors.dat"}, home_,
                                           e2e_support::ChildEnvironment(env, drop_path), line_fd, line_fd,
                                           stderr_path(), /*controlling_tty=*/false);
    ASSERT_GE(pid_, 0);
  }

  int Connect(int port) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = e2e_support::TryConnectLoopback(port);
      if (fd >= 0) return fd;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return -1;
      }
      poll(nullptr, 0, 10);
    }
    return -1;
  }

  TempDir scratch_;
  std::string home_;
  std::string received_;
  CallerLine caller_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class DownloadE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BuildDir().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DoorBinary())) << DoorBinary();
    ASSERT_TRUE(fs::exists(DszBinary())) << DszBinary();
  }
};

const std::string kRule(48, '=');

TEST_F(DownloadE2eTest, CallerReceivesEveryFileByteForByteAndTheRecordsHoldDownloaded) {
  struct Row {
    const char* name;
    bool telnet;
    std::vector<FilledFile> files;
    char key;
    std::string menu;
    std::string last_line;  // the door's last text before the transfer
    std::vector<std::string> receiver;
    std::string protocol;
  };
  const std::string batch_end = kRule + "\r\n" + std::string(kWhite);
  const std::vector<Row> rows = {
      {"Zmodem, three files, on a stdio socket pair",
       false,
       {{"FIRST.BIN", RandomBytes(300000, 1)}, {"ONE.TXT", "x"}, {"THIRD.ZIP", RandomBytes(70001, 3)}},
       'Z',
       "<Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Zmodem...\r\n" + kRule +
           "\r\n\033[1;36mFIRST.BIN    ONE.TXT    THIRD.ZIP    \r\n\033[0m\033[36m" + batch_end,
       {"rz", "-b"},
       "Zmodem"},
      {"Ymodem, two files",
       false,
       {{"YFIRST.BIN", RandomBytes(100000, 4)}, {"YSECOND.BIN", RandomBytes(4097, 5)}},
       'Y',
       "<Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Ymodem...\r\n" + kRule +
           "\r\n\033[1;36mYFIRST.BIN    YSECOND.BIN    \r\n\033[0m\033[36m" + batch_end,
       {"rb", "-b"},
       "Ymodem"},
      {"Xmodem, one file (a whole number of blocks: Xmodem pads the last)",
       false,
       {{"XONLY.BIN", RandomBytes(128 * 100, 6)}},
       'X',
       "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send XONLY.BIN via Xmodem...\r\n",
       {"rx", "-b", "-c", "XONLY.BIN"},
       "Xmodem"},
      {"Zmodem on telnet, a file full of 0xFF",
       true,
       {{"ALLFF.BIN", std::string(200000, '\xFF')}},
       'Z',
       "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Zmodem...\r\n" + kRule +
           "\r\n\033[1;36mALLFF.BIN    \r\n\033[0m\033[36m" + batch_end,
       {"rz", "-b"},
       "Zmodem"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadCall call(row.files);
    ASSERT_NO_FATAL_FAILURE(call.Start(row.telnet));
    std::string menu;
    const auto at_menu = call.ToProtocolMenu(row.files, menu);
    ASSERT_TRUE(at_menu);
    EXPECT_EQ(menu, row.menu);
    const auto transfer_at = call.ChooseProtocol(row.key, *at_menu, row.last_line);
    ASSERT_TRUE(transfer_at);

    const Received received = call.caller().Receive(row.receiver, call.received(), *transfer_at);
    EXPECT_TRUE(received.finished) << received.messages;
    EXPECT_EQ(received.exit_code, 0) << received.messages;
    for (const FilledFile& file : row.files) {
      SCOPED_TRACE(file.name);
      const std::string got = ReadFile(call.received() + "/" + file.name);
      EXPECT_EQ(got.size(), file.contents.size());
      EXPECT_TRUE(got == file.contents) << "the received file differs";
    }

    // Back at the disc menu after the recording; then the caller hangs up.
    const auto back = call.caller().WaitFor(kDiscPrompt, *transfer_at);
    EXPECT_TRUE(back) << Tail(call.caller().data());
    call.caller().HangUp();
    EXPECT_EQ(call.WaitForExit(), 0) << ReadFile(call.stderr_path());

    std::vector<std::string> expected_names = {row.files.front().name};  // the other caller's record
    for (std::size_t i = 0; i < row.files.size(); ++i) expected_names.push_back("DOWNLOADED");
    EXPECT_EQ(FilledFileNames(ReadFile(call.home() + "/FILLED.DAT")), expected_names);
    const std::string log = ReadFile(call.home() + "/TOLVN.LOG");
    for (const FilledFile& file : row.files) {
      EXPECT_NE(log.find("Downloaded " + file.name + " with " + row.protocol + "."), std::string::npos) << log;
    }
    std::string node_list;
    for (const FilledFile& file : row.files) node_list += call.home() + "/filled/" + file.name + "\r\n";
    EXPECT_EQ(ReadFile(call.home() + "/NODE1.LST"), node_list) << "host paths, left in place";
    EXPECT_FALSE(fs::exists(call.home() + "/ERRORS.LOG")) << ReadFile(call.home() + "/ERRORS.LOG");
  }
}

TEST_F(DownloadE2eTest, CallerWhoDropsDuringTheTransferLeavesTheRecordsUnchanged) {
  const std::vector<FilledFile> files = {{"BIG.BIN", RandomBytes(4 * 1024 * 1024, 7)}, {"SMALL.BIN", "small"}};
  DownloadCall call(files);
  ASSERT_NO_FATAL_FAILURE(call.Start(false));
  const std::string records = ReadFile(call.home() + "/FILLED.DAT");
  std::string menu;
  const auto at_menu = call.ToProtocolMenu(files, menu);
  ASSERT_TRUE(at_menu);
  // The second rule of the screen is the one followed by white: the transfer starts after it.
  const auto transfer_at = call.ChooseProtocol('Z', *at_menu, kRule + "\r\n" + std::string(kWhite));
  ASSERT_TRUE(transfer_at);

  const Received received = call.caller().Receive({"rz", "-b"}, call.received(), *transfer_at, 256 * 1024);
  EXPECT_FALSE(received.finished) << "the caller hung up in the middle";
  EXPECT_GE(received.bytes_in, 256u * 1024u);

  EXPECT_EQ(call.WaitForExit(), 0) << ReadFile(call.stderr_path());
  EXPECT_EQ(ReadFile(call.home() + "/FILLED.DAT"), records) << "nothing marked downloaded";
  const std::string log = ReadFile(call.home() + "/TOLVN.LOG");
  EXPECT_EQ(log.find("Downloaded"), std::string::npos) << log;
  EXPECT_NE(log.find("JOHN SMITH exited Tolvane"), std::string::npos) << "the call ended through EndCall: " << log;
}

}  // namespace
