// The sixteen colours of the PC's text attribute. 0-7 serve as foreground and
// background; 8-15 are the same colours with the intensity bit set, as
// foregrounds only.
#pragma once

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

}  // namespace platform
