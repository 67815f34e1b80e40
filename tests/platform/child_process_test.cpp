#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

void MakeExecutable(const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0755), 0); }

std::string Printable(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "<" + a + ">";
  return out;
}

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
    const Args args = platform::SplitCommandLine("port 1 sx " + platform::QuoteArgument(argument) + " -v");
    EXPECT_EQ(Printable(args), Printable(Args{"port", "1", "sx", argument, "-v"}));
  }
  EXPECT_EQ(platform::QuoteArgument("plain"), "plain");
}

// PATH set for the test's life, then as it was.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Program("first/dsz");
    Program("first/Tool");
    Program("second/only2");
    Program("second/tool");
    Program("second/MixedName");
    Program("second/plain.exe");
    dir_.Write("first/noexec", "data");
    ASSERT_EQ(::mkdir(dir_.File("first/subdir").c_str(), 0755), 0);
    platform::SetDrives({{'C', dir_.path()}});
  }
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
  const ScopedPath path(":" + dir_.File("second"));
  const testing_support::ScopedCurrentDir here(dir_.File("first"));
  EXPECT_EQ(platform::FindProgram("dsz"), "./dsz");
  EXPECT_EQ(platform::FindProgram("only2"), dir_.File("second/only2"));
}

TEST(RunChild, ReportsExitCodesAndStartErrors) {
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
    const ChildResult result = platform::RunChild(row.program, row.args, platform::CurrentEnvironment());
    EXPECT_EQ(platform::Code(result.error), platform::Code(row.error));
    EXPECT_EQ(result.exit_code, row.exit_code);
  }
}

TEST(RunChild, PassesTheArgumentsAndEnvironmentExactlyWithoutAShell) {
  TempDir dir;
  dir.Write("show",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\n"
            "printf 'HOME=%s\\n' \"${HOME-unset}\" >> \"$OUT\"\n");
  MakeExecutable(dir.File("show"));
  const Args args = platform::SplitCommandLine("\"$HOME;ls\" *  a\"b  c\"d \"\" `id` >x");
  const ChildResult result = platform::RunChild(dir.File("show"), args, {"OUT=" + dir.File("out")});
  EXPECT_EQ(platform::Code(result.error), 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(dir.Read("out"), "[$HOME;ls]\n[*]\n[ab  cd]\n[]\n[`id`]\n[>x]\nHOME=unset\n");
}

TEST(RunChild, AnInterruptMeantForTheChildDoesNotEndTheParent) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  // As the terminal does on Ctrl+C: the signal goes to the parent as well.
  const ChildResult result =
      platform::RunChild(kShell, {"-c", "kill -INT $PPID; exit 7"}, platform::CurrentEnvironment());
  EXPECT_EQ(result.exit_code, 7);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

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
  const std::string output = RunOnPty(kShell, {"-c", "printf '%0300d' 0; printf E >&2; exit 3"}, &result);
  EXPECT_EQ(output, std::string(300, '0') + "E");
  EXPECT_EQ(platform::Code(result.error), 0);
  EXPECT_EQ(result.exit_code, 3);
}

TEST(RunChildOnPty, ALargeOutputArrivesWhole) {
  const std::string output = RunOnPty(kShell, {"-c", "head -c 200000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(output.size(), 200000u);
  EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
}

TEST(RunChildOnPty, AChildThatClosesItsOutputIsStillWaitedFor) {
  ChildResult result;
  EXPECT_EQ(RunOnPty(kShell, {"-c", "exec >/dev/null 2>&1; sleep 0.3; exit 4"}, &result), "");
  EXPECT_EQ(result.exit_code, 4);
}

TEST(RunChildOnPty, TheTerminalEndsLinesWithCrLf) {
  EXPECT_EQ(RunOnPty(kShell, {"-c", "printf 'a\\nb\\n'"}), "a\r\nb\r\n");
}

TEST(RunChildOnPty, StandardInputIsTheNullDevice) {
  EXPECT_EQ(RunOnPty("/bin/readlink", {"/proc/self/fd/0"}), "/dev/null\r\n");
}

TEST(RunChildOnPty, ThePtyHasTheWindowSize) {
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
  if (status_line.rfind(prefix, 0) != 0) return ~std::uint64_t{0};
  return std::stoull(status_line.substr(prefix.size()), nullptr, 16);
}

bool MaskHas(std::uint64_t mask, int signal_number) { return (mask >> (signal_number - 1) & 1) != 0; }

TEST(RunChildOnPty, TheChildGetsTheSignalsThisProgramIgnoresAtTheirDefaults) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  struct sigaction saved_hup {};
  struct sigaction saved_file_size {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved_hup), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_file_size), 0);
  const std::string output = RunOnPty("grep", {"SigIgn", "/proc/self/status"});
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::sigaction(SIGXFSZ, &saved_file_size, nullptr);
  const std::uint64_t ignored = IgnoredSignalsOf(output);
  SCOPED_TRACE(output);
  for (const int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) {
    EXPECT_FALSE(MaskHas(ignored, signal_number)) << "signal " << signal_number;
  }
}

TEST(RunChildOnPty, WaitsThroughIdle) {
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
  const std::string output = RunOnPty(kShell, {"-c", "sleep 30 & echo $! > '" + pid_file + "'; echo done"});
  EXPECT_EQ(output, "done\r\n");
  const pid_t left_behind = static_cast<pid_t>(std::atoi(dir.Read("pid").c_str()));
  ASSERT_GT(left_behind, 0);
  // Still running: the call did not wait for it.
  EXPECT_EQ(::kill(left_behind, 0), 0);
  ::kill(left_behind, SIGKILL);
}

TEST(CurrentEnvironment, HoldsThisProcesssVariables) {
  ::setenv("TOLVANE_CHILD_TEST", "x y=z", 1);
  const std::vector<std::string> env = platform::CurrentEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "TOLVANE_CHILD_TEST=x y=z"), env.end());
  ::unsetenv("TOLVANE_CHILD_TEST");
}

}  // namespace
