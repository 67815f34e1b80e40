#include "platform/cp437.h"

#include <array>
#include <span>

#include "platform/ascii.h"
#include "platform/byte_table.h"

namespace platform {
namespace {

// clang-format off
constexpr std::array<std::string_view, 256> kGlyphs = {
    "\x20", "\xe2\x98\xba", "\xe2\x98\xbb", "\xe2\x99\xa5", "\xe2\x99\xa6", "\xe2\x99\xa3", "\xe2\x99\xa0", "\xe2\x80\xa2",
    "\xe2\x97\x98", "\xe2\x97\x8b", "\xe2\x97\x99", "\xe2\x99\x82", "\xe2\x99\x80", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x98\xbc",
    "\xe2\x96\xba", "\xe2\x97\x84", "\xe2\x86\x95", "\xe2\x80\xbc", "\xc2\xb6", "\xc2\xa7", "\xe2\x96\xac", "\xe2\x86\xa8",
    "\xe2\x86\x91", "\xe2\x86\x93", "\xe2\x86\x92", "\xe2\x86\x90", "\xe2\x88\x9f", "\xe2\x86\x94", "\xe2\x96\xb2", "\xe2\x96\xbc",
    "\x20", "\x21", "\x22", "\x23", "\x24", "\x25", "\x26", "\x27",
    "\x28", "\x29", "\x2a", "\x2b", "\x2c", "\x2d", "\x2e", "\x2f",
    "\x30", "\x31", "\x32", "\x33", "\x34", "\x35", "\x36", "\x37",
    "\x38", "\x39", "\x3a", "\x3b", "\x3c", "\x3d", "\x3e", "\x3f",
    "\x40", "\x41", "\x42", "\x43", "\x44", "\x45", "\x46", "\x47",
    "\x48", "\x49", "\x4a", "\x4b", "\x4c", "\x4d", "\x4e", "\x4f",
    "\x50", "\x51", "\x52", "\x53", "\x54", "\x55", "\x56", "\x57",
    "\x58", "\x59", "\x5a", "\x5b", "\x5c", "\x5d", "\x5e", "\x5f",
    "\x60", "\x61", "\x62", "\x63", "\x64", "\x65", "\x66", "\x67",
    "\x68", "\x69", "\x6a", "\x6b", "\x6c", "\x6d", "\x6e", "\x6f",
    "\x70", "\x71", "\x72", "\x73", "\x74", "\x75", "\x76", "\x77",
    "\x78", "\x79", "\x7a", "\x7b", "\x7c", "\x7d", "\x7e", "\xe2\x8c\x82",
    "\xc3\x87", "\xc3\xbc", "\xc3\xa9", "\xc3\xa2", "\xc3\xa4", "\xc3\xa0", "\xc3\xa5", "\xc3\xa7",
    "\xc3\xaa", "\xc3\xab", "\xc3\xa8", "\xc3\xaf", "\xc3\xae", "\xc3\xac", "\xc3\x84", "\xc3\x85",
    "\xc3\x89", "\xc3\xa6", "\xc3\x86", "\xc3\xb4", "\xc3\xb6", "\xc3\xb2", "\xc3\xbb", "\xc3\xb9",
    "\xc3\xbf", "\xc3\x96", "\xc3\x9c", "\xc2\xa2", "\xc2\xa3", "\xc2\xa5", "\xe2\x82\xa7", "\xc6\x92",
    "\xc3\xa1", "\xc3\xad", "\xc3\xb3", "\xc3\xba", "\xc3\xb1", "\xc3\x91", "\xc2\xaa", "\xc2\xba",
    "\xc2\xbf", "\xe2\x8c\x90", "\xc2\xac", "\xc2\xbd", "\xc2\xbc", "\xc2\xa1", "\xc2\xab", "\xc2\xbb",
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82", "\xe2\x94\xa4", "\xe2\x95\xa1", "\xe2\x95\xa2", "\xe2\x95\x96",
    "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97", "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90",
    "\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\xac", "\xe2\x94\x9c", "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6", "\xe2\x95\xa0", "\xe2\x95\x90", "\xe2\x95\xac", "\xe2\x95\xa7",
    "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99", "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab",
    "\xe2\x95\xaa", "\xe2\x94\x98", "\xe2\x94\x8c", "\xe2\x96\x88", "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",
    "\xce\xb1", "\xc3\x9f", "\xce\x93", "\xcf\x80", "\xce\xa3", "\xcf\x83", "\xc2\xb5", "\xcf\x84",
    "\xce\xa6", "\xce\x98", "\xce\xa9", "\xce\xb4", "\xe2\x88\x9e", "\xcf\x86", "\xce\xb5", "\xe2\x88\xa9",
    "\xe2\x89\xa1", "\xc2\xb1", "\xe2\x89\xa5", "\xe2\x89\xa4", "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7", "\xe2\x89\x88",
    "\xc2\xb0", "\xe2\x88\x99", "\xc2\xb7", "\xe2\x88\x9a", "\xe2\x81\xbf", "\xc2\xb2", "\xe2\x96\xa0", "\xc2\xa0",
};
// clang-format on

bool StaysControl(unsigned char c) {
  return c == Ascii::Cr || c == Ascii::Lf || c == Ascii::Bs || c == Ascii::Tab || c == Ascii::Bel || c == Ascii::Esc;
}

// The code point a glyph's UTF-8 text stands for (the table holds only
// well-formed one- to three-byte texts).
constexpr char32_t CodePointOf(std::string_view utf8) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(utf8[i])); };
  switch (utf8.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    default: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
}

