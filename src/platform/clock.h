// The PC's clock: BIOS ticks since local midnight, the date and the time,
// and a monotonic clock for waits. Injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

constexpr std::uint32_t kTicksPerDay = 1573040;  // 0x1800B0

struct LocalTime {
  int year = 1980, month = 1, day = 1;
  int day_of_week = 2;  // 0 = Sunday
  int hour = 0, minute = 0, second = 0, hundredths = 0;
  std::uint32_t ticks = 0;  // BIOS ticks since midnight, 0..kTicksPerDay-1
};

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual LocalTime Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};

// The wall clock of this machine, in its local time zone.
HostClock& SystemClock();
void UseClock(HostClock* clock);  // nullptr restores the system clock

LocalTime Now();
std::uint32_t BiosTicks();  // the tick counter at 0040:006C
std::chrono::steady_clock::time_point MonotonicNow();

// Ticks since midnight for a time of day in milliseconds.
std::uint32_t TicksForMilliseconds(std::uint32_t ms_since_midnight);

}  // namespace platform
