// The door's side of the files it shares with the filling utility: the
// activity log, ERRORS.LOG, the flag file, and today's caller record in
// CALLERS.DAT; the request counters of the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace door {

// The home directory: the prefix of every data file of the door.
const std::string& HomeDirectory();
void SetHomeDirectory(std::string_view directory);

// The request counters of the call.
struct RequestCounts {
  std::uint8_t queue_count = 0;         // QueueCount
  std::uint8_t requests_this_call = 0;  // RequestsThisCall
  std::uint8_t used_earlier_today = 0;  // UsedEarlierToday
  std::uint8_t daily_limit = 250;       // DailyLimit
  std::uint8_t requests_left = 250;     // RequestsLeft
  bool limit_reached = false;           // LimitReached
  std::uint16_t caller_record_index = 0;  // CallerRecordIndex
  bool has_caller_record = false;         // HasCallerRecord
};
RequestCounts& Counts();

// One activity-log line (nothing in local mode). The configured name is
// upper-cased in place; "CALLERS.TMP" means the board's log in the BBS directory.
void LogActivity(std::string_view message);
// One ERRORS.LOG line in the home directory, after the date and time.
void LogError(std::string_view message);
// The ERRORS.LOG line, and the same line on standard error, which the board
// keeps in its log: for a failure the SysOp must hear of even when ERRORS.LOG
// cannot be written (a full disk, a read-only home directory).
void LogErrorForBoard(std::string_view message);
// Creates the flag file unless it exists (or the name is "NONE").
void WriteFlagFile();
// Finds the caller's record of today in CALLERS.DAT: the first whose year,
// month and day are each, as texts, not less than today's. A missing
// CALLERS.DAT is created empty; one that exists but cannot be opened is left
// alone, so nothing in it is lost.
void FindTodaysCallerRecord();
// Writes today's total for the caller (not for "LOCAL"): over the record found
// at the start, looked for again when another caller's record stands there now
// (the filling utility compacted the file meanwhile), else appended as a new
// record with the append that is sound with several nodes at once. When
// CALLERS.DAT cannot be opened for about a second, or the record cannot be
// written, the failure goes to ERRORS.LOG and the call ends as usual.
void StoreCallerRecord();

// Sets UsedEarlierToday, the caller record and RequestsLeft and LimitReached
// for the day (called at the end of reading TOLVN.CFG).
void LookUpTodaysRequests();

// At start-up: moves the requests an earlier call kept in REQUESTS.PND to
// REQUESTS.DAT and raises the flag file; a move that fails is reported with
// LogErrorForBoard, and REQUESTS.PND waits for the next start.
void TakeInPendingRequests();

}  // namespace door
