/*
 * Appends one message to the three files of a conference, and reads the setup files that lead to
 * them. OpenConference must have succeeded before PostMessage, which holds the append lock on the
 * .PTR handle while WriteText, WriteHeader and WriteIndexEntry run in that order. The order
 * matters because the first two fill header fields that the next step stores: the text position
 * goes into the header record, the message number into the index entry. Records are built as byte
 * arrays from constant offsets, so struct padding and the host's byte order play no part. The
 * helpers take failures from the share layer's last error, which is one state shared by the calls.
 */
#include "fill/msgbase/message_base.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "platform/idle.h"
#include "platform/text_field.h"

namespace fill {
namespace {

using dos::LockFunction;
using dos::ShareKind;
using platform::DosError;
using platform::DosHandle;
using platform::kNoHandle;
using platform::SeekMethod;

using platform::TextFieldSize;

// MessageTextRecord: SFMSGnn.DAT.
namespace text_field {
constexpr std::size_t kSize = 128;
constexpr std::size_t kLength = 0;
constexpr std::size_t kCharacters = 1;
// The length byte leaves 127 characters, so a text of 300 takes three records holding 127, 127 and
// 46.
constexpr std::size_t kCapacity = kSize - kCharacters;
}  // namespace text_field
static_assert(text_field::kCharacters + text_field::kCapacity == text_field::kSize);
static_assert(text_field::kCapacity == 127);

// MessageHeader: SFMSGnn.PTR.
namespace header_field {
constexpr std::size_t kDateTime = 0;
constexpr std::size_t kFrom = 18;
constexpr std::size_t kTo = 49;
constexpr std::size_t kZeros1 = 80;  // 31 bytes of 0
constexpr std::size_t kZeros1Length = 31;
constexpr std::size_t kSubject = 111;
constexpr std::size_t kStatus = 152;
// The next three fields are 16 bits wide and the message number after them 32, each stored with
// its low byte first.
constexpr std::size_t kFirstTextRecord = 160;
constexpr std::size_t kTextRecordCount = 162;
constexpr std::size_t kConference = 164;
constexpr std::size_t kMessageNumber = 166;
constexpr std::size_t kAfterNumber = 170;  // 32 bits of 0, copied into the index entry
constexpr std::size_t kAfterNumberLength = 4;
constexpr std::size_t kBlanks1 = 174;  // 41 blanks
constexpr std::size_t kBlanks1Length = 41;
constexpr std::size_t kZeros2 = 215;  // 17 bytes of 0
constexpr std::size_t kZeros2Length = 17;
constexpr std::size_t kBlanks2 = 232;  // 24 blanks
constexpr std::size_t kBlanks2Length = 24;
}  // namespace header_field
// A text field takes one byte more than its capacity: 17 characters of date and time end at 18,
// where the from name starts. The chain of asserts stops the build when a changed offset or width
// leaves a gap or an overlap.
static_assert(header_field::kDateTime + TextFieldSize<17>() == header_field::kFrom);
static_assert(header_field::kFrom + TextFieldSize<30>() == header_field::kTo);
static_assert(header_field::kTo + TextFieldSize<30>() == header_field::kZeros1);
static_assert(header_field::kZeros1 + header_field::kZeros1Length == header_field::kSubject);
static_assert(header_field::kSubject + TextFieldSize<40>() == header_field::kStatus);
static_assert(header_field::kStatus + MessageHeader::kStatusBytes == header_field::kFirstTextRecord);
static_assert(header_field::kStatus + MessageHeader::kSetStatusByte == 157);
static_assert(header_field::kFirstTextRecord + 2 == header_field::kTextRecordCount);
static_assert(header_field::kTextRecordCount + 2 == header_field::kConference);
static_assert(header_field::kConference + 2 == header_field::kMessageNumber);
static_assert(header_field::kMessageNumber + 4 == header_field::kAfterNumber);
static_assert(header_field::kAfterNumber + header_field::kAfterNumberLength == header_field::kBlanks1);
static_assert(header_field::kBlanks1 + header_field::kBlanks1Length == header_field::kZeros2);
static_assert(header_field::kZeros2 + header_field::kZeros2Length == header_field::kBlanks2);
static_assert(header_field::kBlanks2 + header_field::kBlanks2Length == MessageHeader::kSize);
static_assert(MessageHeader::kSize == 256);

// MessageIndexEntry: SFMSGnn.IDX.
namespace index_field {
constexpr std::size_t kSize = 16;
constexpr std::size_t kFromCrc = 0;
constexpr std::size_t kToCrc = 4;
constexpr std::size_t kMessageNumber = 8;
constexpr std::size_t kAfterNumber = 12;  // header bytes 170-173
}  // namespace index_field
static_assert(index_field::kFromCrc + 4 == index_field::kToCrc);
static_assert(index_field::kToCrc + 4 == index_field::kMessageNumber);
static_assert(index_field::kMessageNumber + 4 == index_field::kAfterNumber);
static_assert(index_field::kAfterNumber + header_field::kAfterNumberLength == index_field::kSize);

// 105 bytes before the field, its length byte and 150 characters make up the 256.
static_assert(NodeRecord::kMessageBaseDirOffset + TextFieldSize<NodeRecord::kMessageBaseDirCapacity>() ==
              NodeRecord::kSize);

using TextRecord = std::array<std::uint8_t, text_field::kSize>;
using HeaderBytes = std::array<std::uint8_t, MessageHeader::kSize>;
using IndexBytes = std::array<std::uint8_t, index_field::kSize>;

constexpr std::uint8_t kBlank = ' ';
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;  // CRC-32, reflected
constexpr std::uint32_t kCrcStart = 0xFFFFFFFF;
constexpr int kBitsPerByte = 8;
constexpr std::uint32_t kLowByte = 0xFF;

// A poster waits this long for the conference's append lock: holders keep it
// for one message only, so a lock that has not come in this time never will.
constexpr std::chrono::seconds kAppendWait{3};
constexpr std::chrono::milliseconds kAppendRetryPause{2};

// Entry i is the effect of the byte i after eight single-bit steps, which lets NameCrc take a
// whole byte at a time. The reflected form shifts right and tests the lowest bit: entry 0 stays 0,
// and entry 128 is the polynomial itself, because its one set bit reaches the bottom only at the
// eighth step.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < kBitsPerByte; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kCrcPolynomial : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Low byte first: 300 is stored as 2C 01 in hexadecimal. Neither this nor Put32 checks the offset,
// so the field must lie within the record.
void Put16(std::span<std::uint8_t> record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value & kLowByte);
  record[offset + 1] = static_cast<std::uint8_t>(value >> kBitsPerByte);
}

void Put32(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    record[offset + i] = static_cast<std::uint8_t>((value >> (kBitsPerByte * i)) & kLowByte);
  }
}

