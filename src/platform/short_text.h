// A text of at most N characters that cuts on assignment, the way a fixed-width
// string field or a 255-character line behaves. Characters are code page 437 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

template <std::size_t N>
class ShortText {
  static_assert(N >= 1 && N <= 255, "a short text holds 1 to 255 characters");

 public:
  static constexpr std::size_t kCapacity = N;

  ShortText() = default;
  ShortText(std::string_view text) { Assign(text); }  // NOLINT: cuts like an assignment
  ShortText(const char* text) { Assign(text); }       // NOLINT
  template <std::size_t M>
  ShortText(const ShortText<M>& other) { Assign(other.view()); }  // NOLINT

  ShortText& operator=(std::string_view text) { Assign(text); return *this; }
  ShortText& operator=(const char* text) { Assign(text); return *this; }

  // Appends what fits; the rest is cut.
  ShortText& operator+=(std::string_view text) {
    text_.append(text.substr(0, N - text_.size()));
    return *this;
  }
  ShortText& operator+=(char c) {
    if (text_.size() < N) text_.push_back(c);
    return *this;
  }

  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  char operator[](std::size_t i) const { return text_[i]; }

  friend bool operator==(const ShortText& a, std::string_view b) { return a.view() == b; }
  // Two short texts compare by their characters. Without this the one above
  // would take either side converted, which C++20 finds ambiguous.
  template <std::size_t M>
  friend bool operator==(const ShortText& a, const ShortText<M>& b) { return a.view() == b.view(); }

 private:
  void Assign(std::string_view text) { text_.assign(text.substr(0, N)); }
  std::string text_;
};

}  // namespace platform
