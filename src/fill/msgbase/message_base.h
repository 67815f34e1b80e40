// The BBS message base: one message appended to a conference.
//
// The board keeps its messages per conference in three files in the message
// base directory named by SFNODE.DAT: SFMSGnn.DAT (the text, 128-byte records),
// SFMSGnn.PTR (one 256-byte header per message) and SFMSGnn.IDX (one 16-byte
// index entry per message). The board and other nodes may have them open at
// the same time, so every file is opened read/write with deny-none sharing and
// each region is locked while it is written.
//
// One message, as the messages to callers post it:
//   NodeRecord node;
//   ReadNodeRecord(sf_path, node)            -> 0 or the I/O result
//   CheckConferenceFile(sf_path)             -> 0 or the I/O result
//   Conference conference;
//   conference.OpenConference(node.message_base_dir, number)  -> 0 or 1003
//   conference.PostMessage(header, body)     -> an error code (below)
//   conference.CloseConference()
//
// Appending is sound with several posters at once. A poster holds the
// conference's append lock (the append-lock byte of the .PTR file, the region
// dos::RecordFile uses, far beyond any record) from the first text record to
// the index entry, so two posters never take the same text records, header
// position or message number, and the index entries stay in the order of the
// headers. Each file is written at its record count times its record size, so
// a partial record left at the end by a torn write is overwritten and the
// records stay aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos_file.h"
#include "platform/short_text.h"
#include "platform/text_rules.h"

namespace fill {

// Results of the conference operations; 0 is success. Any other value from
// PostMessage is the I/O result of a failed header write: a DOS error,
// dos::kDiskWriteError (101) for a write cut short by a full disk, or the
// result of reading the last header for its number (kDiskReadError when it
// is short), in which case no header is written.
namespace MessageBaseError {
constexpr std::uint16_t kNone = 0;
// The lock on the first text record was refused (or the conference's append
// lock did not come); nothing was written.
constexpr std::uint16_t kTextLockRefused = 1001;
// A conference file can neither be opened nor created.
constexpr std::uint16_t kCannotOpen = 1003;
// Writing a text record or an index entry failed.
constexpr std::uint16_t kWriteFailed = 1006;
}  // namespace MessageBaseError

// The I/O result of reading a record from a file that ends inside it (a
// SFNODE.DAT shorter than its record).
constexpr std::uint16_t kDiskReadError = 100;

using platform::TwoDigits;

// CRC-32 over the characters of a name exactly as stored (no case change):
// start 0xFFFFFFFF, the table of the reflected polynomial 0xEDB88320, no final
// inversion; the complement of the common CRC-32 of the same bytes.
std::uint32_t NameCrc(std::string_view name);

// The first record of SFNODE.DAT; only the message base directory is used.
struct NodeRecord {
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kMessageBaseDirOffset = 105;
  // What fits in the record after the length byte.
  static constexpr std::size_t kMessageBaseDirCapacity = kSize - kMessageBaseDirOffset - 1;
  // `MessageBaseDir`: the directory of the conference files, ending in its own
  // backslash (the file names are appended to it directly).
  platform::ShortText<kMessageBaseDirCapacity> message_base_dir;
};

// A length byte beyond the record reads as what the record holds.
NodeRecord DecodeNodeRecord(std::span<const std::uint8_t, NodeRecord::kSize> bytes);

// Opens sf_path + "SFNODE.DAT" read/write deny-none, reads record 0 into
// `node` and closes it. Returns the first failing step's I/O result: the DOS
// error of the open, the read or the close, or kDiskReadError when the file is
// shorter than one record. `node` changes only on success.
std::uint16_t ReadNodeRecord(std::string_view sf_path, NodeRecord& node);

// Opens sf_path + "SFMCONF.DAT" read/write deny-none and closes it unread.
// Returns the open's DOS error, or else the close's.
std::uint16_t CheckConferenceFile(std::string_view sf_path);

// message_base_dir + "SFMSG" + TwoDigits(conference) + extension (".DAT",
// ".PTR" or ".IDX"): conference 1 is SFMSG01.DAT, conference 123 SFMSG123.DAT.
std::string ConferenceFileName(std::string_view message_base_dir, std::uint16_t conference_number,
                               std::string_view extension);

// The most text one message holds (the text buffer of 64000 bytes, its
// terminating NUL included).
constexpr std::size_t kTextBufferSize = 64000;

// One message header. The messages to callers set the date and time text and
// the to name; the other texts and the status bytes start with the values the
// utility always writes. PostMessage fills in the rest.
struct MessageHeader {
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kStatusBytes = 8;
  // Status byte 157 of the header, the sixth of the eight.
  static constexpr std::size_t kSetStatusByte = 5;

  platform::ShortText<17> date_time;  // "MM-DD-YY HH:MM:SS"
  platform::ShortText<30> from = "Tolvane";
  platform::ShortText<30> to;
  platform::ShortText<40> subject = "Requested Files";
  std::array<std::uint8_t, kStatusBytes> status = [] {
    std::array<std::uint8_t, kStatusBytes> bytes{};
    bytes[kSetStatusByte] = 1;
    return bytes;
  }();
  // Set by PostMessage.
  std::uint16_t first_text_record = 0;
  std::uint16_t text_record_count = 0;
  std::uint16_t conference = 0;
  std::int32_t message_number = 0;
};

// The three files of one conference, open around one message.
class Conference {
 public:
  Conference() = default;
  Conference(const Conference&) = delete;
  Conference& operator=(const Conference&) = delete;
  ~Conference();  // closes the files

  // Writes a line end on the local screen (dos console), then opens the .PTR,
  // .DAT and .IDX files of `conference_number` in `message_base_dir`, each
  // read/write deny-none; a file that is not found is created. On the first
  // failure all three are closed and the result is kCannotOpen: a directory
  // that does not exist creates nothing.
  std::uint16_t OpenConference(std::string_view message_base_dir, std::uint16_t conference_number);

  // Appends one message: the text (up to its first NUL, at most
  // kTextBufferSize - 1 characters; lines inside it end with character 1) in
  // 127-character pieces to the .DAT file, the header to the .PTR file and the
  // index entry to the .IDX file. Before each of the three writes it shows
  // "Writing SFMSG.DAT", "Writing SFMSG.PTR" or "Writing SFMSG.IDX" on the
  // local screen (dos console), for every message. `header` gets the first
  // text record, the record count, the conference and the message number.
  // Returns 0, kTextLockRefused, kWriteFailed (text or index; also when the
  // first text record would not fit its 16-bit field, with nothing written),
  // or the I/O error of a failed header write, after which the text stays in
  // the .DAT file without a header.
  std::uint16_t PostMessage(MessageHeader& header, std::string_view text);

  // Closes the three files; failures of the closes are ignored.
  void CloseConference();

  bool IsOpen() const;

 private:
  bool TakeAppendLock();
  std::uint16_t WriteText(MessageHeader& header, std::string_view text);
  std::uint16_t WriteHeader(MessageHeader& header);
  std::uint16_t WriteIndexEntry(const MessageHeader& header);

  platform::DosHandle header_file_ = platform::kNoHandle;  // .PTR
  platform::DosHandle text_file_ = platform::kNoHandle;    // .DAT
  platform::DosHandle index_file_ = platform::kNoHandle;   // .IDX
  std::uint16_t conference_number_ = 0;
};

}  // namespace fill
