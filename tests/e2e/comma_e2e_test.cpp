// The built comma program, run on a copy of the demo listing in a temporary
// directory; its files, screen output and exit codes checked byte for byte.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
  std::string out;
  std::string err;
};

// Runs the program with an argv (no shell) in `dir`; standard output and error
// go to files beside the test directory.
Outcome RunComma(const std::string& dir, const std::vector<std::string>& args) {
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
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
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

}  // namespace
