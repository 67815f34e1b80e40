// Table-driven byte parsers: each state has a table of byte ranges, in order,
// each range with what its bytes do and the state that follows.
#pragma once

#include <cstdint>

namespace platform {

template <class Action, class State>
struct ByteTransition {
  std::uint8_t first;
  std::uint8_t last;
  Action action;
  State next;
};

// The ranges cover 0x00-0xFF in order without gaps, so no byte can leave the
// parser without a way on.
template <class Table>
constexpr bool CoversEveryByte(const Table& table) {
  unsigned next = 0;
  for (const auto& t : table) {
    if (t.first != next || t.last < t.first) return false;
    next = t.last + 1u;
  }
  return next == 0x100;
}

}  // namespace platform