std::uint32_t Get32(std::span<const std::uint8_t> record, std::size_t offset) {
  std::uint32_t value = 0;
  // Each byte is widened before the shift; as a plain int, a byte of 128 or more shifted by 24
  // would reach the sign bit.
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(record[offset + i]) << (kBitsPerByte * i);
  return value;
}

void Fill(std::span<std::uint8_t> record, std::size_t offset, std::size_t length, std::uint8_t value) {
  std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(offset), length, value);
}

// Copies the header as it stands at the call, so the text position, conference and message number
// must already be set. WriteText and WriteHeader see to that.
HeaderBytes EncodeHeader(const MessageHeader& header) {
  HeaderBytes bytes{};
  platform::PutTextField(bytes, header_field::kDateTime, header.date_time);
  platform::PutTextField(bytes, header_field::kFrom, header.from);
  platform::PutTextField(bytes, header_field::kTo, header.to);
  Fill(bytes, header_field::kZeros1, header_field::kZeros1Length, 0);
  platform::PutTextField(bytes, header_field::kSubject, header.subject);
  std::copy(header.status.begin(), header.status.end(), bytes.begin() + header_field::kStatus);
  Put16(bytes, header_field::kFirstTextRecord, header.first_text_record);
  Put16(bytes, header_field::kTextRecordCount, header.text_record_count);
  Put16(bytes, header_field::kConference, header.conference);
  // The signed number is stored by its bit pattern, and WriteHeader casts it back the same way, so
  // a negative number survives the round trip.
  Put32(bytes, header_field::kMessageNumber, static_cast<std::uint32_t>(header.message_number));
  Fill(bytes, header_field::kAfterNumber, header_field::kAfterNumberLength, 0);
  Fill(bytes, header_field::kBlanks1, header_field::kBlanks1Length, kBlank);
  Fill(bytes, header_field::kZeros2, header_field::kZeros2Length, 0);
  Fill(bytes, header_field::kBlanks2, header_field::kBlanks2Length, kBlank);
  return bytes;
}

