// The text rules every program shares: reading a number, upper-casing, trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Reads a plain decimal number: leading spaces are allowed, anything else that
// is not a digit (a sign, a trailing blank, an empty text) makes the whole value
// 0, and so does a value beyond 32 bits.
std::int32_t ReadNumber(std::string_view text);
// Reads a number as ReadNumber does, except that a value beyond 32 bits is held
// at the largest 32-bit value: for the readers that hold an over-large value at
// their maximum, where a 0 would turn "very many" into "none".
std::int32_t ReadNumberHeld(std::string_view text);

// Changes a-z only; every other byte, code page 437 letters included, stays.
char UpperCaseChar(char c);
std::string UpperCase(std::string_view text);

std::string_view TrimLeadingSpaces(std::string_view text);
std::string_view TrimSpaces(std::string_view text);

// Up to `count` characters of `text` from index `from` (0-based): fewer where
// the text ends sooner, none where it ends before `from`.
std::string_view ClippedSubstr(std::string_view text, std::size_t from, std::size_t count);

// The decimal text of a number, at least `width` characters, padded with
// spaces on the left.
std::string NumberText(std::int64_t value, int width);
// The decimal text of a number, with a leading "0" when it has one digit.
std::string TwoDigits(int value);

}  // namespace platform
