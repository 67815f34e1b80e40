// REQUESTS.PND: the requests a call could not append to REQUESTS.DAT (a full
// disk, a REQUESTS.DAT the door may not write), kept in the home directory as
// whole RequestRecords, exactly as they would have stood in REQUESTS.DAT. The
// next start of the door or of the filling utility moves them to the end of
// REQUESTS.DAT and removes the file, so no request a caller made is lost
// because the disk refused it once.
//
// Both files are appended to as record files are (dos/record_file.h). The
// move holds the append locks of both files from its first record to the
// removal, so no node adds to REQUESTS.PND meanwhile and no other appender
// comes between the moved records. It moves all or nothing: when a record
// cannot be added, or REQUESTS.PND cannot be removed afterwards, REQUESTS.DAT
// is cut back to its old length and REQUESTS.PND stays for the next start, so
// a request is never added twice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data/records.h"

namespace door {

constexpr std::string_view kRequestsFileName = "REQUESTS.DAT";
constexpr std::string_view kPendingRequestsFileName = "REQUESTS.PND";

// What a step on the two files did: `error` 0, or the DOS error of the step
// named by `doing` ("opening", "writing", ...) on the file `path`.
struct PendingRequestsResult {
  std::uint32_t records = 0;  // kept or moved
  std::uint16_t error = 0;
  std::string doing;
  std::string path;
};

// Appends `records` to home_directory + REQUESTS.PND (created when missing)
// and commits them to the disk. `records` of the result counts those kept,
// from the first on; after a failed commit none is known to be kept, and none
// is counted.
PendingRequestsResult KeepPendingRequests(std::string_view home_directory, std::span<const RequestRecord> records);

// Moves every whole record of home_directory + REQUESTS.PND to the end of
// REQUESTS.DAT (created when missing) and removes REQUESTS.PND. No
// REQUESTS.PND, or one another program has just moved, is no error and moves
// nothing. On an error nothing is moved and REQUESTS.PND stays.
PendingRequestsResult MovePendingRequests(std::string_view home_directory);

}  // namespace door
