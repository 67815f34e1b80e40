// A UTF-8 caller's bytes: the decoder keeps every ASCII byte in its order
// whatever surrounds it, gives only characters whose UTF-8 reads back as the
// same characters, and is back at a character's start after an ASCII byte;
// the cursor report reader gives only numbers within its cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "door/runtime/caller_charset.h"
#include "platform/cp437.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

std::string AsciiOf(std::string_view bytes) {
  std::string ascii;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  }
  return ascii;
}

std::string Decode(std::string_view bytes, platform::Utf8ToCp437& decoder) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (const auto key = decoder.Feed(byte)) out.push_back(*key);
    if (byte < 0x80) {
      FUZZ_CHECK(decoder.state() == platform::Utf8ToCp437::State::Start, "mid-character after an ASCII byte");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  platform::Utf8ToCp437 decoder;
  const std::string keys = Decode(input, decoder);
  FUZZ_CHECK(keys.size() <= input.size(), "more characters than bytes");
  FUZZ_CHECK(AsciiOf(keys) == AsciiOf(input), "ASCII lost or added: " + Visible(input) + " gave " + Visible(keys));

  std::string utf8;
  for (const char c : keys) {
    const auto byte = static_cast<unsigned char>(c);
    utf8 += byte < 0x80 ? std::string(1, c) : std::string(platform::Cp437Glyph(byte));
  }
  platform::Utf8ToCp437 again;
  FUZZ_CHECK(Decode(utf8, again) == keys, "the characters do not read back from their UTF-8: " + Visible(keys));

  door::PositionReportReader reader;
  for (const char c : input) {
    if (const auto at = reader.Feed(static_cast<std::uint8_t>(c))) {
      FUZZ_CHECK(at->row >= 0 && at->row <= door::PositionReportReader::kMaxNumber &&
                     at->column >= 0 && at->column <= door::PositionReportReader::kMaxNumber,
                 "a report beyond the cap: " + std::to_string(at->row) + ";" + std::to_string(at->column));
    }
  }
  return 0;
}