IndexBytes EncodeIndexEntry(const MessageHeader& header) {
  IndexBytes bytes{};
  Put32(bytes, index_field::kFromCrc, NameCrc(header.from));
  Put32(bytes, index_field::kToCrc, NameCrc(header.to));
  Put32(bytes, index_field::kMessageNumber, static_cast<std::uint32_t>(header.message_number));
  // The copy of header bytes 170-173, which the header always holds as 0.
  Fill(bytes, index_field::kAfterNumber, header_field::kAfterNumberLength, 0);
  return bytes;
}

// The piece must be no longer than 127 characters, which WriteText ensures by its cutting. Bytes
// after a shorter piece stay 0, and the length byte tells where the text ends.
TextRecord EncodeTextRecord(std::string_view piece) {
  TextRecord bytes{};
  bytes[text_field::kLength] = static_cast<std::uint8_t>(piece.size());
  std::copy(piece.begin(), piece.end(), bytes.begin() + text_field::kCharacters);
  return bytes;
}

// One more than the last number; 0 after a negative one. The sum wraps as the
// 32-bit field does rather than overflowing.
std::int32_t NextMessageNumber(std::int32_t last) {
  if (last < 0) return 0;
  // Added as unsigned because signed overflow is undefined: 2147483647 is followed by -2147483648,
  // and the number after that is 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(last) + 1);
}

// Opens a file read/write deny-none and puts the open mode back.
DosHandle OpenDenyNone(std::string_view path) {
  dos::SetShareMode(ShareKind::ReadWriteDenyNone);
  // Callers read the last error when no handle comes back, so an earlier one must not linger.
  dos::ClearShareLastError();
  const DosHandle handle = dos::ShareOpen(path, dos::DefaultOpenMode());
  // This sets compatibility mode outright, not the mode found on entry; a caller that had chosen
  // another has to set it again.
  dos::SetShareMode(ShareKind::ReadWriteCompatibility);
  return handle;
}

// One conference file: opened, or created when it is not found.
DosHandle OpenOrCreate(std::string_view path) {
  dos::SetShareMode(ShareKind::ReadWriteDenyNone);
  dos::ClearShareLastError();
  DosHandle handle = dos::ShareOpen(path, dos::DefaultOpenMode());
  // Only a file that is not found is created. One refused for another reason, such as a sharing
  // conflict, is left alone and the result is kNoHandle.
  if (handle == kNoHandle && dos::ShareLastError() == platform::Code(DosError::FileNotFound)) {
    // Created only when still missing: a poster creating it at the same time
    // must not lose the message the other has written.
    const auto created = platform::DosCreateNew(path);
    if (created.ok()) {
      handle = created.value;
      // The failed open left FileNotFound as the last error, which must not be taken for the
      // failure of a later step.
      dos::ClearShareLastError();
    } else if (created.error == DosError::FileExists) {
      // The file appeared between the open and the create, so the other poster's file is used.
      handle = dos::ShareOpen(path, dos::DefaultOpenMode());
    }
  }
  dos::SetShareMode(ShareKind::ReadWriteCompatibility);
  return handle;
}

// The number of whole records in a file: a partial record at its end is
// overwritten by the next append. False when the size cannot be had.
bool RecordCount(DosHandle handle, std::size_t record_size, std::uint32_t& count) {
  const std::uint32_t size = dos::ShareSeek(handle, 0, SeekMethod::FromEnd);
  if (dos::ShareLastError() != 0) return false;
  // A .DAT file of 300 bytes counts as 2 records, so the next one starts at 256 and covers the 44
  // loose bytes.
  count = static_cast<std::uint32_t>(size / record_size);
  return true;
}

