#include "platform/clock.h"

#include <ctime>

namespace platform {
namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;

class WallClock final : public HostClock {
 public:
  LocalTime Now() override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms_in_second = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    if (ms_in_second < 0) ms_in_second = 0;  // to_time_t may round up
    if (ms_in_second > 999) ms_in_second = 999;
    std::tm tm{};
    localtime_r(&seconds, &tm);

    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.day_of_week = tm.tm_wday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second stays within the day
    t.millisecond = static_cast<int>(ms_in_second);
    t.hundredths = static_cast<int>(ms_in_second / 10);
    const auto ms = static_cast<std::uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + ms_in_second);
    t.ticks = TicksForMilliseconds(ms);
    return t;
  }

  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
};

HostClock* g_clock = nullptr;

HostClock& Current() { return g_clock != nullptr ? *g_clock : SystemClock(); }

std::uint64_t MillisecondsOfDay(const LocalTime& t) {
  return ((static_cast<std::uint64_t>(t.hour) * 60 + static_cast<std::uint64_t>(t.minute)) * 60 +
          static_cast<std::uint64_t>(t.second)) *
             1000 +
         static_cast<std::uint64_t>(t.millisecond);
}

// Where the tick counter started: the wall clock's time of day and the
// monotonic clock, read together once.
struct TickStart {
  bool taken = false;
  std::uint64_t ms_of_day = 0;
  std::chrono::steady_clock::time_point monotonic{};
};

TickStart g_tick_start;

// Milliseconds of the tick counter's own day count since its start's midnight.
std::uint64_t TickPosition(HostClock& clock) {
  if (!g_tick_start.taken) {
    g_tick_start.ms_of_day = MillisecondsOfDay(clock.Now()) % kMsPerDay;
    g_tick_start.monotonic = clock.Monotonic();
    g_tick_start.taken = true;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - g_tick_start.monotonic).count();
  return g_tick_start.ms_of_day + (elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
}

}  // namespace

HostClock& SystemClock() {
  static WallClock clock;
  return clock;
}

void UseClock(HostClock* clock) {
  g_clock = clock;
  RestartBiosTicks();
}

void RestartBiosTicks() { g_tick_start = TickStart{}; }

LocalTime Now() {
  LocalTime t = Current().Now();
  t.ticks = BiosTicks();
  return t;
}

std::uint32_t BiosTicks() {
  return TicksForMilliseconds(static_cast<std::uint32_t>(TickPosition(Current()) % kMsPerDay));
}

std::chrono::steady_clock::time_point MonotonicNow() { return Current().Monotonic(); }

// Works on the count unrolled over days: the tick wanted, then the first
// millisecond in which the counter shows it.
std::chrono::steady_clock::time_point WhenTicksPass(std::uint32_t from, std::uint32_t ticks) {
  HostClock& clock = Current();
  const std::uint64_t position = TickPosition(clock);
  const std::uint64_t day = position / kMsPerDay;
  const std::uint64_t now = TicksForMilliseconds(static_cast<std::uint32_t>(position % kMsPerDay));
  std::uint64_t wanted = day * kTicksPerDay + from + ticks;
  if (from > now && wanted >= kTicksPerDay) wanted -= kTicksPerDay;  // `from` was read before midnight
  const std::uint64_t in_day = wanted % kTicksPerDay;
  const std::uint64_t at_ms = wanted / kTicksPerDay * kMsPerDay + (in_day * kMsPerDay + kTicksPerDay - 1) / kTicksPerDay;
  if (at_ms <= position) return clock.Monotonic();
  return g_tick_start.monotonic + std::chrono::milliseconds{at_ms - g_tick_start.ms_of_day};
}

std::uint32_t TicksForMilliseconds(std::uint32_t ms_since_midnight) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(ms_since_midnight) * kTicksPerDay / kMsPerDay;
  return ticks >= kTicksPerDay ? kTicksPerDay - 1 : static_cast<std::uint32_t>(ticks);
}

}  // namespace platform
