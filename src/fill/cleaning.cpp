#include "fill/cleaning.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/pending_requests.h"
#include "data/records.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "fill/home_files.h"
#include "fill/msgbase/message_base.h"
#include "fill/utility.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "platform/idle.h"
#include "platform/pc_colours.h"
#include "platform/signal_restore.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

using platform::DosError;

namespace PcColour = platform::PcColour;

constexpr std::string_view kRequestsName = "REQUESTS.DAT";
constexpr std::string_view kRequestsWork = "REQUESTS.NEW";
constexpr std::string_view kFilledName = "FILLED.DAT";
constexpr std::string_view kFilledWork = "FILLED.NEW";
constexpr std::string_view kCallersName = "CALLERS.DAT";
constexpr std::string_view kCallersWork = "CALLERS.NEW";
constexpr std::string_view kMessagesName = "Message.dat";
constexpr std::string_view kMessagesWork = "Message.tmp";


constexpr std::string_view kDownloaded = "DOWNLOADED";
constexpr std::string_view kDeleted = "DELETED";
constexpr std::string_view kNoFlagFile = "NONE";
constexpr std::string_view kPressAnyKey = "Press any key to continue...";

// Message.dat's SentRecord: the caller name (a text of 30), then the date (a
// text of 5) the message was decided on.
constexpr std::size_t kSentRecordSize = 37;
constexpr std::size_t kSentDateOffset = 31;
constexpr std::size_t kSentDateCapacity = 5;

constexpr std::uint16_t kFillDelayMs = 800;

// Holders of the append lock keep it for one record write; one that has not
// let go in this time never will.
constexpr std::chrono::seconds kAppendLockWait{5};
constexpr std::chrono::milliseconds kAppendLockRetryPause{2};

// The work file is written in pieces of this size.
constexpr std::size_t kWorkBufferSize = 64 * 1024;

struct KeepCutOff {
  std::int32_t cut_off = 0;
  int year = 1980;
  int month = 1;
};

KeepCutOff& CutOff() {
  static KeepCutOff cut_off;
  return cut_off;
}

// Keys until one of `choices` (upper case) comes, in either case; extended
// keys are passed over whole.
char ReadChoice(std::string_view choices) {
  for (;;) {
    const char key = WaitKey();
    if (key == 0) {
      WaitKey();
      continue;
    }
    const char upper = platform::UpperCaseChar(key);
    if (choices.find(upper) != std::string_view::npos) return upper;
  }
}

// A line end, the message in yellow, the key wait, white again.
void ReportAndWait(std::initializer_list<std::string_view> lines) {
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine();
  for (const std::string_view line : lines) dos::WriteLine(line);
  dos::WriteLine(kPressAnyKey);
  WaitAnyKey();
  dos::TextColor(PcColour::White);
}

void ReportOpenFailure(std::uint16_t error, std::string_view not_found, std::string_view other) {
  dos::WriteLine();
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine(error == platform::Code(DosError::FileNotFound) ? not_found : other);
  dos::WriteLine(kPressAnyKey);
  WaitAnyKey();
  dos::TextColor(PcColour::White);
}

void ReportMissingAndPause(std::string_view message) {
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine();
  dos::WriteLine(message);
  dos::TextColor(PcColour::White);
  dos::DelayMs(kFillDelayMs);
}

// Names of the filled directory are compared as the host finds files: letters
// in either case name the same file.
std::string NameKey(std::string_view name) { return platform::UpperCase(name); }

// Why no file of the filled directory may be erased in this run, or empty
// when files may be.
std::string FilledDirRefusal() {
  const std::string reason = HomeLikeFilledDir(Settings().filled_dir.str());
  return reason.empty() ? reason : reason + " No files erased.";
}

// Writes the refusal of the filled directory, if there is one, in yellow;
// true when there is.
bool RefuseFilledDir() {
  const std::string refusal = FilledDirRefusal();
  if (refusal.empty()) return false;
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine(refusal);
  return true;
}

