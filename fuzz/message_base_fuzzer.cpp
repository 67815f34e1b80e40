// The message base writer's input: SFNODE.DAT, and a conference's .PTR, .DAT
// and .IDX files as the board and other posters left them, damaged or not.
// One message is posted; the files must then hold it whole after what was
// there, numbered after the last header.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dos/console.h"
#include "fill/msgbase/message_base.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

// Posts one message into a conference whose three files hold arbitrary bytes, then reads the files
// back raw and checks them field by field. Before that, the node record and the conference file
// test are checked on their own. The expected places are worked out from the old file sizes: whole
// records stay as they were, and the new one follows the last whole one, over any partial record
// at the end. The posted header links the checks, since its record numbers, message number and
// name must reappear in the written files.
constexpr std::size_t kTextRecord = 128;
constexpr std::size_t kTextCapacity = 127;
constexpr std::size_t kHeader = fill::MessageHeader::kSize;
constexpr std::size_t kIndexEntry = 16;
// Header fields used by the checks.
constexpr std::size_t kToField = 49;
constexpr std::size_t kFirstTextRecordField = 160;
constexpr std::size_t kTextRecordCountField = 162;
constexpr std::size_t kConferenceField = 164;
constexpr std::size_t kNumberField = 166;
constexpr std::size_t kIndexToCrc = 4;
constexpr std::size_t kIndexNumber = 8;

// Reads a little-endian number of up to 4 bytes, so the bytes 34h 12h give 1234h. The caller must
// make sure that at + width lies within bytes.
std::uint32_t Get(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Only whole headers count, and the last one alone decides the number, whatever the others hold.
// Without one the numbering starts at 1, and a negative last number gives 0. The addition is done
// unsigned because 7FFFFFFFh + 1 would overflow a signed value; it becomes the lowest negative
// number instead.
std::int32_t NextNumber(std::string_view old_headers) {
  const std::size_t count = old_headers.size() / kHeader;
  if (count == 0) return 1;
  const auto last = static_cast<std::int32_t>(Get(old_headers, (count - 1) * kHeader + kNumberField, 4));
  return last < 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(last) + 1);
}

