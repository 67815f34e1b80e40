// Fails a test binary whose process ends while a test is still running.
//
// A path through the door's call end calls exit(0); reached by mistake in the
// middle of a test, the binary would stop with status 0 and the test would
// count as passed. Death-test children (forked, or started again with the
// internal death-test flag) are meant to end that way and are left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

pid_t g_test_pid = 0;
std::string g_running_test;

bool IsDeathTestChild() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  return args.find("--gtest_internal_run_death_test") != std::string::npos;
}

void FailIfInsideATest() {
  if (g_running_test.empty() || getpid() != g_test_pid || IsDeathTestChild()) return;
  std::fprintf(stderr, "\nThe process ended inside test %s; counted as a failure.\n", g_running_test.c_str());
  std::fflush(stderr);
  _exit(1);
}

class ExitGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    g_test_pid = getpid();
    g_running_test = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { g_running_test.clear(); }
};

const bool g_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ExitGuard);
  std::atexit(FailIfInsideATest);
  return true;
}();

}  // namespace