enum class EraseOutcome { Erased, Failed, NotInFilledDir, OwnFile, NotNormalFile };

// Erases the file of the filled directory that `name` (a host name) names,
// unless the name reaches out of the directory or names one of the system's
// own files, or the file is not a normal file (a link, a directory, a device).
EraseOutcome EraseFilledFile(std::string_view name) {
  if (!platform::IsPlainFileName(name)) return EraseOutcome::NotInFilledDir;
  if (IsOwnFileName(name)) return EraseOutcome::OwnFile;
  const std::string path = Settings().filled_dir.str() + std::string(name);
  const auto normal = platform::DosIsNormalFile(path);
  if (normal.ok() && !normal.value) return EraseOutcome::NotNormalFile;
  return platform::DosDelete(path) == DosError::None ? EraseOutcome::Erased : EraseOutcome::Failed;
}

// Writes in yellow why a file was kept, when it was kept by a rule.
void ReportKept(EraseOutcome outcome) {
  std::string_view why;
  switch (outcome) {
    case EraseOutcome::NotInFilledDir: why = "Not a file of the filled request dir. Not erased."; break;
    case EraseOutcome::OwnFile: why = "That is a Tolvane file. Not erased."; break;
    case EraseOutcome::NotNormalFile: why = "Not a normal file. Not erased."; break;
    case EraseOutcome::Erased:
    case EraseOutcome::Failed: return;
  }
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine(why);
}

