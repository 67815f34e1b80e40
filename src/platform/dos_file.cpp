#include "platform/dos_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "platform/dos_path.h"

namespace platform {

namespace {

// How a host error becomes a DOS error code. One table for every call here;
// `Context` settles the few codes whose meaning depends on the call.
//
//   errno                                   DOS error
//   ENOENT                                  2 file not found, or 3 path not found when
//                                           the directory part does not exist or the
//                                           path names a directory (chdir, mkdir, rmdir)
//   ENOTDIR, ENAMETOOLONG, ELOOP            3 path not found
//   EMFILE, ENFILE                          4 too many open files
//   EACCES, EPERM, EROFS, EISDIR, EEXIST,   5 access denied
//   ENOTEMPTY, ETXTBSY, EBUSY
//   EBADF                                   6 invalid handle
//   ENXIO, ENODEV                           2 file not found (no such device)
//   EXDEV                                   17 not same device
//   ENOSPC, EDQUOT, EFBIG                   39 disk full (a write reports a short count instead)
//   EINVAL                                  1 invalid function
//   EAGAIN, EACCES from a lock              33 lock violation
//   anything else                           30 read fault (reads), 29 write fault (writes),
//                                           5 access denied (every other call)
enum class Context : std::uint8_t { Path, Directory, Read, Write, Lock, Other };

DosError MapErrno(int err, Context context) {
  if (context == Context::Lock && (err == EAGAIN || err == EACCES)) return DosError::LockViolation;
  switch (err) {
    case ENOENT: return context == Context::Directory ? DosError::PathNotFound : DosError::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return DosError::PathNotFound;
    case EMFILE:
    case ENFILE: return DosError::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case ETXTBSY:
    case EBUSY: return DosError::AccessDenied;
    case EBADF: return DosError::InvalidHandle;
    case ENXIO:
    case ENODEV: return DosError::FileNotFound;
    case EXDEV: return DosError::NotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DosError::DiskFull;
    case EINVAL: return DosError::InvalidFunction;
    default: break;
  }
  switch (context) {
    case Context::Read: return DosError::ReadFault;
    case Context::Write: return DosError::WriteFault;
    default: return DosError::AccessDenied;
  }
}

// The directory part of a host path ("." when there is none).
std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file is "file not found" when its directory exists, else "path not found".
DosError MapPathErrno(int err, const std::string& host_path) {
  if (err == ENOENT && !IsDirectory(DirectoryPart(host_path))) return DosError::PathNotFound;
  return MapErrno(err, Context::Path);
}

struct LockedRegion {
  std::uint64_t offset;
  std::uint64_t length;
};

enum class Device : std::uint8_t { File, Host, Discard };

struct HandleEntry {
  bool open = false;
  Device device = Device::File;
  int fd = -1;
  std::string path;
  std::uint8_t access = OpenMode::ReadWrite;
  std::uint8_t sharing = OpenMode::Compatibility;  // recorded, not enforced
  bool regular = false;
  std::vector<LockedRegion> locks;
};

constexpr std::size_t kHandleCount = 255;
constexpr DosHandle kFirstFileHandle = kLastStandardHandle + 1;
constexpr DosHandle kAuxHandle = 3;

std::array<HandleEntry, kHandleCount>& Table() {
  static std::array<HandleEntry, kHandleCount> table = [] {
    std::array<HandleEntry, kHandleCount> t{};
    for (DosHandle h = 0; h <= kLastStandardHandle; ++h) {
      t[h].open = true;
      t[h].device = h < kAuxHandle ? Device::Host : Device::Discard;
      t[h].fd = h < kAuxHandle ? h : -1;
      t[h].path = h < kAuxHandle ? "CON" : h == kAuxHandle ? "AUX" : "PRN";
    }
    return t;
  }();
  return table;
}

HandleEntry* Entry(DosHandle handle) {
  if (handle >= kHandleCount) return nullptr;
  HandleEntry& e = Table()[handle];
  return e.open ? &e : nullptr;
}

std::optional<DosHandle> FreeHandle() {
  auto& table = Table();
  for (std::size_t h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (!table[h].open) return static_cast<DosHandle>(h);
  }
  return std::nullopt;
}

DosResult<DosHandle> Install(int fd, std::string path, std::uint8_t mode) {
  const auto slot = FreeHandle();
  if (!slot) {
    close(fd);
    return {kNoHandle, DosError::TooManyOpenFiles};
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  HandleEntry& e = Table()[*slot];
  e = HandleEntry{};
  e.open = true;
  e.device = Device::File;
  e.fd = fd;
  e.path = std::move(path);
  e.access = static_cast<std::uint8_t>(mode & OpenMode::AccessMask);
  e.sharing = static_cast<std::uint8_t>(mode & OpenMode::SharingMask);
  e.regular = regular;
  return {*slot, DosError::None};
}

int AccessFlags(std::uint8_t access) {
  switch (access) {
    case OpenMode::ReadOnly: return O_RDONLY;
    case OpenMode::WriteOnly: return O_WRONLY;
    default: return O_RDWR;
  }
}

bool Overlaps(const LockedRegion& r, std::uint64_t offset, std::uint64_t length) {
  return length > 0 && r.length > 0 && offset < r.offset + r.length && r.offset < offset + length;
}

DosError SetHostLock(const HandleEntry& e, short type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (fcntl(e.fd, F_OFD_SETLK, &fl) == 0) return DosError::None;
  return MapErrno(errno, Context::Lock);
}

// The packed DOS date (year-1980, month, day) and time (hours, minutes, seconds/2).
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = kFirstDosYear + 127;
constexpr int kYearShift = 9, kMonthShift = 5;
constexpr int kHourShift = 11, kMinuteShift = 5;
constexpr int kYearMask = 0x7F, kMonthMask = 0x0F, kDayMask = 0x1F;
constexpr int kHourMask = 0x1F, kMinuteMask = 0x3F, kTwoSecondsMask = 0x1F;

DosFileStamp Pack(int year, int month, int day, int hour, int minute, int second) {
  return DosFileStamp{
      static_cast<std::uint16_t>(((year - kFirstDosYear) << kYearShift) | (month << kMonthShift) | day),
      static_cast<std::uint16_t>((hour << kHourShift) | (minute << kMinuteShift) | (second / 2))};
}

// Times outside what the packed date can hold are clamped to its first or last moment.
DosFileStamp PackStamp(std::time_t t) {
  std::tm tm {};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < kFirstDosYear) return Pack(kFirstDosYear, 1, 1, 0, 0, 0);
  if (year > kLastDosYear) return Pack(kLastDosYear, 12, 31, 23, 59, 58);
  return Pack(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::time_t UnpackStamp(DosFileStamp s) {
  std::tm tm {};
  tm.tm_year = ((s.date >> kYearShift) & kYearMask) + kFirstDosYear - 1900;
  tm.tm_mon = ((s.date >> kMonthShift) & kMonthMask) - 1;
  tm.tm_mday = s.date & kDayMask;
  tm.tm_hour = (s.time >> kHourShift) & kHourMask;
  tm.tm_min = (s.time >> kMinuteShift) & kMinuteMask;
  tm.tm_sec = (s.time & kTwoSecondsMask) * 2;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::uint8_t AttributesOf(const struct stat& st, std::string_view name, bool writable) {
  std::uint8_t a = S_ISDIR(st.st_mode) ? FileAttribute::Directory : FileAttribute::Archive;
  if (!writable) a |= FileAttribute::ReadOnly;
  if (!name.empty() && name.front() == '.' && name != "." && name != "..") a |= FileAttribute::Hidden;
  return a;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint32_t ClampSize(off_t size) {
  return size > static_cast<off_t>(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                              : static_cast<std::uint32_t>(size);
}

}  // namespace

DosResult<DosHandle> DosOpen(std::string_view path, std::uint8_t mode) {
  const std::uint8_t access = mode & OpenMode::AccessMask;
  if (access > OpenMode::ReadWrite) return {kNoHandle, DosError::InvalidAccessCode};
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return {kNoHandle, host.error};
  if (!FreeHandle()) return {kNoHandle, DosError::TooManyOpenFiles};
  const int fd = open(host.path.c_str(), AccessFlags(access) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {kNoHandle, MapPathErrno(errno, host.path)};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return {kNoHandle, DosError::AccessDenied};
  }
  return Install(fd, host.path, mode);
}

namespace {

DosResult<DosHandle> CreateWith(std::string_view path, std::uint8_t attribute, int create_flags) {
  if ((attribute & (FileAttribute::Directory | FileAttribute::VolumeLabel)) != 0) {
    return {kNoHandle, DosError::AccessDenied};
  }
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return {kNoHandle, host.error};
  if (!FreeHandle()) return {kNoHandle, DosError::TooManyOpenFiles};
  // A read-only file can be created; the new handle still writes, as on DOS.
  const mode_t permissions = (attribute & FileAttribute::ReadOnly) != 0 ? 0444 : 0666;
  const int fd = open(host.path.c_str(), O_RDWR | O_CREAT | create_flags | O_CLOEXEC | O_NOCTTY, permissions);
  if (fd < 0) {
    if (errno == EEXIST) return {kNoHandle, DosError::FileExists};
    return {kNoHandle, MapPathErrno(errno, host.path)};
  }
  return Install(fd, host.path, OpenMode::ReadWrite);
}

}  // namespace

DosResult<DosHandle> DosCreate(std::string_view path, std::uint8_t attribute) {
  return CreateWith(path, attribute, O_TRUNC);
}

DosResult<DosHandle> DosCreateNew(std::string_view path, std::uint8_t attribute) {
  return CreateWith(path, attribute, O_EXCL);
}

DosResult<std::size_t> DosRead(DosHandle handle, void* buffer, std::size_t count) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return {0, DosError::InvalidHandle};
  if (e->device == Device::Discard) return {0, DosError::None};
  if (e->access == OpenMode::WriteOnly) return {0, DosError::AccessDenied};
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    const ssize_t n = read(e->fd, out + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;
      return {0, MapErrno(errno, Context::Read)};
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // A device or pipe gives what it has; only a file is read to the full count.
    if (!e->regular) break;
  }
  return {total, DosError::None};
}

DosResult<std::size_t> DosWrite(DosHandle handle, const void* buffer, std::size_t count) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return {0, DosError::InvalidHandle};
  if (e->device == Device::Discard) return {count, DosError::None};
  if (e->access == OpenMode::ReadOnly) return {0, DosError::AccessDenied};
  if (count == 0) {
    if (!e->regular) return {0, DosError::None};
    const off_t here = lseek(e->fd, 0, SEEK_CUR);
    if (here < 0 || ftruncate(e->fd, here) != 0) return {0, MapErrno(errno, Context::Write)};
    return {0, DosError::None};
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    const ssize_t n = write(e->fd, in + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk is a short count, not an error; so is any failure after
      // part of the data went out (the next write reports it).
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || total > 0) break;
      return {0, MapErrno(errno, Context::Write)};
    }
    total += static_cast<std::size_t>(n);
  }
  return {total, DosError::None};
}

DosResult<std::uint32_t> DosSeek(DosHandle handle, std::int32_t offset, SeekMethod method) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return {0, DosError::InvalidHandle};
  if (e->device == Device::Discard) return {0, DosError::None};
  int whence = SEEK_SET;
  switch (method) {
    case SeekMethod::FromStart: whence = SEEK_SET; break;
    case SeekMethod::FromCurrent: whence = SEEK_CUR; break;
    case SeekMethod::FromEnd: whence = SEEK_END; break;
    default: return {0, DosError::InvalidFunction};
  }
  const off_t before = lseek(e->fd, 0, SEEK_CUR);
  if (before < 0) {
    // A device has no position.
    if (errno == ESPIPE) return {0, DosError::None};
    return {0, MapErrno(errno, Context::Other)};
  }
  const off_t now = lseek(e->fd, offset, whence);
  if (now < 0) return {0, MapErrno(errno, Context::Other)};
  if (now > static_cast<off_t>(std::numeric_limits<std::uint32_t>::max())) {
    // Beyond what a DOS position can say: stay where the handle was.
    lseek(e->fd, before, SEEK_SET);
    return {0, DosError::InvalidFunction};
  }
  return {static_cast<std::uint32_t>(now), DosError::None};
}

DosError DosCommit(DosHandle handle) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return DosError::InvalidHandle;
  // A device or a pipe has nothing to commit.
  if (fsync(e->fd) != 0 && errno != EINVAL && errno != EROFS) return MapErrno(errno, Context::Write);
  return DosError::None;
}

DosError DosClose(DosHandle handle) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return DosError::InvalidHandle;
  // The standard devices stay: the caller's transport and the terminal live on them.
  if (handle <= kLastStandardHandle) return DosError::None;
  // Closing the descriptor releases every lock of its open file description.
  const int rc = close(e->fd);
  const int err = errno;
  *e = HandleEntry{};
  if (rc != 0 && err != EINTR) return MapErrno(err, Context::Write);
  return DosError::None;
}

