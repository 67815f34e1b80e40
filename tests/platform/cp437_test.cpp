#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace {

using testing_support::SameBytes;
using testing_support::Visible;

// The characters `bytes` decode to, fed one byte at a time.
std::string Decode(platform::Utf8ToCp437& decoder, std::string_view bytes) {
  std::string out;
  for (const char b : bytes) {
    if (const std::optional<char> c = decoder.Feed(static_cast<std::uint8_t>(b))) out.push_back(*c);
  }
  return out;
}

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

// Every character 128-255 has a glyph that is well-formed UTF-8 of its own
// code point, decodes back to the character alone, and no two share a glyph.
TEST(Cp437, EveryHighCharacterRoundTripsThroughItsUtf8) {
  std::vector<std::string> seen;
  for (int c = 128; c <= 255; ++c) {
    SCOPED_TRACE("character " + std::to_string(c));
    const std::string_view glyph = platform::Cp437Glyph(static_cast<unsigned char>(c));
    ASSERT_GE(glyph.size(), 2u) << "a character above 127 is never ASCII";
    ASSERT_LE(glyph.size(), 3u);
    platform::Utf8ToCp437 decoder;
    const std::string back = Decode(decoder, glyph);
    EXPECT_TRUE(SameBytes(std::string(1, static_cast<char>(c)), back));
    EXPECT_EQ(decoder.state(), platform::Utf8ToCp437::State::Start);
    for (const std::string& other : seen) EXPECT_NE(other, glyph);
    seen.emplace_back(glyph);
  }
}

// A caller's UTF-8 into code page 437: what each input gives, read through
// one decoder as a stream.
TEST(Utf8ToCp437, DecodesKeysAndDropsWhatIsMalformedOrNotInTheCodePage) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ASCII and controls as they are", "aZ9\r\x1b[A\x7f", "aZ9\r\x1b[A\x7f"},
      {"two-byte letter", "\xc3\xa9", "\x82"},
      {"three-byte frame character", "\xe2\x95\x90", "\xcd"},
      {"no-break space is 255", "\xc2\xa0", "\xff"},
      {"letters between ASCII", "a\xc3\xbc" "b\xc3\x9f" "c", "a\x81" "b\xe1" "c"},
      {"euro sign is outside the code page", "x\xe2\x82\xac" "y", "xy"},
      {"four-byte emoji is outside the code page", "x\xf0\x9f\x98\x80" "y", "xy"},
      {"control glyphs are not keys", "x\xe2\x98\xba" "y", "xy"},
      {"stray continuation bytes", "\x80\xbf" "A", "A"},
      {"lead byte cut short by ASCII", "\xc3" "A", "A"},
      {"three-byte form cut short after two", "\xe2\x95" "A", "A"},
      {"lead byte cut short by another lead", "\xc3\xc3\xa9", "\x82"},
      {"overlong two-byte form of '/'", "\xc0\xaf" "A", "A"},
      {"overlong three-byte form", "\xe0\x80\xaf" "A", "A"},
      {"overlong four-byte form", "\xf0\x80\x80\xaf" "A", "A"},
      {"surrogate half", "\xed\xa0\x80" "A", "A"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80" "A", "A"},
      {"bytes no UTF-8 has", "\xf5\xfe\xff" "A", "A"},
      {"raw code page 437 byte", "\xcd" "A", "A"},
  };
  for (const Row& row : rows) {
    platform::Utf8ToCp437 decoder;
    EXPECT_TRUE(SameBytes(row.expected, Decode(decoder, row.input)))
        << row.name << ": input " << Visible(row.input);
  }
}

}  // namespace