void CheckNodeRecord(std::string_view node_bytes, bool conference_file) {
  fuzz_support::WriteScratchFile("SFNODE.DAT", node_bytes);
  if (conference_file) fuzz_support::WriteScratchFile("SFMCONF.DAT", "");
  const std::string sf_path = fuzz_support::ScratchDir() + "/";
  fill::NodeRecord node;
  // A marker value, which shows whether a failed read leaves the caller's record alone.
  node.message_base_dir = "unchanged";
  const std::uint16_t result = fill::ReadNodeRecord(sf_path, node);
  if (node_bytes.size() < fill::NodeRecord::kSize) {
    FUZZ_CHECK(result == fill::kDiskReadError, "a short SFNODE.DAT read with result " + std::to_string(result));
    FUZZ_CHECK(node.message_base_dir == "unchanged", "a failed read changed the record");
  } else {
    FUZZ_CHECK(result == 0, "SFNODE.DAT read with result " + std::to_string(result));
    // The length byte can be anything up to 255 in a damaged file, so the expected length is held
    // to the field's capacity.
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(node_bytes[fill::NodeRecord::kMessageBaseDirOffset]),
                              fill::NodeRecord::kMessageBaseDirCapacity);
    FUZZ_CHECK(node.message_base_dir == node_bytes.substr(fill::NodeRecord::kMessageBaseDirOffset + 1, length),
               Visible(node.message_base_dir.view()));
  }
  // Comparing the two truth values checks both cases at once: the file is reported when it was
  // written and missed when it was not. It is written empty, so its presence alone must be enough.
  FUZZ_CHECK((fill::CheckConferenceFile(sf_path) == 0) == conference_file, "SFMCONF.DAT misreported");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::StartWithConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto number = provider.ConsumeIntegral<std::uint16_t>();
  const bool conference_file = provider.ConsumeBool();
  fill::MessageHeader header;
  header.to = provider.ConsumeRandomLengthString(40);
  header.date_time = provider.ConsumeRandomLengthString(20);
  const std::string node_bytes = provider.ConsumeRandomLengthString(300);
  const std::string old_headers = provider.ConsumeRandomLengthString(1200);
  const std::string old_text = provider.ConsumeRandomLengthString(1200);
  const std::string old_index = provider.ConsumeRandomLengthString(100);
  const std::string body = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  CheckNodeRecord(node_bytes, conference_file);

  std::filesystem::create_directory(fuzz_support::ScratchPath("base"));
  const std::string base = fuzz_support::ScratchDir() + "/base/";
  const auto file = [&](std::string_view extension) {
    return "base/" + fill::ConferenceFileName("", number, extension);
  };
  fuzz_support::WriteScratchFile(file(".PTR"), old_headers);
  fuzz_support::WriteScratchFile(file(".DAT"), old_text);
  fuzz_support::WriteScratchFile(file(".IDX"), old_index);

  fill::Conference conference;
  FUZZ_CHECK(conference.OpenConference(base, number) == 0, "the conference did not open");
  const std::uint16_t result = conference.PostMessage(header, body);
  // Closed before the result is checked and before the files are read back below.
  conference.CloseConference();
  FUZZ_CHECK(result == 0, "posting failed with " + std::to_string(result));

  // The text: up to its first NUL, in 127-character records after the whole
  // records that were there.
  const std::string_view text = std::string_view(body).substr(0, std::min(body.find('\0'), fill::kTextBufferSize - 1));
  // The division drops a partial record. An old file of 300 bytes holds 2 whole records, so the
  // new text starts at record 2 and replaces the 44 bytes left over.
  const std::size_t first = old_text.size() / kTextRecord;
  // Rounds up: 127 characters fill one record, 128 need two, and an empty text needs none.
  const std::size_t records = (text.size() + kTextCapacity - 1) / kTextCapacity;
  // PostMessage is expected to fill in these fields of the header it was given.
  FUZZ_CHECK(header.first_text_record == first, std::to_string(header.first_text_record));
  FUZZ_CHECK(header.text_record_count == records, std::to_string(header.text_record_count));
  const std::string new_text = fuzz_support::ReadScratchFile(file(".DAT"));
  if (records == 0) {
    // With no record to write, even a partial record at the end must stay as it was.
    FUZZ_CHECK(new_text == old_text, "an empty text changed the .DAT file");
  } else {
    // The last record takes its full 128 bytes however short its text. A text of 130 characters is
    // split into 127 and 3 and takes 256 bytes.
    FUZZ_CHECK(new_text.size() == (first + records) * kTextRecord, "a .DAT file of " + std::to_string(new_text.size()));
    FUZZ_CHECK(new_text.compare(0, first * kTextRecord, old_text, 0, first * kTextRecord) == 0, "old text changed");
    std::string posted;
    for (std::size_t r = first; r < first + records; ++r) {
      const std::size_t length = static_cast<std::uint8_t>(new_text[r * kTextRecord]);
      // Checked before the append, as a greater length would take in bytes of the next record.
      FUZZ_CHECK(length <= kTextCapacity, "a text record of " + std::to_string(length));
      posted.append(new_text, r * kTextRecord + 1, length);
    }
    FUZZ_CHECK(posted == text, "the text reads back as " + Visible(posted));
  }

  // The header after the whole headers that were there, numbered after the last.
  const std::string new_headers = fuzz_support::ReadScratchFile(file(".PTR"));
  const std::size_t position = old_headers.size() / kHeader;
  FUZZ_CHECK(new_headers.size() == (position + 1) * kHeader, "a .PTR file of " + std::to_string(new_headers.size()));
  // Only the whole headers are compared; bytes of a partial one after them are replaced by the new
  // header.
  FUZZ_CHECK(new_headers.compare(0, position * kHeader, old_headers, 0, position * kHeader) == 0, "old headers changed");
  const std::string_view written = std::string_view(new_headers).substr(position * kHeader);
  FUZZ_CHECK(header.message_number == NextNumber(old_headers), std::to_string(header.message_number));
  FUZZ_CHECK(Get(written, kNumberField, 4) == static_cast<std::uint32_t>(header.message_number), "number");
  FUZZ_CHECK(Get(written, kFirstTextRecordField, 2) == first, "first text record");
  FUZZ_CHECK(Get(written, kTextRecordCountField, 2) == records, "text record count");
  FUZZ_CHECK(Get(written, kConferenceField, 2) == number, "conference");
  // The field is a length byte followed by its characters. It is compared with the name the header
  // holds, not with the string taken from the input, which the header field may have shortened.
  FUZZ_CHECK(written.substr(kToField + 1, static_cast<std::uint8_t>(written[kToField])) == header.to.view(),
             "to " + Visible(written.substr(kToField, 31)));

  // The index entry after the whole entries that were there.
  const std::string new_index = fuzz_support::ReadScratchFile(file(".IDX"));
  // An old index of 100 bytes has 6 whole entries and 4 bytes over, so the new file must be 7
  // entries or 112 bytes long.
  const std::size_t entry = old_index.size() / kIndexEntry;
  FUZZ_CHECK(new_index.size() == (entry + 1) * kIndexEntry, "an .IDX file of " + std::to_string(new_index.size()));
  FUZZ_CHECK(new_index.compare(0, entry * kIndexEntry, old_index, 0, entry * kIndexEntry) == 0, "old entries changed");
  // The checksum must be taken over the name as the header holds it, so that the index entry and
  // the header agree on the addressee.
  FUZZ_CHECK(Get(new_index, entry * kIndexEntry + kIndexToCrc, 4) == fill::NameCrc(header.to.view()), "to CRC");
  FUZZ_CHECK(Get(new_index, entry * kIndexEntry + kIndexNumber, 4) == static_cast<std::uint32_t>(header.message_number),
             "index number");
  return 0;
}
