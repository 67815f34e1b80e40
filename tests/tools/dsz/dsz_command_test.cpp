// The DSZ front end: how its command forms become lrzsz runs (a table of
// command texts), and the built dsz on one end of a socketpair with real
// lrzsz receivers on the other, every file compared byte for byte.
#include "tools/dsz/dsz_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dsz::Handshake;
using dsz::Protocol;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr auto kTransferLimit = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr std::size_t kXmodemBlock = 128;
constexpr char kXmodemPad = '\x1A';
constexpr int kSignalExitBase = 128;  // how a shell reports a child ended by a signal

using Lists = std::map<std::string, std::string>;

// A list reader over in-memory files; a path not in `lists` cannot be read.
dsz::ListReader ReaderOf(const Lists& lists) {
  return [lists](const std::string& path, std::string& error) -> std::optional<std::string> {
    const auto found = lists.find(path);
    if (found == lists.end()) {
      error = "no such file";
      return std::nullopt;
    }
    return found->second;
  };
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " | ") + w;
  return "[" + out + "]";
}

// The command forms.

const Lists kLists = {
    {"/home/bbs/NODE1.LST", "/home/bbs/filled/GAME.ZIP\r\n/home/bbs/filled/DOCS.TXT\r\n"},
    {"/home/bbs/one.lst", "/home/bbs/filled/GAME.ZIP\n"},
    {"/home/bbs/empty.lst", ""},
    {"/home/bbs/blank.lst", "\r\n\r\n  \t\r\n\n"},
};

struct Accepted {
  const char* name;
  const char* text;
  Protocol protocol;
  std::optional<std::uint8_t> port;
  Handshake handshake;
  std::string program;
  std::vector<std::string> argv;
};

