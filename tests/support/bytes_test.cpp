#include "support/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::SameBytes;

TEST(SameBytesTest, SaysWhereTheBytesPartAndShowsBothThere) {
  const std::string long_head(30, 'a');
  struct Row {
    const char* name;
    std::string expected;
    std::string got;
    std::string report;  // the whole failure message
  } rows[] = {
      {"one byte differs", "Hello\r\n", "Hellx\r\n",
       "expected 7 bytes, got 7; they part at byte 4 (marked [...])\n"
       "  expected: Hell[o\\x0D\\x0A]\n"
       "  got:      Hell[x\\x0D\\x0A]"},
      {"got goes on", "abc", "abc\033[2J", "expected 3 bytes, got 7; they part at byte 3 (marked [...])\n"
                                           "  expected: abc[]\n"
                                           "  got:      abc[\\x1B[2J]"},
      {"nothing came", "x\\", "", "expected 2 bytes, got 0; they part at byte 0 (marked [...])\n"
                                  "  expected: [x\\\\]\n"
                                  "  got:      []"},
      {"a long head is cut", long_head + "1", long_head + "2",
       "expected 31 bytes, got 31; they part at byte 30 (marked [...])\n"
       "  expected: ..." + std::string(24, 'a') + "[1]\n"
       "  got:      ..." + std::string(24, 'a') + "[2]"},
      {"a long tail is cut", "1" + std::string(50, 'b'), "2" + std::string(50, 'b'),
       "expected 51 bytes, got 51; they part at byte 0 (marked [...])\n"
       "  expected: [1" + std::string(39, 'b') + "]...\n"
       "  got:      [2" + std::string(39, 'b') + "]..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ::testing::AssertionResult result = SameBytes(row.expected, row.got);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.message(), row.report);
  }
  EXPECT_TRUE(SameBytes(std::string("\0\xFF", 2), std::string("\0\xFF", 2)));
}

}  // namespace
