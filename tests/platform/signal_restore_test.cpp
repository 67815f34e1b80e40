#include "platform/signal_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/terminal_mode.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

constexpr char kLeave[] = "[left]";

bool Cooked(int fd) {
  termios mode{};
  return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

// What the pty's program side has written, once a child has ended.
std::string Written(int master) {
  std::string out;
  char buffer[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// In the child: the pty raw and held, one work file held and one released,
// then `number` raised.
[[noreturn]] void HoldAndRaise(int slave, const TempDir& dir, int number) {
  // No core file for SIGQUIT.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  termios original{};
  if (::tcgetattr(slave, &original) != 0) std::_Exit(2);
  const termios raw = platform::RawTerminalMode(original);
  ::tcsetattr(slave, TCSANOW, &raw);
  platform::HoldTerminal({.fd = slave, .mode = &original, .flags = nullptr, .output_fd = slave, .leave = kLeave});
  platform::InstallEndingSignals();
  platform::WorkFileHold held(dir.File("HELD.NEW"));
  dir.Write("HELD.NEW", "part");
  platform::WorkFileHold released(dir.File("DONE.NEW"));
  dir.Write("DONE.NEW", "renamed away, as far as the hold knows");
  released.Release();
  ::raise(number);
  std::_Exit(3);  // not reached: the signal ends the program
}

TEST(EndingSignals, PutTheTerminalBackRemoveTheHeldWorkFilesAndEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const int number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(number));
    TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(Cooked(slave));
    EXPECT_EXIT(HoldAndRaise(slave, dir, number), testing::KilledBySignal(number), "");
    EXPECT_TRUE(Cooked(slave)) << "the terminal is left raw";
    EXPECT_NE(Written(master).find(kLeave), std::string::npos) << "no leave sequence";
    EXPECT_FALSE(dir.Exists("HELD.NEW")) << "a held work file is left";
    EXPECT_TRUE(dir.Exists("DONE.NEW")) << "a released work file is removed";
    ::close(master);
    ::close(slave);
  }
}

TEST(EndingSignals, AHangUpTheProgramWasStartedToIgnoreStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        platform::InstallEndingSignals();
        platform::WorkFileHold held(dir.File("HELD.NEW"));
        dir.Write("HELD.NEW", "part");
        ::raise(SIGHUP);
        std::_Exit(dir.Exists("HELD.NEW") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// In the child: under a file-size limit, a write up to it and one beyond it.
[[noreturn]] void WriteBeyondTheLimit(const TempDir& dir) {
  constexpr rlim_t kLimit = 4096;
  const rlimit limit{kLimit, kLimit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  platform::InstallEndingSignals();
  const int fd = ::open(dir.File("BIG").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string bytes(2 * kLimit, 'x');
  const bool up_to_limit = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(kLimit);
  const bool beyond_fails = ::write(fd, bytes.data(), bytes.size()) < 0 && errno == EFBIG;
  std::_Exit(up_to_limit && beyond_fails ? 0 : 1);
}

TEST(EndingSignals, AWriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  EXPECT_EXIT(WriteBeyondTheLimit(dir), testing::ExitedWithCode(0), "");
}

}  // namespace
