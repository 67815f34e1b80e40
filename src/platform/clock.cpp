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
    t.hundredths = static_cast<int>(ms_in_second / 10);
    const auto ms = static_cast<std::uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + ms_in_second);
    t.ticks = TicksForMilliseconds(ms);
    return t;
  }

  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
};

HostClock* g_clock = nullptr;

HostClock& Current() { return g_clock != nullptr ? *g_clock : SystemClock(); }

}  // namespace

HostClock& SystemClock() {
  static WallClock clock;
  return clock;
}

void UseClock(HostClock* clock) { g_clock = clock; }

LocalTime Now() { return Current().Now(); }

std::uint32_t BiosTicks() { return Current().Now().ticks; }

std::chrono::steady_clock::time_point MonotonicNow() { return Current().Monotonic(); }

std::uint32_t TicksForMilliseconds(std::uint32_t ms_since_midnight) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(ms_since_midnight) * kTicksPerDay / kMsPerDay;
  return ticks >= kTicksPerDay ? kTicksPerDay - 1 : static_cast<std::uint32_t>(ticks);
}

}  // namespace platform
