// Copying a requested file into the filled directory: the names on both
// sides, the look for a copy already there, the free space, and the copy
// itself, written under a work name that takes the file's name only when the
// copy is whole and on the disk. Nothing here writes to the screen: the fill
// pass shows what the copy reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_error.h"
#include "platform/dos_file.h"
#include "platform/signal_restore.h"

namespace fill {

// The copy's block: files are read and written this many bytes at a time, and
// the bar is brought up to date after each block.
constexpr std::size_t kCopyBlockSize = 1024 * 1024;
// A copy is written as its name + this suffix and renamed when it is whole.
constexpr std::string_view kCopyWorkSuffix = ".$$$";

// The path begins with a drive letter and its colon.
bool HasDriveLetter(std::string_view path);

// Free bytes on a drive (the letter in either case, through the drive table),
// or -1 when the drive cannot be reported.
std::int64_t DiscFreeBytes(char drive_letter);

// Free bytes where the filled directory lies: its drive's when it begins with
// a drive letter, otherwise the free space of the filesystem that holds it; -1
// when that cannot be read.
std::int64_t FilledDirFreeBytes(std::string_view filled_directory);

enum class CopyStatus : std::uint8_t {
  Copied,       // the file is under its name in the filled directory
  NotFound,     // no source to open: a missing file, or no plain file name
  NoRoom,       // less free space than the file needs, or none that can be read
  NoWorkFile,   // the work file cannot be created
  Failed,       // the copy could not be completed; Discard erases what it left
};

struct CopyResult {
  CopyStatus status = CopyStatus::Failed;
  // The call that failed; None for a source that changed its size.
  platform::DosError error = platform::DosError::None;
  // NoRoom: the free bytes found, -1 when they could not be read.
  std::int64_t free_bytes = 0;
};

// What the copy tells while it runs.
struct CopyProgress {
  // There is room: the copy begins with the work file, `size` bytes to go.
  std::function<void(std::uint32_t size)> begins;
  // After each block: the bytes written so far.
  std::function<void(std::uint64_t written, std::uint32_t size)> wrote;
};

// One requested file on its way from its area's directory into the filled
// directory. A failed copy keeps its open files and its work file until
// Discard (or the end of the object), so the error can be told first; the
// work file is removed by a signal that ends the run until then.
class FilledCopy {
 public:
  // `file_name` is cut to 12 characters; trailing blanks are not part of the
  // host name. The source directory gets a trailing separator when it has none.
  FilledCopy(std::string_view file_name, std::string_view source_directory, std::string filled_directory);
  ~FilledCopy() { Discard(); }
  FilledCopy(const FilledCopy&) = delete;
  FilledCopy& operator=(const FilledCopy&) = delete;

  const std::string& name() const { return name_; }
  const std::string& host_name() const { return host_name_; }
  const std::string& source_directory() const { return source_directory_; }
  const std::string& filled_directory() const { return filled_directory_; }

  // The file is in the filled directory already. A name with a directory part
  // or a wildcard names no one file here (a wildcard would find another file
  // "already filled"): it is never there.
  bool AlreadyFilled() const;

  // Opens the source, checks the free space and copies. A copy that cannot be
  // completed (fewer bytes written than read, a read failure, a source that
  // changed size or vanished during the copy, a commit, close or rename that
  // fails) leaves no file under the name.
  CopyResult Run(const CopyProgress& progress);

  // Closes what a failed copy holds open and erases its work file; nothing
  // when the copy has not failed.
  void Discard();

 private:
  CopyResult Fail(platform::DosError error);

  std::string name_;
  std::string host_name_;
  std::string source_directory_;
  std::string filled_directory_;
  std::string destination_path_;
  std::string work_path_;
  bool plain_name_ = false;
  platform::DosHandle source_ = platform::kNoHandle;
  platform::DosHandle work_ = platform::kNoHandle;
  std::optional<platform::WorkFileHold> held_work_;
  bool failed_ = false;
};

}  // namespace fill