TEST(DszCommandTest, AcceptedFormsBecomeTheirLrzszRun) {
  const std::string list_files[] = {"/home/bbs/filled/GAME.ZIP", "/home/bbs/filled/DOCS.TXT"};
  const std::string& game = list_files[0];
  const std::string& docs = list_files[1];
  // clang-format off
  const Accepted rows[] = {
      {"the door's Xmodem text", "1 sx /home/bbs/filled/GAME.ZIP",
       Protocol::Xmodem, 1, Handshake::NotGiven, "sx", {"sx", "--", game}},
      {"the door's Ymodem text", "1 sb @/home/bbs/NODE1.LST",
       Protocol::Ymodem, 1, Handshake::NotGiven, "sz", {"sz", "--ymodem", "--", game, docs}},
      {"the door's Zmodem text", "ha cts 1 sz -mrr @/home/bbs/NODE1.LST",
       Protocol::Zmodem, 1, Handshake::Cts, "sz", {"sz", "-b", "--resume", "--", game, docs}},
      {"port keyword", "port 2 sz /f",
       Protocol::Zmodem, 2, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/f"}},
      {"no port at all", "sz /f",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/f"}},
      {"drop-file port 0", "0 sz /f",
       Protocol::Zmodem, 0, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/f"}},
      {"highest port", "port 255 sb /f",
       Protocol::Ymodem, 255, Handshake::NotGiven, "sz", {"sz", "--ymodem", "--", "/f"}},
      {"handshake spelt out, after the port", "port 3 handshake both sz /f",
       Protocol::Zmodem, 3, Handshake::Both, "sz", {"sz", "-b", "--", "/f"}},
      {"ha slow", "ha slow 1 sz /f",
       Protocol::Zmodem, 1, Handshake::Slow, "sz", {"sz", "-b", "--", "/f"}},
      {"ha on", "ha on sz /f",
       Protocol::Zmodem, std::nullopt, Handshake::On, "sz", {"sz", "-b", "--", "/f"}},
      {"ha off", "ha off sz /f",
       Protocol::Zmodem, std::nullopt, Handshake::Off, "sz", {"sz", "-b", "--", "/f"}},
      {"ha none", "ha none sz /f",
       Protocol::Zmodem, std::nullopt, Handshake::None, "sz", {"sz", "-b", "--", "/f"}},
      {"keywords in capitals", "HA CTS PORT 1 SZ -r /f",
       Protocol::Zmodem, 1, Handshake::Cts, "sz", {"sz", "-b", "--resume", "--", "/f"}},
      {"-m alone asks no recovery", "sz -m /f",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/f"}},
      {"-r", "sz -r /f",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--resume", "--", "/f"}},
      {"-rr", "sz -rr /f",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--resume", "--", "/f"}},
      {"flags given apart", "sz -m -r /f",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--resume", "--", "/f"}},
      {"files and a list mixed, in order", "sz /a @/home/bbs/NODE1.LST /b",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/a", game, docs, "/b"}},
      {"Ymodem with files named", "sb /a /b",
       Protocol::Ymodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "--ymodem", "--", "/a", "/b"}},
      {"Xmodem from a one-file list", "1 sx @/home/bbs/one.lst",
       Protocol::Xmodem, 1, Handshake::NotGiven, "sx", {"sx", "--", game}},
      {"a file name beginning with - is still a file", "sz /a -b",
       Protocol::Zmodem, std::nullopt, Handshake::NotGiven, "sz", {"sz", "-b", "--", "/a", "-b"}},
      {"a quoted name with a blank", "1 sx \"/home/bbs/my file.zip\"",
       Protocol::Xmodem, 1, Handshake::NotGiven, "sx", {"sx", "--", "/home/bbs/my file.zip"}},
  };
  // clang-format on
  for (const Accepted& row : rows) {
    SCOPED_TRACE(row.name);
    const dsz::Interpretation got = dsz::InterpretCommandText(row.text, ReaderOf(kLists));
    ASSERT_TRUE(got.ok()) << row.text << " -> error: " << got.error;
    EXPECT_EQ(got.run.protocol, row.protocol);
    EXPECT_EQ(got.run.port, row.port);
    EXPECT_EQ(got.run.handshake, row.handshake);
    EXPECT_EQ(got.run.program, row.program);
    EXPECT_EQ(got.run.argv, row.argv) << "expected " << Joined(row.argv) << ", got " << Joined(got.run.argv);
  }
}

struct Refused {
  const char* name;
  const char* text;
  const char* error_part;  // what the message must say
};

TEST(DszCommandTest, FormsNotUnderstoodAreRefusedWithAReason) {
  const Refused rows[] = {
      {"nothing at all", "", "no sz, sb or sx command"},
      {"settings only", "ha cts 1", "no sz, sb or sx command"},
      {"port without a number", "port", "\"port\" needs a port number"},
      {"port not a number", "port x sz /f", "\"x\" is not a port number"},
      {"port too high", "port 256 sz /f", "\"256\" is not a port number"},
      {"bare number too high", "1000 sz /f", "\"1000\" is not a port number"},
      {"ha without a value", "ha", "\"ha\" needs a value"},
      {"unknown handshake", "ha fast sz /f", "\"fast\" is not a handshake"},
      {"receiving command", "1 rz /f", "\"rz\" is not understood"},
      {"unknown word", "speedy 1 sz /f", "\"speedy\" is not understood"},
      {"sz without files", "1 sz", "sz: no files to send"},
      {"sz with flags only", "1 sz -mrr", "sz: no files to send"},
      {"sb without files", "1 sb", "sb: no files to send"},
      {"unknown sz flag", "sz -x /f", "\"-x\" is not an option of sz"},
      {"unknown letter among known", "sz -mrq /f", "\"-mrq\" is not an option of sz"},
      {"lrzsz's own spelling is not ours", "sz --resume /f", "\"--resume\" is not an option of sz"},
      {"a lone dash", "sz - /f", "\"-\" is not an option of sz"},
      {"flags on sb", "sb -k /f", "sb takes no options"},
      {"flags on sx", "sx -k /f", "sx takes no options"},
      {"two files for Xmodem", "1 sx /a /b", "sx sends one file; 2 given"},
      {"a two-file list for Xmodem", "1 sx @/home/bbs/NODE1.LST", "sx sends one file; 2 given"},
      {"missing list file", "1 sz -mrr @/home/bbs/NODE9.LST", "list file /home/bbs/NODE9.LST cannot be read"},
      {"empty list file", "1 sb @/home/bbs/empty.lst", "list file /home/bbs/empty.lst names no files"},
      {"list of blank lines", "1 sb @/home/bbs/blank.lst", "list file /home/bbs/blank.lst names no files"},
      {"@ without a list", "1 sz @", "\"@\" names no list file"},
      {"an empty file name", "1 sx \"\"", "an empty file name"},
      {"a bad list among good files", "sz /a @/home/bbs/NODE9.LST", "cannot be read"},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.name);
    const dsz::Interpretation got = dsz::InterpretCommandText(row.text, ReaderOf(kLists));
    ASSERT_FALSE(got.ok()) << row.text << " was accepted as " << Joined(got.run.argv);
    EXPECT_NE(got.error.find(row.error_part), std::string::npos)
        << "expected the message to hold: " << row.error_part << "\ngot: " << got.error;
  }
}

struct ListCase {
  const char* name;
  std::string contents;
  std::vector<std::string> entries;
};

TEST(DszCommandTest, ListFilesGiveOneFilePerNonEmptyLine) {
  const ListCase rows[] = {
      {"CR LF line ends", "/a/ONE.ZIP\r\n/a/TWO.ZIP\r\n", {"/a/ONE.ZIP", "/a/TWO.ZIP"}},
      {"LF line ends", "/a/ONE.ZIP\n/a/TWO.ZIP\n", {"/a/ONE.ZIP", "/a/TWO.ZIP"}},
      {"no line end after the last", "/a/ONE.ZIP\r\n/a/TWO.ZIP", {"/a/ONE.ZIP", "/a/TWO.ZIP"}},
      {"blank and blank-only lines skipped",
       "\r\n/a/ONE.ZIP\r\n\r\n \t \r\n/a/TWO.ZIP\r\n\r\n",
       {"/a/ONE.ZIP", "/a/TWO.ZIP"}},
      {"blanks inside a path kept", "/a/my file.zip\r\n", {"/a/my file.zip"}},
      {"Ctrl+Z ends the list", "/a/ONE.ZIP\r\n\x1A/a/JUNK\r\n", {"/a/ONE.ZIP"}},
      {"an @ line is a path, not another list", "@/a/x.lst\r\n", {"@/a/x.lst"}},
      {"empty", "", {}},
  };
  for (const ListCase& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> got = dsz::ListFileEntries(row.contents);
    EXPECT_EQ(got, row.entries) << "expected " << Joined(row.entries) << ", got " << Joined(got);
  }
}

TEST(DszCommandTest, ReadListFileReadsTheFileAndReportsOneThatCannotBeRead) {
  TempDir dir;
  const std::string bytes = "/x/ONE.ZIP\r\n/x/TWO.ZIP\r\n";
  dir.Write("NODE1.LST", bytes);
  std::string error;
  const std::optional<std::string> read = dsz::ReadListFile(dir.File("NODE1.LST"), error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(*read, bytes);

  std::string missing_error;
  EXPECT_FALSE(dsz::ReadListFile(dir.File("NODE2.LST"), missing_error).has_value());
  EXPECT_FALSE(missing_error.empty());

  std::string directory_error;
  EXPECT_FALSE(dsz::ReadListFile(dir.path(), directory_error).has_value());
  EXPECT_FALSE(directory_error.empty());

  const dsz::Interpretation from_disk = dsz::InterpretCommandText("1 sb @" + dir.File("NODE1.LST"), dsz::ReadListFile);
  ASSERT_TRUE(from_disk.ok()) << from_disk.error;
  EXPECT_EQ(from_disk.run.argv, (std::vector<std::string>{"sz", "--ymodem", "--", "/x/ONE.ZIP", "/x/TWO.ZIP"}));
}

// The built program.

std::string DszBinary() {
  if (const char* build = std::getenv("TOLVANE_BUILD_DIR")) return std::string(build) + "/src/tools/dsz/dsz";
  // Run by hand: the test binary lies in tests/tools/dsz of the build tree.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / "../../../src/tools/dsz/dsz").lexically_normal().string();
}

// A child started by argv (looked up along PATH when it has no '/'), killed
// and reaped if the test leaves before it ended.
class Child {
 public:
  struct Setup {
    std::vector<std::string> argv;
    int line = -1;  // standard input and output; /dev/null and `output` when -1
    std::string output;
    std::string errors;            // the file standard error goes to
    std::string dir;               // the working directory; ours when empty
    std::vector<std::string> env;  // ours when empty
  };

  explicit Child(const Setup& setup) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.line >= 0) {
      posix_spawn_file_actions_adddup2(&actions, setup.line, STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, setup.line, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!setup.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.dir.c_str());
    std::vector<std::string> args = setup.argv;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = setup.env;
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** env = setup.env.empty() ? environ : envp.data();
    spawn_error_ = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error_ != 0) pid_ = -1;
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int spawn_error() const { return spawn_error_; }

  // The exit code (128 + signal for a signal), or nullopt when it was still
  // running at the deadline; it is killed then.
  std::optional<int> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    while (!status_ && pid_ > 0) {
      if (Poll()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
  }

  // Whether it has ended, without waiting.
  bool Poll() {
    if (status_ || pid_ <= 0) return status_.has_value();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalExitBase + WTERMSIG(status);
    return true;
  }

  void Kill() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = kSignalExitBase + SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int spawn_error_ = 0;
  std::optional<int> status_;
};

std::chrono::steady_clock::time_point Deadline() { return std::chrono::steady_clock::now() + kTransferLimit; }

// The built dsz run without a line, for its answers to bad commands and to a
// missing or stand-in lrzsz.
class DszProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DszBinary())) << "dsz not built at " << DszBinary();
    fs::create_directories(dir_.File("bin"));
  }

  // Runs dsz with `args`; its exit code, or nullopt when it had to be killed.
  std::optional<int> RunDsz(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Child::Setup setup;
    setup.argv = {DszBinary()};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.output = dir_.File("stdout");
    setup.errors = dir_.File("stderr");
    setup.env = env;
    Child child(setup);
    EXPECT_TRUE(child.started()) << "spawn error " << child.spawn_error();
    return child.WaitUntil(Deadline());
  }

  // A stand-in lrzsz program in bin/ that writes its name and arguments, one
  // a line, to args.txt and exits with `exit_code`.
  void StandIn(const std::string& name, int exit_code) {
    const std::string path = dir_.File("bin/" + name);
    WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" + dir_.File("args.txt") + "'\nexit " +
                        std::to_string(exit_code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> OnlyStandIns() const { return {"PATH=" + dir_.File("bin")}; }

  TempDir dir_;
};

TEST_F(DszProgramTest, RunsLrzszWithTheArgumentsAndPassesItsExitCodeThrough) {
  dir_.Write("NODE1.LST", "/srv/filled/ONE.ZIP\r\n\r\n/srv/filled/TWO.ZIP\r\n");
  StandIn("sz", 7);
  EXPECT_EQ(RunDsz({"ha", "cts", "1", "sz", "-mrr", "@" + dir_.File("NODE1.LST")}, OnlyStandIns()), 7);
  EXPECT_EQ(dir_.Read("args.txt"), "sz\n-b\n--resume\n--\n/srv/filled/ONE.ZIP\n/srv/filled/TWO.ZIP\n");
  EXPECT_EQ(dir_.Read("stdout"), "") << "dsz wrote onto the line";

  StandIn("sx", 0);
  EXPECT_EQ(RunDsz({"1", "sx", "/srv/filled/ONE.ZIP"}, OnlyStandIns()), 0);
  EXPECT_EQ(dir_.Read("args.txt"), "sx\n--\n/srv/filled/ONE.ZIP\n");
}

TEST_F(DszProgramTest, ACommandNotUnderstoodFailsWithAMessageAndRunsNothing) {
  StandIn("sz", 0);
  const std::optional<int> code = RunDsz({"1", "rz", "/srv/filled/ONE.ZIP"}, OnlyStandIns());
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(dir_.Read("stderr").find("dsz: \"rz\" is not understood"), std::string::npos) << dir_.Read("stderr");
  EXPECT_EQ(dir_.Read("stdout"), "");
  EXPECT_FALSE(dir_.Exists("args.txt")) << "lrzsz was run for a bad command";
}

TEST_F(DszProgramTest, AnUnreadableOrEmptyListFailsWithAMessageAndRunsNothing) {
  StandIn("sz", 0);
  dir_.Write("EMPTY.LST", "");
  const struct {
    const char* name;
    std::string list;
    const char* message;
  } rows[] = {
      {"missing list", dir_.File("NODE7.LST"), "cannot be read"},
      {"empty list", dir_.File("EMPTY.LST"), "names no files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<int> code = RunDsz({"1", "sb", "@" + row.list}, OnlyStandIns());
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(dir_.Read("stderr").find(row.message), std::string::npos) << dir_.Read("stderr");
    EXPECT_FALSE(dir_.Exists("args.txt")) << "lrzsz was run";
  }
}

TEST_F(DszProgramTest, LrzszNotFoundAlongPathFailsWithAMessage) {
  const std::optional<int> code = RunDsz({"1", "sx", "/srv/filled/ONE.ZIP"}, OnlyStandIns());
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(dir_.Read("stderr").find("sx (lrzsz) not found along PATH"), std::string::npos) << dir_.Read("stderr");
}

// Real transfers.

// A file with every byte value, and the sequences a careless line would eat
// or act on: Zmodem's cancel (five CAN), a header lookalike, XON and XOFF,
// telnet's IAC, CR LF and Ctrl+Z.
std::string EveryByteFile() {
  std::string bytes;
  for (int round = 0; round < 64; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>((value + round * 7) & 0xFF));
    bytes += "\x18\x18\x18\x18\x18**\x18";
    bytes += "B00\x11\x13\xFF\xFF\r\n\x1A";
  }
  return bytes;
}

std::string TextFile() {
  std::string text;
  for (int line = 0; line < 300; ++line) text += "Line " + std::to_string(line) + " of a listing\r\n";
  return text + "no line end at the end";
}

// dsz on one end of a socketpair, a receiver from lrzsz in recv/ on the other.
class DszTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DszBinary())) << "dsz not built at " << DszBinary();
    fs::create_directories(dir_.File("recv"));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line_), 0);
  }
  void TearDown() override { CloseLine(); }

  void CloseLine() {
    for (int& fd : line_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  std::string Send(const std::string& name, const std::string& bytes) {
    dir_.Write("send/" + name, bytes);
    return dir_.File("send/" + name);
  }

  std::unique_ptr<Child> StartDsz(const std::vector<std::string>& args) {
    Child::Setup setup;
    setup.argv = {DszBinary()};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.line = line_[0];
    setup.errors = dir_.File("dsz.err");
    return std::make_unique<Child>(setup);
  }

  std::unique_ptr<Child> StartReceiver(const std::vector<std::string>& argv) {
    Child::Setup setup;
    setup.argv = argv;
    setup.line = line_[1];
    setup.errors = dir_.File("receiver.err");
    setup.dir = dir_.File("recv");
    return std::make_unique<Child>(setup);
  }

  // Runs dsz against the receiver until both have ended; dsz's exit code.
  std::optional<int> Transfer(const std::vector<std::string>& dsz_args, const std::vector<std::string>& receiver) {
    std::unique_ptr<Child> sender = StartDsz(dsz_args);
    std::unique_ptr<Child> taker = StartReceiver(receiver);
    CloseLine();  // only the two children hold the line now
    EXPECT_TRUE(sender->started()) << "spawn error " << sender->spawn_error();
    EXPECT_TRUE(taker->started()) << "spawn error " << taker->spawn_error();
    const auto deadline = Deadline();
    const std::optional<int> sent = sender->WaitUntil(deadline);
    const std::optional<int> taken = taker->WaitUntil(deadline);
    EXPECT_TRUE(sent.has_value()) << "dsz did not end in time\n" << Diagnostics();
    EXPECT_EQ(taken, 0) << "the receiver failed\n" << Diagnostics();
    return sent;
  }

  std::string Received(const std::string& name) const { return ReadFile(dir_.File("recv/" + name)); }

  std::string Diagnostics() const {
    return "dsz: " + ReadFile(dir_.File("dsz.err")) + "\nreceiver: " + ReadFile(dir_.File("receiver.err"));
  }

  TempDir dir_;
  int line_[2] = {-1, -1};
};

TEST_F(DszTransferTest, ZmodemSendsTwoFilesFromAListByteForByte) {
  const std::string every_byte = EveryByteFile();
  const std::string text = TextFile();
  const std::string list = dir_.File("NODE1.LST");
  WriteFile(list, Send("ALLBYTES.BIN", every_byte) + "\r\n" + Send("LISTING.TXT", text) + "\r\n");
  EXPECT_EQ(Transfer({"ha", "cts", "1", "sz", "-mrr", "@" + list}, {"rz"}), 0) << Diagnostics();
  EXPECT_TRUE(Received("ALLBYTES.BIN") == every_byte)
      << "ALLBYTES.BIN differs: " << Received("ALLBYTES.BIN").size() << " bytes received of " << every_byte.size();
  EXPECT_TRUE(Received("LISTING.TXT") == text) << "LISTING.TXT differs";
}

TEST_F(DszTransferTest, YmodemSendsTwoFilesFromAListByteForByte) {
  const std::string every_byte = EveryByteFile();
  const std::string text = TextFile();
  const std::string list = dir_.File("NODE2.LST");
  WriteFile(list, Send("ALLBYTES.BIN", every_byte) + "\r\n" + Send("LISTING.TXT", text) + "\r\n");
  EXPECT_EQ(Transfer({"1", "sb", "@" + list}, {"rb"}), 0) << Diagnostics();
  EXPECT_TRUE(Received("ALLBYTES.BIN") == every_byte)
      << "ALLBYTES.BIN differs: " << Received("ALLBYTES.BIN").size() << " bytes received of " << every_byte.size();
  EXPECT_TRUE(Received("LISTING.TXT") == text) << "LISTING.TXT differs";
}

// Xmodem carries no file length: the last 128-byte block arrives filled up
// with Ctrl+Z, so the received file is the sent one followed by that padding.
TEST_F(DszTransferTest, XmodemSendsOneFileWhoseContentsArriveBeforeThePadding) {
  std::string every_byte = EveryByteFile();
  every_byte.resize(every_byte.size() - 5);
  ASSERT_NE(every_byte.size() % kXmodemBlock, 0u) << "the padding must show";
  EXPECT_EQ(Transfer({"1", "sx", Send("GAME.ZIP", every_byte)}, {"rx", "GAME.ZIP"}), 0) << Diagnostics();
  const std::string got = Received("GAME.ZIP");
  const std::size_t padded = (every_byte.size() + kXmodemBlock - 1) / kXmodemBlock * kXmodemBlock;
  ASSERT_EQ(got.size(), padded);
  EXPECT_TRUE(got.compare(0, every_byte.size(), every_byte) == 0) << "the contents differ";
  EXPECT_EQ(got.substr(every_byte.size()), std::string(padded - every_byte.size(), kXmodemPad));
}

TEST_F(DszTransferTest, NoReceiverOnTheLineFails) {
  const std::string file = Send("GAME.ZIP", EveryByteFile());
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"Zmodem", {"ha", "cts", "1", "sz", "-mrr", file}},
      {"Ymodem", {"1", "sb", file}},
      {"Xmodem", {"1", "sx", file}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CloseLine();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line_), 0);
    std::unique_ptr<Child> sender = StartDsz(row.args);
    CloseLine();  // the far end is gone before anything is sent
    ASSERT_TRUE(sender->started());
    const std::optional<int> code = sender->WaitUntil(Deadline());
    ASSERT_TRUE(code.has_value()) << "dsz did not end in time\n" << Diagnostics();
    EXPECT_NE(*code, 0) << Diagnostics();
  }
}

