#include "fill/filled_copy.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "fill/utility.h"
#include "platform/dos_path.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

using platform::DosError;

constexpr std::size_t kFileNameLength = 12;

std::int64_t FreeBytesValue(const platform::DosResult<std::uint64_t>& free) {
  if (!free.ok()) return -1;
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(free.value, kMost));
}

}  // namespace

bool HasDriveLetter(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = platform::UpperCaseChar(path[0]);
  return letter >= 'A' && letter <= 'Z';
}

std::int64_t DiscFreeBytes(char drive_letter) {
  const char letter = platform::UpperCaseChar(drive_letter);
  if (letter < 'A' || letter > 'Z') return -1;
  return FreeBytesValue(platform::DosFreeSpace(std::string{letter, ':', '\\'}));
}

std::int64_t FilledDirFreeBytes(std::string_view filled_directory) {
  if (HasDriveLetter(filled_directory)) return DiscFreeBytes(filled_directory[0]);
  return FreeBytesValue(platform::DosFreeSpace(filled_directory));
}

FilledCopy::FilledCopy(std::string_view file_name, std::string_view source_directory,
                       std::string filled_directory)
    : name_(file_name.substr(0, kFileNameLength)),
      host_name_(platform::DosNameOnHost(name_)),
      source_directory_(source_directory),
      filled_directory_(std::move(filled_directory)),
      destination_path_(filled_directory_ + host_name_),
      work_path_(destination_path_ + std::string(kCopyWorkSuffix)),
      plain_name_(platform::IsPlainFileName(host_name_)) {
  if (source_directory_.empty() || (source_directory_.back() != '\\' && source_directory_.back() != '/')) {
    source_directory_ += '\\';
  }
}

bool FilledCopy::AlreadyFilled() const {
  platform::DosFindData found;
  return plain_name_ &&
         platform::DosFindFirst(destination_path_, platform::FileAttribute::Normal, found) == DosError::None;
}

CopyResult FilledCopy::Fail(DosError error) {
  failed_ = true;
  return CopyResult{CopyStatus::Failed, error, 0};
}

CopyResult FilledCopy::Run(const CopyProgress& progress) {
  const auto opened =
      !plain_name_ ? platform::DosResult<platform::DosHandle>{platform::kNoHandle, DosError::FileNotFound}
                   : platform::DosOpen(source_directory_ + host_name_,
                                       platform::OpenMode::ReadOnly | platform::OpenMode::DenyNone);
  if (!opened.ok()) return CopyResult{CopyStatus::NotFound, opened.error, 0};
  source_ = opened.value;

  const auto end = platform::DosSeek(source_, 0, platform::SeekMethod::FromEnd);
  if (!end.ok()) return Fail(end.error);
  if (const auto start = platform::DosSeek(source_, 0, platform::SeekMethod::FromStart); !start.ok()) {
    return Fail(start.error);
  }
  const std::uint32_t size = end.value;
  if (const std::int64_t free = FilledDirFreeBytes(filled_directory_); free < static_cast<std::int64_t>(size)) {
    // Read only: closing it cannot lose anything.
    (void)platform::DosClose(source_);
    source_ = platform::kNoHandle;
    return CopyResult{CopyStatus::NoRoom, DosError::None, free};
  }

  if (progress.begins) progress.begins(size);
  // The copy is written under a work name and renamed when it is whole, so a
  // run stopped mid-copy never leaves a part of the file under its own name,
  // where the next pass would take it as filled; a signal that ends the run
  // removes the work file.
  held_work_.emplace(work_path_);
  const auto created = platform::DosCreate(work_path_);
  if (!created.ok()) {
    held_work_.reset();  // not created: whatever has the name is not ours
    return CopyResult{CopyStatus::NoWorkFile, created.error, 0};
  }
  work_ = created.value;
  TraceLog("1");

  std::vector<unsigned char> block(kCopyBlockSize);
  std::uint64_t written = 0;
  for (;;) {
    const auto read = platform::DosRead(source_, block.data(), block.size());
    // A read that fails (the disc taken out, the file gone) ends the copy.
    if (!read.ok()) return Fail(read.error);
    if (read.value == 0) break;
    const auto wrote = platform::DosWrite(work_, block.data(), read.value);
    const std::size_t count = wrote.ok() ? wrote.value : 0;
    written += count;
    TraceLog("2");
    if (progress.wrote) progress.wrote(written, size);
    // A write that takes fewer bytes than it was given found the disk full.
    if (count != read.value) return Fail(wrote.ok() ? DosError::DiskFull : wrote.error);
  }
  // A source that changed its size while it was read (truncated, replaced,
  // cut off) has not been copied whole.
  if (written != size) return Fail(DosError::None);

  TraceLog("9");
  const auto stamp = platform::DosGetFileStamp(source_);
  TraceLog("10");
  // The stamp is kept when it can be: a copy with today's date is still whole.
  if (stamp.ok()) (void)platform::DosSetFileStamp(work_, stamp.value);
  TraceLog("11");
  // Read only: closing it cannot lose anything.
  (void)platform::DosClose(source_);
  source_ = platform::kNoHandle;
  TraceLog("12");
  // The copy reaches the disk before it takes the file's name, and so before
  // FILLED.DAT offers it to the caller: after a power cut the name holds the
  // whole file or nothing. A close that fails may have lost the end of the
  // copy, so it fails the copy as a failed commit does.
  const DosError committed = platform::DosCommit(work_);
  const DosError closed = platform::DosClose(work_);
  work_ = platform::kNoHandle;
  DosError renamed = DosError::None;
  if (committed == DosError::None && closed == DosError::None) {
    renamed = platform::DosRename(work_path_, destination_path_);
  }
  if (committed != DosError::None || closed != DosError::None || renamed != DosError::None) {
    // Best effort: the copy error is what is reported.
    (void)platform::DosDelete(work_path_);
    return Fail(committed != DosError::None ? committed : closed != DosError::None ? closed : renamed);
  }
  TraceLog("13");
  TraceLog("14");
  return CopyResult{CopyStatus::Copied, DosError::None, 0};
}

void FilledCopy::Discard() {
  if (!failed_) return;
  failed_ = false;
  // The copy has already failed and said so: closing and erasing are best effort.
  if (work_ != platform::kNoHandle) (void)platform::DosClose(work_);
  TraceLog("5");
  if (work_ != platform::kNoHandle) (void)platform::DosDelete(work_path_);
  work_ = platform::kNoHandle;
  TraceLog("6");
  // Read only: closing it cannot lose anything.
  if (source_ != platform::kNoHandle) (void)platform::DosClose(source_);
  source_ = platform::kNoHandle;
  TraceLog("7");
  TraceLog("8");
}

}  // namespace fill
