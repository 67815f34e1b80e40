#include "platform/random.h"

#include <chrono>

namespace platform {
namespace {
std::uint32_t g_seed = 0;
}

void Randomize() {
  g_seed = static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

void SetRandomSeed(std::uint32_t seed) { g_seed = seed; }

std::uint16_t Random(std::uint16_t range) {
  g_seed = g_seed * 134775813u + 1u;  // linear congruential step
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(g_seed) * range) >> 32);
}

}  // namespace platform