TEST_F(DszTransferTest, AReceiverKilledDuringTheTransferFails) {
  // Large enough that the transfer is still going when the receiver is killed;
  // sparse, so it costs no disk.
  const std::string big = dir_.File("send/BIG.BIN");
  fs::create_directories(dir_.File("send"));
  WriteFile(big, "start");
  fs::resize_file(big, std::uintmax_t{1} << 30);

  std::unique_ptr<Child> sender = StartDsz({"ha", "cts", "1", "sz", "-mrr", big});
  std::unique_ptr<Child> taker = StartReceiver({"rz"});
  CloseLine();
  ASSERT_TRUE(sender->started());
  ASSERT_TRUE(taker->started());
  const auto deadline = Deadline();
  std::error_code ec;
  while (fs::file_size(dir_.File("recv/BIG.BIN"), ec) == 0 || ec) {
    ASSERT_FALSE(taker->Poll()) << "the receiver ended early\n" << Diagnostics();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing arrived\n" << Diagnostics();
    std::this_thread::sleep_for(kPollInterval);
  }
  taker->Kill();
  const std::optional<int> code = sender->WaitUntil(Deadline());
  ASSERT_TRUE(code.has_value()) << "dsz did not end in time\n" << Diagnostics();
  EXPECT_NE(*code, 0) << Diagnostics();
  EXPECT_LT(fs::file_size(dir_.File("recv/BIG.BIN"), ec), fs::file_size(big)) << "it all arrived before the kill";
}

TEST_F(DszTransferTest, AMissingFileFailsTheRunAndTheOthersStillArrive) {
  const std::string text = TextFile();
  const std::string list = dir_.File("NODE1.LST");
  WriteFile(list, dir_.File("send/GONE.ZIP") + "\r\n" + Send("LISTING.TXT", text) + "\r\n");
  const std::optional<int> code = Transfer({"ha", "cts", "1", "sz", "-mrr", "@" + list}, {"rz"});
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0) << Diagnostics();
  EXPECT_TRUE(Received("LISTING.TXT") == text) << "LISTING.TXT differs";
}

TEST_F(DszTransferTest, XmodemOfAMissingFileFails) {
  std::unique_ptr<Child> sender = StartDsz({"1", "sx", dir_.File("send/GONE.ZIP")});
  std::unique_ptr<Child> taker = StartReceiver({"rx", "GONE.ZIP"});
  CloseLine();
  const std::optional<int> code = sender->WaitUntil(Deadline());
  ASSERT_TRUE(code.has_value()) << "dsz did not end in time\n" << Diagnostics();
  EXPECT_NE(*code, 0) << Diagnostics();
  taker->WaitUntil(Deadline());  // the line is gone with dsz; the receiver ends too
}

}  // namespace
