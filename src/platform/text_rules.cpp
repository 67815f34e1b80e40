#include "platform/text_rules.h"

#include <limits>

namespace platform {

namespace {

// The plain-decimal rule of both readers; `beyond` is what a value past 32
// bits gives.
std::int32_t ReadDecimal(std::string_view text, std::int32_t beyond) {
  text = TrimLeadingSpaces(text);
  if (text.empty()) return 0;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (!too_large) value = value * 10 + (c - '0');
    if (value > kLargest) too_large = true;
  }
  return too_large ? beyond : static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t ReadNumber(std::string_view text) { return ReadDecimal(text, 0); }

std::int32_t ReadNumberHeld(std::string_view text) {
  return ReadDecimal(text, std::numeric_limits<std::int32_t>::max());
}

char UpperCaseChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperCaseChar(c);
  return out;
}

std::string_view TrimLeadingSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view TrimSpaces(std::string_view text) {
  text = TrimLeadingSpaces(text);
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view ClippedSubstr(std::string_view text, std::size_t from, std::size_t count) {
  return from >= text.size() ? std::string_view{} : text.substr(from, count);
}

std::string NumberText(std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  return digits;
}

std::string TwoDigits(int value) {
  std::string text = std::to_string(value);
  if (text.size() == 1) text.insert(0, "0");
  return text;
}

}  // namespace platform
