// The DOS handle calls over host file descriptors: open modes, create, read,
// write, seek, close, region locks, directory search and the file operations.
// Every call returns its DOS error code as a value; nothing here ends the
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_error.h"

namespace platform {

using DosHandle = std::uint16_t;
constexpr DosHandle kNoHandle = 0xFFFF;
// Handles 0..4 are the standard devices (input, output, error, AUX, PRN).
constexpr DosHandle kLastStandardHandle = 4;

// The DOS open-mode byte: access in bits 0-2, sharing in bits 4-6.
namespace OpenMode {
constexpr std::uint8_t ReadOnly = 0x00;
constexpr std::uint8_t WriteOnly = 0x01;
constexpr std::uint8_t ReadWrite = 0x02;
constexpr std::uint8_t AccessMask = 0x07;
constexpr std::uint8_t Compatibility = 0x00;
constexpr std::uint8_t DenyAll = 0x10;
constexpr std::uint8_t DenyWrite = 0x20;
constexpr std::uint8_t DenyRead = 0x30;
constexpr std::uint8_t DenyNone = 0x40;
constexpr std::uint8_t SharingMask = 0x70;
}  // namespace OpenMode

enum class SeekMethod : std::uint8_t { FromStart = 0, FromCurrent = 1, FromEnd = 2 };

namespace FileAttribute {
constexpr std::uint8_t Normal = 0x00;
constexpr std::uint8_t ReadOnly = 0x01;
constexpr std::uint8_t Hidden = 0x02;
constexpr std::uint8_t System = 0x04;
constexpr std::uint8_t VolumeLabel = 0x08;
constexpr std::uint8_t Directory = 0x10;
constexpr std::uint8_t Archive = 0x20;
}  // namespace FileAttribute

template <class T>
struct [[nodiscard]] DosResult {
  T value{};
  DosError error = DosError::None;
  bool ok() const { return error == DosError::None; }
};

// Opens an existing file. An access code above 2 is DOS error 12; a directory
// is "access denied" (5), as on DOS.
[[nodiscard]] DosResult<DosHandle> DosOpen(std::string_view path, std::uint8_t mode);
// Creates or truncates a file, opened read/write.
[[nodiscard]] DosResult<DosHandle> DosCreate(std::string_view path, std::uint8_t attribute = FileAttribute::Normal);
// Creates a file that does not exist yet (int 21h/5Bh): refused with 80 when
// the name is taken, so two nodes creating one file at once never empty what
// the other has written.
[[nodiscard]] DosResult<DosHandle> DosCreateNew(std::string_view path, std::uint8_t attribute = FileAttribute::Normal);
// Reads up to `count` bytes; 0 at the end of the file.
[[nodiscard]] DosResult<std::size_t> DosRead(DosHandle handle, void* buffer, std::size_t count);
// Writes `count` bytes and returns how many were written: fewer, without an
// error, when the disk is full (as DOS does). A count of 0 truncates the file at
// the current position, as DOS does.
[[nodiscard]] DosResult<std::size_t> DosWrite(DosHandle handle, const void* buffer, std::size_t count);
// Returns the new position. A position before 0 or beyond 32 bits is refused
// (1) and the handle stays where it was; a device has position 0.
[[nodiscard]] DosResult<std::uint32_t> DosSeek(DosHandle handle, std::int32_t offset, SeekMethod method);
// Closing releases the handle's locks. The standard devices (0..4) stay open.
[[nodiscard]] DosError DosClose(DosHandle handle);
// Commits the handle's written data to the disk (int 21h/68h), so a file about
// to replace another is whole on the disk before the rename.
[[nodiscard]] DosError DosCommit(DosHandle handle);

// Region locks (int 21h/5Ch): tried once, never waited for. A region that
// overlaps one locked through any other handle or process is refused with 33;
// so is unlocking a region this handle did not lock with exactly that offset and
// length. A region of length 0 pairs up with its unlock but locks no byte; a
// read-only handle's lock is shared, so it keeps out writers' locks only.
[[nodiscard]] DosError DosLock(DosHandle handle, std::uint32_t offset, std::uint32_t length);
[[nodiscard]] DosError DosUnlock(DosHandle handle, std::uint32_t offset, std::uint32_t length);

// Makes every later write of the handle go to the end of the file as it is at
// that moment, in one step, so writers on several nodes appending to one text
// file never overwrite each other's lines.
[[nodiscard]] DosError DosAppendAtEnd(DosHandle handle);

// The host descriptor behind a handle (-1 when none), for children and tests.
int DosHandleFd(DosHandle handle);
// The host path a handle was opened with.
std::string DosHandlePath(DosHandle handle);
// True when the handle's open file is still the file `host_path` names (the
// same file, not one renamed over the name since, and not removed).
bool DosHandleNamesFile(DosHandle handle, const std::string& host_path);

// File date and time in DOS's packed form.
struct DosFileStamp {
  std::uint16_t date = 0;  // bits 15-9 year-1980, 8-5 month, 4-0 day
  std::uint16_t time = 0;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds/2
};
[[nodiscard]] DosResult<DosFileStamp> DosGetFileStamp(DosHandle handle);
[[nodiscard]] DosError DosSetFileStamp(DosHandle handle, DosFileStamp stamp);

// Directory search (find first/next) with DOS wildcards. Without the Directory,
// Hidden or System bits in `attributes` only normal files are found (regular
// files whose names do not begin with "."). Names come in ascending order,
// taken when the search starts.
struct DosFindData {
  std::string name;  // without the directory part
  std::uint32_t size = 0;
  std::uint8_t attribute = 0;
  DosFileStamp stamp;
  // The search in progress.
  std::vector<DosFindData> pending;
};
[[nodiscard]] DosError DosFindFirst(std::string_view pattern, std::uint8_t attributes, DosFindData& found);
[[nodiscard]] DosError DosFindNext(DosFindData& found);  // NoMoreFiles (18) at the end

[[nodiscard]] DosError DosDelete(std::string_view path);
// Renames over an existing file in one atomic step.
[[nodiscard]] DosError DosRename(std::string_view from, std::string_view to);
[[nodiscard]] DosError DosMakeDir(std::string_view path);
[[nodiscard]] DosError DosRemoveDir(std::string_view path);
[[nodiscard]] DosError DosChangeDir(std::string_view path);
std::string DosCurrentDir();  // a host path
// Free bytes on the filesystem that holds `path`.
[[nodiscard]] DosResult<std::uint64_t> DosFreeSpace(std::string_view path);
// Attributes of a file or directory (FileAttribute bits); FileNotFound when absent.
[[nodiscard]] DosResult<std::uint8_t> DosGetAttributes(std::string_view path);
// True when both paths name one file or directory (the same device and
// inode), however each is spelled and whatever links lead to it.
bool DosSameFile(std::string_view first, std::string_view second);
// Whether `path` is a normal file itself: a regular file, not a directory,
// device, pipe or link to anything. FileNotFound or PathNotFound when absent.
[[nodiscard]] DosResult<bool> DosIsNormalFile(std::string_view path);

}  // namespace platform
