#include "door/runtime/data_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "data/config.h"
#include "data/pending_requests.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/terminal.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "platform/clock.h"
#include "platform/cp437_glyphs.h"
#include "platform/dos_error.h"
#include "platform/idle.h"
#include "platform/text_rules.h"

namespace door {
namespace {

using platform::ClippedSubstr;

constexpr std::string_view kLocalName = "LOCAL";
constexpr std::string_view kCallersTmp = "CALLERS.TMP";
constexpr std::string_view kNoFlagFile = "NONE";
constexpr char kLogBullet = platform::Glyph::BlackSquare;
constexpr std::size_t kLogIndent = 10;

// How long the end of a call waits for CALLERS.DAT while another program
// holds it (the filling utility replaces it when it cleans).
constexpr int kStoreAttempts = 10;
constexpr std::chrono::milliseconds kStoreRetryPause{100};

struct HomeState {
  std::string home_directory;
  RequestCounts counts;
};

HomeState& State() {
  static HomeState state;
  return state;
}

std::string CallersPath() { return HomeDirectory() + "CALLERS.DAT"; }

// Today's date as the texts the caller records use.
struct DayTexts {
  std::string year, month, day;
  std::string Date() const { return year + month + day; }
};

DayTexts Today() {
  const platform::LocalTime now = platform::Now();
  return DayTexts{std::to_string(now.year), TwoDigits(now.month), TwoDigits(now.day)};
}

// A record of `name` is today's when its year, month and day are each, as
// texts, not less than today's.
bool IsTodaysRecord(const CallerRecord& record, std::string_view name, const DayTexts& today) {
  if (record.caller_name.view() != name) return false;
  const std::string_view date = record.date.view();
  return ClippedSubstr(date, 0, 4) >= today.year && ClippedSubstr(date, 4, 2) >= today.month &&
         ClippedSubstr(date, 6, 2) >= today.day;
}

// The first of the caller's records that is today's. Only record numbers that
// CallerRecordIndex can hold are looked at.
std::optional<std::uint16_t> FindTodays(dos::RecordFile& file, std::string_view name, const DayTexts& today,
                                        std::uint8_t& requests) {
  const std::uint32_t count = std::min<std::uint32_t>(file.Count(), std::numeric_limits<std::uint16_t>::max() + 1U);
  std::array<std::uint8_t, CallerRecord::kSize> bytes{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!file.Read(i, bytes)) break;
    const CallerRecord record = DecodeCaller(bytes);
    if (IsTodaysRecord(record, name, today)) {
      requests = record.requests;
      return static_cast<std::uint16_t>(i);
    }
  }
  return std::nullopt;
}

// CALLERS.DAT opened for shared reading and writing.
std::uint16_t OpenCallers(dos::RecordFile& file) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = file.Open(CallersPath());
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  return error;
}

// Waits on the wall clock, not the program's clock: what is waited for is
// another program.
void PauseForOtherProgram(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) platform::Idle(platform::kOneTick);
}

void NotStored(std::uint16_t code, std::string_view doing) {
  LogError("Error " + NumberText(code, 1) + " " + std::string(doing) + " " + CallersPath() + ". Requests of " +
           TheCaller().name.str() + " for today not stored.");
}

// Writes record `index`, trying again while another node holds its bytes.
bool WriteCallerRecord(dos::RecordFile& file, std::uint32_t index, const std::array<std::uint8_t, CallerRecord::kSize>& bytes) {
  for (int attempt = 1;; ++attempt) {
    if (file.Write(index, bytes)) return true;
    if (file.last_error() != platform::Code(platform::DosError::LockViolation) || attempt == kStoreAttempts) {
      return false;
    }
    PauseForOtherProgram(kStoreRetryPause);
  }
}

std::string ErrorLine(std::string_view message) {
  const platform::LocalTime now = platform::Now();
  return TwoDigits(now.month) + "/" + TwoDigits(now.day) + " " + TwoDigits(now.hour) + ":" + TwoDigits(now.minute) +
         " " + std::string(message);
}

void AppendErrorLine(const std::string& line) {
  dos::SharedText log;
  log.Assign(HomeDirectory() + "ERRORS.LOG");
  if (log.OpenAppend() != 0) return;
  log.WriteLine(line);
  log.Close();
}

}  // namespace

const std::string& HomeDirectory() { return State().home_directory; }
void SetHomeDirectory(std::string_view directory) { State().home_directory.assign(directory); }

RequestCounts& Counts() { return State().counts; }

void LogActivity(std::string_view message) {
  if (LocalMode()) return;
  platform::ShortText<255>& log_name = TheDoorConfig().log_file;
  log_name = platform::UpperCase(log_name.view());
  const std::string path =
      log_name == kCallersTmp ? TheCaller().bbs_directory.str() + std::string(kCallersTmp) : log_name.str();
  dos::SharedText log;
  log.Assign(path);
  if (log.OpenAppend() != 0) return;
  log.WriteLine(std::string(kLogIndent, ' ') + kLogBullet + ' ' + std::string(message));
  log.Close();
}

void LogError(std::string_view message) { AppendErrorLine(ErrorLine(message)); }

