#include "platform/text_rules.h"

#include <gtest/gtest.h>

#include "platform/short_text.h"

namespace {

using platform::ReadNumber;

TEST(ReadNumber, ReadsPlainDecimalAndGivesZeroForAnythingElse) {
  constexpr std::int32_t kLargest = 2147483647;
  struct Row {
    const char* text;
    std::int32_t expected;
    std::int32_t held;  // what ReadNumberHeld gives
  } rows[] = {
      {"3", 3, 3},
      {"  42", 42, 42},
      {"0", 0, 0},
      {"007", 7, 7},
      {"", 0, 0},
      {"   ", 0, 0},
      {"12 ", 0, 0},
      {"-5", 0, 0},
      {"+5", 0, 0},
      {"1a", 0, 0},
      {"$1F", 0, 0},
      {"2147483647", kLargest, kLargest},
      {"2147483648", 0, kLargest},
      {"99999999999", 0, kLargest},
      {"  99999999999999999999999999", 0, kLargest},
      {"000000000000000000003", 3, 3},
      {"99999999999x", 0, 0},
      {"99999999999 ", 0, 0},
      {"\x01\x02", 0, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ReadNumber(row.text), row.expected) << "text \"" << row.text << "\"";
    EXPECT_EQ(platform::ReadNumberHeld(row.text), row.held) << "held, text \"" << row.text << "\"";
  }
}

TEST(UpperCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(platform::UpperCase("numberofDiscs 3"), "NUMBEROFDISCS 3");
  // Code page 437 letters (0x81 u-umlaut, 0xA4 n-tilde) are left alone.
  EXPECT_EQ(platform::UpperCase("\x81\xA4z{"), "\x81\xA4Z{");
}

TEST(Trim, RemovesSpacesOnlyNotOtherBlanks) {
  EXPECT_EQ(platform::TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(platform::TrimSpaces("\ta\t"), "\ta\t");
  EXPECT_EQ(platform::TrimSpaces("    "), "");
  EXPECT_EQ(platform::TrimLeadingSpaces("  x "), "x ");
}

TEST(NumberText, PadsOnTheLeftToTheWidth) {
  EXPECT_EQ(platform::NumberText(5, 2), " 5");
  EXPECT_EQ(platform::NumberText(123, 1), "123");
  EXPECT_EQ(platform::NumberText(-7, 3), " -7");
}

TEST(ShortText, CutsOnAssignmentAndAppend) {
  platform::ShortText<5> t = "abcdefgh";
  EXPECT_EQ(t.str(), "abcde");
  t = "ab";
  t += "cdefg";
  EXPECT_EQ(t.str(), "abcde");
  t += 'x';
  EXPECT_EQ(t.size(), 5u);
  platform::ShortText<3> narrower = t;
  EXPECT_EQ(narrower.str(), "abc");
}

}  // namespace