// Reads a text of two characters as a number; false when it is not one
// (leading blanks are allowed, nothing else that is not a digit).
bool ReadDateNumber(std::string_view text, int& value) {
  const std::string_view digits = platform::TrimLeadingSpaces(text);
  if (digits.empty()) return false;
  value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// One record file rewritten through its work file; see the header for the
// order of the steps and the append lock.
class RecordRewrite {
 public:
  RecordRewrite(std::size_t record_size, std::string_view name, std::string_view work_name)
      : record_size_(record_size), name_(name), work_name_(work_name), old_(record_size) {}
  RecordRewrite(const RecordRewrite&) = delete;
  RecordRewrite& operator=(const RecordRewrite&) = delete;
  ~RecordRewrite() { Abandon(); }

  // Opens the old file in the resting open mode; 0 or the DOS error.
  std::uint16_t OpenOld() {
    dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
    return old_.Open(name_);
  }

  // A work file that cannot be created fails the rewrite at Replace; the
  // records are still read and shown as they go by.
  void CreateWork() {
    held_work_.emplace(work_name_);
    const auto created = platform::DosCreate(work_name_);
    if (!created.ok()) {
      held_work_.reset();  // not created: whatever has the name is not ours
      failed_ = true;
      return;
    }
    work_ = created.value;
    created_ = true;
  }

  // Hands every whole record of the old file to `keep` in file order and
  // copies those it accepts. Bytes of a partial record at the end are not a
  // record and are not copied.
  void CopyRecords(const std::function<bool(std::span<const std::uint8_t>)>& keep) {
    std::uint32_t copied = CountOld();
    CopyRange(0, copied, keep);
    // What is copied so far reaches the disk before the lock is taken, so the
    // lock is held only for the records appended meanwhile.
    if (!failed_) Sync();
    if (!TakeAppendLock()) {
      failed_ = true;
      return;
    }
    // Appenders wait now: what they appended before is in the file.
    for (std::uint32_t count = CountOld(); copied < count; count = CountOld()) {
      CopyRange(copied, count, keep);
      copied = count;
    }
  }

  // Completes the work file (written out, flushed to the disk, closed) and
  // renames it over the old file, then lets appenders go on. On any failure
  // the old file stays as it was and the work file is removed. True when the
  // new file is in place.
  bool Replace() {
    if (!failed_) Sync();
    if (work_ != platform::kNoHandle) {
      if (platform::DosClose(work_) != DosError::None) failed_ = true;
      work_ = platform::kNoHandle;
    } else {
      failed_ = true;
    }
    if (!failed_ && platform::DosRename(work_name_, name_) != DosError::None) failed_ = true;
    if (failed_) {
      Abandon();
      return false;
    }
    created_ = false;  // the work file is the new file now
    held_work_.reset();
    ReleaseOld();
    return true;
  }

 private:
  std::uint32_t CountOld() {
    const std::uint32_t count = old_.Count();
    if (old_.last_error() != 0) failed_ = true;
    return count;
  }

  void CopyRange(std::uint32_t first, std::uint32_t end,
                 const std::function<bool(std::span<const std::uint8_t>)>& keep) {
    std::vector<std::uint8_t> record(record_size_);
    for (std::uint32_t index = first; index < end; ++index) {
      if (!old_.Read(index, record)) {
        // A record counted a moment ago cannot be read: the copy would be
        // incomplete.
        failed_ = true;
        return;
      }
      if (keep(record)) Put(record);
    }
  }

  void Put(std::span<const std::uint8_t> record) {
    if (failed_) return;
    buffer_.insert(buffer_.end(), record.begin(), record.end());
    if (buffer_.size() >= kWorkBufferSize) Drain();
  }

  void Drain() {
    if (failed_ || buffer_.empty()) return;
    const auto written = platform::DosWrite(work_, buffer_.data(), buffer_.size());
    if (!written.ok() || written.value != buffer_.size()) failed_ = true;
    buffer_.clear();
  }

  // Drains the buffer and commits the work file to the disk.
  void Sync() {
    Drain();
    if (failed_) return;
    if (platform::DosCommit(work_) != platform::DosError::None) failed_ = true;
  }

  bool TakeAppendLock() {
    if (failed_) return false;
    const auto deadline = std::chrono::steady_clock::now() + kAppendLockWait;
    for (;;) {
      const std::uint16_t error = dos::ShareLock(old_.handle(), dos::LockFunction::Lock,
                                                 dos::RecordFile::kAppendLockOffset,
                                                 dos::RecordFile::kAppendLockLength);
      if (error == 0) {
        locked_ = true;
        return true;
      }
      if (error != platform::Code(DosError::LockViolation) || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      // Waiting on the wall clock: what is waited for is another program.
      platform::Idle(kAppendLockRetryPause);
    }
  }

  void ReleaseOld() {
    if (locked_) {
      dos::ShareLock(old_.handle(), dos::LockFunction::Unlock, dos::RecordFile::kAppendLockOffset,
                     dos::RecordFile::kAppendLockLength);
      locked_ = false;
    }
    old_.Close();
  }

  // Closes and removes a work file that will not replace the old one. Only a
  // work file this rewrite created is removed; a name that could not be
  // created (a directory of that name, say) is left alone.
  void Abandon() {
    if (work_ != platform::kNoHandle) {
      // Abandoned: what the close might lose is removed next.
      (void)platform::DosClose(work_);
      work_ = platform::kNoHandle;
    }
    // Best effort: the rewrite has already failed and said so.
    if (created_) (void)platform::DosDelete(work_name_);
    created_ = false;
    held_work_.reset();
    ReleaseOld();
  }

  std::size_t record_size_;
  std::string name_;
  std::string work_name_;
  dos::RecordFile old_;
  platform::DosHandle work_ = platform::kNoHandle;
  std::vector<std::uint8_t> buffer_;
  bool failed_ = false;
  bool locked_ = false;
  bool created_ = false;
  std::optional<platform::WorkFileHold> held_work_;  // while the work file is ours and not in place
};

// An entry not yet downloaded, older than KEEPOLDFILES, whose file no other
// caller's entry names.
bool IsDueForErasing(const door::FilledRecord& entry, const std::vector<door::FilledRecord>& entries) {
  if (entry.file_name == kDownloaded || !IsOlderThanKeep(entry.date)) return false;
  const std::string key = NameKey(platform::DosNameOnHost(entry.file_name));
  return std::none_of(entries.begin(), entries.end(), [&](const door::FilledRecord& other) {
    return other.caller_name.view() != entry.caller_name.view() &&
           NameKey(platform::DosNameOnHost(other.file_name)) == key;
  });
}

// Every FILLED.DAT entry older than KEEPOLDFILES whose file no other
// caller waits for becomes "DOWNLOADED" and then loses its file. The entry is
// written first: a file whose entry still offers it is never erased.
void EraseOldFiles(dos::RecordFile& filled) {
  dos::WriteLine("Removing old files from filled request dir.");
  if (RefuseFilledDir()) return;
  dos::TextColor(PcColour::LightBlue);
  SetKeepCutOff();

  std::vector<door::FilledRecord> entries;
  std::array<std::uint8_t, door::FilledRecord::kSize> bytes{};
  for (std::uint32_t p = 0; filled.Read(p, bytes); ++p) entries.push_back(door::DecodeFilled(bytes));

  const std::string& filled_dir = Settings().filled_dir.str();
  for (std::size_t p = 0; p < entries.size(); ++p) {
    door::FilledRecord& entry = entries[p];
    if (!IsDueForErasing(entry, entries)) continue;
    const std::string name = platform::DosNameOnHost(entry.file_name);
    const std::string path = filled_dir + name;
    dos::WriteLine("Erasing old file: " + path);
    door::FilledRecord marked = entry;
    marked.file_name = kDownloaded;
    if (!filled.Write(static_cast<std::uint32_t>(p), door::Encode(marked))) {
      dos::TextColor(PcColour::Yellow);
      dos::WriteLine("Error writing Filled.dat. Not erased.");
      dos::TextColor(PcColour::LightBlue);
      continue;
    }
    entry = marked;
    const EraseOutcome outcome = EraseFilledFile(name);
    if (outcome == EraseOutcome::Failed) {
      dos::TextColor(PcColour::Yellow);
      dos::WriteLine("Error trying to erase file " + path + ".");
      dos::WriteLine("It may have already been erased.");
    }
    ReportKept(outcome);
    dos::TextColor(PcColour::LightBlue);
  }
}

// The name keys of the files FILLED.DAT's entries name, read until a record
// cannot be read (the file's last_error tells whether that was its end).
std::vector<std::string> WantedNames(dos::RecordFile& filled) {
  std::vector<std::string> wanted;
  std::array<std::uint8_t, door::FilledRecord::kSize> bytes{};
  for (std::uint32_t p = 0; filled.Read(p, bytes); ++p) {
    const door::FilledRecord entry = door::DecodeFilled(bytes);
    const std::string_view name = entry.file_name.view();
    // The name cut before its first blank, and the host's name of the file
    // the fill pass copied (which keeps a blank inside a name): either keeps it.
    wanted.push_back(NameKey(name.substr(0, name.find(' '))));
    wanted.push_back(NameKey(platform::DosNameOnHost(name)));
  }
  return wanted;
}

// Erases the files of the filled directory that no FILLED.DAT entry names.
void EraseUnwantedFiles() {
  dos::TextColor(PcColour::White);
  dos::WriteLine("Erasing filled requests that have been downloaded.");
  if (RefuseFilledDir()) {
    dos::TextColor(PcColour::White);
    return;
  }

  dos::RecordFile filled(door::FilledRecord::kSize);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  if (filled.Open(kFilledName) != 0) {
    // Without the entries every file would look unwanted: erase nothing.
    dos::TextColor(PcColour::Yellow);
    dos::WriteLine("Filled.dat file not found.");
    dos::TextColor(PcColour::White);
    return;
  }
  const std::vector<std::string> wanted = WantedNames(filled);
  if (filled.last_error() != 0) {
    filled.Close();
    return;
  }

  const std::string& filled_dir = Settings().filled_dir.str();
  platform::DosFindData found;
  bool first = true;
  for (DosError error = platform::DosFindFirst(filled_dir + "*.*", platform::FileAttribute::Normal, found);
       error == DosError::None; error = platform::DosFindNext(found)) {
    if (first) {
      dos::TextColor(PcColour::LightGreen);
      dos::WriteText("Checking files ");
      dos::TextColor(PcColour::LightBlue);
      first = false;
    }
    dos::WriteText(".");
    if (std::find(wanted.begin(), wanted.end(), NameKey(found.name)) != wanted.end()) continue;
    const std::string path = filled_dir + found.name;
    dos::WriteLine("Erasing " + path);
    const EraseOutcome outcome = EraseFilledFile(found.name);
    if (outcome == EraseOutcome::Failed) {
      dos::TextColor(PcColour::White);
      dos::WriteLine("Error trying to erase file " + path);
    }
    ReportKept(outcome);
    dos::TextColor(PcColour::LightGreen);
    dos::WriteText("Checking files ");
    dos::TextColor(PcColour::LightBlue);
  }
  filled.Close();
}

// REQUESTS.DAT keeps its pending requests. False when the cleaning stops here.
bool CleanRequestFile() {
  RecordRewrite rewrite(door::RequestRecord::kSize, kRequestsName, kRequestsWork);
  if (const std::uint16_t error = rewrite.OpenOld(); error != 0) {
    ReportOpenFailure(error, "Requests.dat not found. Make sure your in the Tolvane home dir.",
                      "Error opening Requests.dat.");
    return false;
  }
  rewrite.CreateWork();
  dos::WriteLine();
  dos::TextColor(PcColour::LightGreen);
  dos::WriteLine("Cleaning out filled requests from Request.dat ");
  dos::TextColor(PcColour::LightBlue);
  rewrite.CopyRecords([](std::span<const std::uint8_t> bytes) {
    dos::WriteText(".");
    const door::RequestRecord record = door::DecodeRequest(bytes.first<door::RequestRecord::kSize>());
    return record.filled == 0 && record.caller_name != kDeleted;
  });
  dos::TextColor(PcColour::White);
  dos::WriteLine(" Done.");
  if (!rewrite.Replace()) {
    ReportAndWait({"Error writing new request file."});
    return false;
  }
  return true;
}

// FILLED.DAT loses its downloaded entries. False when the cleaning stops here.
bool CleanFilledFile() {
  RecordRewrite rewrite(door::FilledRecord::kSize, kFilledName, kFilledWork);
  if (rewrite.OpenOld() != 0) {
    ReportMissingAndPause("Filled.dat file not found.");
    return false;
  }
  rewrite.CreateWork();
  dos::WriteLine();
  dos::TextColor(PcColour::LightGreen);
  dos::WriteLine("Cleaning out downloaded requests from Filled.dat ");
  dos::TextColor(PcColour::LightBlue);
  rewrite.CopyRecords([](std::span<const std::uint8_t> bytes) {
    dos::WriteText(".");
    return door::DecodeFilled(bytes.first<door::FilledRecord::kSize>()).file_name != kDownloaded;
  });
  dos::TextColor(PcColour::White);
  dos::WriteLine(" Done.");
  if (!rewrite.Replace()) {
    ReportAndWait({"Error writing new request filled file."});
    return false;
  }
  dos::WriteLine();
  return true;
}

// CALLERS.DAT keeps today's records. False when the cleaning stops here.
bool CleanCallerFile() {
  RecordRewrite rewrite(door::CallerRecord::kSize, kCallersName, kCallersWork);
  if (rewrite.OpenOld() != 0) {
    ReportMissingAndPause("Callers.dat file not found.");
    return false;
  }
  const platform::LocalTime now = platform::Now();
  const std::string year = std::to_string(now.year);
  const std::string month = TwoDigits(now.month);
  const std::string day = TwoDigits(now.day);
  rewrite.CreateWork();
  dos::TextColor(PcColour::LightGreen);
  dos::WriteLine();
  dos::WriteLine("Cleaning out old dates from Callers.dat");
  dos::TextColor(PcColour::White);
  rewrite.CopyRecords([&](std::span<const std::uint8_t> bytes) {
    dos::TextColor(PcColour::LightBlue);
    dos::WriteText(".");
    dos::TextColor(PcColour::White);
    const door::CallerRecord record = door::DecodeCaller(bytes.first<door::CallerRecord::kSize>());
    const std::string_view date = record.date.view();
    return platform::ClippedSubstr(date, 0, 4) == year && platform::ClippedSubstr(date, 4, 2) == month &&
           platform::ClippedSubstr(date, 6, 2) == day;
  });
  dos::TextColor(PcColour::White);
  dos::WriteLine("Done.");
  if (!rewrite.Replace()) {
    ReportAndWait({"Error writing new caller file.", "Maybe because there have been no users today."});
    return false;
  }
  return true;
}

// Message.dat keeps today's records; a missing file is skipped.
void CleanMessageFile() {
  RecordRewrite rewrite(kSentRecordSize, kMessagesName, kMessagesWork);
  if (rewrite.OpenOld() != 0) return;
  const std::string today = FillDate();
  rewrite.CreateWork();
  rewrite.CopyRecords([&today](std::span<const std::uint8_t> bytes) {
    const std::size_t length = std::min<std::size_t>(bytes[kSentDateOffset], kSentDateCapacity);
    const std::string_view date(reinterpret_cast<const char*>(bytes.data() + kSentDateOffset + 1), length);
    return date == today;
  });
  if (!rewrite.Replace()) {
    dos::TextColor(PcColour::Yellow);
    dos::WriteLine("Error writing new message file.");
    dos::TextColor(PcColour::White);
  }
}

}  // namespace

std::int32_t DayNumber(int year, int month, int day) { return (year - 1980) * 365 + 30 * month + day; }

void SetKeepCutOff() {
  const platform::LocalTime now = platform::Now();
  KeepCutOff& cut = CutOff();
  cut.year = now.year;
  cut.month = now.month;
  cut.cut_off = DayNumber(now.year, now.month, now.day) - static_cast<std::int32_t>(Settings().keep_old_files);
}

bool IsOlderThanKeep(std::string_view date) {
  int month = 0;
  int day = 0;
  const bool month_read = ReadDateNumber(platform::ClippedSubstr(date, 0, 2), month);
  const bool day_read = ReadDateNumber(platform::ClippedSubstr(date, 3, 2), day);
  if (!month_read || !day_read) {
    dos::WriteLine("Error changing date string to number");
    return false;
  }
  const KeepCutOff& cut = CutOff();
  const int year = month > cut.month ? cut.year - 1 : cut.year;
  return DayNumber(year, month, day) < cut.cut_off;
}

void CleanRequests() {
  dos::ClrScr();
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine("Do not continue if there is someone currently using Tolvane!");
  dos::TextColor(PcColour::White);
  dos::WriteText("Do you want to continue <Y/N>? ");
  if (ReadChoice("YN") == 'N') return;

  {
    dos::RecordFile filled(door::FilledRecord::kSize);
    dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
    if (const std::uint16_t error = filled.Open(kFilledName); error != 0) {
      ReportOpenFailure(error, "Filled.dat not found. Make sure your in the Tolvane home dir.",
                        "Error opening Filled.dat.");
      return;
    }
    dos::WriteLine();
    dos::TextColor(PcColour::LightGreen);
    if (!Settings().keep_for_dl) EraseOldFiles(filled);
  }

  if (!CleanRequestFile()) return;
  if (!CleanFilledFile()) return;

  const std::string_view flag_file = Settings().flag_file.view();
  // A flag file that is not there is already cleared.
  if (flag_file != kNoFlagFile) (void)platform::DosDelete(flag_file);

  if (!Settings().keep_for_dl) EraseUnwantedFiles();

  if (!CleanCallerFile()) return;
  CleanMessageFile();

  dos::WriteLine();
  dos::WriteLine(kPressAnyKey);
  WaitAnyKey();
}

}  // namespace fill
