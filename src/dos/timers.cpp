#include "dos/timers.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/idle.h"

namespace dos {
namespace {

std::int32_t NowTicks() { return static_cast<std::int32_t>(platform::BiosTicks()); }

// Ticks from `now` to the expiry; below 0 once the timer is done. A reading
// before the start means midnight has passed since it.
std::int32_t TicksToExpiry(const TickTimer& timer, std::int32_t now) {
  return now >= timer.start ? timer.expiry - now : timer.expiry - kTicksPerDay - now;
}

// When the timer, `left` ticks from its expiry at the reading `now`, has
// counted down to `below` - 1.
std::chrono::steady_clock::time_point WhenTicksToExpiryBelow(std::int32_t now, std::int32_t left, std::int32_t below) {
  if (left < below) return platform::MonotonicNow();
  return platform::WhenTicksPass(static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(left - below + 1));
}

}  // namespace

// Both conversions work in 64 bits so that large arguments give the true
// quotient instead of a wrapped product.
std::uint32_t TicksToSeconds(std::uint32_t ticks) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(ticks) + 9) * kTicksPerSecondDenominator /
                                    kTicksPerSecondNumerator);
}

std::uint32_t SecondsToTicks(std::uint32_t seconds) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecondNumerator / kTicksPerSecondDenominator;
  return ticks > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(ticks);
}

void StartTimerTicks(TickTimer& timer, std::uint32_t ticks) {
  const auto length = ticks > platform::kTicksPerDay ? kTicksPerDay : static_cast<std::int32_t>(ticks);
  timer.start = NowTicks();
  timer.expiry = timer.start + length;
}

void StartTimerSeconds(TickTimer& timer, std::uint32_t seconds) { StartTimerTicks(timer, SecondsToTicks(seconds)); }

bool TimerDone(const TickTimer& timer) { return TicksToExpiry(timer, NowTicks()) < 0; }

std::uint32_t TicksLeft(const TickTimer& timer) {
  const std::int32_t left = TicksToExpiry(timer, NowTicks());
  return left < 0 ? 0 : static_cast<std::uint32_t>(left);
}

std::uint32_t SecondsLeft(const TickTimer& timer) { return TicksToSeconds(TicksLeft(timer)); }

std::chrono::steady_clock::time_point TimerDeadline(const TickTimer& timer) {
  const std::int32_t now = NowTicks();
  return WhenTicksToExpiryBelow(now, TicksToExpiry(timer, now), 0);
}

// SecondsLeft is below `seconds` while fewer ticks are left than the least
// that TicksToSeconds rounds to `seconds`.
std::chrono::steady_clock::time_point WhenSecondsLeftBelow(const TickTimer& timer, std::uint32_t seconds) {
  const std::uint64_t scaled = static_cast<std::uint64_t>(seconds) * kTicksPerSecondNumerator;
  const std::uint64_t least = (scaled + kTicksPerSecondDenominator - 1) / kTicksPerSecondDenominator;
  const auto below = static_cast<std::int32_t>(std::min<std::uint64_t>(least > 9 ? least - 9 : 0, kTicksPerDay + 1));
  const std::int32_t now = NowTicks();
  return WhenTicksToExpiryBelow(now, TicksToExpiry(timer, now), below);
}

void DelayMs(std::uint16_t ms) {
  const auto deadline = platform::MonotonicNow() + std::chrono::milliseconds{ms};
  for (auto now = platform::MonotonicNow(); now < deadline; now = platform::MonotonicNow()) {
    platform::Idle(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace dos
