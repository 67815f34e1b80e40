// Text fields of fixed records: a length byte, then room for N characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/short_text.h"

namespace platform {

template <std::size_t N>
constexpr std::size_t TextFieldSize() {
  return N + 1;
}

// Writes the length byte and the characters; the bytes after the text are
// left as they are (zero in a fresh record).
template <std::size_t N>
void PutTextField(std::span<std::uint8_t> record, std::size_t offset, const ShortText<N>& text) {
  record[offset] = static_cast<std::uint8_t>(text.size());
  std::copy(text.view().begin(), text.view().end(), record.begin() + static_cast<std::ptrdiff_t>(offset + 1));
}

// A length byte beyond the field's capacity (a damaged file) reads as the
// capacity, so a text never takes bytes of the next field.
template <std::size_t N>
ShortText<N> GetTextField(std::span<const std::uint8_t> record, std::size_t offset) {
  const std::size_t length = std::min<std::size_t>(record[offset], N);
  const auto* first = reinterpret_cast<const char*>(record.data() + offset + 1);
  return ShortText<N>(std::string_view(first, length));
}

}  // namespace platform
