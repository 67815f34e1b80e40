#include "dos/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dos/console.h"
#include "platform/child_process.h"
#include "platform/exit_chain.h"
#include "platform/video.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::StdoutToFile;

using dos::ShellProgram;

const std::string kDoorPrompt = "PROMPT=Type 'EXIT' to return to Tolvane...$_$_$P$g";
const std::string kFillReplaced = "PROMPT=Type 'EXIT' to return to Fill Requests...$_$_$P$g";
const std::string kFillAdded = "PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g";

std::vector<std::string> Strings(int n, const std::string& prompt_at_3 = "") {
  std::vector<std::string> env;
  for (int i = 0; i < n; ++i) env.push_back("VAR" + std::to_string(i) + "=value");
  if (!prompt_at_3.empty()) env[3] = prompt_at_3;
  return env;
}

TEST(BuildShellEnvironment, PromptRulesAndBlockSize) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    ShellProgram program;
    std::vector<std::string> expected;
    std::uint16_t paragraphs;
  };
  const std::string long_value = "LONG=" + std::string(200, 'x');
  const std::string late_prompt = "LATE=" + std::string(130, 'y') + "PROMPT=z";
  std::vector<std::string> ten_with_prompt_expected = Strings(10);
  ten_with_prompt_expected[3] = kDoorPrompt;
  std::vector<std::string> ten_without_expected = Strings(10);
  ten_without_expected.push_back(kDoorPrompt);

  const std::vector<Row> rows = {
      {"no PROMPT: the prompt is added last", {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM"}, ShellProgram::Door,
       {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM", kDoorPrompt}, 3 * 8 + 1},
      {"a PROMPT is replaced where it stands", {"A=1", "PROMPT=$P$G", "B=2"}, ShellProgram::Door,
       {"A=1", kDoorPrompt, "B=2"}, 3 * 8 + 1},
      {"the utility replaces with Fill Requests", {"PROMPT=$P$G", "B=2"}, ShellProgram::FillUtility,
       {kFillReplaced, "B=2"}, 2 * 8 + 1},
      {"the utility adds Fill Request", {"B=2"}, ShellProgram::FillUtility, {"B=2", kFillAdded}, 2 * 8 + 1},
      {"10 strings with PROMPT take 81 paragraphs", Strings(10, "PROMPT=$P$G"), ShellProgram::Door,
       ten_with_prompt_expected, 81},
      {"10 strings without PROMPT take 89 paragraphs", Strings(10), ShellProgram::Door, ten_without_expected, 89},
      {"a name ending in PROMPT is kept and the prompt added", {"MYPROMPT=abc", "B=2"}, ShellProgram::Door,
       {"MYPROMPT=abc", "B=2", kDoorPrompt}, 3 * 8 + 1},
      {"the utility: MYPROMPT kept, PROMPT added", {"MYPROMPT=abc"}, ShellProgram::FillUtility,
       {"MYPROMPT=abc", kFillAdded}, 2 * 8 + 1},
      {"a string over 128 characters is kept whole", {long_value, "PROMPT=x"}, ShellProgram::Door,
       {long_value, kDoorPrompt}, 2 * 8 + 1},
      {"PROMPT= inside another variable's value is kept", {late_prompt}, ShellProgram::Door,
       {late_prompt, kDoorPrompt}, 2 * 8 + 1},
      {"every PROMPT string is replaced, none added", {"PROMPT=a", "PROMPT=b"}, ShellProgram::Door,
       {kDoorPrompt, kDoorPrompt}, 2 * 8 + 1},
      {"lower-case prompt= is no prompt", {"prompt=x"}, ShellProgram::Door, {"prompt=x", kDoorPrompt}, 2 * 8 + 1},
      {"an empty environment gets the prompt alone", {}, ShellProgram::Door, {kDoorPrompt}, 9},
      {"an empty string ends the environment", {"A=1", "", "PROMPT=x"}, ShellProgram::Door, {"A=1", kDoorPrompt},
       2 * 8 + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const dos::ShellEnvironment result = dos::BuildShellEnvironment(row.env, row.program);
    EXPECT_EQ(result.strings, row.expected);
    EXPECT_EQ(result.paragraphs, row.paragraphs);
  }
}

class ShellToDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Screen().Clear();
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      platform::Screen().Put(5, column, platform::Cell{'x', platform::Attribute::Normal});
    }
    dos::StartConsole();
  }

  // Runs the shell with standard output in a file; returns what it wrote.
  std::string RunCapturing(ShellProgram program, std::uint16_t& error) {
    const std::string path = dir_.File("stdout");
    {
      StdoutToFile redirect(path);
      error = dos::ShellToDos(program);
    }
    return dir_.Read("stdout");
  }

  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  testing_support::TempDir dir_;
  ScopedEnv console_{"TOLVN_CONSOLE", "none"};
};