// A region of length 0 holds no byte: it is recorded, so lock and unlock pair
// up, but it conflicts with nothing and takes no host lock (a host lock of
// length 0 would reach to the end of the file).
DosError DosLock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr || e->device != Device::File) return DosError::InvalidHandle;
  for (const LockedRegion& r : e->locks) {
    if (Overlaps(r, offset, length)) return DosError::LockViolation;
  }
  if (length > 0) {
    // The host refuses an exclusive lock on a descriptor that cannot write; a
    // read-only handle takes a shared lock, which still keeps writers' locks out.
    const short type = e->access == OpenMode::ReadOnly ? F_RDLCK : F_WRLCK;
    if (const DosError error = SetHostLock(*e, type, offset, length); error != DosError::None) return error;
  }
  e->locks.push_back(LockedRegion{offset, length});
  return DosError::None;
}

DosError DosUnlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr || e->device != Device::File) return DosError::InvalidHandle;
  const auto held = std::find_if(e->locks.begin(), e->locks.end(), [&](const LockedRegion& r) {
    return r.offset == offset && r.length == length;
  });
  if (held == e->locks.end()) return DosError::LockViolation;
  if (length > 0) {
    if (const DosError error = SetHostLock(*e, F_UNLCK, offset, length); error != DosError::None) return error;
  }
  e->locks.erase(held);
  return DosError::None;
}

