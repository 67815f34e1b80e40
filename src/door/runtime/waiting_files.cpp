#include "door/runtime/waiting_files.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "data/records.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "platform/child_process.h"
#include "platform/dos_error.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "platform/idle.h"
#include "platform/text_rules.h"

namespace door {
namespace {

constexpr std::int32_t kBytesPerMinuteAtReference = 13800;
constexpr std::int32_t kReferenceSpeed = 2400;

// How long the recording waits for FILLED.DAT while the filling utility
// replaces it (it erases the old file, then renames the new one), and for a
// record another node holds locked for its own write.
constexpr int kRecordAttempts = 10;
constexpr std::chrono::milliseconds kRecordRetryPause{100};

using RecordBytes = std::array<std::uint8_t, FilledRecord::kSize>;

// FILLED.DAT opened for shared reading and writing.
std::uint16_t OpenFilled(dos::RecordFile& file, const std::string& path) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = file.Open(path);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  return error;
}

bool IsCallersWaitingFile(const FilledRecord& record, std::string_view caller) {
  return record.caller_name.view() == caller && record.file_name != kDownloaded;
}

// Waits on the wall clock, not the program's clock: what is waited for is
// another program.
void PauseForOtherProgram(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) platform::Idle(platform::kOneTick);
}

// Writes the new file names of the caller's files into FILLED.DAT.
class FilledRecorder {
 public:
  explicit FilledRecorder(const WaitingPlace& place) : place_(place) {}

  // Opens FILLED.DAT, waiting a little while it is being replaced.
  bool Open() {
    for (int attempt = 1;; ++attempt) {
      error_ = OpenFilled(file_, place_.filled_dat);
      if (error_ == 0) return true;
      if (attempt == kRecordAttempts) return false;
      PauseForOtherProgram(kRecordRetryPause);
    }
  }

  // Puts `name` into the record `ref` stands for, or into the caller's record
  // of that file when the file was replaced or its records moved meanwhile.
  // False on an error that leaves the record unwritten (error()).
  bool Record(const FilledRef& ref, const WaitingFileName& name) {
    std::optional<std::uint32_t> index = ref.record;
    for (int pass = 1; index; ++pass) {
      if (pass > kRecordAttempts) return Fail(platform::Code(platform::DosError::LockViolation));
      const std::uint32_t offset = *index * static_cast<std::uint32_t>(FilledRecord::kSize);
      const platform::DosError locked = platform::DosLock(file_.handle(), offset, FilledRecord::kSize);
      if (locked == platform::DosError::LockViolation) {
        PauseForOtherProgram(kRecordRetryPause);
        continue;
      }
      if (locked != platform::DosError::None) return Fail(platform::Code(locked));

      if (!platform::DosHandleNamesFile(file_.handle(), platform::DosHandlePath(file_.handle()))) {
        // The region locked above: its unlock is not refused.
        (void)platform::DosUnlock(file_.handle(), offset, FilledRecord::kSize);
        if (!Open()) return false;
        index = Find(ref);
        continue;
      }

      RecordBytes bytes{};
      bool written = false;
      std::uint16_t error = 0;
      if (file_.Read(*index, bytes) && Holds(DecodeFilled(bytes), ref)) {
        written = WriteAt(offset, Renamed(bytes, name), error);
      }
      // The region locked above: its unlock is not refused; the write's error stands.
      (void)platform::DosUnlock(file_.handle(), offset, FilledRecord::kSize);
      if (written) {
        claimed_.push_back(*index);
        return true;
      }
      if (error != 0) return Fail(error);
      index = Find(ref);
    }
    return true;  // the caller's record of that file is gone, or no longer waiting
  }

  std::uint16_t error() const { return error_; }

 private:
  bool Fail(std::uint16_t error) {
    error_ = error;
    return false;
  }

  bool Holds(const FilledRecord& record, const FilledRef& ref) const {
    return record.caller_name.view() == place_.caller && record.file_name == ref.offered_name;
  }

