// The built comma program, run on a copy of the demo listing in a temporary
// directory; its files, screen output and exit codes checked byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

const fs::path kSourceDir = fs::path(__FILE__).parent_path();

std::string CommaBinary() {
  const char* build = std::getenv("TOLVANE_BUILD_DIR");
  return build == nullptr ? std::string() : std::string(build) + "/src/comma/comma";
}

struct Outcome {
  int exit_code = -1;
  int signal_number = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Runs the program with an argv (no shell) in `dir`, with `file_size_limit`
// as its RLIMIT_FSIZE; standard output and error go to files beside the test
// directory.
Outcome RunComma(const std::string& dir, const std::vector<std::string>& args,
                 rlim_t file_size_limit = RLIM_INFINITY) {
  const TempDir capture;
  const std::string out_path = capture.File("stdout");
  const std::string err_path = capture.File("stderr");
  const std::string binary = CommaBinary();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const rlimit limit{file_size_limit, file_size_limit};
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal_number = WTERMSIG(status);
  }
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  return outcome;
}

std::string Rule() {
  std::string rule;
  for (int i = 0; i < 32; ++i) rule += "\xe2\x94\x80";
  return rule;
}

const std::string kBanner = "\033[2J\n\033[1;32mBrisval v1.0\n";

class CommaE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CommaBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(CommaBinary())) << CommaBinary();
    demo_ = ReadFile((kSourceDir / "../../demo/listings/SFFILES.BBS").string());
    ASSERT_FALSE(demo_.empty());
  }
  TempDir dir_;
  std::string demo_;
};

