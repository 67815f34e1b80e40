// Record files: fixed-size records numbered from 0 over the DOS file handles,
// opened with the current share mode. A partial record at the end of a file is
// never read as a record.
//
// Appending is sound with several nodes at once. Each appender:
//  1. takes the file's append lock: a region lock on one byte far beyond any
//     record (kAppendLockOffset), so it never hinders record locks. Holders
//     keep it for one write only, so a refused lock is tried again after a
//     short pause until the file has not grown for kAppendWait (then DOS
//     error 33): while other nodes' records keep arriving the lock is changing
//     hands and the wait goes on, up to kAppendWaitLongest;
//  2. checks that its handle is still the file the name points to (same device
//     and inode). The filling utility rewrites these files by renaming a new
//     one over them; an appender that opened the old file closes it, reopens
//     the name with the same open mode and takes the lock again;
//  3. writes at the record count times the record size, so a partial last
//     record left by a torn write is overwritten and the records stay
//     aligned, with that record's bytes locked too;
//  4. gives the locks back.
// Two appenders therefore never take the same record number, and a record is
// never appended to a file that has just been replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos_file.h"

namespace dos {

class RecordFile {
 public:
  RecordFile(std::size_t record_size) : record_size_(record_size) {}  // NOLINT
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();  // closes

  // Opens an existing file with DefaultOpenMode (set it first with
  // SetShareMode). Returns 0 or the DOS error.
  std::uint16_t Open(std::string_view path);
  // Creates the file empty (or truncates it) and opens it read/write.
  std::uint16_t Create(std::string_view path);
  // Opens the file as Open does, or creates it when it does not exist. When
  // several nodes do this at once, one creates it and the others open what it
  // created: none empties records another has already appended.
  std::uint16_t OpenOrCreate(std::string_view path);
  void Close();
  bool IsOpen() const { return handle_ != platform::kNoHandle; }
  platform::DosHandle handle() const { return handle_; }

  // Whole records in the file (size div record size).
  std::uint32_t Count();
  // Reads record `index` into `record` (record_size bytes); false past the end
  // or on an error (see last_error).
  bool Read(std::uint32_t index, std::span<std::uint8_t> record);
  // Writes record `index`, locking exactly its bytes around the write (a lock
  // refused by another node is reported as 33 and nothing is written).
  bool Write(std::uint32_t index, std::span<const std::uint8_t> record);
  // Appends one record as described above; its record number goes to `index`.
  bool Append(std::span<const std::uint8_t> record, std::uint32_t& index);
  // Cuts the file to its first `count` records, taking back records this
  // program appended under LockAppends when what they belong to could not be
  // completed. Only sound while the append lock is held.
  bool Truncate(std::uint32_t count);

  // Holds the append lock across several steps, such as finding a record and
  // rewriting it in place, so they happen in the file the name points to and
  // never in one the utility has just replaced: taken as Append takes it
  // (reopening a replaced file). Append inside it does not take it again.
  bool LockAppends();
  void UnlockAppends();

  std::uint16_t last_error() const { return last_error_; }

  // The append lock's region. Records end before it.
  static constexpr std::uint32_t kAppendLockOffset = 0x7FFFFFF0;
  static constexpr std::uint32_t kAppendLockLength = 1;
  // How long a refused lock is tried again with the file not growing, and at most.
  static constexpr std::chrono::seconds kAppendWait{3};
  static constexpr std::chrono::seconds kAppendWaitLongest{60};

 private:
  static constexpr std::uint64_t kLastRecordByte = kAppendLockOffset;

  bool Fail(platform::DosError error);
  void ReleaseAppendLock();
  bool RecordOffset(std::uint64_t index, std::uint32_t& offset);
  bool WriteAt(std::uint32_t offset, std::span<const std::uint8_t> record);
  class AppendWait;
  bool TakeAppendLock(AppendWait& wait);
  // The file's size through the handle, moving its position.
  std::optional<std::uint32_t> SizeNow();

  std::size_t record_size_;
  platform::DosHandle handle_ = platform::kNoHandle;
  std::string path_;
  std::uint8_t open_mode_ = 0;  // the mode of the last open, used again to reopen
  std::uint16_t last_error_ = 0;
  bool append_lock_held_ = false;  // by LockAppends
};

}  // namespace dos