void LogErrorForBoard(std::string_view message) {
  const std::string line = ErrorLine(message);
  AppendErrorLine(line);
  std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
  std::fflush(stderr);
}

void WriteFlagFile() {
  const platform::ShortText<255>& name = TheDoorConfig().flag_file;
  if (name == kNoFlagFile) return;
  dos::SharedText flag;
  flag.Assign(name.view());
  if (flag.OpenRead() == 0) {
    flag.Close();
    return;
  }
  if (flag.OpenWrite() == 0) {
    flag.WriteLine("This file created by Tolvane v.99a");
    flag.WriteLine("File requests need to be filled.");
    flag.Close();
  }
  if (flag.IoError() != 0) WriteLocal("Error trying to write flag file.", true);
}

void FindTodaysCallerRecord() {
  RequestCounts& counts = Counts();
  counts.used_earlier_today = 0;
  counts.caller_record_index = 0;
  counts.has_caller_record = false;

  dos::RecordFile file(CallerRecord::kSize);
  if (const std::uint16_t error = OpenCallers(file); error != 0) {
    // Only a missing file is created: any other failure must not empty it,
    // nor may a node that creates it empty what another has just appended.
    if (error == platform::Code(platform::DosError::FileNotFound)) {
      dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
      file.OpenOrCreate(CallersPath());
      dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
    }
    return;
  }
  const std::string_view name = TheCaller().name.view();
  if (file.Count() == 0 || name == kLocalName) return;
  std::uint8_t requests = 0;
  if (const auto index = FindTodays(file, name, Today(), requests)) {
    counts.used_earlier_today = requests;
    counts.caller_record_index = *index;
    counts.has_caller_record = true;
  }
}

void StoreCallerRecord() {
  const std::string_view name = TheCaller().name.view();
  if (name == kLocalName) return;
  RequestCounts& counts = Counts();

  dos::RecordFile file(CallerRecord::kSize);
  std::uint16_t error = 0;
  for (int attempt = 1; (error = OpenCallers(file)) != 0 && attempt < kStoreAttempts; ++attempt) {
    PauseForOtherProgram(kStoreRetryPause);
  }
  if (error != 0) {
    NotStored(error, "opening");
    return;
  }
  // Finding today's record and rewriting it happen under the append lock, in
  // the file the name points to: the filling utility may have renamed a
  // cleaned CALLERS.DAT over the one opened, and a count written into the old
  // one would be lost. The lock goes with the file when it is closed.
  if (!file.LockAppends()) {
    NotStored(file.last_error(), "writing");
    return;
  }

  const DayTexts today = Today();  // taken now: a call past midnight counts for the new day
  CallerRecord record;
  record.caller_name = name;
  record.requests = static_cast<std::uint8_t>(
      std::min(counts.requests_this_call + counts.used_earlier_today, int{std::numeric_limits<std::uint8_t>::max()}));
  record.date = today.Date();
  const auto bytes = Encode(record);

  if (counts.has_caller_record) {
    // The record found at the start is rewritten, unless the file was compacted
    // meanwhile and another caller's record stands there now.
    std::array<std::uint8_t, CallerRecord::kSize> found{};
    std::optional<std::uint16_t> index;
    if (file.Read(counts.caller_record_index, found) && DecodeCaller(found).caller_name.view() == name) {
      index = counts.caller_record_index;
    } else {
      std::uint8_t ignored = 0;
      index = FindTodays(file, name, today, ignored);
    }
    if (index) {
      if (!WriteCallerRecord(file, *index, bytes)) NotStored(file.last_error(), "writing");
      counts.caller_record_index = *index;
      return;
    }
  }
  std::uint32_t appended = 0;
  if (!file.Append(bytes, appended)) {
    NotStored(file.last_error(), "writing");
    return;
  }
  if (appended <= std::numeric_limits<std::uint16_t>::max()) {
    counts.caller_record_index = static_cast<std::uint16_t>(appended);
    counts.has_caller_record = true;
  }
}

void TakeInPendingRequests() {
  const PendingRequestsResult moved = MovePendingRequests(HomeDirectory());
  const std::string pending = HomeDirectory() + std::string(kPendingRequestsFileName);
  const std::string requests = HomeDirectory() + std::string(kRequestsFileName);
  if (moved.error != 0) {
    LogErrorForBoard("Error " + NumberText(moved.error, 1) + " " + moved.doing + " " + moved.path +
                     ". Requests kept in " + pending + " not added to " + requests + ".");
    return;
  }
  if (moved.records == 0) return;
  LogError(NumberText(moved.records, 1) + " requests kept in " + pending + " added to " + requests + ".");
  WriteFlagFile();
}

void LookUpTodaysRequests() {
  RequestCounts& counts = Counts();
  if (TheCaller().name != kLocalName) {
    if (!ReadCallerNameAgain()) HaltOpeningDropFile(true);
    FindTodaysCallerRecord();
    counts.requests_left = counts.requests_left > counts.used_earlier_today
                               ? static_cast<std::uint8_t>(counts.requests_left - counts.used_earlier_today)
                               : std::uint8_t{0};
  }
  counts.limit_reached = counts.requests_left == 0;
}

}  // namespace door