constexpr unsigned kFirstHigh = 0x80;
constexpr std::size_t kHighCount = 128;

// The code points of characters 128-255, in order.
constexpr std::array<char32_t, kHighCount> kHighCodePoints = [] {
  std::array<char32_t, kHighCount> points{};
  for (std::size_t i = 0; i < kHighCount; ++i) points[i] = CodePointOf(kGlyphs[kFirstHigh + i]);
  return points;
}();

using State = Utf8ToCp437::State;
using Action = Utf8ToCp437::Action;

// What a byte does in a state: bytes first..last run `action`, then the
// decoder is in `next`.
using Transition = ByteTransition<Action, State>;

// C0 and C1 could only start overlong forms, F5-FF characters beyond U+10FFFF.
constexpr Transition kStart[] = {
    {0x00, 0x7F, Action::Ascii, State::Start}, {0x80, 0xC1, Action::Drop, State::Start},
    {0xC2, 0xDF, Action::Lead2, State::Tail1}, {0xE0, 0xE0, Action::Lead3, State::E0Tail},
    {0xE1, 0xEC, Action::Lead3, State::Tail2}, {0xED, 0xED, Action::Lead3, State::EdTail},
    {0xEE, 0xEF, Action::Lead3, State::Tail2}, {0xF0, 0xF0, Action::Lead4, State::F0Tail},
    {0xF1, 0xF3, Action::Lead4, State::Tail3}, {0xF4, 0xF4, Action::Lead4, State::F4Tail},
    {0xF5, 0xFF, Action::Drop, State::Start},
};

// A continuation byte in `low`..`high` goes on to `next` (Last: the
// character is complete); any other byte cuts the sequence short.
constexpr std::array<Transition, 3> Continuation(std::uint8_t low, std::uint8_t high, Action action, State next) {
  return {{{0x00, static_cast<std::uint8_t>(low - 1), Action::Reprocess, State::Start},
           {low, high, action, next},
           {static_cast<std::uint8_t>(high + 1), 0xFF, Action::Reprocess, State::Start}}};
}

constexpr auto kTail1 = Continuation(0x80, 0xBF, Action::Last, State::Start);
constexpr auto kTail2 = Continuation(0x80, 0xBF, Action::Tail, State::Tail1);
constexpr auto kTail3 = Continuation(0x80, 0xBF, Action::Tail, State::Tail2);
constexpr auto kE0Tail = Continuation(0xA0, 0xBF, Action::Tail, State::Tail1);  // below: overlong
constexpr auto kEdTail = Continuation(0x80, 0x9F, Action::Tail, State::Tail1);  // above: surrogates
constexpr auto kF0Tail = Continuation(0x90, 0xBF, Action::Tail, State::Tail2);  // below: overlong
constexpr auto kF4Tail = Continuation(0x80, 0x8F, Action::Tail, State::Tail2);  // above: beyond U+10FFFF

constexpr std::span<const Transition> TableOf(State state) {
  switch (state) {
    case State::Start: return kStart;
    case State::Tail1: return kTail1;
    case State::Tail2: return kTail2;
    case State::Tail3: return kTail3;
    case State::E0Tail: return kE0Tail;
    case State::EdTail: return kEdTail;
    case State::F0Tail: return kF0Tail;
    case State::F4Tail: return kF4Tail;
  }
  return kStart;
}

// Every table covers every byte, and Start never reprocesses, so every byte
// is read at most twice.
constexpr bool TablesSound() {
  for (State s : {State::Start, State::Tail1, State::Tail2, State::Tail3, State::E0Tail, State::EdTail, State::F0Tail,
                  State::F4Tail}) {
    if (!CoversEveryByte(TableOf(s))) return false;
  }
  for (const Transition& t : kStart) {
    if (t.action == Action::Reprocess) return false;
  }
  return true;
}
static_assert(TablesSound());

constexpr std::uint8_t kContinuationBits = 0x3F;
constexpr int kContinuationShift = 6;

}  // namespace

std::string_view Cp437Glyph(unsigned char c) { return kGlyphs[c]; }

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x7F && (c >= 0x20 || StaysControl(c))) {
      out.push_back(ch);
    } else {
      out.append(kGlyphs[c]);
    }
  }
  return out;
}

std::optional<char> Cp437FromCodePoint(char32_t code_point) {
  if (code_point < kFirstHigh) return static_cast<char>(code_point);
  for (std::size_t i = 0; i < kHighCount; ++i) {
    if (kHighCodePoints[i] == code_point) return static_cast<char>(kFirstHigh + i);
  }
  return std::nullopt;
}

std::optional<char> Utf8ToCp437::Feed(std::uint8_t byte) { return Run(state_, byte); }

std::optional<char> Utf8ToCp437::Run(State state, std::uint8_t byte) {
  for (const Transition& t : TableOf(state)) {
    if (byte < t.first || byte > t.last) continue;
    state_ = t.next;
    switch (t.action) {
      case Action::Ascii: return static_cast<char>(byte);
      case Action::Lead2: code_point_ = byte & 0x1Fu; return std::nullopt;
      case Action::Lead3: code_point_ = byte & 0x0Fu; return std::nullopt;
      case Action::Lead4: code_point_ = byte & 0x07u; return std::nullopt;
      case Action::Tail:
        code_point_ = (code_point_ << kContinuationShift) | (byte & kContinuationBits);
        return std::nullopt;
      case Action::Last:
        return Cp437FromCodePoint((code_point_ << kContinuationShift) | (byte & kContinuationBits));
      case Action::Drop: return std::nullopt;
      case Action::Reprocess: return Run(t.next, byte);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace platform