// Writes one whole record at `offset`; 0, the DOS error, or
// dos::kDiskWriteError for a short write.
std::uint16_t WriteRecordAt(DosHandle handle, std::uint32_t offset, std::span<const std::uint8_t> record) {
  dos::ShareSeek(handle, static_cast<std::int32_t>(offset), SeekMethod::FromStart);
  if (dos::ShareLastError() != 0) return dos::ShareLastError();
  dos::ClearShareLastError();
  const std::uint16_t written = dos::ShareWrite(handle, record.data(), static_cast<std::uint16_t>(record.size()));
  if (dos::ShareLastError() != 0) return dos::ShareLastError();
  // DOS reports a full disk as a short count without an error, so the count needs its own check.
  return written < record.size() ? dos::kDiskWriteError : 0;
}

// Reads one whole record at `offset`; 0, the DOS error, or kDiskReadError when
// the file ends inside it.
std::uint16_t ReadRecordAt(DosHandle handle, std::uint32_t offset, std::span<std::uint8_t> record) {
  dos::ShareSeek(handle, static_cast<std::int32_t>(offset), SeekMethod::FromStart);
  if (dos::ShareLastError() != 0) return dos::ShareLastError();
  const std::uint16_t got = dos::ShareRead(handle, record.data(), static_cast<std::uint16_t>(record.size()));
  if (dos::ShareLastError() != 0) return dos::ShareLastError();
  // Reaching the end of the file is no DOS error either; only the count, possibly 0, shows it.
  return got < record.size() ? kDiskReadError : 0;
}

// Closes a handle, ignoring the close's failure.
void CloseQuietly(DosHandle& handle) {
  if (handle != kNoHandle) dos::ShareClose(handle);
  handle = kNoHandle;
}

}  // namespace

// Each step mixes one character into the low byte, looks up its effect in the table and moves the
// other bits down. An empty name gives the start value 0xFFFFFFFF.
std::uint32_t NameCrc(std::string_view name) {
  std::uint32_t crc = kCrcStart;
  for (const char c : name) {
    crc = kCrcTable[(crc ^ static_cast<std::uint8_t>(c)) & kLowByte] ^ (crc >> kBitsPerByte);
  }
  return crc;
}

NodeRecord DecodeNodeRecord(std::span<const std::uint8_t, NodeRecord::kSize> bytes) {
  // A length byte of 200 is cut to 150, which keeps the view inside the record.
  const std::size_t length =
      std::min<std::size_t>(bytes[NodeRecord::kMessageBaseDirOffset], NodeRecord::kMessageBaseDirCapacity);
  const auto* first = reinterpret_cast<const char*>(bytes.data() + NodeRecord::kMessageBaseDirOffset + 1);
  NodeRecord node;
  node.message_base_dir = std::string_view(first, length);
  return node;
}

std::uint16_t ReadNodeRecord(std::string_view sf_path, NodeRecord& node) {
  // The name is joined on directly, so the path must bring its own trailing backslash.
  const DosHandle handle = OpenDenyNone(std::string(sf_path) + "SFNODE.DAT");
  if (handle == kNoHandle) return dos::ShareLastError();
  std::array<std::uint8_t, NodeRecord::kSize> bytes{};
  std::uint16_t result = ReadRecordAt(handle, 0, bytes);
  // Closed before the result is looked at, so a failed read does not leave the file open.
  dos::ShareClose(handle);
  // An error of the read takes precedence over one of the close.
  if (result == 0) result = dos::ShareLastError();
  if (result == 0) node = DecodeNodeRecord(bytes);
  return result;
}

std::uint16_t CheckConferenceFile(std::string_view sf_path) {
  const DosHandle handle = OpenDenyNone(std::string(sf_path) + "SFMCONF.DAT");
  if (handle == kNoHandle) return dos::ShareLastError();
  dos::ShareClose(handle);
  return dos::ShareLastError();
}

