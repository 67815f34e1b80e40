// The run-time library's random numbers: one generator per program, seeded
// from the clock or, in tests, with a fixed seed.
#pragma once

#include <cstdint>

namespace platform {

void Randomize();  // seed from the clock
void SetRandomSeed(std::uint32_t seed);
// A number from 0 to range-1; 0 when range is 0.
std::uint16_t Random(std::uint16_t range);

}  // namespace platform
