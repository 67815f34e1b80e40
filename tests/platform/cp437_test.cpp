#include "platform/cp437.h"

#include <gtest/gtest.h>

namespace {

TEST(Cp437, MapsFrameAndBlockCharactersToTheirGlyphs) {
  struct Row {
    unsigned char c;
    const char* utf8;
  } rows[] = {
      {196, "\u2500"}, {205, "\u2550"}, {219, "\u2588"}, {176, "\u2591"},
      {201, "\u2554"}, {130, "\u00e9"}, {1, "\u263a"},   {127, "\u2302"},
      {255, "\u00a0"}, {'A', "A"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::Cp437Glyph(row.c), row.utf8) << "character " << int(row.c);
  }
}

TEST(Cp437, KeepsControlCharactersThatTerminalsNeed) {
  const std::string in = "\033[1;32mA\r\n\b\t\a" "\xC4\xC4";
  EXPECT_EQ(platform::Cp437ToUtf8(in), "\033[1;32mA\r\n\b\t\a\u2500\u2500");
  // Other control characters show as their PC glyphs rather than reaching the terminal raw.
  EXPECT_EQ(platform::Cp437ToUtf8(std::string("\x02\x7F", 2)), "\u263b\u2302");
  EXPECT_EQ(platform::Cp437ToUtf8(std::string(1, '\0')), " ");
}

}  // namespace