TEST_F(CommaE2eTest, MoveRewritesTheDemoListingByteForByte) {
  const std::string expected = ReadFile((kSourceDir / "data/SFFILES.BBS.move").string());
  ASSERT_FALSE(expected.empty());
  dir_.Write("SFFILES.BBS", demo_);

  const Outcome run = RunComma(dir_.path(), {"SFFILES.BBS", "move"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir_.Read("SFFILES.BBS"), expected);
  EXPECT_FALSE(dir_.Exists("work.tmp"));

  // The file's line is in a random bright colour: "\033[1;3" + one digit 1-7.
  const std::string head = kBanner + "\033[0;34m" + Rule() + "\n\033[1;3";
  const std::string tail = "mWorking on file: SFFILES.BBS\n\033[0;37m\n";
  ASSERT_EQ(run.out.size(), head.size() + 1 + tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_GE(run.out[head.size()], '1');
  EXPECT_LE(run.out[head.size()], '7');
  EXPECT_EQ(run.out.substr(head.size() + 1), tail);

  // A second run finds every comma in place and changes nothing.
  const Outcome again = RunComma(dir_.path(), {"*.BBS", "MOVE"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(dir_.Read("SFFILES.BBS"), expected);
}

TEST_F(CommaE2eTest, WithoutArgumentsShowsTheHelpAndExitsWith1) {
  const Outcome run = RunComma(dir_.path(), {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kBanner +
                         "\033[1;37mThis program will place a ',' at space 18 in a sffiles.bbs type list.\n"
                         "Command line:\033[1;35m Comma <file name> <move>\n"
                         "\033[1;37m\"*\" Wildcards can be used in the file name.\n"
                         "\033[1;37mYou can use option 'move' if file sizes need to be moved.\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(CommaE2eTest, APatternMatchingNothingExitsWith0) {
  dir_.Write("SFFILES.BBS", demo_);
  const Outcome run = RunComma(dir_.path(), {"*.LST", "move"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kBanner + "\033[0;34m" + Rule() + "\n\033[0;37m\n");
  EXPECT_EQ(dir_.Read("SFFILES.BBS"), demo_);
}

TEST_F(CommaE2eTest, AFoundNameMissingInTheCurrentDirectoryIsARunTimeError) {
  dir_.Write("area1/SFFILES.BBS", demo_);
  const Outcome run = RunComma(dir_.path(), {"area1/*.BBS", "move"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.rfind("Runtime error 2 at ", 0), 0u) << run.err;
  EXPECT_EQ(dir_.Read("area1/SFFILES.BBS"), demo_);
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

// A listing of entry lines, `bytes` long or a little more.
std::string LongListing(std::size_t bytes) {
  std::string listing;
  for (int i = 0; listing.size() < bytes; ++i) {
    listing += "FILE" + std::to_string(100000 + i) + ".ZIP 123456 01-01-95 A file of the long listing\r\n";
  }
  return listing;
}

// Under `ulimit -f 1024` a listing whose rewrite would pass the limit: the
// write fails, and the run ends with its report, the listing untouched.
TEST_F(CommaE2eTest, UnderAFileSizeLimitALongerListingIsARunTimeErrorAndLeavesNoWorkFile) {
  constexpr rlim_t kLimit = 1024 * 1024;
  const std::string listing = LongListing(kLimit + kLimit / 2);
  dir_.Write("SFFILES.BBS", listing);
  const Outcome run = RunComma(dir_.path(), {"SFFILES.BBS", "move"}, kLimit);
  EXPECT_EQ(run.signal_number, 0) << "ended by signal " << run.signal_number;
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err.rfind("Runtime error 101 at ", 0), 0u) << run.err;
  EXPECT_TRUE(dir_.Read("SFFILES.BBS") == listing) << "the listing changed";
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

struct EndingSignal {
  const char* name;
  int number;
};

std::ostream& operator<<(std::ostream& out, const EndingSignal& row) { return out << row.name; }

class CommaSignalTest : public CommaE2eTest, public testing::WithParamInterface<EndingSignal> {};

// A signal while a listing is rewritten: the colours are reset on the
// terminal, the work file goes and the listing stays whole. work.tmp is a pipe
// nobody reads, so the rewrite stops partway, as on a disk that does not take
// the data.
TEST_P(CommaSignalTest, MidListingResetsTheTerminalAndLeavesTheListingWholeAndNoWorkFile) {
  const std::string listing = LongListing(1024 * 1024);
  dir_.Write("SFFILES.BBS", listing);
  const std::string work = dir_.File("work.tmp");
  ASSERT_EQ(mkfifo(work.c_str(), 0600), 0);
  const int reader = open(work.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  e2e_support::PtyProcess comma({.name = "comma", .keep_output = true, .stop_waits_at_exit = true});
  comma.Start(CommaBinary(), {"comma", "*.BBS", "move"}, dir_.path(), e2e_support::ChildEnvironment({}), "", "");
  ASSERT_TRUE(comma.WaitFor([&] {
    int waiting = 0;
    return ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0;
  })) << "the rewrite never began: " << e2e_support::Visible(comma.TerminalOutput(), e2e_support::Backslash::Hex);
  ASSERT_EQ(kill(comma.pid(), GetParam().number), 0);
  const std::optional<int> status = comma.WaitForEnd();
  close(reader);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().number) << "wait status " << *status;

  const std::string& output = comma.TerminalOutput();
  const std::size_t working = output.find("mWorking on file: SFFILES.BBS");
  ASSERT_NE(working, std::string::npos) << e2e_support::Visible(output, e2e_support::Backslash::Hex);
  EXPECT_NE(output.find("\033[0m", working), std::string::npos)
      << "the colour is left on: " << e2e_support::Visible(output.substr(working), e2e_support::Backslash::Hex);
  struct stat st {};
  EXPECT_NE(lstat(work.c_str(), &st), 0) << "the work file is left";
  EXPECT_TRUE(dir_.Read("SFFILES.BBS") == listing) << "the listing changed";
}

INSTANTIATE_TEST_SUITE_P(CommaSignals, CommaSignalTest,
                         testing::Values(EndingSignal{"SIGTERM", SIGTERM}, EndingSignal{"SIGHUP", SIGHUP},
                                         EndingSignal{"SIGINT", SIGINT}),
                         [](const testing::TestParamInfo<EndingSignal>& row) { return std::string(row.param.name); });

}  // namespace
