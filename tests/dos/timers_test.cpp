#include "dos/timers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/idle.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(TimerConversions, TicksAndSecondsConvertByTheTickRate) {
  struct Row {
    const char* name;
    std::uint32_t in;
    std::uint32_t out;
  };
  const Row to_ticks[] = {
      {"0 s", 0, 0},
      {"1 s", 1, 18},
      {"60 s", 60, 1092},
      {"one day", 86'400, 1'573'043},
      {"large enough to overflow a 32-bit product", 10'000'000, 182'065'217},
      {"beyond 32 bits saturates", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Row& row : to_ticks) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dos::SecondsToTicks(row.in), row.out);
  }
  const Row to_seconds[] = {
      {"0 ticks", 0, 0},
      {"9 ticks round down", 9, 0},
      {"10 ticks round up", 10, 1},
      {"1092 ticks", 1092, 60},
      {"one day of ticks", 1'573'040, 86'400},
      {"the largest count", 0xFFFFFFFF, 235'902'681},
  };
  for (const Row& row : to_seconds) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dos::TicksToSeconds(row.in), row.out);
  }
}

TEST(TickTimer, StartsAtTheTickCountAndClampsToOneDay) {
  testing_support::FakeClock clock;
  clock.SetTicks(1'572'900);
  dos::TickTimer timer;
  dos::StartTimerSeconds(timer, 30);
  EXPECT_EQ(timer.start, 1'572'900);
  EXPECT_EQ(timer.expiry, 1'573'446);  // beyond one day's count

  clock.SetTicks(1000);
  dos::StartTimerTicks(timer, 2'000'000);
  EXPECT_EQ(timer.expiry, 1000 + dos::kTicksPerDay);
  dos::StartTimerTicks(timer, platform::kTicksPerDay);
  EXPECT_EQ(timer.expiry, 1000 + dos::kTicksPerDay);
}

TEST(TickTimer, IsDoneAndCountsDownAcrossMidnight) {
  struct Row {
    const char* name;
    std::uint32_t start;
    std::uint32_t length;  // ticks
    std::uint32_t now;
    bool done;
    std::uint32_t left;
  } rows[] = {
      {"30 s before midnight, 100 ticks after: still running", 1'572'900, 546, 100, false, 306},
      {"30 s before midnight, 500 ticks after: done", 1'572'900, 546, 500, true, 0},
      {"30 s before midnight, just before midnight", 1'572'900, 546, 1'573'039, false, 407},
      {"30 s before midnight, its last tick after midnight", 1'572'900, 546, 405, false, 1},
      {"30 s before midnight, exactly at expiry", 1'572'900, 546, 406, false, 0},
      {"30 s before midnight, one past expiry", 1'572'900, 546, 407, true, 0},
      {"same day, at start", 1000, 10, 1000, false, 10},
      {"same day, at expiry: not yet done, nothing left", 1000, 10, 1010, false, 0},
      {"same day, past expiry", 1000, 10, 1011, true, 0},
      {"ended before midnight, checked after it", 1'573'000, 10, 5, true, 0},
      {"a whole day from early morning, next morning before its start", 100, 1'573'040, 50, false, 50},
      {"a zero-length timer at its start", 5000, 0, 5000, false, 0},
      {"a zero-length timer one tick later", 5000, 0, 5001, true, 0},
  };
  testing_support::FakeClock clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.SetTicks(row.start);
    dos::TickTimer timer;
    dos::StartTimerTicks(timer, row.length);
    clock.SetTicks(row.now);
    EXPECT_EQ(dos::TimerDone(timer), row.done);
    EXPECT_EQ(dos::TicksLeft(timer), row.left);
  }
}

TEST(TickTimer, SecondsLeftIsTheRoundedTicksLeft) {
  testing_support::FakeClock clock;
  clock.SetTicks(10);
  dos::TickTimer timer;
  dos::StartTimerSeconds(timer, 60);
  EXPECT_EQ(dos::SecondsLeft(timer), 60u);
  clock.SetTicks(10 + 1092 - 10);  // ten ticks left
  EXPECT_EQ(dos::SecondsLeft(timer), 1u);
  clock.SetTicks(10 + 1092 + 50);  // past expiry: never negative
  EXPECT_EQ(dos::SecondsLeft(timer), 0u);
}