  // The first record of the caller's that holds the file `ref` names and has
  // not been written by this recording.
  std::optional<std::uint32_t> Find(const FilledRef& ref) {
    const std::uint32_t count = file_.Count();
    RecordBytes bytes{};
    for (std::uint32_t index = 0; index < count; ++index) {
      if (!file_.Read(index, bytes)) break;
      if (!Holds(DecodeFilled(bytes), ref)) continue;
      if (std::find(claimed_.begin(), claimed_.end(), index) == claimed_.end()) return index;
    }
    return std::nullopt;
  }

  // The record with its file name replaced. Only the bytes the new name
  // changes are taken, so the bytes after each text stay as they were.
  static RecordBytes Renamed(const RecordBytes& bytes, const WaitingFileName& name) {
    FilledRecord record = DecodeFilled(bytes);
    const auto before = Encode(record);
    record.file_name = name;
    const auto after = Encode(record);
    RecordBytes result = bytes;
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (after[i] != before[i]) result[i] = after[i];
    }
    return result;
  }

  bool WriteAt(std::uint32_t offset, std::span<const std::uint8_t> bytes, std::uint16_t& error) {
    const auto seek =
        platform::DosSeek(file_.handle(), static_cast<std::int32_t>(offset), platform::SeekMethod::FromStart);
    if (!seek.ok()) {
      error = platform::Code(seek.error);
      return false;
    }
    const auto written = platform::DosWrite(file_.handle(), bytes.data(), bytes.size());
    if (!written.ok()) {
      error = platform::Code(written.error);
      return false;
    }
    if (written.value < bytes.size()) {
      error = platform::Code(platform::DosError::DiskFull);
      return false;
    }
    return true;
  }

  const WaitingPlace& place_;
  dos::RecordFile file_{FilledRecord::kSize};
  std::vector<std::uint32_t> claimed_;
  std::uint16_t error_ = 0;
};

}  // namespace

std::optional<bool> AnyWaiting(const WaitingPlace& place) {
  dos::RecordFile file(FilledRecord::kSize);
  if (OpenFilled(file, place.filled_dat) != 0) return std::nullopt;
  const std::uint32_t count = file.Count();
  RecordBytes bytes{};
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!file.Read(index, bytes)) break;
    if (IsCallersWaitingFile(DecodeFilled(bytes), place.caller)) return true;
  }
  return false;
}

std::optional<Collected> CollectWaiting(const WaitingPlace& place) {
  dos::RecordFile file(FilledRecord::kSize);
  if (OpenFilled(file, place.filled_dat) != 0) return std::nullopt;
  Collected collected;
  std::vector<WaitingFile>& files = collected.files;
  std::vector<std::string> missing;  // names already found missing
  const std::uint32_t count = file.Count();
  RecordBytes bytes{};
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!file.Read(index, bytes)) break;
    const FilledRecord record = DecodeFilled(bytes);
    if (!IsCallersWaitingFile(record, place.caller)) continue;
    const std::string host_name = platform::UpperCase(platform::DosNameOnHost(record.file_name.view()));
    const FilledRef ref{index, record.file_name};
    const auto same_file = [&](const WaitingFile& f) { return f.host_name == host_name; };
    if (const auto listed = std::find_if(files.begin(), files.end(), same_file); listed != files.end()) {
      listed->records.push_back(ref);
      continue;
    }
    if (std::find(missing.begin(), missing.end(), host_name) != missing.end()) continue;
    if (files.size() == kMaxWaiting) continue;  // later records may still name a file already listed
    platform::DosFindData found;
    if (!platform::IsPlainFileName(record.file_name.view()) ||
        platform::DosFindFirst(place.FilledFile(record.file_name.view()), platform::FileAttribute::Normal, found) !=
            platform::DosError::None) {
      missing.push_back(host_name);
      continue;
    }
    WaitingFile waiting;
    waiting.file_name = record.file_name;
    waiting.host_name = host_name;
    waiting.records.push_back(ref);
    waiting.size = found.size;
    files.push_back(waiting);
  }
  collected.missing = missing.size();
  return collected;
}

