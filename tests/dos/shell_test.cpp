#include "dos/shell.h"

#include <sys/stat.h>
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
#include "support/console_pty.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;

using dos::ShellProgram;

const std::string kDoorPrompt = "PROMPT=Type 'EXIT' to return to Tolvane...$_$_$P$g";
const std::string kFillReplaced = "PROMPT=Type 'EXIT' to return to Fill Requests...$_$_$P$g";
const std::string kFillAdded = "PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g";
// What sh and bash show, with the same reminders.
const std::string kDoorPs1 = "PS1=Type 'EXIT' to return to Tolvane...\n\n$PWD> ";
const std::string kFillReplacedPs1 = "PS1=Type 'EXIT' to return to Fill Requests...\n\n$PWD> ";
const std::string kFillAddedPs1 = "PS1=Type 'EXIT' to return to Fill Request...\n\n$PWD> ";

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
  ten_with_prompt_expected.push_back(kDoorPs1);
  std::vector<std::string> ten_without_expected = Strings(10);
  ten_without_expected.push_back(kDoorPrompt);
  ten_without_expected.push_back(kDoorPs1);

  const std::vector<Row> rows = {
      {"no PROMPT: the prompt is added last, then PS1", {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM"}, ShellProgram::Door,
       {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM", kDoorPrompt, kDoorPs1}, 3 * 8 + 1},
      {"a PROMPT is replaced where it stands", {"A=1", "PROMPT=$P$G", "B=2"}, ShellProgram::Door,
       {"A=1", kDoorPrompt, "B=2", kDoorPs1}, 3 * 8 + 1},
      {"the utility replaces with Fill Requests", {"PROMPT=$P$G", "B=2"}, ShellProgram::FillUtility,
       {kFillReplaced, "B=2", kFillAddedPs1}, 2 * 8 + 1},
      {"the utility adds Fill Request", {"B=2"}, ShellProgram::FillUtility, {"B=2", kFillAdded, kFillAddedPs1},
       2 * 8 + 1},
      {"a PS1 is replaced where it stands", {"PS1=\\u@\\h$ ", "B=2"}, ShellProgram::Door,
       {kDoorPs1, "B=2", kDoorPrompt}, 3 * 8 + 1},
      {"the utility replaces PS1 with Fill Requests", {"PS1=$ ", "PROMPT=$P$G"}, ShellProgram::FillUtility,
       {kFillReplacedPs1, kFillReplaced}, 2 * 8 + 1},
      {"a name ending in PS1 is kept and PS1 added", {"MYPS1=x", "PROMPT=y"}, ShellProgram::Door,
       {"MYPS1=x", kDoorPrompt, kDoorPs1}, 2 * 8 + 1},
      {"10 strings with PROMPT take 81 paragraphs", Strings(10, "PROMPT=$P$G"), ShellProgram::Door,
       ten_with_prompt_expected, 81},
      {"10 strings without PROMPT take 89 paragraphs", Strings(10), ShellProgram::Door, ten_without_expected, 89},
      {"a name ending in PROMPT is kept and the prompt added", {"MYPROMPT=abc", "B=2"}, ShellProgram::Door,
       {"MYPROMPT=abc", "B=2", kDoorPrompt, kDoorPs1}, 3 * 8 + 1},
      {"the utility: MYPROMPT kept, PROMPT added", {"MYPROMPT=abc"}, ShellProgram::FillUtility,
       {"MYPROMPT=abc", kFillAdded, kFillAddedPs1}, 2 * 8 + 1},
      {"a string over 128 characters is kept whole", {long_value, "PROMPT=x"}, ShellProgram::Door,
       {long_value, kDoorPrompt, kDoorPs1}, 2 * 8 + 1},
      {"PROMPT= inside another variable's value is kept", {late_prompt}, ShellProgram::Door,
       {late_prompt, kDoorPrompt, kDoorPs1}, 2 * 8 + 1},
      {"every PROMPT string is replaced, none added", {"PROMPT=a", "PROMPT=b"}, ShellProgram::Door,
       {kDoorPrompt, kDoorPrompt, kDoorPs1}, 2 * 8 + 1},
      {"lower-case prompt= is no prompt", {"prompt=x"}, ShellProgram::Door, {"prompt=x", kDoorPrompt, kDoorPs1},
       2 * 8 + 1},
      {"an empty environment gets the prompts alone", {}, ShellProgram::Door, {kDoorPrompt, kDoorPs1}, 9},
      {"an empty string ends the environment", {"A=1", "", "PROMPT=x", "PS1=y"}, ShellProgram::Door,
       {"A=1", kDoorPrompt, kDoorPs1}, 2 * 8 + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const dos::ShellEnvironment result = dos::BuildShellEnvironment(row.env, row.program);
    EXPECT_EQ(result.strings, row.expected);
    EXPECT_EQ(result.paragraphs, row.paragraphs);
  }
}

using testing_support::ConsolePty;

// Runs the shell on `console`'s terminal (in a child process whose display
// shows there); "" when it gave `error`, else what it gave.
std::string RunShellOn(ConsolePty& console, ShellProgram program, std::uint16_t error,
                       const std::vector<ConsolePty::Typed>& typed = {}) {
  return console.Run(
      [&]() -> std::string {
        const std::uint16_t got = dos::ShellToDos(program);
        return got == error ? std::string() : "ShellToDos gave " + std::to_string(got);
      },
      typed);
}

// What the interpreter wrote while it had the terminal, the one time it had it.
std::string Printed(const ConsolePty& console) {
  const std::vector<std::string> outputs = console.HandedOverOutputs();
  return outputs.size() == 1 ? outputs.front() : "(" + std::to_string(outputs.size()) + " hand-overs)";
}

class ShellToDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(console_.ok());
    platform::Screen().Clear();
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      platform::Screen().Put(5, column, platform::Cell{'x', platform::Attribute::Normal});
    }
    dos::StartConsole();
  }

  testing_support::TempDir dir_;
  ConsolePty console_;
};