TEST_F(ShellToDosTest, TheInterpreterGetsTheCopiedEnvironment) {
  ScopedEnv comspec("COMSPEC", "/usr/bin/printenv");
  ScopedEnv prompt("PROMPT", std::nullopt);
  ScopedEnv long_one("TOLVANE_LONG", std::string(200, 'q'));
  const std::vector<std::string> before = platform::CurrentEnvironment();

  std::uint16_t error = 99;
  const std::vector<std::string> lines = Lines(RunCapturing(ShellProgram::Door, error));
  EXPECT_EQ(error, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDoorPrompt);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "COMSPEC=/usr/bin/printenv"), lines.end());
  const std::string whole = "TOLVANE_LONG=" + std::string(200, 'q');
  EXPECT_NE(std::find(lines.begin(), lines.end(), whole), lines.end());
  EXPECT_EQ(lines.size(), dos::BuildShellEnvironment(before, ShellProgram::Door).strings.size());

  EXPECT_EQ(platform::CurrentEnvironment(), before) << "the program's own environment is unchanged";
}

TEST_F(ShellToDosTest, TheLocalScreenIsClearedBeforeTheShell) {
  ScopedEnv comspec("COMSPEC", "/usr/bin/true");
  EXPECT_EQ(dos::ShellToDos(ShellProgram::Door), 0);
  for (int column = 0; column < platform::kScreenColumns; ++column) {
    EXPECT_EQ(platform::Screen().At(5, column).character, ' ') << column;
  }
}

TEST_F(ShellToDosTest, InterpreterIsComspecElseShellElseBinSh) {
  {
    SCOPED_TRACE("COMSPEC first");
    ScopedEnv comspec("COMSPEC", "/usr/bin/printenv");
    ScopedEnv shell("SHELL", "/usr/bin/false");
    std::uint16_t error = 99;
    EXPECT_NE(RunCapturing(ShellProgram::FillUtility, error).find(kFillAdded), std::string::npos);
    EXPECT_EQ(error, 0);
  }
  {
    SCOPED_TRACE("SHELL without COMSPEC");
    ScopedEnv comspec("COMSPEC", std::nullopt);
    ScopedEnv shell("SHELL", "/usr/bin/printenv");
    std::uint16_t error = 99;
    EXPECT_NE(RunCapturing(ShellProgram::Door, error).find("SHELL=/usr/bin/printenv"), std::string::npos);
    EXPECT_EQ(error, 0);
  }
  {
    SCOPED_TRACE("/bin/sh without either, reading no commands");
    ScopedEnv comspec("COMSPEC", std::nullopt);
    ScopedEnv shell("SHELL", std::nullopt);
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
    std::uint16_t error = 99;
    const std::string output = RunCapturing(ShellProgram::Door, error);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(output, "");
  }
}

TEST_F(ShellToDosTest, AMissingInterpreterGivesItsDosError) {
  ScopedEnv comspec("COMSPEC", dir_.File("COMMAND.COM"));
  EXPECT_EQ(dos::ShellToDos(ShellProgram::Door), platform::Code(platform::DosError::FileNotFound));
}

// Adds variables until the copy, its added prompt included, holds `strings` strings.
void GrowEnvironmentTo(std::size_t strings) {
  const std::size_t now = platform::CurrentEnvironment().size() + (std::getenv("PROMPT") ? 0 : 1);
  for (std::size_t i = now; i < strings; ++i) setenv(("TOLVANE_FILL" + std::to_string(i)).c_str(), "x", 1);
}

void RemoveFillers() {
  for (const std::string& s : platform::CurrentEnvironment()) {
    if (s.starts_with("TOLVANE_FILL")) unsetenv(s.substr(0, s.find('=')).c_str());
  }
}

// A large environment still gets its shell: the block is sized as DOS sizes it,
// but host memory has no 64 KiB ceiling to refuse it.
TEST_F(ShellToDosTest, ALargeEnvironmentStillRuns) {
  ScopedEnv comspec("COMSPEC", "/usr/bin/true");
  ScopedEnv prompt("PROMPT", std::nullopt);
  GrowEnvironmentTo(300);
  EXPECT_EQ(dos::BuildShellEnvironment(platform::CurrentEnvironment(), ShellProgram::Door).paragraphs, 300 * 8 + 1);
  EXPECT_EQ(dos::ShellToDos(ShellProgram::Door), 0);
  RemoveFillers();
}

}  // namespace
