#include "data/pending_requests.h"

#include <array>

#include "dos/record_file.h"
#include "dos/share.h"
#include "platform/dos_error.h"
#include "platform/dos_file.h"

namespace door {
namespace {

using platform::Code;
using platform::DosError;

using RecordBytes = std::array<std::uint8_t, RequestRecord::kSize>;

std::string PathIn(std::string_view home_directory, std::string_view name) {
  return std::string(home_directory) + std::string(name);
}

// Opens a shared record file with deny-none sharing, as every node opens it.
std::uint16_t OpenShared(dos::RecordFile& file, const std::string& path, bool create) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = create ? file.OpenOrCreate(path) : file.Open(path);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  return error;
}

PendingRequestsResult Failed(std::uint32_t records, std::uint16_t error, std::string_view doing, std::string path) {
  return PendingRequestsResult{records, error, std::string(doing), std::move(path)};
}

// The failure code of a step that reported none of its own (a short read of a
// record that was counted a moment ago).
std::uint16_t ErrorOf(const dos::RecordFile& file) {
  return file.last_error() != 0 ? file.last_error() : Code(DosError::ReadFault);
}

}  // namespace

PendingRequestsResult KeepPendingRequests(std::string_view home_directory, std::span<const RequestRecord> records) {
  const std::string path = PathIn(home_directory, kPendingRequestsFileName);
  dos::RecordFile pending(RequestRecord::kSize);
  if (const std::uint16_t error = OpenShared(pending, path, /*create=*/true); error != 0) {
    return Failed(0, error, "opening", path);
  }
  std::uint32_t kept = 0;
  for (const RequestRecord& record : records) {
    std::uint32_t index = 0;
    if (!pending.Append(Encode(record), index)) return Failed(kept, pending.last_error(), "writing", path);
    ++kept;
  }
  // Kept means on the disk: a full disk may refuse the data only now.
  if (const DosError error = platform::DosCommit(pending.handle()); error != DosError::None) {
    return Failed(0, Code(error), "writing", path);
  }
  return PendingRequestsResult{kept, 0, {}, {}};
}

PendingRequestsResult MovePendingRequests(std::string_view home_directory) {
  const std::string pending_path = PathIn(home_directory, kPendingRequestsFileName);
  const std::string requests_path = PathIn(home_directory, kRequestsFileName);

  dos::RecordFile pending(RequestRecord::kSize);
  if (const std::uint16_t error = OpenShared(pending, pending_path, /*create=*/false); error != 0) {
    if (error == Code(DosError::FileNotFound)) return {};
    return Failed(0, error, "opening", pending_path);
  }
  // Held to the end: no node adds to the file while it is moved and removed.
  if (!pending.LockAppends()) {
    // Another program moved and removed it while this one waited.
    if (pending.last_error() == Code(DosError::FileNotFound)) return {};
    return Failed(0, pending.last_error(), "locking", pending_path);
  }
  const std::uint32_t count = pending.Count();
  if (pending.last_error() != 0) return Failed(0, pending.last_error(), "reading", pending_path);

  dos::RecordFile requests(RequestRecord::kSize);
  if (const std::uint16_t error = OpenShared(requests, requests_path, /*create=*/true); error != 0) {
    return Failed(0, error, "opening", requests_path);
  }
  if (!requests.LockAppends()) return Failed(0, requests.last_error(), "locking", requests_path);
  const std::uint32_t old_count = requests.Count();
  if (requests.last_error() != 0) return Failed(0, requests.last_error(), "reading", requests_path);

  // Takes back what was added, so that the records stay in REQUESTS.PND only.
  const auto undo = [&](std::uint16_t error, std::string_view doing, const std::string& path) {
    requests.Truncate(old_count);
    return Failed(0, error, doing, path);
  };
  RecordBytes bytes{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!pending.Read(i, bytes)) return undo(ErrorOf(pending), "reading", pending_path);
    std::uint32_t index = 0;
    if (!requests.Append(bytes, index)) return undo(requests.last_error(), "writing", requests_path);
  }
  // The records are on the disk in REQUESTS.DAT before REQUESTS.PND goes.
  if (const DosError error = platform::DosCommit(requests.handle()); error != DosError::None) {
    return undo(Code(error), "writing", requests_path);
  }
  if (const DosError error = platform::DosDelete(pending_path); error != DosError::None) {
    return undo(Code(error), "removing", pending_path);
  }
  return PendingRequestsResult{count, 0, {}, {}};
}

}  // namespace door
