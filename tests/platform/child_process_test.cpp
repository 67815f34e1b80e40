/*
 * Checks how command lines are split, how programs are found, and how children are started and
 * waited for, using real processes, files and pseudo-terminals. One group of run tests hands the
 * child a terminal the fixture has already opened and reads its master side. The other lets the
 * call supply the pty and gathers the output byte by byte through a callback. PATH, the drive
 * table, signal dispositions and the environment belong to the whole process, so tests that change
 * them set them back. Tests that need a session of their own do that work in an exit test's child
 * process.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/idle.h"
#include "support/temp_dir.h"

namespace {

using platform::ChildResult;
using platform::DosError;
using testing_support::TempDir;
using Args = std::vector<std::string>;

constexpr const char* kShell = "/bin/sh";

// A failed ASSERT returns from this helper alone; the calling test carries on, with the failure
// recorded.
void MakeExecutable(const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0755), 0); }

// Brackets make empty arguments and inner blanks visible in a comparison: {"a", "", "b"} becomes
// <a><><b>, which differs from <a><b>.
std::string Printable(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "<" + a + ">";
  return out;
}

// A double quote switches grouping on or off without ending the word, so a"b c"d is the single
// argument ab cd. Single quotes, $, * and backslashes are ordinary characters, which lets DOS
// paths through unchanged.
TEST(SplitCommandLine, BlanksSeparateAndDoubleQuotesGroup) {
  const struct {
    const char* name;
    const char* line;
    Args expected;
  } rows[] = {
      {"empty", "", {}},
      {"only blanks", " \t ", {}},
      {"blanks and tabs", "  a  b\tc ", {"a", "b", "c"}},
      {"quoted group", "\"a b\" c", {"a b", "c"}},
      {"quotes inside a word", "a\"b c\"d", {"ab cd"}},
      {"empty quotes are an empty argument", "a \"\" b", {"a", "", "b"}},
      {"unterminated quote runs to the end", "x \"unterminated  y", {"x", "unterminated  y"}},
      {"no shell syntax", "$HOME;ls *.txt >out |x 'q'", {"$HOME;ls", "*.txt", ">out", "|x", "'q'"}},
      {"backslashes stay",
       "C:\\DSZ\\DSZ.EXE port 1 sz @C:\\LIST",
       {"C:\\DSZ\\DSZ.EXE", "port", "1", "sz", "@C:\\LIST"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Printable(platform::SplitCommandLine(row.line)), Printable(row.expected));
  }
}

// A quoted argument comes back from the split whole, blanks and all.
TEST(SplitCommandLine, AQuotedArgumentComesBackWhole) {
  for (const char* argument : {"/srv/bbs/filled/GAME.ZIP", "/srv/my bbs/filled/GAME.ZIP", "@/home/a b\tc/NODE1.LST"}) {
    SCOPED_TRACE(argument);
    // The argument is placed mid-line so that a wrong split would also disturb the neighbours on
    // either side, port 1 sx and -v.
    const Args args = platform::SplitCommandLine("port 1 sx " + platform::QuoteArgument(argument) + " -v");
    EXPECT_EQ(Printable(args), Printable(Args{"port", "1", "sx", argument, "-v"}));
  }
  // With no blank inside, the argument gains no quotes.
  EXPECT_EQ(platform::QuoteArgument("plain"), "plain");
}

// PATH set for the test's life, then as it was.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied into a string before setenv, since the pointer from getenv may not stay
    // valid once the variable changes.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    // An unset PATH is put back as unset, not as an empty string, which a search could treat
    // differently.
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  // Empty when PATH was not set at construction.
  std::optional<std::string> old_;
};

class FindProgramTest : public ::testing::Test {
 protected:
  // Both directories hold a "tool" differing only in case, Tool in first and tool in second, so a
  // result shows which spelling matched and where. noexec is not passed to MakeExecutable, and
  // subdir is a directory; neither may be found as a program.
  void SetUp() override {
    Program("first/dsz");
    Program("first/Tool");
    Program("second/only2");
    Program("second/tool");
    Program("second/MixedName");
    Program("second/plain.exe");
    dir_.Write("first/noexec", "data");
    ASSERT_EQ(::mkdir(dir_.File("first/subdir").c_str(), 0755), 0);
    // Drive C is the temporary directory itself, so C:\FIRST\DSZ.EXE leads to first/dsz.
    platform::SetDrives({{'C', dir_.path()}});
  }
  // The drive table is shared by the process, so it is emptied after each test of this fixture.
  void TearDown() override { platform::SetDrives({}); }

  void Program(const std::string& name) {
    dir_.Write(name, "#!/bin/sh\n");
    MakeExecutable(dir_.File(name));
  }

  TempDir dir_;
};

TEST_F(FindProgramTest, SearchesPathAndDosNamesAsADosProgramSearchWould) {
  const ScopedPath path(dir_.File("first") + ":" + dir_.File("second"));
  const std::string first = dir_.File("first/");
  const std::string second = dir_.File("second/");
  const struct {
    const char* name;
    std::string program;
    std::string expected;
  } rows[] = {
      {"bare name", "dsz", first + "dsz"},
      {"DOS name with extension", "DSZ.EXE", first + "dsz"},
      {"DOS name .COM", "dsz.com", first + "dsz"},
      {"upper case found lower-cased", "DSZ", first + "dsz"},
      {"exact case first", "Tool", first + "Tool"},
      {"lower-cased in a later directory", "TOOL", second + "tool"},
      {"later directory", "only2", second + "only2"},
      {"mixed case only as given", "mixedname", ""},
      {"extension kept when the file has it", "plain.exe", second + "plain.exe"},
      {"not executable", "noexec", ""},
      {"a directory is no program", "subdir", ""},
      {"missing", "nosuchprogram", ""},
      {"empty", "", ""},
      {"host path", first + "dsz", first + "dsz"},
      {"host path without the extension", first + "DSZ.EXE", first + "dsz"},
      {"DOS path through the drive table", "C:\\FIRST\\DSZ.EXE", first + "dsz"},
      {"DOS path to a missing program", "C:\\FIRST\\NONE.EXE", ""},
      {"DOS path to a file that is no program", "C:\\FIRST\\NOEXEC", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::FindProgram(row.program), row.expected);
  }
}

TEST_F(FindProgramTest, AnEmptyPathEntryIsTheCurrentDirectory) {
  // The leading colon makes the first entry empty. dsz is then found as ./dsz in the current
  // directory, and only2 is still found by going on to the second entry.
  const ScopedPath path(":" + dir_.File("second"));
  const testing_support::ScopedCurrentDir here(dir_.File("first"));
  EXPECT_EQ(platform::FindProgram("dsz"), "./dsz");
  EXPECT_EQ(platform::FindProgram("only2"), dir_.File("second/only2"));
}

// A pseudo-terminal for a SysOp's child program, in raw mode so that what the
// child writes arrives as written.
class ChildTerminalTest : public ::testing::Test {
 protected:
  // Raw mode switches off the newline translation that would turn \n into \r\n. Close-on-exec on
  // both ends keeps these two descriptors out of the child, which should see the terminal only as
  // its standard ones. The master is non-blocking so that Output can give up at its deadline
  // instead of hanging in read.
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave_, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &mode), 0);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  ChildResult Run(const std::string& program, const Args& args,
                  const std::vector<std::string>& env = platform::CurrentEnvironment()) const {
    return platform::RunChildOnTerminal({slave_, slave_}, program, args, env);
  }

  // What reached the terminal, up to and including `last` (waited for a
  // while: the pty hands output on asynchronously).
  std::string Output(const std::string& last) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up && out.find(last) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      // Zero or an error, including the "nothing yet" of a non-blocking read, falls through to a
      // poll of at most 50 ms. After five seconds the partial text is returned, so a failed
      // comparison shows what did arrive.
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return out;
  }

  // In a death test's child: a session of its own whose controlling terminal
  // is `fd`'s.
  static void OwnSessionOn(int fd) {
    // setsid fails for a process group leader, and TIOCSCTTY needs a session leader that has no
    // controlling terminal yet, so the order of the two calls matters.
    if (::setsid() < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
      std::fprintf(stderr, "no session on the terminal\n");
      // Code 2 marks a setup failure, apart from the 1 the callers use for a wrong result.
      std::_Exit(2);
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
};

// A child killed by SIGKILL, signal 9, reports 137, which sets it apart from a start error: there
// the error field is filled and the exit code stays 0.
TEST_F(ChildTerminalTest, ReportsExitCodesAndStartErrors) {
  TempDir dir;
  dir.Write("data.txt", "not a program");
  const struct {
    const char* name;
    std::string program;
    Args args;
    DosError error;
    int exit_code;
  } rows[] = {
      {"true", "/bin/true", {}, DosError::None, 0},
      {"false", "/bin/false", {}, DosError::None, 1},
      {"exit code passed through", kShell, {"-c", "exit 42"}, DosError::None, 42},
      {"a signal gives 128 + its number", kShell, {"-c", "kill -KILL $$"}, DosError::None, 128 + SIGKILL},
      {"bare name along PATH", "true", {}, DosError::None, 0},
      {"missing program", dir.File("nothere"), {}, DosError::FileNotFound, 0},
      {"missing bare name", "no-such-program-anywhere", {}, DosError::FileNotFound, 0},
      {"missing directory", "/no/such/dir/prog", {}, DosError::FileNotFound, 0},
      {"not executable", dir.File("data.txt"), {}, DosError::AccessDenied, 0},
      {"a directory", dir.path() + "/", {}, DosError::AccessDenied, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildResult result = Run(row.program, row.args);
    EXPECT_EQ(platform::Code(result.error), platform::Code(row.error));
    EXPECT_EQ(result.exit_code, row.exit_code);
  }
}

TEST_F(ChildTerminalTest, PassesTheArgumentsAndEnvironmentExactlyWithoutAShell) {
  TempDir dir;
  // The script prints each argument on its own line in brackets, so a changed, split or lost one
  // shows up. It writes to the file named by OUT, which also proves that the environment arrived.
  dir.Write("show",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\n"
            "printf 'HOME=%s\\n' \"${HOME-unset}\" >> \"$OUT\"\n");
  MakeExecutable(dir.File("show"));
  // This splits into six arguments: $HOME;ls, *, ab  cd with both blanks, an empty one, `id` and
  // >x. A shell on the way would expand or act on several of them.
  const Args args = platform::SplitCommandLine("\"$HOME;ls\" *  a\"b  c\"d \"\" `id` >x");
  // The list given is the whole environment, not an addition to the current one, hence HOME=unset
  // in the result.
  const ChildResult result = Run(dir.File("show"), args, {"OUT=" + dir.File("out")});
  EXPECT_EQ(platform::Code(result.error), 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(dir.Read("out"), "[$HOME;ls]\n[*]\n[ab  cd]\n[]\n[`id`]\n[>x]\nHOME=unset\n");
}

// Standard input, output and error are the terminal, and nothing else this
// process holds is open in the child: not a socket it inherited without
// close-on-exec (a board's caller line), not its own standard descriptors.
TEST_F(ChildTerminalTest, TheChildHasTheTerminalAndNoOtherDescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inheritable, as a board hands one over
  // $$ is the shell, so ls lists the shell's descriptors and not the extra one it opens itself to
  // read the directory. The final "end" tells Output when to stop reading.
  const ChildResult result =
      Run(kShell, {"-c", "ls -1 /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; echo end"});
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Output("end\n"), "0\n1\n2\n" + path_ + "\n" + path_ + "\n" + path_ + "\nend\n");
}

// A terminal that is not this process's controlling terminal (the door's may
// be a caller's pty): the child runs in a session of its own with no
// controlling terminal, so /dev/tty leads it nowhere.
TEST_F(ChildTerminalTest, OnAnotherTerminalTheChildHasNoControllingTerminal) {
  // Runs in the exit test's child, because taking a new session and controlling terminal would
  // otherwise change the test process for good. The child writes to slave_, not to the caller's
  // pty.
  const auto in_a_session_on_the_callers_pty = [this] {
    int callers_master = -1, callers_slave = -1;
    if (::openpty(&callers_master, &callers_slave, nullptr, nullptr, nullptr) != 0) return 2;
    OwnSessionOn(callers_slave);
    // The braces put the failed opening of /dev/tty under the 2>/dev/null, so the error message
    // stays off the terminal and the else branch prints none.
    const Args args = {"-c", "if { echo reached >/dev/tty; } 2>/dev/null; then echo tty; else echo none; fi"};
    const ChildResult result = Run(kShell, args);
    char buffer[64];
    ::fcntl(callers_master, F_SETFL, O_NONBLOCK);
    // With nothing written, the non-blocking read fails at once; a positive count would mean that
    // the child had reached the caller's terminal.
    const bool caller_got_nothing = ::read(callers_master, buffer, sizeof buffer) <= 0;
    return result.exit_code == 0 && caller_got_nothing ? 0 : 1;
  };
  EXPECT_EXIT(std::_Exit(in_a_session_on_the_callers_pty()), testing::ExitedWithCode(0), "");
  // The parent can read this because the pty opened in SetUp is shared with the exit test's child.
  EXPECT_EQ(Output("\n"), "none\n");
}

// On this process's own controlling terminal the child shares the session,
// as system(3) runs one: /dev/tty is that terminal, and the terminal's
// interrupt, which reaches this process as well, does not end it.
TEST_F(ChildTerminalTest, OnItsOwnTerminalTheChildSharesTheSessionAndAnInterruptSparesThisProcess) {
  const auto in_a_session_on_the_terminal = [this] {
    OwnSessionOn(slave_);
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    // $PPID is the process that called Run, so the signal hits it directly while it waits. Exit
    // code 7 shows that it survived and still collected the child's status.
    const ChildResult result = Run(kShell, {"-c", "echo tty >/dev/tty; kill -INT $PPID; exit 7"});
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    // The SIGINT handler must be the same after the run as before it, whatever was in force during
    // the wait.
    return result.exit_code == 7 && after.sa_handler == before.sa_handler ? 0 : 1;
  };
  EXPECT_EXIT(std::_Exit(in_a_session_on_the_terminal()), testing::ExitedWithCode(0), "");
  EXPECT_EQ(Output("\n"), "tty\n");
}

// Opens the FIFO for writing at each wait until its reader is there, and
// writes it a line: a child reading the FIFO ends only after a wait ran.
class FifoFeeder : public platform::IdleSource {
 public:
  explicit FifoFeeder(std::string path) : path_(std::move(path)) { platform::AddIdleSource(this); }
  ~FifoFeeder() override { platform::RemoveIdleSource(this); }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  void BeforeWait() override {
    // One line is enough; later waits leave the FIFO alone.
    if (fed_) return;
    // Opened for writing with O_NONBLOCK, a FIFO that has no reader yet fails at once instead of
    // blocking. The function then returns, and the next wait tries again.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    fed_ = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
  }
  void OnPoll(short) override {}
  bool fed() const { return fed_; }

 private:
  std::string path_;
  bool fed_ = false;
};

TEST_F(ChildTerminalTest, TheWaitGoesThroughIdleSoThisProcesssDevicesAreServed) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Has to be registered before Run starts, since nothing else writes to the FIFO.
  const FifoFeeder feeder(fifo);
  // The shell blocks opening the FIFO until the feeder opens its end. A wait that bypassed the
  // idle sources would therefore never see this child finish.
  const ChildResult result = Run(kShell, {"-c", "read line < '" + fifo + "'; test \"$line\" = go"});
  EXPECT_TRUE(feeder.fed());
  EXPECT_EQ(result.exit_code, 0);
}

// Collects the callback's bytes into a string. The result is optional, for tests that look at the
// output alone, and a default PtySize applies unless one is given.
std::string RunOnPty(const std::string& program, const Args& args, ChildResult* result = nullptr,
                     platform::PtySize size = {}) {
  std::string output;
  const ChildResult r = platform::RunChildOnPty(
      program, args, platform::CurrentEnvironment(),
      [&output](std::uint8_t c) { output.push_back(static_cast<char>(c)); }, size);
  if (result != nullptr) *result = r;
  return output;
}

TEST(RunChildOnPty, CapturesStandardOutputAndError) {
  ChildResult result;
  // %0300d pads a zero to 300 digits. The E goes to standard error and must follow them in the
  // same stream; with no newline printed, line-end translation plays no part.
  const std::string output = RunOnPty(kShell, {"-c", "printf '%0300d' 0; printf E >&2; exit 3"}, &result);
  EXPECT_EQ(output, std::string(300, '0') + "E");
  EXPECT_EQ(platform::Code(result.error), 0);
  EXPECT_EQ(result.exit_code, 3);
}

TEST(RunChildOnPty, ALargeOutputArrivesWhole) {
  // 200000 bytes are far more than a pty buffers, so the output has to be drained while the child
  // is still running.
  const std::string output = RunOnPty(kShell, {"-c", "head -c 200000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(output.size(), 200000u);
  EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
}

TEST(RunChildOnPty, AChildThatClosesItsOutputIsStillWaitedFor) {
  ChildResult result;
  // The shell gives up its output about 0.3 seconds before it exits, so the end of output cannot
  // be taken for the end of the child; code 4 is known only once it has exited.
  EXPECT_EQ(RunOnPty(kShell, {"-c", "exec >/dev/null 2>&1; sleep 0.3; exit 4"}, &result), "");
  EXPECT_EQ(result.exit_code, 4);
}

TEST(RunChildOnPty, TheTerminalEndsLinesWithCrLf) {
  // Unlike the raw terminal of ChildTerminalTest, this pty keeps newline translation on, so
  // expected text for these runs has \r\n where the child wrote \n.
  EXPECT_EQ(RunOnPty(kShell, {"-c", "printf 'a\\nb\\n'"}), "a\r\nb\r\n");
}

TEST(RunChildOnPty, StandardInputIsTheNullDevice) {
  EXPECT_EQ(RunOnPty("/bin/readlink", {"/proc/self/fd/0"}), "/dev/null\r\n");
}

TEST(RunChildOnPty, ThePtyHasTheWindowSize) {
  // stty is pointed at descriptor 1 because standard input is the null device and has no window
  // size. It prints rows before columns, so the default PtySize shows as 12 80 and {20, 60} as 20
  // 60.
  EXPECT_EQ(RunOnPty("stty", {"-F", "/proc/self/fd/1", "size"}), "12 80\r\n");
  EXPECT_EQ(RunOnPty("stty", {"-F", "/proc/self/fd/1", "size"}, nullptr, {20, 60}), "20 60\r\n");
}

TEST(RunChildOnPty, TheChildHasNoControllingTerminal) {
  EXPECT_EQ(RunOnPty(kShell, {"-c", "if { true </dev/tty; } 2>/dev/null; then echo tty; else echo none; fi"}),
            "none\r\n");
}

// The signals a child finds ignored, from the mask the kernel shows for it.
std::uint64_t IgnoredSignalsOf(const std::string& status_line) {
  const std::string prefix = "SigIgn:\t";
  // A line without the prefix gives a mask with every bit set, so the checks for ignored signals
  // fail instead of passing on missing data.
  if (status_line.rfind(prefix, 0) != 0) return ~std::uint64_t{0};
  // The digits are hexadecimal; parsing stops by itself at the \r\n that the pty adds.
  return std::stoull(status_line.substr(prefix.size()), nullptr, 16);
}

// Signal n is bit n - 1: SIGPIPE, 13, is bit 12, or 0x1000 in the mask.
bool MaskHas(std::uint64_t mask, int signal_number) { return (mask >> (signal_number - 1) & 1) != 0; }

// An ignored signal stays ignored across exec, unlike one with a handler, so the child gets
// defaults only if they are set before its program starts.
TEST(RunChildOnPty, TheChildGetsTheSignalsThisProgramIgnoresAtTheirDefaults) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  struct sigaction saved_hup {};
  struct sigaction saved_file_size {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved_hup), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_file_size), 0);
  // grep reads its own status file and is started without a shell, so the mask is what the started
  // program itself received. The saved dispositions are put back before anything is checked.
  const std::string output = RunOnPty("grep", {"SigIgn", "/proc/self/status"});
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::sigaction(SIGXFSZ, &saved_file_size, nullptr);
  const std::uint64_t ignored = IgnoredSignalsOf(output);
  SCOPED_TRACE(output);
  // SIGINT, SIGQUIT and SIGTERM are included although this test leaves them alone; the child must
  // not find those ignored either.
  for (const int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) {
    EXPECT_FALSE(MaskHas(ignored, signal_number)) << "signal " << signal_number;
  }
}

TEST(RunChildOnPty, WaitsThroughIdle) {
  // The counter runs for the whole process, so only its growth during the call is compared.
  const std::uint64_t before = platform::IdleCount();
  RunOnPty(kShell, {"-c", "sleep 0.2"});
  EXPECT_GT(platform::IdleCount(), before);
}

TEST(RunChildOnPty, AProgramThatCannotStartRunsNothing) {
  ChildResult result;
  EXPECT_EQ(RunOnPty("/no/such/program", {}, &result), "");
  EXPECT_EQ(platform::Code(result.error), platform::Code(DosError::FileNotFound));
}

TEST(RunChildOnPty, EndsWhenTheChildExitsEvenIfWhatItLeftBehindHoldsThePty) {
  TempDir dir;
  const std::string pid_file = dir.File("pid");
  // The background sleep inherits the pty and keeps it open for 30 seconds, so waiting for end of
  // file on the master would last that long. Its process number goes to a file because $! is known
  // only inside the shell.
  const std::string output = RunOnPty(kShell, {"-c", "sleep 30 & echo $! > '" + pid_file + "'; echo done"});
  EXPECT_EQ(output, "done\r\n");
  const pid_t left_behind = static_cast<pid_t>(std::atoi(dir.Read("pid").c_str()));
  // atoi gives 0 for unreadable text, and kill with 0 would signal this process's own group, so
  // the test stops here first.
  ASSERT_GT(left_behind, 0);
  // Still running: the call did not wait for it.
  EXPECT_EQ(::kill(left_behind, 0), 0);
  ::kill(left_behind, SIGKILL);
}

TEST(CurrentEnvironment, HoldsThisProcesssVariables) {
  ::setenv("TOLVANE_CHILD_TEST", "x y=z", 1);
  const std::vector<std::string> env = platform::CurrentEnvironment();
  // The value holds a blank and a second equals sign, so the entry must come through whole as
  // NAME=value.
  EXPECT_NE(std::find(env.begin(), env.end(), "TOLVANE_CHILD_TEST=x y=z"), env.end());
  ::unsetenv("TOLVANE_CHILD_TEST");
}

}  // namespace
