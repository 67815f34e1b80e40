#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockTicks, MillisecondsOfTheDayBecomeBiosTicks) {
  struct Row {
    const char* name;
    std::uint32_t ms;
    std::uint32_t ticks;
  } rows[] = {
      {"midnight", 0, 0},
      {"just under one tick", 54, 0},
      {"one tick", 55, 1},
      {"one second", 1000, 18},
      {"one minute", 60'000, 1092},
      {"noon", 43'200'000, 786'520},
      {"last millisecond of the day", 86'399'999, platform::kTicksPerDay - 1},
      {"a leap second past the day still stays inside it", 86'400'500, platform::kTicksPerDay - 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::TicksForMilliseconds(row.ms), row.ticks);
  }
}

TEST(SystemClock, GivesTheLocalDateAndTimeWithMatchingTicks) {
  const std::time_t before = std::time(nullptr);
  const platform::LocalTime t = platform::SystemClock().Now();
  std::tm tm{};
  localtime_r(&before, &tm);

  EXPECT_EQ(t.year, tm.tm_year + 1900);
  EXPECT_EQ(t.month, tm.tm_mon + 1);
  EXPECT_EQ(t.day_of_week, tm.tm_wday);
  EXPECT_LT(t.ticks, platform::kTicksPerDay);
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
  // The ticks are the time of day the record shows (hundredths cut the
  // milliseconds, so one tick of slack).
  const auto ms = static_cast<std::uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.hundredths * 10);
  const std::uint32_t expected = platform::TicksForMilliseconds(ms);
  EXPECT_GE(t.ticks, expected);
  EXPECT_LE(t.ticks, expected + 1);
}

TEST(UseClock, RoutesEveryReadingThroughTheInstalledClockUntilItGoes) {
  {
    testing_support::FakeClock fake;
    fake.SetTicks(123'456);
    fake.Advance(5s);
    EXPECT_EQ(platform::BiosTicks(), 123'456u + 91);  // five seconds are 91 whole ticks
    EXPECT_EQ(platform::Now().ticks, platform::BiosTicks());
    EXPECT_EQ(platform::MonotonicNow(), std::chrono::steady_clock::time_point{} + 5s);
  }
  // The system clock again: a real monotonic reading, far from the fake epoch.
  EXPECT_GT(platform::MonotonicNow().time_since_epoch(), 1s);
}

TEST(FakeClock, SetTicksReadsBackExactlyAndShowsTheTimeOfDay) {
  testing_support::FakeClock fake;
  for (std::uint32_t ticks : {0u, 1u, 17u, 18u, 1092u, 786'520u, platform::kTicksPerDay - 1}) {
    SCOPED_TRACE(ticks);
    fake.SetTicks(ticks);
    EXPECT_EQ(platform::BiosTicks(), ticks);
  }
  fake.SetTicks(786'520);  // noon
  EXPECT_EQ(platform::Now().hour, 12);
  EXPECT_EQ(platform::Now().minute, 0);
}

TEST(FakeClock, ManySmallStepsAddUpToTicks) {
  testing_support::FakeClock fake;
  fake.SetTime(10, 0, 0);
  const std::uint32_t start = platform::BiosTicks();
  for (int i = 0; i < 1100; ++i) fake.Advance(1ms);
  EXPECT_EQ(platform::BiosTicks() - start, platform::TicksForMilliseconds(1100));
  EXPECT_EQ(platform::Now().second, 1);
  EXPECT_EQ(platform::Now().hundredths, 10);
}

TEST(FakeClock, PassingMidnightTurnsTheDateOver) {
  testing_support::FakeClock fake;
  fake.SetDate(2026, 12, 31, 4);
  fake.SetTime(23, 59, 59, 99);
  fake.Advance(20ms);
  const platform::LocalTime t = platform::Now();
  EXPECT_EQ(t.year, 2027);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.day_of_week, 5);  // a Friday
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.ticks, 0u);
  EXPECT_EQ(t.hundredths, 1);
}

}  // namespace