DosError DosAppendAtEnd(DosHandle handle) {
  const HandleEntry* e = Entry(handle);
  if (e == nullptr || e->fd < 0) return DosError::InvalidHandle;
  const int flags = fcntl(e->fd, F_GETFL);
  if (flags < 0 || fcntl(e->fd, F_SETFL, flags | O_APPEND) < 0) return MapErrno(errno, Context::Other);
  return DosError::None;
}

int DosHandleFd(DosHandle handle) {
  const HandleEntry* e = Entry(handle);
  return e == nullptr ? -1 : e->fd;
}

std::string DosHandlePath(DosHandle handle) {
  const HandleEntry* e = Entry(handle);
  return e == nullptr ? std::string{} : e->path;
}

bool DosHandleNamesFile(DosHandle handle, const std::string& host_path) {
  const int fd = DosHandleFd(handle);
  struct stat open_file {};
  struct stat named_file {};
  if (fd < 0 || fstat(fd, &open_file) != 0) return false;
  if (stat(host_path.c_str(), &named_file) != 0) return false;
  return open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

DosResult<DosFileStamp> DosGetFileStamp(DosHandle handle) {
  const HandleEntry* e = Entry(handle);
  if (e == nullptr || e->device != Device::File) return {{}, DosError::InvalidHandle};
  struct stat st {};
  if (fstat(e->fd, &st) != 0) return {{}, MapErrno(errno, Context::Other)};
  return {PackStamp(st.st_mtime), DosError::None};
}

DosError DosSetFileStamp(DosHandle handle, DosFileStamp stamp) {
  const HandleEntry* e = Entry(handle);
  if (e == nullptr || e->device != Device::File) return DosError::InvalidHandle;
  const std::time_t t = UnpackStamp(stamp);
  if (t == static_cast<std::time_t>(-1)) return DosError::InvalidFunction;
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  if (futimens(e->fd, times) != 0) return MapErrno(errno, Context::Other);
  return DosError::None;
}

DosError DosFindFirst(std::string_view pattern, std::uint8_t attributes, DosFindData& found) {
  found = DosFindData{};
  std::string text(pattern);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The directory part is everything up to the last separator, or a bare "X:".
  std::string directory = ".";
  std::string name_pattern = text;
  if (const std::size_t slash = text.find_last_of('/'); slash != std::string::npos) {
    directory = slash == 0 ? "/" : text.substr(0, slash);
    name_pattern = text.substr(slash + 1);
  } else if (text.size() >= 2 && text[1] == ':') {
    directory = text.substr(0, 2);
    name_pattern = text.substr(2);
  }
  if (std::string on_host = DosNameOnHost(name_pattern); !on_host.empty()) name_pattern = std::move(on_host);
  const HostPath host = ResolveDosPath(directory);
  if (!host.ok()) return host.error;

  DIR* d = opendir(host.path.c_str());
  if (d == nullptr) {
    const int err = errno;
    return err == ENOENT || err == ENOTDIR ? DosError::PathNotFound : MapErrno(err, Context::Directory);
  }
  const bool want_directories = (attributes & FileAttribute::Directory) != 0;
  const bool want_hidden = (attributes & FileAttribute::Hidden) != 0;
  std::vector<DosFindData> matches;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    // "." and ".." are never reported: every caller would only skip them.
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !want_hidden) continue;
    if (!DosWildcardMatch(name_pattern, name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), entry->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!want_directories) continue;
    } else if (!S_ISREG(st.st_mode)) {
      continue;
    }
    DosFindData data;
    data.name = std::string(name);
    data.size = S_ISDIR(st.st_mode) ? 0 : ClampSize(st.st_size);
    const bool writable = faccessat(dirfd(d), entry->d_name, W_OK, AT_EACCESS) == 0;
    data.attribute = AttributesOf(st, name, writable);
    data.stamp = PackStamp(st.st_mtime);
    matches.push_back(std::move(data));
  }
  closedir(d);
  if (matches.empty()) return DosError::NoMoreFiles;
  // Kept in descending order so the next name is taken from the back.
  std::sort(matches.begin(), matches.end(), [](const DosFindData& a, const DosFindData& b) { return a.name > b.name; });
  DosFindData first = std::move(matches.back());
  matches.pop_back();
  found = std::move(first);
  found.pending = std::move(matches);
  return DosError::None;
}

