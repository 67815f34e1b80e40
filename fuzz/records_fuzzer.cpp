// The record files: REQUESTS.DAT, FILLED.DAT, CALLERS.DAT, Message.dat and
// the message base's SFNODE.DAT, each record decoded and encoded again; and
// CALLERS.DAT and Message.dat as the door and the utility look callers up in
// them and write them back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "dos/console.h"
#include "fill/messages.h"
#include "fill/msgbase/message_base.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

// Runs the same input bytes through the record layouts and then through the code that looks
// callers up in files of such records. The decoder part cuts the bytes into records of each
// layout's size and checks that decoding and encoding settle at once. The file parts write the
// bytes as the data file, search it, let the program store its record and search again. The door
// keeps its caller and counts in shared objects, so these are reset before each search that must
// depend on the file alone.
template <std::size_t N>
void CheckText(const platform::ShortText<N>& text) {
  FUZZ_CHECK(text.size() <= N, "a text field past its capacity");
}

// The layouts without an encoder of their own.
std::array<std::uint8_t, fill::NodeRecord::kSize> Encode(const fill::NodeRecord& node) {
  // Starts as all zeros, so bytes outside the directory field are the same in each encoding and
  // cannot upset the stability check.
  std::array<std::uint8_t, fill::NodeRecord::kSize> bytes{};
  bytes[fill::NodeRecord::kMessageBaseDirOffset] = static_cast<std::uint8_t>(node.message_base_dir.size());
  std::copy(node.message_base_dir.view().begin(), node.message_base_dir.view().end(),
            bytes.begin() + fill::NodeRecord::kMessageBaseDirOffset + 1);
  return bytes;
}

using door::Encode;
using fill::Encode;

// Each layout: decoding, encoding and decoding again gives the same record,
// and the encoding of that record is stable.
template <std::size_t kSize, class Decode, class Same>
void CheckRoundTrips(std::span<const std::uint8_t> bytes, Decode decode, Same same) {
  // A partial record at the end is skipped, and input shorter than one record checks nothing.
  // Adding to at, instead of subtracting from the size, avoids wrapping around on short input.
  for (std::size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
    const std::span<const std::uint8_t, kSize> record(bytes.data() + at, kSize);
    const auto first = decode(record);
    // The argument's type picks the encoder: the one above for NodeRecord, those of door and fill
    // for the other records.
    const auto encoded = Encode(first);
    const auto again = decode(std::span<const std::uint8_t, kSize>(encoded));
    // Compares decoded records and not the raw bytes, since damaged input may hold bytes that no
    // field keeps. From the first encoding on, the bytes themselves must stay the same.
    FUZZ_CHECK(same(first, again), "a record changed by encoding it, at byte " + std::to_string(at));
    FUZZ_CHECK(Encode(again) == encoded, "an encoding that is not stable, at byte " + std::to_string(at));
  }
}


void CheckDecoders(std::span<const std::uint8_t> bytes) {
  CheckRoundTrips<door::RequestRecord::kSize>(bytes, door::DecodeRequest, [](const auto& a, const auto& b) {
    CheckText(a.caller_name);
    CheckText(a.file_name);
    CheckText(a.date);
    return a.caller_name == b.caller_name && a.file_name == b.file_name && a.disc == b.disc && a.area == b.area &&
           a.filled == b.filled && a.date == b.date;
  });
  CheckRoundTrips<door::FilledRecord::kSize>(bytes, door::DecodeFilled, [](const auto& a, const auto& b) {
    return a.caller_name == b.caller_name && a.file_name == b.file_name && a.date == b.date;
  });
  CheckRoundTrips<door::CallerRecord::kSize>(bytes, door::DecodeCaller, [](const auto& a, const auto& b) {
    return a.caller_name == b.caller_name && a.requests == b.requests && a.date == b.date;
  });
  CheckRoundTrips<fill::SentRecord::kSize>(bytes, fill::DecodeSent, [](const auto& a, const auto& b) {
    return a.caller_name == b.caller_name && a.date == b.date;
  });
  CheckRoundTrips<fill::NodeRecord::kSize>(bytes, fill::DecodeNodeRecord, [](const auto& a, const auto& b) {
    return a.message_base_dir == b.message_base_dir;
  });
}