TEST(TickTimer, AWallClockStepNeitherEndsNorLengthensARunningTimer) {
  struct Row {
    const char* name;
    int hour, minute;  // the wall clock when the timer starts
    std::chrono::milliseconds step;
    int hour_after_step;  // the time of day shown follows the wall clock
  } rows[] = {
      {"back an hour (autumn daylight-saving change)", 10, 0, -1h, 9},
      {"forward an hour (spring daylight-saving change)", 10, 0, 1h, 11},
      {"back an hour over midnight", 0, 20, -1h, 23},
      {"forward an hour over midnight", 23, 30, 1h, 0},
      {"back a whole day (the date set wrongly)", 12, 0, -24h, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeClock clock;
    clock.SetTime(row.hour, row.minute, 0);
    dos::TickTimer timer;
    dos::StartTimerSeconds(timer, 10 * 60);
    clock.Advance(2min);
    const std::uint32_t ticks_before_step = platform::BiosTicks();
    clock.StepWallClock(row.step);
    EXPECT_EQ(platform::Now().hour, row.hour_after_step);
    EXPECT_EQ(platform::BiosTicks(), ticks_before_step);
    EXPECT_FALSE(dos::TimerDone(timer)) << "done early";
    EXPECT_EQ(dos::SecondsLeft(timer), 8u * 60);
    clock.Advance(8min - 1s);
    EXPECT_FALSE(dos::TimerDone(timer)) << "done early";
    EXPECT_EQ(dos::SecondsLeft(timer), 1u);
    clock.Advance(1100ms);
    EXPECT_TRUE(dos::TimerDone(timer)) << "done late";
    EXPECT_EQ(dos::SecondsLeft(timer), 0u);
  }
}

TEST(TickTimer, TheTickCounterRollsOverAtItsOwnMidnightWhateverTheWallClockSays) {
  testing_support::FakeClock clock;
  clock.SetTime(23, 59, 0);
  dos::TickTimer timer;
  dos::StartTimerSeconds(timer, 120);
  clock.StepWallClock(-1h);  // the wall clock now says 22:59
  clock.Advance(61s);
  EXPECT_LT(platform::BiosTicks(), 20u * 18) << "past the counter's midnight";
  EXPECT_EQ(platform::Now().hour, 23);
  EXPECT_FALSE(dos::TimerDone(timer));
  EXPECT_EQ(dos::SecondsLeft(timer), 59u);
  clock.Advance(60s);
  EXPECT_TRUE(dos::TimerDone(timer));
}

// A wait that sleeps until a deadline must find its condition true then and
// not a millisecond before: checked on both sides of each deadline, also
// across the counter's midnight and after a wall-clock step.
TEST(TickTimer, DeadlinesAreTheFirstMomentTheirConditionHolds) {
  enum class Kind { Done, BelowOneMinute };
  struct Row {
    const char* name;
    int hour, minute, second, hundredths;  // when the timer starts
    std::uint32_t seconds;                 // its length
    Kind kind;
    std::chrono::milliseconds stepped;  // a wall-clock step after the start
  } rows[] = {
      {"done, an inactivity limit", 10, 0, 0, 0, 180, Kind::Done, 0ms},
      {"done, started within a tick", 10, 0, 0, 3, 180, Kind::Done, 0ms},
      {"done, over the counter's midnight", 23, 59, 0, 0, 120, Kind::Done, 0ms},
      {"done, after the wall clock went back an hour", 10, 0, 0, 0, 600, Kind::Done, -1h},
      {"below a minute left, an hour's call", 10, 0, 0, 0, 3600, Kind::BelowOneMinute, 0ms},
      {"below a minute left, over midnight", 23, 58, 30, 0, 120, Kind::BelowOneMinute, 0ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeClock clock;
    clock.SetTime(row.hour, row.minute, row.second, row.hundredths);
    dos::TickTimer timer;
    dos::StartTimerSeconds(timer, row.seconds);
    clock.StepWallClock(row.stepped);
    const auto holds = [&] {
      return row.kind == Kind::Done ? dos::TimerDone(timer) : dos::SecondsLeft(timer) < 60;
    };
    const auto deadline =
        row.kind == Kind::Done ? dos::TimerDeadline(timer) : dos::WhenSecondsLeftBelow(timer, 60);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
    const auto expected = std::chrono::seconds{row.kind == Kind::Done ? row.seconds : row.seconds - 60};
    // Within a tick of the length (the start lies within a tick, TimerDone
    // holds a tick after the expiry); SecondsLeft rounds to the nearest
    // second, so its minute comes less than half a second later.
    EXPECT_GE(wait, expected - 60ms);
    EXPECT_LE(wait, expected + (row.kind == Kind::Done ? 120ms : 600ms));
    clock.Advance(wait - 1ms);
    EXPECT_FALSE(holds()) << "a millisecond before the deadline";
    clock.Advance(1ms);
    EXPECT_TRUE(holds()) << "at the deadline";
    EXPECT_EQ(row.kind == Kind::Done ? dos::TimerDeadline(timer) : dos::WhenSecondsLeftBelow(timer, 60),
              clock.Monotonic())
        << "once it holds, the deadline is now";
  }
}

// Moves the fake clock on by a step at every idle, without blocking.
class ClockStepper : public platform::IdleSource {
 public:
  ClockStepper(testing_support::FakeClock& clock, std::chrono::milliseconds step) : clock_(clock), step_(step) {
    platform::AddIdleSource(this);
  }
  ~ClockStepper() override { platform::RemoveIdleSource(this); }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override { clock_.Advance(step_); }

 private:
  testing_support::FakeClock& clock_;
  std::chrono::milliseconds step_;
};

TEST(DelayMs, WaitsOnTheMonotonicClockThroughIdle) {
  struct Row {
    const char* name;
    std::uint16_t ms;
    std::chrono::milliseconds step;
    std::uint64_t idles;
  } rows[] = {
      {"0 returns at once", 0, 10ms, 0},
      {"1 ms", 1, 10ms, 1},
      {"100 ms in 10 ms steps", 100, 10ms, 10},
      {"a deadline between steps waits for the step past it", 105, 10ms, 11},
      {"the longest delay", 65535, 55ms, 1192},
  };
  testing_support::FakeClock clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockStepper stepper(clock, row.step);
    const auto start = platform::MonotonicNow();
    const std::uint64_t before = platform::IdleCount();
    dos::DelayMs(row.ms);
    EXPECT_EQ(platform::IdleCount() - before, row.idles);
    EXPECT_GE(platform::MonotonicNow() - start, std::chrono::milliseconds{row.ms});
  }
}

TEST(DelayMs, OnTheRealClockWaitsAtLeastTheTimeAsked) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = platform::IdleCount();
  dos::DelayMs(30);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 5s);  // sanity only
  // One wait for the whole time, not a spin of short ones.
  EXPECT_GE(platform::IdleCount() - before, 1u);
  EXPECT_LE(platform::IdleCount() - before, 3u);
}

}  // namespace