DosError DosFindNext(DosFindData& found) {
  if (found.pending.empty()) {
    found.name.clear();
    return DosError::NoMoreFiles;
  }
  std::vector<DosFindData> pending = std::move(found.pending);
  DosFindData next = std::move(pending.back());
  pending.pop_back();
  found = std::move(next);
  found.pending = std::move(pending);
  return DosError::None;
}

DosError DosDelete(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return host.error;
  if (unlink(host.path.c_str()) != 0) return MapPathErrno(errno, host.path);
  return DosError::None;
}

DosError DosRename(std::string_view from, std::string_view to) {
  const HostPath source = ResolveDosPath(from);
  if (!source.ok()) return source.error;
  const HostPath target = ResolveDosPath(to);
  if (!target.ok()) return target.error;
  if (rename(source.path.c_str(), target.path.c_str()) != 0) {
    const int err = errno;
    // A missing source is reported for the source; a missing target directory as "path not found".
    if (err == ENOENT) {
      if (access(source.path.c_str(), F_OK) != 0) return MapPathErrno(err, source.path);
      return DosError::PathNotFound;
    }
    return MapErrno(err, Context::Path);
  }
  return DosError::None;
}

DosError DosMakeDir(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return host.error;
  if (mkdir(host.path.c_str(), 0777) != 0) return MapErrno(errno, Context::Directory);
  return DosError::None;
}

