#include "support/bytes.h"

#include <algorithm>
#include <cstdio>

namespace testing_support {

namespace {

constexpr std::size_t kBefore = 24;  // bytes shown before the first difference
constexpr std::size_t kAfter = 40;   // and from it on

// The window of `bytes` around `at` (at most its size), readable, the part
// from `at` on in brackets, with "..." where the window cuts the bytes.
std::string Window(std::string_view bytes, std::size_t at) {
  const std::size_t from = at > kBefore ? at - kBefore : 0;
  const std::size_t to = std::min(bytes.size(), at + kAfter);
  std::string text = from > 0 ? "..." : "";
  text += Visible(bytes.substr(from, at - from));
  text += "[" + Visible(bytes.substr(at, to - at)) + "]";
  if (to < bytes.size()) text += "...";
  return text;
}

}  // namespace

std::string Visible(std::string_view bytes, Backslash backslash) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' && backslash == Backslash::Doubled) {
      out += "\\\\";
    } else if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(ch);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    }
  }
  return out;
}

std::string Tail(std::string_view data, Backslash backslash, std::size_t length) {
  return Visible(data.size() > length ? data.substr(data.size() - length) : data, backslash);
}

::testing::AssertionResult SameBytes(std::string_view expected, std::string_view got) {
  if (expected == got) return ::testing::AssertionSuccess();
  const auto parted = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
  const auto at = static_cast<std::size_t>(parted.first - expected.begin());
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << got.size()
                                       << "; they part at byte " << at
                                       << " (marked [...])\n  expected: " << Window(expected, at)
                                       << "\n  got:      " << Window(got, at);
}

}  // namespace testing_support