// The door's day count: found at the start of a call, stored at its end, and
// found again with the requests of this call added.
void CheckCallerRecords(std::string_view bytes, std::string_view name, std::uint8_t this_call) {
  fuzz_support::WriteScratchFile("CALLERS.DAT", bytes);
  // Clears what the previous input left, so that the search starts as at the beginning of a call.
  door::TheCaller() = door::Caller{};
  door::TheCaller().name = name;
  door::Counts() = door::RequestCounts{};
  door::FindTodaysCallerRecord();
  const door::RequestCounts found = door::Counts();
  if (found.has_caller_record) {
    // Widened before the multiplication, so a large index cannot overflow a narrower type and pass
    // the bounds check. That check must come before the record is decoded from this place.
    const std::size_t at = std::size_t{found.caller_record_index} * door::CallerRecord::kSize;
    FUZZ_CHECK(at + door::CallerRecord::kSize <= bytes.size(), "a record found past the end");
    const auto record = door::DecodeCaller(std::span<const std::uint8_t, door::CallerRecord::kSize>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, door::CallerRecord::kSize));
    FUZZ_CHECK(record.caller_name == door::TheCaller().name.view(), "another caller's record found");
    FUZZ_CHECK(record.requests == found.used_earlier_today, "the count is not the record's");
  }
  // No stored record is expected under this name, so the second half is left out for it.
  if (door::TheCaller().name == "LOCAL") return;

  // Set beside what the search left in Counts, so the store still has the found record's index and
  // earlier count at hand.
  door::Counts().requests_this_call = this_call;
  door::StoreCallerRecord();
  // An error log after the store counts as a failure, and its text becomes the message.
  FUZZ_CHECK(!fuzz_support::ScratchFileExists("ERRORS.LOG"), fuzz_support::ReadScratchFile("ERRORS.LOG"));
  // Reset so that the second search has to find the count in the file and cannot pass on values
  // still in memory.
  door::Counts() = door::RequestCounts{};
  door::FindTodaysCallerRecord();
  // The day's total stops at 255 and does not wrap: 200 earlier requests and 100 in this call give
  // 255, not 44.
  const int total = std::min(found.used_earlier_today + this_call, 255);
  FUZZ_CHECK(door::Counts().has_caller_record, "the stored record is not found for " + Visible(name));
  FUZZ_CHECK(door::Counts().used_earlier_today == total,
             std::to_string(door::Counts().used_earlier_today) + " found, " + std::to_string(total) + " stored");
}

// The utility's one message a day: a caller not yet told is recorded, and is
// then found.
void CheckSentRecords(std::string_view bytes, std::string_view name) {
  fuzz_support::WriteScratchFile(fill::kSentFileName, bytes);
  // Either answer is right here. The call is also expected to record a caller it does not find, so
  // the second call must answer true in both cases; before only chooses the wording of the
  // message.
  const bool before = fill::AlreadySentToday(name);
  FUZZ_CHECK(fill::AlreadySentToday(name), std::string(before ? "found, then" : "recorded, then") +
                                               " not found: " + Visible(name));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::StartWithConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string name = provider.ConsumeRandomLengthString(40);
  const auto this_call = provider.ConsumeIntegral<std::uint8_t>();
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  // Must come before the caller checks, so that the door looks for CALLERS.DAT in the directory
  // where the checks write it.
  door::SetHomeDirectory(fuzz_support::ScratchDir() + "/");
  CheckDecoders(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  CheckCallerRecords(bytes, name, this_call);
  CheckSentRecords(bytes, name);
  return 0;
}
