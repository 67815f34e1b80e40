/*
 * Drives the trace log, the month-and-day text and the blocking key read through their visible
 * effects. The log tests switch debug mode on or off and read back a file in a temporary current
 * directory. The date test sets a fake clock before each call. The key tests either queue a key
 * beforehand or let an idle source push keys from inside the wait, and compare the idle counter
 * before and after.
 */
#include "fill/utility.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dos/console.h"
#include "dos/multitasker.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace fill {
namespace {

using testing_support::FakeClock;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

class FillUtilityTraceLog : public testing::Test {
 protected:
  // Debug mode outlives a test object, so it is switched off here for whichever test runs next.
  void TearDown() override { SetDebugMode(false); }

  TempDir home_;
  // Declared after home_ because it is built from its path; destruction runs in reverse, so this
  // goes before the directory object does.
  ScopedCurrentDir cwd_{home_.path()};
};

TEST_F(FillUtilityTraceLog, WritesNothingOutsideDebugMode) {
  SetDebugMode(false);
  TraceLog("----------------");
  TraceLog("1");
  EXPECT_FALSE(home_.Exists("DREVIKS.LOG"));
}

TEST_F(FillUtilityTraceLog, InDebugModeEachCodeIsOneLineAppended) {
  SetDebugMode(true);
  TraceLog("----------------");
  TraceLog("1");
  TraceLog("22");
  EXPECT_EQ(home_.Read("DREVIKS.LOG"), "Trace code: ----------------\r\nTrace code: 1\r\nTrace code: 22\r\n");
}

TEST_F(FillUtilityTraceLog, AnEarlierRunsLinesStayAndAnEndMarkerIsReplaced) {
  // \x1A is the DOS end-of-file character. The next code has to overwrite it, or the new line
  // would sit behind the marker.
  home_.Write("DREVIKS.LOG", "Trace code: 5\r\n\x1A");
  SetDebugMode(true);
  TraceLog("6");
  EXPECT_EQ(home_.Read("DREVIKS.LOG"), "Trace code: 5\r\nTrace code: 6\r\n");
}

TEST(FillUtilityFillDate, MonthAndDayInTwoDigitsEach) {
  struct Row {
    const char* name;
    int month, day;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"both one digit", 3, 7, "03 07"},
      {"both two digits", 12, 25, "12 25"},
      {"two-digit month, one-digit day", 10, 1, "10 01"},
      {"one-digit month, two-digit day", 1, 31, "01 31"},
  };
  FakeClock clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.SetDate(2026, row.month, row.day, 1);
    EXPECT_EQ(FillDate(), row.expected);
  }
}

// Pushes `keys` into the keyboard once Idle has run `waits` times, counting
// every wait.
class KeysAfterWaits : public platform::IdleSource {
 public:
  KeysAfterWaits(int waits, std::vector<platform::PcKey> keys) : waits_(waits), keys_(std::move(keys)) {
    platform::AddIdleSource(this);
  }
  ~KeysAfterWaits() override { platform::RemoveIdleSource(this); }
  // A copy would skip AddIdleSource yet still call RemoveIdleSource with its own address.
  KeysAfterWaits(const KeysAfterWaits&) = delete;
  KeysAfterWaits& operator=(const KeysAfterWaits&) = delete;

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    // Equality rather than >= pushes the keys once, however many passes follow.
    if (++seen_ == waits_) {
      for (const platform::PcKey key : keys_) platform::PushKey(key);
    }
  }
  int seen() const { return seen_; }

 private:
  int waits_;
  std::vector<platform::PcKey> keys_;
  int seen_ = 0;
};

class FillUtilityWaitKey : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    dos::DetectMultitasker();
    // A key left over from earlier would be returned by WaitKey ahead of the one under test.
    platform::ClearKeyBuffer();
  }
  void TearDown() override { platform::ClearKeyBuffer(); }
};

TEST_F(FillUtilityWaitKey, GivesTimeBackOnEveryPassUntilAKeyComes) {
  KeysAfterWaits source(5, {platform::AsciiKeyOf('x')});
  const std::uint64_t before = platform::IdleCount();
  EXPECT_EQ(WaitKey(), 'x');
  // The key is pushed in the fifth OnPoll, so WaitKey cannot have seen it with fewer passes.
  EXPECT_GE(source.seen(), 5);
  EXPECT_GE(platform::IdleCount() - before, 5u);
}

TEST_F(FillUtilityWaitKey, AWaitingKeyIsReadWithoutGivingTimeBack) {
  platform::PushKey(platform::AsciiKeyOf('q'));
  const std::uint64_t before = platform::IdleCount();
  EXPECT_EQ(WaitKey(), 'q');
  EXPECT_EQ(platform::IdleCount(), before);
}

TEST_F(FillUtilityWaitKey, AnExtendedKeyComesAsZeroThenItsScanCode) {
  // Two keys give three reads: F7 takes two calls, and 'a' must not slip in between its zero and
  // its scan code.
  KeysAfterWaits source(2, {platform::ExtendedKey(platform::ScanCode::F7), platform::AsciiKeyOf('a')});
  EXPECT_EQ(WaitKey(), 0);
  EXPECT_EQ(WaitKey(), static_cast<char>(platform::ScanCode::F7));
  EXPECT_EQ(WaitKey(), 'a');
}

}  // namespace
}  // namespace fill
