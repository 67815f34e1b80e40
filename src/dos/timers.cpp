#include "dos/timers.h"

#include <chrono>
#include <limits>

#include "platform/idle.h"

namespace dos {
namespace {

std::int32_t NowTicks() { return static_cast<std::int32_t>(platform::BiosTicks()); }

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

bool TimerDone(const TickTimer& timer) {
  const std::int32_t now = NowTicks();
  if (now > timer.expiry) return true;
  if (now >= timer.start) return false;
  return now + kTicksPerDay > timer.expiry;  // midnight has passed since the start
}

std::uint32_t TicksLeft(const TickTimer& timer) {
  const std::int32_t now = NowTicks();
  const std::int32_t left = now >= timer.start ? timer.expiry - now : timer.expiry - kTicksPerDay - now;
  return left < 0 ? 0 : static_cast<std::uint32_t>(left);
}

std::uint32_t SecondsLeft(const TickTimer& timer) { return TicksToSeconds(TicksLeft(timer)); }

void DelayMs(std::uint16_t ms) {
  const auto deadline = platform::MonotonicNow() + std::chrono::milliseconds{ms};
  for (auto now = platform::MonotonicNow(); now < deadline; now = platform::MonotonicNow()) {
    platform::Idle(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace dos