TEST_F(ShellToDosTest, TheInterpreterGetsTheCopiedEnvironmentInOrder) {
  ScopedEnv comspec("COMSPEC", "/usr/bin/printenv");
  ScopedEnv prompt("PROMPT", std::nullopt);
  ScopedEnv long_one("TOLVANE_LONG", std::string(200, 'q'));
  const std::vector<std::string> before = platform::CurrentEnvironment();
  std::string expected;
  for (const std::string& s : dos::BuildShellEnvironment(before, ShellProgram::Door).strings) expected += s + "\n";

  EXPECT_EQ(console_.Run([&]() -> std::string {
    if (dos::ShellToDos(ShellProgram::Door) != 0) return "the shell did not run";
    return platform::CurrentEnvironment() == before ? "" : "the program's own environment changed";
  }),
            "");
  EXPECT_EQ(Printed(console_), expected);
  EXPECT_NE(expected.find("\nTOLVANE_LONG=" + std::string(200, 'q') + "\n"), std::string::npos);
  EXPECT_NE(expected.find("\n" + kDoorPrompt + "\n" + kDoorPs1 + "\n"), std::string::npos) << expected;
}

TEST_F(ShellToDosTest, TheLocalScreenIsClearedBeforeTheShell) {
  ScopedEnv comspec("COMSPEC", "/usr/bin/true");
  EXPECT_EQ(console_.Run([]() -> std::string {
    if (dos::ShellToDos(ShellProgram::Door) != 0) return "the shell did not run";
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      if (platform::Screen().At(5, column).character != ' ') return "column " + std::to_string(column) + " kept";
    }
    return {};
  }),
            "");
}

// The interpreter runs on the console terminal as the SysOp's shell: /bin/sh
// reads there and runs what is typed.
TEST_F(ShellToDosTest, InterpreterIsComspecElseShellElseBinSh) {
  struct Row {
    const char* name;
    std::optional<std::string> comspec, shell;
    std::vector<ConsolePty::Typed> typed;
    std::string printed;  // a text of what it printed
  };
  // Typed once the display has handed the terminal over (left its screen).
  const std::string handed_over = "\033[0m\033[?7h\033[?1049l";
  const std::vector<Row> rows = {
      {"COMSPEC first", "/usr/bin/printenv", "/usr/bin/false", {}, "\n" + kDoorPrompt + "\n"},
      {"SHELL without COMSPEC", std::nullopt, "/usr/bin/printenv", {}, "SHELL=/usr/bin/printenv\n"},
      {"/bin/sh without either", std::nullopt, std::nullopt, {{handed_over, "echo SH$((6*7)); exit\n"}}, "SH42"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv comspec("COMSPEC", row.comspec);
    ScopedEnv shell("SHELL", row.shell);
    ConsolePty console;
    EXPECT_EQ(RunShellOn(console, ShellProgram::Door, 0, row.typed), "");
    EXPECT_NE(Printed(console).find(row.printed), std::string::npos) << Printed(console);
  }
}

TEST_F(ShellToDosTest, AMissingInterpreterGivesItsDosError) {
  ScopedEnv comspec("COMSPEC", dir_.File("COMMAND.COM"));
  EXPECT_EQ(RunShellOn(console_, ShellProgram::Door, platform::Code(platform::DosError::FileNotFound)), "");
}

// Without a console terminal (none was started here) the shell is never
// started anywhere else: nothing runs, nothing is cleared, DOS error 6.
TEST_F(ShellToDosTest, WithoutAConsoleTerminalNothingRuns) {
  dir_.Write("shell", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ASSERT_EQ(chmod(dir_.File("shell").c_str(), 0755), 0);
  ScopedEnv comspec("COMSPEC", dir_.File("shell"));
  EXPECT_FALSE(dos::ShellTerminalPresent());
  EXPECT_EQ(dos::ShellToDos(ShellProgram::Door), platform::Code(platform::DosError::InvalidHandle));
  EXPECT_FALSE(dir_.Exists("shell.ran")) << "the shell ran";
  EXPECT_EQ(platform::Screen().At(5, 0).character, 'x') << "the screen was cleared";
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
  EXPECT_EQ(RunShellOn(console_, ShellProgram::Door, 0), "");
  RemoveFillers();
}

}  // namespace
