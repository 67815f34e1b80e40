// Byte strings in failure messages: made readable, and compared so that a
// failure says where two of them part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

// How Visible shows a backslash: doubled, or as the code \x5C.
enum class Backslash { Doubled, Hex };

// Bytes made readable in a failure message: printable ASCII as it is, other
// bytes as \xHH codes.
std::string Visible(std::string_view bytes, Backslash backslash = Backslash::Doubled);

// The last `length` bytes of `data`, made readable.
std::string Tail(std::string_view data, Backslash backslash = Backslash::Doubled, std::size_t length = 600);

// Success when `got` holds exactly `expected`; else both lengths, the offset
// of the first byte where they part and a readable window of each around it.
::testing::AssertionResult SameBytes(std::string_view expected, std::string_view got);

}  // namespace testing_support
