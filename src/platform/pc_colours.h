// The sixteen colours of the PC's text attribute. 0-7 serve as foreground and
// background; 8-15 are the same colours with the intensity bit set, as
// foregrounds only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

namespace PcColour {
constexpr std::uint8_t Black = 0;
constexpr std::uint8_t Blue = 1;
constexpr std::uint8_t Green = 2;
constexpr std::uint8_t Cyan = 3;
constexpr std::uint8_t Red = 4;
constexpr std::uint8_t Magenta = 5;
constexpr std::uint8_t Brown = 6;
constexpr std::uint8_t LightGray = 7;
constexpr std::uint8_t DarkGray = 8;
constexpr std::uint8_t LightBlue = 9;
constexpr std::uint8_t LightGreen = 10;
constexpr std::uint8_t LightCyan = 11;
constexpr std::uint8_t LightRed = 12;
constexpr std::uint8_t LightMagenta = 13;
constexpr std::uint8_t Yellow = 14;
constexpr std::uint8_t White = 15;
}  // namespace PcColour

// The ANSI colour number (SGR 30-37 less 30) of each PC colour 0-7. The orders
// differ only by blue and red, and cyan and brown, trading places, so the
// table also gives the PC colour of each ANSI number.
constexpr std::array<std::uint8_t, 8> kPcAnsiColourSwap = {0, 4, 2, 6, 1, 5, 3, 7};
static_assert([] {
  for (std::size_t i = 0; i < kPcAnsiColourSwap.size(); ++i) {
    if (kPcAnsiColourSwap[kPcAnsiColourSwap[i]] != i) return false;
  }
  return true;
}());

}  // namespace platform
