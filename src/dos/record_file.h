// Record files: fixed-size records numbered from 0 over the DOS file handles,
// opened with the current share mode. A partial record at the end of a file is
// never read as a record. Appending is sound with several nodes at once: each
// appender takes the file's append lock, re-checks that its handle is still
// the file the name points to (reopening it when the file was replaced),
// writes at the record boundary after the last whole record, and gives the
// lock back; two appenders never take the same record number.
#pragma once

#include <cstddef>
#include <cstdint>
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

  std::uint16_t last_error() const { return last_error_; }

 private:
  std::size_t record_size_;
  platform::DosHandle handle_ = platform::kNoHandle;
  std::string path_;
  std::uint16_t last_error_ = 0;
};

}  // namespace dos
