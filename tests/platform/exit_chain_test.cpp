#include "platform/exit_chain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

platform::ExitProcedure g_first_previous = nullptr;
platform::ExitProcedure g_second_previous = nullptr;

void FirstStep() {
  platform::SetExitProcedure(g_first_previous);
  std::fputs("first;", stderr);
}

void SecondStep() {
  platform::SetExitProcedure(g_second_previous);
  std::fputs("second;", stderr);
}

// Installs two chained steps as two modules would, then ends the program.
[[noreturn]] void InstallTwoStepsAndHalt(int code) {
  g_first_previous = platform::CurrentExitProcedure();
  platform::SetExitProcedure(FirstStep);
  g_second_previous = platform::CurrentExitProcedure();
  platform::SetExitProcedure(SecondStep);
  platform::Halt(code);
}

TEST(ExitChainDeathTest, RunsEveryStepLastInstalledFirstAtHalt) {
  EXPECT_EXIT(InstallTwoStepsAndHalt(3), testing::ExitedWithCode(3), "^second;first;$");
}

TEST(ExitChainDeathTest, RunsAtAPlainExitToo) {
  EXPECT_EXIT(
      {
        g_first_previous = platform::CurrentExitProcedure();
        platform::SetExitProcedure(FirstStep);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^first;$");
}

TEST(ExitChainDeathTest, RunErrorReportsNumberAndPlaceAndExitsWithTheNumber) {
  EXPECT_EXIT(platform::RunError(101), testing::ExitedWithCode(101),
              "^Runtime error 101 at .*exit_chain_test\\.cpp:[0-9]+ ");
}

TEST(ExitChainDeathTest, RunErrorStillRunsTheChain) {
  EXPECT_EXIT(
      {
        g_first_previous = platform::CurrentExitProcedure();
        platform::SetExitProcedure(FirstStep);
        platform::RunError(2);
      },
      testing::ExitedWithCode(2), "Runtime error 2 at .*\nfirst;$");
}

}  // namespace
