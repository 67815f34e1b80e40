#include "dos/record_file.h"

#include <chrono>
#include <limits>
#include <optional>

#include "dos/share.h"
#include "platform/idle.h"

namespace dos {
namespace {

using platform::DosError;
using platform::Code;
using platform::SeekMethod;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAppendRetryPause{2};

}  // namespace

// A wait for the append lock (or a record region) that other nodes hold. Each
// holder keeps it for one write only, so a lock held while the file has not
// grown for kAppendWait never comes. While the file keeps growing the lock is
// changing hands among many appenders, and the wait goes on, for at most
// kAppendWaitLongest.
class RecordFile::AppendWait {
 public:
  AppendWait() : start_(Clock::now()), quiet_since_(start_) {}
  // True while it is worth trying again; `size` is the file's size now, when
  // it could be seen.
  bool GoOn(std::optional<std::uint32_t> size) {
    const auto now = Clock::now();
    if (size && size != size_) {
      if (size_) quiet_since_ = now;
      size_ = size;
    }
    return now - quiet_since_ < kAppendWait && now - start_ < kAppendWaitLongest;
  }

 private:
  Clock::time_point start_;
  Clock::time_point quiet_since_;
  std::optional<std::uint32_t> size_;
};

RecordFile::~RecordFile() { Close(); }

std::uint16_t RecordFile::Open(std::string_view path) {
  Close();
  path_.assign(path);
  open_mode_ = DefaultOpenMode();
  const auto result = platform::DosOpen(path_, open_mode_);
  last_error_ = Code(result.error);
  if (result.ok()) handle_ = result.value;
  return last_error_;
}

std::uint16_t RecordFile::Create(std::string_view path) {
  Close();
  path_.assign(path);
  open_mode_ = platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone;
  const auto result = platform::DosCreate(path_);
  last_error_ = Code(result.error);
  if (result.ok()) handle_ = result.value;
  return last_error_;
}

std::uint16_t RecordFile::OpenOrCreate(std::string_view path) {
  // A second round covers a file that another node creates between this
  // node's open and its create.
  for (int round = 0; round < 2; ++round) {
    if (Open(path) != Code(DosError::FileNotFound)) return last_error_;
    const auto created = platform::DosCreateNew(path_);
    last_error_ = Code(created.error);
    if (created.ok()) {
      handle_ = created.value;
      return last_error_;
    }
    if (created.error != DosError::FileExists) return last_error_;
  }
  return Open(path);
}

void RecordFile::Close() {
  append_lock_held_ = false;  // closing releases the handle's locks
  if (handle_ == platform::kNoHandle) return;
  // Every write reported its own error; the handle is gone either way.
  (void)platform::DosClose(handle_);
  handle_ = platform::kNoHandle;
}

bool RecordFile::Fail(DosError error) {
  last_error_ = Code(error);
  return false;
}

bool RecordFile::RecordOffset(std::uint64_t index, std::uint32_t& offset) {
  const std::uint64_t start = index * record_size_;
  if (start + record_size_ > kLastRecordByte) return Fail(DosError::InvalidFunction);
  offset = static_cast<std::uint32_t>(start);
  return true;
}

std::uint32_t RecordFile::Count() {
  if (!IsOpen()) {
    last_error_ = Code(DosError::InvalidHandle);
    return 0;
  }
  const auto size = platform::DosSeek(handle_, 0, SeekMethod::FromEnd);
  if (!size.ok()) {
    last_error_ = Code(size.error);
    return 0;
  }
  last_error_ = 0;
  return static_cast<std::uint32_t>(size.value / record_size_);
}

bool RecordFile::Read(std::uint32_t index, std::span<std::uint8_t> record) {
  if (!IsOpen()) return Fail(DosError::InvalidHandle);
  if (record.size() < record_size_) return Fail(DosError::InvalidFunction);
  std::uint32_t offset = 0;
  if (!RecordOffset(index, offset)) return false;
  const auto seek = platform::DosSeek(handle_, static_cast<std::int32_t>(offset), SeekMethod::FromStart);
  if (!seek.ok()) return Fail(seek.error);
  std::size_t got = 0;
  while (got < record_size_) {
    const auto read = platform::DosRead(handle_, record.data() + got, record_size_ - got);
    if (!read.ok()) return Fail(read.error);
    if (read.value == 0) break;
    got += read.value;
  }
  // Past the end, or the partial record a torn write left at the end.
  if (got < record_size_) return Fail(DosError::None);
  last_error_ = 0;
  return true;
}

bool RecordFile::WriteAt(std::uint32_t offset, std::span<const std::uint8_t> record) {
  const auto seek = platform::DosSeek(handle_, static_cast<std::int32_t>(offset), SeekMethod::FromStart);
  if (!seek.ok()) return Fail(seek.error);
  const auto written = platform::DosWrite(handle_, record.data(), record_size_);
  if (!written.ok()) return Fail(written.error);
  if (written.value < record_size_) return Fail(DosError::DiskFull);
  last_error_ = 0;
  return true;
}

bool RecordFile::Write(std::uint32_t index, std::span<const std::uint8_t> record) {
  if (!IsOpen()) return Fail(DosError::InvalidHandle);
  if (record.size() < record_size_) return Fail(DosError::InvalidFunction);
  std::uint32_t offset = 0;
  if (!RecordOffset(index, offset)) return false;
  const auto length = static_cast<std::uint32_t>(record_size_);
  if (const DosError locked = platform::DosLock(handle_, offset, length); locked != DosError::None) {
    return Fail(locked);
  }
  const bool ok = WriteAt(offset, record);
  const std::uint16_t error = last_error_;
  // The region locked above: its unlock is not refused; the write's error stands.
  (void)platform::DosUnlock(handle_, offset, length);
  last_error_ = error;
  return ok;
}

// Takes the append lock on the file the name points to now: when the file was
// replaced since it was opened (the filling utility rewrites these files by
// renaming a new one over them), the handle is reopened by name with the same
// mode and the lock taken on the new file.
bool RecordFile::TakeAppendLock(AppendWait& wait) {
  for (;;) {
    DosError error = DosError::None;
    if (IsOpen()) {
      error = platform::DosLock(handle_, kAppendLockOffset, kAppendLockLength);
      if (error == DosError::None) {
        if (platform::DosHandleNamesFile(handle_, platform::DosHandlePath(handle_))) return true;
        // The region locked just now: its unlock is not refused, and the close follows.
        (void)platform::DosUnlock(handle_, kAppendLockOffset, kAppendLockLength);
        Close();
      } else if (error != DosError::LockViolation) {
        return Fail(error);
      }
    }
    if (!IsOpen()) {
      const auto reopened = platform::DosOpen(path_, open_mode_);
      if (reopened.ok()) {
        handle_ = reopened.value;
        continue;
      }
      // The name may point to nothing for a moment while a file is replaced.
      error = reopened.error;
      if (error != DosError::FileNotFound) return Fail(error);
    }
    if (!wait.GoOn(SizeNow())) return Fail(error);
    platform::Idle(kAppendRetryPause);
  }
}

std::optional<std::uint32_t> RecordFile::SizeNow() {
  if (!IsOpen()) return std::nullopt;
  const auto size = platform::DosSeek(handle_, 0, SeekMethod::FromEnd);
  if (!size.ok()) return std::nullopt;
  return size.value;
}

bool RecordFile::Append(std::span<const std::uint8_t> record, std::uint32_t& index) {
  if (!IsOpen() && path_.empty()) return Fail(DosError::InvalidHandle);
  if (record.size() < record_size_) return Fail(DosError::InvalidFunction);
  AppendWait wait;
  const bool held = append_lock_held_;
  if (!held && !TakeAppendLock(wait)) return false;

  bool ok = false;
  const std::uint32_t count = Count();
  std::uint32_t offset = 0;
  if (last_error_ == 0 && RecordOffset(count, offset)) {
    const auto length = static_cast<std::uint32_t>(record_size_);
    DosError locked = platform::DosLock(handle_, offset, length);
    // Only a writer of the partial record at the end can hold these bytes.
    while (locked == DosError::LockViolation && wait.GoOn(SizeNow())) {
      platform::Idle(kAppendRetryPause);
      locked = platform::DosLock(handle_, offset, length);
    }
    if (locked == DosError::None) {
      ok = WriteAt(offset, record);
      const std::uint16_t error = last_error_;
      // The region locked above: its unlock is not refused; the write's error stands.
      (void)platform::DosUnlock(handle_, offset, length);
      last_error_ = error;
      if (ok) index = count;
    } else {
      Fail(locked);
    }
  }
  if (!held) ReleaseAppendLock();
  return ok;
}

bool RecordFile::Truncate(std::uint32_t count) {
  if (!IsOpen()) return Fail(DosError::InvalidHandle);
  const std::uint64_t end = static_cast<std::uint64_t>(count) * record_size_;
  if (end > kLastRecordByte) return Fail(DosError::InvalidFunction);
  const auto seek = platform::DosSeek(handle_, static_cast<std::int32_t>(end), SeekMethod::FromStart);
  if (!seek.ok()) return Fail(seek.error);
  // A write of no bytes cuts the file at the position, as on DOS.
  const auto cut = platform::DosWrite(handle_, nullptr, 0);
  if (!cut.ok()) return Fail(cut.error);
  last_error_ = 0;
  return true;
}

bool RecordFile::LockAppends() {
  if (append_lock_held_) return true;
  if (!IsOpen() && path_.empty()) return Fail(DosError::InvalidHandle);
  AppendWait wait;
  append_lock_held_ = TakeAppendLock(wait);
  return append_lock_held_;
}

void RecordFile::UnlockAppends() {
  if (!append_lock_held_) return;
  append_lock_held_ = false;
  ReleaseAppendLock();
}

void RecordFile::ReleaseAppendLock() {
  const std::uint16_t error = last_error_;
  // Releasing keeps the last error of the writes, not of the unlock.
  (void)platform::DosUnlock(handle_, kAppendLockOffset, kAppendLockLength);
  last_error_ = error;
}

}  // namespace dos
