// The terminal key decoder: bytes that arrive together decode to the same
// keys however the reads split them, no input leaves it stuck once its time
// runs out, and UTF-8 text of code page 437 characters comes back as them.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/key_decoder.h"
#include "support/fuzz_support.h"

namespace {

using platform::KeyDecoder;
using platform::PcKey;
using fuzz_support::Visible;

std::string Keys(const std::vector<PcKey>& keys) {
  std::string text;
  for (const PcKey& key : keys) text += "(" + std::to_string(key.ascii) + "," + std::to_string(key.scan) + ")";
  return text;
}

void Append(std::vector<PcKey>& to, const std::vector<PcKey>& keys) {
  for (const PcKey& key : keys) {
    FUZZ_CHECK(!(key == PcKey{}), "an empty key");
    to.push_back(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const KeyDecoder::TimePoint start{};

  KeyDecoder timed;  // reads with pauses between them, some past the Escape time-out
  KeyDecoder split;  // the same reads, all at one moment
  KeyDecoder whole;  // everything in one read at that moment
  KeyDecoder bytewise;
  std::vector<PcKey> split_keys, whole_keys, byte_keys, timed_keys;
  std::string all;
  KeyDecoder::TimePoint now = start;
  while (provider.remaining_bytes() > 0) {
    now += std::chrono::milliseconds(provider.ConsumeIntegralInRange(0, 120));
    const std::string chunk = provider.ConsumeRandomLengthString(24);
    if (provider.ConsumeBool()) Append(timed_keys, timed.Settle(now));
    Append(timed_keys, timed.Feed(chunk, now));
    Append(split_keys, split.Feed(chunk, start));
    for (const char c : chunk) Append(byte_keys, bytewise.Feed(std::string(1, c), start));
    all += chunk;
  }
  Append(whole_keys, whole.Feed(all, start));
  FUZZ_CHECK(split_keys == whole_keys, "split " + Keys(split_keys) + ", whole " + Keys(whole_keys) + " for " + Visible(all));
  FUZZ_CHECK(byte_keys == whole_keys, "bytewise " + Keys(byte_keys) + ", whole " + Keys(whole_keys) + " for " + Visible(all));

  const KeyDecoder::TimePoint later = now + std::chrono::seconds(1);
  for (KeyDecoder* decoder : {&timed, &split, &whole, &bytewise}) {
    if (decoder->Pending()) FUZZ_CHECK(decoder->Deadline() <= later, "a deadline beyond the time-out");
    Append(timed_keys, decoder->Settle(later));
    FUZZ_CHECK(!decoder->Pending(), "still pending after its time ran out, for " + Visible(all));
  }

  // Code page 437 text as a terminal shows it reads back as the same bytes;
  // its control characters and 7Fh are shown as glyphs no key gives.
  std::string cp437;
  for (const char c : all) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b < 0x7F) || b >= 0x80) cp437 += c;
  }
  const std::string back = platform::Utf8ToCp437(platform::Cp437ToUtf8(cp437));
  FUZZ_CHECK(back == cp437, Visible(cp437) + " reads back as " + Visible(back));
  FUZZ_CHECK(platform::Utf8ToCp437(all).size() <= all.size(), "more characters than bytes");
  return 0;
}
