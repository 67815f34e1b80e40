// The PC's clock: BIOS ticks since local midnight, the date and the time,
// and a monotonic clock for waits. Injectable for tests.
//
// The date and the time of day follow the wall clock at every reading. The
// BIOS tick counter does not: it takes the time of day from the wall clock
// once, at its first reading, and counts on from there on the monotonic
// clock, rolling over to 0 at each kTicksPerDay. So the timers built on it
// measure true intervals: a step of the wall clock (NTP, the date set, a
// daylight-saving change) neither ends a running timer nor lengthens it.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

constexpr std::uint32_t kTicksPerDay = 1573040;  // 0x1800B0

struct LocalTime {
  int year = 1980, month = 1, day = 1;
  int day_of_week = 2;  // 0 = Sunday
  int hour = 0, minute = 0, second = 0, hundredths = 0;
  int millisecond = 0;  // within the second, 0..999 (hundredths is its tenth)
  // From a HostClock: the ticks of this time of day. From platform::Now: the
  // BIOS tick counter, as BiosTicks reads it.
  std::uint32_t ticks = 0;  // 0..kTicksPerDay-1
};

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual LocalTime Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};

// The wall clock of this machine, in its local time zone.
HostClock& SystemClock();
// Installs a clock (nullptr restores the system clock); the tick counter is
// taken afresh from it at the next reading.
void UseClock(HostClock* clock);
// Takes the tick counter afresh from the installed clock at the next reading,
// as at start-up: for a test clock whose time of day is set by hand.
void RestartBiosTicks();

LocalTime Now();
std::uint32_t BiosTicks();  // the tick counter at 0040:006C
std::chrono::steady_clock::time_point MonotonicNow();
// When the tick counter, which read `from` a moment ago, will have counted
// `ticks` more (rolling over at midnight): a time on MonotonicNow's clock, for
// a wait to sleep until a timer on the ticks comes due.
std::chrono::steady_clock::time_point WhenTicksPass(std::uint32_t from, std::uint32_t ticks);

// Ticks since midnight for a time of day in milliseconds.
std::uint32_t TicksForMilliseconds(std::uint32_t ms_since_midnight);

}  // namespace platform