std::int32_t BytesPerMinute(std::int32_t connect_speed) {
  return kBytesPerMinuteAtReference * connect_speed / kReferenceSpeed;
}

void Estimate(std::vector<WaitingFile>& files, std::int32_t bytes_per_minute) {
  double previous = 0;
  for (WaitingFile& file : files) {
    file.estimate = bytes_per_minute > 0 ? static_cast<double>(file.size) / bytes_per_minute : previous;
    previous = file.estimate;
  }
}

bool FitsInTime(const WaitingFile& file, double chosen_minutes, std::int32_t minutes_left) {
  return chosen_minutes + file.estimate < minutes_left;
}

void Choose(WaitingFile& file) { file.selected = true; }

void Drop(WaitingFile& file) { file.file_name = kDownloaded; }

std::vector<WaitingFile*> SendList(std::vector<WaitingFile>& files) {
  std::vector<WaitingFile*> send;
  for (WaitingFile& file : files) {
    if (file.selected && file.file_name != kDownloaded) send.push_back(&file);
  }
  return send;
}

Protocol ProtocolOf(char key, std::size_t selected) {
  if (key == 'X' && selected == 1) return Protocol::Xmodem;
  if (key == 'Y') return Protocol::Ymodem;
  if (key == 'Z') return Protocol::Zmodem;
  return Protocol::External;
}

std::string HostPathOf(std::string_view dos_path) {
  std::string path = platform::ResolveDosPath(dos_path).path;
  if (!path.empty() && path.front() != '/') path = platform::DosCurrentDir() + "/" + path;
  return path;
}

std::string FindDsz() {
  std::string dsz = platform::FindProgram("DSZ.COM");
  if (dsz.empty()) dsz = platform::FindProgram("DSZ.EXE");
  return dsz.empty() ? dsz : HostPathOf(dsz);
}

// Host paths may hold blanks; quoted, each stays one argument of the program.
std::string DszCommand(Protocol protocol, int com_port, std::string_view node_list, std::string_view first_file) {
  const std::string com = platform::NumberText(com_port, 1);
  const std::string list = platform::QuoteArgument("@" + std::string(node_list));
  switch (protocol) {
    case Protocol::Xmodem:
      return com + " sx " + platform::QuoteArgument(first_file);
    case Protocol::Ymodem:
      return com + " sb " + list;
    case Protocol::Zmodem:
      return "ha cts " + com + " sz -mrr " + list;
    case Protocol::External:
      break;  // its own program, its own command text
  }
  return {};
}

std::optional<std::string> ExternalCommandText(std::string arguments, std::string_view node_list) {
  const std::size_t at = arguments.find("%3");
  if (at == std::string::npos) return std::nullopt;
  arguments.replace(at, 2, platform::QuoteArgument("@" + std::string(node_list)));
  return arguments;
}

TransferOutcome OutcomeOf(const dos::LineTransfer& result) {
  return TransferOutcome{result.error == 0 && result.exit_code == 0, result.carrier_lost};
}

std::vector<std::string> MarkSent(std::span<WaitingFile* const> sent, std::string_view with) {
  std::vector<std::string> lines;
  for (WaitingFile* file : sent) {
    lines.push_back("Downloaded " + file->file_name.str() + " with " + std::string(with) + ".");
    file->file_name = kDownloaded;
  }
  return lines;
}

std::optional<RecordingFailure> RecordDownloads(const std::vector<WaitingFile>& files, const WaitingPlace& place) {
  if (std::none_of(files.begin(), files.end(), [](const WaitingFile& f) { return f.Changed(); })) return std::nullopt;
  FilledRecorder recorder(place);
  if (!recorder.Open()) return RecordingFailure{recorder.error(), "opening"};
  for (const WaitingFile& file : files) {
    if (!file.Changed()) continue;
    for (const FilledRef& ref : file.records) {
      if (!recorder.Record(ref, file.file_name)) return RecordingFailure{recorder.error(), "writing"};
    }
  }
  return std::nullopt;
}

}  // namespace door