std::string ConferenceFileName(std::string_view message_base_dir, std::uint16_t conference_number,
                               std::string_view extension) {
  std::string name(message_base_dir);
  name += "SFMSG";
  name += TwoDigits(conference_number);
  name += extension;
  return name;
}

Conference::~Conference() { CloseConference(); }

bool Conference::IsOpen() const {
  return header_file_ != kNoHandle && text_file_ != kNoHandle && index_file_ != kNoHandle;
}

std::uint16_t Conference::OpenConference(std::string_view message_base_dir, std::uint16_t conference_number) {
  // Files of an earlier conference are let go first; overwriting their handles would leave them
  // open.
  CloseConference();
  dos::WriteLine();
  conference_number_ = conference_number;
  const auto file_name = [&](std::string_view extension) {
    return ConferenceFileName(message_base_dir, conference_number, extension);
  };
  header_file_ = OpenOrCreate(file_name(".PTR"));
  // Each open waits for the one before it. After a failure the later handles are still kNoHandle
  // from the close above, so no further file is created, though one created earlier stays on disk.
  if (header_file_ != kNoHandle) text_file_ = OpenOrCreate(file_name(".DAT"));
  if (text_file_ != kNoHandle) index_file_ = OpenOrCreate(file_name(".IDX"));
  if (!IsOpen()) {
    CloseConference();
    return MessageBaseError::kCannotOpen;
  }
  return MessageBaseError::kNone;
}

void Conference::CloseConference() {
  CloseQuietly(header_file_);
  CloseQuietly(text_file_);
  CloseQuietly(index_file_);
}

// The conference's append lock, tried again after a short pause while another
// poster holds it.
bool Conference::TakeAppendLock() {
  // The steady clock keeps the wait at three seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kAppendWait;
  for (;;) {
    const std::uint16_t error = dos::ShareLock(header_file_, LockFunction::Lock, dos::RecordFile::kAppendLockOffset,
                                               dos::RecordFile::kAppendLockLength);
    if (error == 0) return true;
    // Only a lock violation means that another holder may let go; waiting would not cure other
    // errors.
    if (error != platform::Code(DosError::LockViolation)) return false;
    // Tested after the attempt, so the lock is tried at least once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::Idle(kAppendRetryPause);
  }
}

std::uint16_t Conference::PostMessage(MessageHeader& header, std::string_view text) {
  if (!IsOpen()) return MessageBaseError::kCannotOpen;
  // Without a NUL, find returns the largest size and the limit of 63999 applies. The NUL that
  // SendCallerMessage passes along is cut off here.
  text = text.substr(0, std::min(text.find('\0'), kTextBufferSize - 1));

  dos::WriteLine("Writing SFMSG.DAT");
  if (!TakeAppendLock()) return MessageBaseError::kTextLockRefused;
  // The text goes first, so a header is written only once its text is in place. A failure can
  // leave text that no header points to, but not a header that points to text never written.
  std::uint16_t result = WriteText(header, text);
  if (result == 0) {
    dos::WriteLine("Writing SFMSG.PTR");
    result = WriteHeader(header);
  }
  if (result == 0) {
    dos::WriteLine("Writing SFMSG.IDX");
    result = WriteIndexEntry(header);
  }
  // Reached after a failed step too, since the steps only set the result. An early return above
  // would leave the lock held and make other posters wait in vain.
  dos::ShareLock(header_file_, LockFunction::Unlock, dos::RecordFile::kAppendLockOffset,
                 dos::RecordFile::kAppendLockLength);
  return result;
}