DosError DosRemoveDir(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return host.error;
  struct stat target {}, here {};
  if (stat(host.path.c_str(), &target) == 0 && stat(".", &here) == 0 && target.st_dev == here.st_dev &&
      target.st_ino == here.st_ino) {
    return DosError::CurrentDirectory;
  }
  if (rmdir(host.path.c_str()) != 0) return MapErrno(errno, Context::Directory);
  return DosError::None;
}

DosError DosChangeDir(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return host.error;
  if (chdir(host.path.c_str()) != 0) return MapErrno(errno, Context::Directory);
  return DosError::None;
}

std::string DosCurrentDir() {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

DosResult<std::uint64_t> DosFreeSpace(std::string_view path) {
  const HostPath host = ResolveDosPath(path.empty() ? std::string_view(".") : path);
  if (!host.ok()) return {0, host.error};
  struct statvfs vfs {};
  if (statvfs(host.path.c_str(), &vfs) != 0) return {0, MapErrno(errno, Context::Directory)};
  return {static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, DosError::None};
}

DosResult<std::uint8_t> DosGetAttributes(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return {0, host.error};
  struct stat st {};
  if (stat(host.path.c_str(), &st) != 0) return {0, MapPathErrno(errno, host.path)};
  const bool writable = access(host.path.c_str(), W_OK) == 0;
  return {AttributesOf(st, BaseName(host.path), writable), DosError::None};
}

bool DosSameFile(std::string_view first, std::string_view second) {
  const HostPath a = ResolveDosPath(first);
  const HostPath b = ResolveDosPath(second);
  if (!a.ok() || !b.ok()) return false;
  struct stat sa {}, sb {};
  if (stat(a.path.c_str(), &sa) != 0 || stat(b.path.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

DosResult<bool> DosIsNormalFile(std::string_view path) {
  const HostPath host = ResolveDosPath(path);
  if (!host.ok()) return {false, host.error};
  struct stat st {};
  if (lstat(host.path.c_str(), &st) != 0) return {false, MapPathErrno(errno, host.path)};
  return {S_ISREG(st.st_mode), DosError::None};
}

}  // namespace platform
