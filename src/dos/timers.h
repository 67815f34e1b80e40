// Interval timers on the BIOS tick counter that survive midnight, conversions
// between ticks and seconds, and the millisecond delay.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace dos {

constexpr std::int32_t kTicksPerDay = static_cast<std::int32_t>(platform::kTicksPerDay);  // 0x1800B0
// 1675/92 ticks per second (about 18.2065).
constexpr std::uint32_t kTicksPerSecondNumerator = 1675;
constexpr std::uint32_t kTicksPerSecondDenominator = 92;

// An interval on the tick counter. The expiry may lie beyond one day's count
// when the interval crosses midnight.
struct TickTimer {
  std::int32_t start = 0;
  std::int32_t expiry = 0;
};

// (ticks + 9) x 92 div 1675: a tick count in seconds, rounded to the nearest.
std::uint32_t TicksToSeconds(std::uint32_t ticks);
// seconds x 1675 div 92; results beyond 32 bits give 0xFFFFFFFF.
std::uint32_t SecondsToTicks(std::uint32_t seconds);

// Starts `timer` now for `ticks`; more than one day counts as one day.
void StartTimerTicks(TickTimer& timer, std::uint32_t ticks);
void StartTimerSeconds(TickTimer& timer, std::uint32_t seconds);

bool TimerDone(const TickTimer& timer);
// Ticks until the timer is done; 0 once it is.
std::uint32_t TicksLeft(const TickTimer& timer);
std::uint32_t SecondsLeft(const TickTimer& timer);

// When TimerDone(timer) turns true, and when SecondsLeft(timer) falls below
// `seconds` (at least 1): times on platform::MonotonicNow's clock for a wait
// to sleep until; now when it already has.
std::chrono::steady_clock::time_point TimerDeadline(const TickTimer& timer);
std::chrono::steady_clock::time_point WhenSecondsLeftBelow(const TickTimer& timer, std::uint32_t seconds);

// Waits about `ms` milliseconds on the monotonic clock, passing through
// platform::Idle so devices keep being serviced; consumes no input. 0 returns
// at once.
void DelayMs(std::uint16_t ms);

}  // namespace dos