// The text in consecutive records from the end of the .DAT file, the first of
// them locked while they are written.
std::uint16_t Conference::WriteText(MessageHeader& header, std::string_view text) {
  // Counted afresh, so a header used for a second message does not carry the old count along.
  header.text_record_count = 0;
  std::uint32_t first = 0;
  if (!RecordCount(text_file_, text_field::kSize, first)) return MessageBaseError::kWriteFailed;
  // The header holds the first record in 16 bits: a record beyond them would
  // point the header at another message's text.
  if (first > std::numeric_limits<std::uint16_t>::max()) return MessageBaseError::kWriteFailed;
  // Record 65535, at byte 8388480, is the last that can start a message. Its further records may
  // lie beyond, as only the first number is stored. The limit also keeps the multiplication below
  // within 32 bits.
  header.first_text_record = static_cast<std::uint16_t>(first);

  const std::uint32_t lock_offset = first * text_field::kSize;
  // This lock is required, unlike the region locks in WriteHeader and WriteIndexEntry; on refusal
  // nothing has been written yet.
  if (dos::ShareLock(text_file_, LockFunction::Lock, lock_offset, text_field::kSize) != 0) {
    return MessageBaseError::kTextLockRefused;
  }
  std::uint16_t result = MessageBaseError::kNone;
  std::uint32_t offset = lock_offset;
  // An empty text writes no record and leaves the count at 0, and the header still follows. The
  // longest text, 63999 characters, takes 504 records, well within the 16-bit count.
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, text_field::kCapacity);
    if (WriteRecordAt(text_file_, offset, EncodeTextRecord(piece)) != 0) {
      result = MessageBaseError::kWriteFailed;
      break;
    }
    text.remove_prefix(piece.size());
    offset += text_field::kSize;
    ++header.text_record_count;
  }
  // An unlock must name the same region as its lock, which is why lock_offset is kept apart from
  // the moving offset.
  dos::ShareLock(text_file_, LockFunction::Unlock, lock_offset, text_field::kSize);
  return result;
}

// The header at the end of the .PTR file, numbered after the last whole one.
std::uint16_t Conference::WriteHeader(MessageHeader& header) {
  std::uint32_t position = 0;
  if (!RecordCount(header_file_, MessageHeader::kSize, position)) return dos::ShareLastError();
  // With three whole headers the new one goes to byte 768, and the last number is read from the
  // header at 512.
  const std::uint32_t offset = position * MessageHeader::kSize;
  // Another holder of these bytes does not stop the header.
  const bool locked = dos::ShareLock(header_file_, LockFunction::Lock, offset, MessageHeader::kSize) == 0;

  header.conference = conference_number_;
  std::uint16_t result = MessageBaseError::kNone;
  // With no whole header to continue from, numbering starts at 1.
  if (position == 0) {
    header.message_number = 1;
  } else {
    HeaderBytes last{};
    // The append lock is held from this read to the write below, so no other poster using it can
    // take the same number.
    result = ReadRecordAt(header_file_, offset - static_cast<std::uint32_t>(MessageHeader::kSize), last);
    if (result == 0) {
      header.message_number = NextMessageNumber(static_cast<std::int32_t>(Get32(last, header_field::kMessageNumber)));
    }
  }
  // Without the last number no number is safe to give: nothing is written.
  if (result == 0) result = WriteRecordAt(header_file_, offset, EncodeHeader(header));
  // Only a lock taken here is released; a refused one belongs to another holder.
  if (locked) dos::ShareLock(header_file_, LockFunction::Unlock, offset, MessageHeader::kSize);
  return result;
}

// The index entry at the end of the .IDX file.
std::uint16_t Conference::WriteIndexEntry(const MessageHeader& header) {
  std::uint32_t position = 0;
  // Text and header are already in their files by now; a failure from here on is reported but does
  // not take them back.
  if (!RecordCount(index_file_, index_field::kSize, position)) return MessageBaseError::kWriteFailed;
  const std::uint32_t offset = position * index_field::kSize;
  // As with the header, a refused region lock does not stop the write, since the append lock
  // already keeps posters apart.
  const bool locked = dos::ShareLock(index_file_, LockFunction::Lock, offset, index_field::kSize) == 0;
  // The particular DOS error is dropped for kWriteFailed, whereas WriteHeader passes its own error
  // on.
  const std::uint16_t result = WriteRecordAt(index_file_, offset, EncodeIndexEntry(header)) == 0
                                   ? MessageBaseError::kNone
                                   : MessageBaseError::kWriteFailed;
  if (locked) dos::ShareLock(index_file_, LockFunction::Unlock, offset, index_field::kSize);
  return result;
}

}  // namespace fill
