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

void LogActivity(std::string_view message);
void LogError(std::string_view message);
void WriteFlagFile();
void FindTodaysCallerRecord();
void StoreCallerRecord();

// Sets UsedEarlierToday, the caller record and RequestsLeft and LimitReached
// for the day (called at the end of reading TOLVN.CFG).
void LookUpTodaysRequests();

}  // namespace door
