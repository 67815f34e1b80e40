#include "door/runtime/downloads.h"


#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/child_process.h"
#include "platform/dos_error.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "platform/idle.h"
#include "platform/pc_colours.h"
#include "platform/short_text.h"
#include "platform/text_rules.h"
#include "platform/video.h"

namespace door {
namespace {

using FileName = platform::ShortText<12>;

constexpr std::string_view kDownloaded = "DOWNLOADED";
constexpr std::size_t kMaxWaiting = 100;
constexpr std::string_view kPressAnyKeyToContinue = "Press any key to continue...";

// Transfer time: 13800 bytes a minute at 2400 bps, in proportion above it.
constexpr std::int32_t kBytesPerMinuteAtReference = 13800;
constexpr std::int32_t kReferenceSpeed = 2400;

// The list of files on the batch screens.
constexpr int kNamesPerLine = 5;
constexpr std::string_view kNameGap = "    ";
constexpr std::size_t kRuleLength = 48;

constexpr int kAutoLogOffSeconds = 20;
constexpr std::uint16_t kCountdownStepMs = 1000;

namespace pause_ms {
constexpr std::uint16_t FileNotFound = 800;
constexpr std::uint16_t DszNotFound = 400;
constexpr std::uint16_t Failed = 400;
constexpr std::uint16_t ZmodemFailed = 800;
constexpr std::uint16_t CarrierLost = 400;
}  // namespace pause_ms

namespace PcColour = platform::PcColour;

// Where the transfer programs' messages go: DSZ's in light red below the
// door's own lines, the external protocol's anywhere on the screen in the
// colour the screen has then.
constexpr std::uint8_t kLightRedOnBlack = PcColour::LightRed;
constexpr int kDszWindowTop = 14;
constexpr TransferWindow kDszWindow{1, kDszWindowTop, platform::kScreenColumns, platform::kScreenRows,
                                    kLightRedOnBlack};
constexpr TransferWindow kWholeScreen{1, 1, platform::kScreenColumns, platform::kScreenRows, 0};

// How long the recording waits for FILLED.DAT while the filling utility
// replaces it (it erases the old file, then renames the new one), and for a
// record another node holds locked for its own write.
constexpr int kRecordAttempts = 10;
constexpr std::chrono::milliseconds kRecordRetryPause{100};

constexpr char kEnter = Key::Enter;
constexpr std::string_view kYesNo = "\rNY";

// One FILLED.DAT record of the caller's.
struct FilledRef {
  // A record number, 32 bits wide: a FILLED.DAT of more than 65536 records
  // must not have a later record written over an earlier one.
  std::uint32_t record = 0;
  FileName offered_name;  // as FILLED.DAT held it
};

// One file waiting for the caller, with every record of the caller's that
// names it (a fill pass stopped between its two writes leaves two).
struct WaitingEntry {
  FileName file_name;  // "DOWNLOADED" once sent or dropped
  std::string host_name;  // the file's name in the filled directory, in capitals
  std::vector<FilledRef> records;
  std::uint32_t size = 0;
  double estimate = 0;  // minutes
  bool selected = false;

  bool Changed() const { return file_name != records.front().offered_name; }
};

enum class Protocol : std::uint8_t { Xmodem, Ymodem, Zmodem, External };

struct DownloadsState {
  TransferRunner runner;
};

DownloadsState& State() {
  static DownloadsState state;
  return state;
}

dos::LineTransfer RunTransfer(const std::string& program, const std::string& command_line,
                              const TransferWindow& window) {
  if (State().runner) return State().runner(program, command_line, window);
  return dos::RunOnCallerLine(TheCaller().com_port, program, command_line, window.left, window.top, window.right,
                              window.bottom, window.attribute);
}

std::string FilledDatPath() { return HomeDirectory() + "FILLED.DAT"; }

std::string NodeListPath() { return HomeDirectory() + "NODE" + NumberText(TheCaller().node, 1) + ".LST"; }

// What a child program is handed for a DOS path: the resolved host path, made
// absolute, so it names the same file whatever directory the child works in.
std::string HostPathOf(std::string_view dos_path) {
  std::string path = platform::ResolveDosPath(dos_path).path;
  if (!path.empty() && path.front() != '/') path = platform::DosCurrentDir() + "/" + path;
  return path;
}

std::string FilledFile(std::string_view file_name) { return TheDoorConfig().filled_dir.str() + std::string(file_name); }

// FILLED.DAT opened for shared reading and writing.
std::uint16_t OpenFilled(dos::RecordFile& file) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = file.Open(FilledDatPath());
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  return error;
}

bool IsCallersWaitingFile(const FilledRecord& record) {
  return record.caller_name.view() == TheCaller().name.view() && record.file_name != kDownloaded;
}

void PressAnyKeyPause() {
  SendText(kPressAnyKeyToContinue);
  WaitForKey();
  GetKey();
  SendText("", true);
}

// FILLED.DAT cannot be opened: the SysOp is told the name, the caller why.
void FilledDatNotFound() {
  WriteLocal("", true);
  WriteLocal("Filled.dat not found.", true);
  SetLocalEcho(false);
  SendText("", true);
  SendText("The filled request data file was not found.", true);
  SendText("This may be because the requests haven't been filled yet.", true);
  SetLocalEcho(true);
  PressAnyKeyPause();
}

// Waits for one of `accepted` (compared upper-cased, Enter as "\r"); 0 when
// the SysOp's chat or shell ended the wait first. `wait_first` waits for a key
// before each read. SysOpEvent is cleared afterwards.
char Answer(std::string_view accepted, bool wait_first) {
  char key = 0;
  for (;;) {
    if (wait_first) WaitForKey();
    key = platform::UpperCaseChar(GetKeyNoEcho());
    if (key != 0 && accepted.find(key) != std::string_view::npos) break;
    if (SysOpEvent() == SysOpEventKind::Interrupted) {
      key = 0;
      break;
    }
  }
  SetSysOpEvent(SysOpEventKind::None);
  return key;
}

std::string Minutes(double minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", minutes);
  return text;
}

// ---------------------------------------------------------------------------
// Collecting the caller's files


// The caller's waiting files, at most 100, each still in the filled
// directory and each offered once however many records name it; nullopt when
// FILLED.DAT cannot be opened.
std::optional<std::vector<WaitingEntry>> CollectWaiting() {
  dos::RecordFile file(FilledRecord::kSize);
  if (OpenFilled(file) != 0) return std::nullopt;
  std::vector<WaitingEntry> entries;
  std::vector<std::string> missing;  // names already reported not found
  const std::uint32_t count = file.Count();
  std::array<std::uint8_t, FilledRecord::kSize> bytes{};
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!file.Read(index, bytes)) break;
    const FilledRecord record = DecodeFilled(bytes);
    if (!IsCallersWaitingFile(record)) continue;
    const std::string host_name = platform::UpperCase(platform::DosNameOnHost(record.file_name.view()));
    const FilledRef ref{index, record.file_name};
    const auto same_file = [&](const WaitingEntry& e) { return e.host_name == host_name; };
    if (const auto entry = std::find_if(entries.begin(), entries.end(), same_file); entry != entries.end()) {
      entry->records.push_back(ref);
      continue;
    }
    if (std::find(missing.begin(), missing.end(), host_name) != missing.end()) continue;
    if (entries.size() == kMaxWaiting) continue;  // later records may still name a file already listed
    platform::DosFindData found;
    if (!platform::IsPlainFileName(record.file_name.view()) ||
        platform::DosFindFirst(FilledFile(record.file_name.view()), platform::FileAttribute::Normal, found) !=
            platform::DosError::None) {
      SendText("", true);
      SendText("File not found in filled request dir.", true);
      dos::DelayMs(pause_ms::FileNotFound);
      missing.push_back(host_name);
      continue;
    }
    WaitingEntry entry;
    entry.file_name = record.file_name;
    entry.host_name = host_name;
    entry.records.push_back(ref);
    entry.size = found.size;
    entries.push_back(entry);
  }
  return entries;
}

// ---------------------------------------------------------------------------
// The offers

// Offers each file in turn: the selected ones go into the node list, the
// dropped ones are marked for the recording. Returns the estimate of the
// selected files in minutes.
double OfferFiles(std::vector<WaitingEntry>& entries, std::int32_t bytes_per_minute, dos::SharedText& node_list) {
  double total = 0;
  double previous_estimate = 0;
  for (WaitingEntry& entry : entries) {
    entry.estimate = bytes_per_minute > 0 ? static_cast<double>(entry.size) / bytes_per_minute : previous_estimate;
    previous_estimate = entry.estimate;
    const std::string name = entry.file_name.str();
    const std::string size = NumberText(entry.size, 0);
    if (total + entry.estimate >= MinutesLeft()) {
      SendText("", true);
      SendText("You don't have enough time to download " + name + " (" + size + " bytes).", true);
      SendText(kPressAnyKeyToContinue);
      WaitForKey();
      GetKeyNoEcho();
      SendText("", true);
      continue;
    }
    if (entry.file_name == kDownloaded) continue;
    SendText("", true);
    SendText("Would you like to download " + name + " (" + size + " bytes) <Y/n>?");
    const char answer = Answer(kYesNo, /*wait_first=*/true);
    if (answer == kEnter || answer == 'Y') {
      SendText(" Yes");
      node_list.WriteLine(HostPathOf(FilledFile(name)));
      entry.selected = true;
      total += entry.estimate;
    } else if (answer == 'N') {
      SendText(" No", true);
      SendText("Would you like to remove " + name + " from requested file queue? <Y/n> ");
      const char remove = Answer(kYesNo, /*wait_first=*/true);
      if (remove == kEnter || remove == 'Y') {
        SendText(" Yes", true);
        entry.file_name = kDownloaded;
      } else {
        SendText(" No", true);
      }
    }
  }
  return total;
}

// What the protocol menu gave: the key chosen, upper-cased; Q; or neither
// when the SysOp's chat or shell ended the wait.
struct ProtocolChoice {
  char key = 0;
  bool quit = false;
};

ProtocolChoice ChooseProtocol(std::size_t selected) {
  const ExternalProtocol& external = TheDoorConfig().external_protocol;
  const char external_key = platform::UpperCaseChar(external.letter);
  const std::string external_offer = " <" + std::string(1, external.letter) + "> " + external.name.str();
  std::string menu;
  std::string accepted = "QYZ";
  if (selected == 1) {
    menu = "<X> Xmodem, <Y> Ymodem, <Z> Zmodem";
    accepted += 'X';
    if (external.defined) menu += external_offer;
  } else {
    menu = "<Y> Ymodem, <Z> Zmodem";
    if (external.defined && external.batch) menu += external_offer;
  }
  if (external.defined && external_key != 0) accepted += external_key;
  SendText(menu + " or <Q>uit:");
  const char key = Answer(accepted, /*wait_first=*/true);
  return key == 'Q' ? ProtocolChoice{0, true} : ProtocolChoice{key, false};
}

// The key chosen at the menu: the built-in protocols come first, so an
// external letter that is X, Y or Z never hides them.
Protocol ProtocolOf(char key, std::size_t selected) {
  if (key == 'X' && selected == 1) return Protocol::Xmodem;
  if (key == 'Y') return Protocol::Ymodem;
  if (key == 'Z') return Protocol::Zmodem;
  return Protocol::External;
}

// ---------------------------------------------------------------------------
// The transfer

// The caller's line dropped while a program had it: nothing is recorded, and
// the call ends as every carrier loss does. The terminal's key wait is the
// door's one place that notices it (its local message, the pause, EndCall);
// should the driver still see the line up, the same end follows here.
[[noreturn]] void EndCallLineLost() {
  if (!CallerConnected()) GetKeyNoEcho();
  WriteLocal("Carrier lost", true);
  WriteLocal("Returning to " + std::string(BoardName()), true);
  dos::DelayMs(pause_ms::CarrierLost);
  EndCall();
}

// How a transfer program's run ended.
struct TransferOutcome {
  bool sent = false;          // it ran and ended with exit code 0
  bool carrier_lost = false;  // the caller's line dropped meanwhile
};

TransferOutcome Transfer(const std::string& program, const std::string& command_line, const TransferWindow& window) {
  DrainOutputToCaller();
  const dos::LineTransfer result = RunTransfer(program, command_line, window);
  return TransferOutcome{result.error == 0 && result.exit_code == 0, result.carrier_lost};
}

void SendRule() { SendText(std::string(kRuleLength, '='), true); }

// The screen before a batch transfer: the files in columns between two rules,
// and for the SysOp the estimate.
void ShowBatchScreen(std::string_view via, const std::vector<WaitingEntry*>& send, double estimate) {
  ClearScreen();
  WriteLocal("", true);
  WriteLocal("", true);
  ShowStatusLine();
  SetColour(PcColour::White, PcColour::Cyan);
  SendText("Ready to send the following files via " + std::string(via) + "...", true);
  SendRule();
  SetColour(PcColour::White, PcColour::LightCyan);
  int on_line = 0;
  for (const WaitingEntry* entry : send) {
    SendText(entry->file_name.str() + std::string(kNameGap));
    if (++on_line == kNamesPerLine) {
      SendText("", true);
      on_line = 0;
    }
  }
  SendText("", true);
  SetColour(PcColour::White, PcColour::Cyan);
  SendRule();
  SetColour(PcColour::White, PcColour::White);
  WriteLocal("", true);
  WriteLocal("Downloading " + NumberText(static_cast<std::int64_t>(send.size()), 1) +
                 " file(s). Approx. time of Download: " + Minutes(estimate) + " minutes.",
             true);
  WriteLocal("", true);
}

void MarkSent(const std::vector<WaitingEntry*>& send, std::string_view with) {
  for (WaitingEntry* entry : send) {
    LogActivity("Downloaded " + entry->file_name.str() + " with " + std::string(with) + ".");
    entry->file_name = kDownloaded;
  }
}

// The external protocol's command text for this node: its first "%3" becomes
// the node list. Without a "%3" nothing can tell the program what to send.
std::optional<std::string> ExternalCommandText() {
  std::string text = TheDoorConfig().external_protocol.arguments.str();
  const std::size_t at = text.find("%3");
  if (at == std::string::npos) return std::nullopt;
  text.replace(at, 2, platform::QuoteArgument("@" + HostPathOf(NodeListPath())));
  return text;
}

// The SysOp's countdown after a transfer for a caller who asked to be logged
// off: L logs off at once, any other key before the last dot keeps the call.
void AutoLogOff(bool after_external) {
  SendText("", true);
  SendText(after_external ? "20 second Auto Log-off delay." : "20 second Auto Log-off delay", true);
  SendText("Press any key to stop auto log-off, <L>og off now..");
  PurgeInput();
  bool log_off = true;
  for (int dot = 1; dot <= kAutoLogOffSeconds; ++dot) {
    SendText(".");
    dos::DelayMs(kCountdownStepMs);
    if (KeyWaiting()) {
      const char key = platform::UpperCaseChar(GetKey());
      if (key == 'L') break;
      if (dot < kAutoLogOffSeconds) {
        log_off = false;
        break;
      }
    }
  }
  if (log_off) SetHangUpOnExit(true);
  SendText("", true);
}

// Runs the chosen protocol for the send list: what was sent is marked in the
// entries. False when the run ended before a transfer (the external command
// has no "%3"): nothing is recorded then. A line lost during the transfer ends
// the call (the marks are recorded first, as at every end of a call).
bool RunProtocol(Protocol protocol, const std::string& dsz, const std::vector<WaitingEntry*>& send,
                 double estimate) {
  const std::string com = NumberText(TheCaller().com_port, 1);
  // Host paths may hold blanks; quoted, each stays one argument of the program.
  const std::string node_list = platform::QuoteArgument("@" + HostPathOf(NodeListPath()));
  const ExternalProtocol& external = TheDoorConfig().external_protocol;
  TransferOutcome outcome;
  switch (protocol) {
    case Protocol::Xmodem: {
      WaitingEntry& entry = *send.front();
      const std::string name = entry.file_name.str();
      SendText("Ready to send " + name + " via Xmodem...", true);
      outcome = Transfer(dsz, com + " sx " + platform::QuoteArgument(HostPathOf(FilledFile(name))), kDszWindow);
      if (outcome.sent) {
        LogActivity("Downloaded " + name + " with Xmodem.");
        entry.file_name = kDownloaded;
      } else if (!outcome.carrier_lost) {
        PurgeInput();
        SendText("", true);
        SendText("", true);
        SendText("Download Failed.", true);
        dos::DelayMs(pause_ms::Failed);
        LogActivity("Failed download of " + name + " with Xmodem.");
      }
      break;
    }
    case Protocol::Ymodem:
    case Protocol::Zmodem: {
      const bool zmodem = protocol == Protocol::Zmodem;
      const std::string_view with = zmodem ? "Zmodem" : "Ymodem";
      ShowBatchScreen(with, send, estimate);
      const std::string command = zmodem ? "ha cts " + com + " sz -mrr " + node_list : com + " sb " + node_list;
      outcome = Transfer(dsz, command, kDszWindow);
      if (outcome.sent) {
        MarkSent(send, with);
      } else if (!outcome.carrier_lost) {
        PurgeInput();
        LogActivity("Download with " + std::string(with) + " failed.");
        SendText("", true);
        SendText("", true);
        SetColour(PcColour::White, PcColour::Yellow);
        SendText("Download Failed.", true);
        SetColour(PcColour::White, PcColour::White);
        dos::DelayMs(zmodem ? pause_ms::ZmodemFailed : pause_ms::Failed);
      }
      break;
    }
    case Protocol::External: {
      if (external.batch) {
        ShowBatchScreen(external.name.view(), send, estimate);
      } else {
        SendText("Ready to send " + send.front()->file_name.str() + " via " + external.name.str() + "...", true);
      }
      const std::optional<std::string> command = ExternalCommandText();
      if (!command) {
        LogError("Check %3 on external protocol command line in Tolvn.cfg.");
        return false;
      }
      TransferWindow whole_screen = kWholeScreen;
      whole_screen.attribute = dos::TextAttr();
      outcome = Transfer(external.program.str(), " " + *command, whole_screen);
      if (outcome.sent) {
        MarkSent(send, external.name.view());
      } else if (!outcome.carrier_lost) {
        PurgeInput();
        SendText("", true);
        SendText("", true);
        SendText("Download Failed.", true);
        dos::DelayMs(pause_ms::Failed);
        LogActivity("Download with " + std::string(1, external.letter) + " failed.");
      }
      break;
    }
  }
  if (outcome.carrier_lost) EndCallLineLost();
  PurgeInput();
  return true;
}

// ---------------------------------------------------------------------------
// The recording

// Waits on the wall clock, not the program's clock: what is waited for is
// another program.
void PauseForOtherProgram(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) platform::Idle(platform::kOneTick);
}

// Writes the new file names of the caller's entries into FILLED.DAT.
class FilledRecorder {
 public:
  // Opens FILLED.DAT, waiting a little while it is being replaced.
  bool Open() {
    for (int attempt = 1;; ++attempt) {
      error_ = OpenFilled(file_);
      if (error_ == 0) return true;
      if (attempt == kRecordAttempts) return false;
      PauseForOtherProgram(kRecordRetryPause);
    }
  }

  // Puts `name` into the record `ref` stands for, or into the caller's record
  // of that file when the file was replaced or its records moved meanwhile.
  // False on an error that leaves the record unwritten (error()).
  bool Record(const FilledRef& ref, const FileName& name) {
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

      std::array<std::uint8_t, FilledRecord::kSize> bytes{};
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

  static bool Holds(const FilledRecord& record, const FilledRef& ref) {
    return record.caller_name.view() == TheCaller().name.view() && record.file_name == ref.offered_name;
  }

  // The first record of the caller's that holds the file `ref` names and has
  // not been written by this recording.
  std::optional<std::uint32_t> Find(const FilledRef& ref) {
    const std::uint32_t count = file_.Count();
    std::array<std::uint8_t, FilledRecord::kSize> bytes{};
    for (std::uint32_t index = 0; index < count; ++index) {
      if (!file_.Read(index, bytes)) break;
      if (!Holds(DecodeFilled(bytes), ref)) continue;
      if (std::find(claimed_.begin(), claimed_.end(), index) == claimed_.end()) return index;
    }
    return std::nullopt;
  }

  // The record with its file name replaced. Only the bytes the new name
  // changes are taken, so the bytes after each text stay as they were.
  static std::array<std::uint8_t, FilledRecord::kSize> Renamed(
      const std::array<std::uint8_t, FilledRecord::kSize>& bytes, const FileName& name) {
    FilledRecord record = DecodeFilled(bytes);
    const auto before = Encode(record);
    record.file_name = name;
    const auto after = Encode(record);
    std::array<std::uint8_t, FilledRecord::kSize> result = bytes;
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

  dos::RecordFile file_{FilledRecord::kSize};
  std::vector<std::uint32_t> claimed_;
  std::uint16_t error_ = 0;
};

void NotRecorded(std::uint16_t error, std::string_view doing) {
  LogError("Error " + NumberText(error, 1) + " " + std::string(doing) + " " + FilledDatPath() + ". Downloads of " +
           TheCaller().name.str() + " not recorded.");
}

// The entries sent or dropped get "DOWNLOADED" in every record that names
// them; the others stay as they are.
void RecordDownloads(const std::vector<WaitingEntry>& entries) {
  if (std::none_of(entries.begin(), entries.end(), [](const WaitingEntry& e) { return e.Changed(); })) return;
  FilledRecorder recorder;
  if (!recorder.Open()) {
    NotRecorded(recorder.error(), "opening");
    return;
  }
  for (const WaitingEntry& entry : entries) {
    if (!entry.Changed()) continue;
    for (const FilledRef& ref : entry.records) {
      if (!recorder.Record(ref, entry.file_name)) {
        NotRecorded(recorder.error(), "writing");
        return;
      }
    }
  }
}

// From the offers on, whatever ends the call records what the caller has
// chosen to drop and what was sent; only the protocol menu's Q gives them up.
class RecordingBeforeTheEnd {
 public:
  explicit RecordingBeforeTheEnd(const std::vector<WaitingEntry>& entries) {
    SetWorkBeforeCallEnd([&entries] { RecordDownloads(entries); });
  }
  ~RecordingBeforeTheEnd() { Cancel(); }
  RecordingBeforeTheEnd(const RecordingBeforeTheEnd&) = delete;
  RecordingBeforeTheEnd& operator=(const RecordingBeforeTheEnd&) = delete;

  void Cancel() { SetWorkBeforeCallEnd(nullptr); }
};

}  // namespace

void SetTransferRunner(TransferRunner runner) { State().runner = std::move(runner); }

void CheckWaitingFiles() {
  ClearScreen();
  MoveCursor(1, 4);
  SendText(TheCaller().colour ? "\033[1;37mChecking for waiting files..." : "Checking for waiting files...");

  bool found = false;
  {
    dos::RecordFile file(FilledRecord::kSize);
    if (OpenFilled(file) != 0) {
      FilledDatNotFound();
      return;
    }
    const std::uint32_t count = file.Count();
    std::array<std::uint8_t, FilledRecord::kSize> bytes{};
    for (std::uint32_t index = 0; index < count && !found; ++index) {
      if (!file.Read(index, bytes)) break;
      found = IsCallersWaitingFile(DecodeFilled(bytes));
    }
  }

  if (!found) {
    SendText("none found.", true);
    SendText("Press any key...");
    GetKey();
    return;
  }
  SendText("Found!", true);
  SendText("You have files waiting to be downloaded.", true);
  SendText("Would you like to download them now <Y/n>? ");
  const char answer = Answer(kYesNo, /*wait_first=*/false);
  if (answer == kEnter || answer == 'Y') {
    SendText(" Yes");
    DownloadFilled();
  } else if (answer == 'N') {
    SendText(" No");
  }
}

void DownloadFilled() {
  if (LocalMode()) {
    WriteLocal("", true);
    WriteLocal("You can't download files in local mode.", true);
    WriteLocal(kPressAnyKeyToContinue);
    if (dos::ReadKey() == 0) dos::ReadKey();  // an extended key's scan code goes with it
    return;
  }

  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  CheckTimeLeft();
  SendText("", true);

  std::optional<std::vector<WaitingEntry>> waiting = CollectWaiting();
  if (!waiting) {
    FilledDatNotFound();
    return;
  }
  std::vector<WaitingEntry>& entries = *waiting;
  if (entries.empty()) {
    SendText("", true);
    SendText("No files are waiting for you to download.", true);
    SendText("Your SysOp must fill your requests before you can download them.", true);
    PressAnyKeyPause();
    return;
  }

  std::string dsz = platform::FindProgram("DSZ.COM");
  if (dsz.empty()) dsz = platform::FindProgram("DSZ.EXE");
  if (dsz.empty()) {
    if (dos::WhereX() != 1) SendText("", true);
    SendText("DSZ not found. Can't start download.", true);
    dos::DelayMs(pause_ms::DszNotFound);
    LogError("DSZ not found in path.");
    return;
  }
  dsz = HostPathOf(dsz);
  const std::int32_t speed = platform::ReadNumber(TheCaller().connect_speed.view());
  const std::int32_t bytes_per_minute = kBytesPerMinuteAtReference * speed / kReferenceSpeed;

  RecordingBeforeTheEnd recording_at_the_end(entries);
  dos::SharedText node_list;
  node_list.Assign(NodeListPath());
  node_list.OpenWrite();
  const double estimate = OfferFiles(entries, bytes_per_minute, node_list);
  node_list.Close();
  SendText("", true);
  SendText("", true);

  std::vector<WaitingEntry*> send;
  for (WaitingEntry& entry : entries) {
    if (entry.selected && entry.file_name != kDownloaded) send.push_back(&entry);
  }
  bool log_off_wanted = false;
  bool external = false;
  if (!send.empty()) {
    const ProtocolChoice choice = ChooseProtocol(send.size());
    if (choice.quit) {
      recording_at_the_end.Cancel();  // nothing recorded, not even the files dropped
      return;
    }
    // The SysOp's chat or shell ended the menu: no transfer, but what the
    // caller chose to drop is still recorded.
    if (choice.key != 0) {
      SendText(std::string(1, choice.key), true);
      SendText("", true);
      SendText("Log-off after transfer <y/N>? ");
      log_off_wanted = Answer(kYesNo, /*wait_first=*/true) == 'Y';
      SendText(log_off_wanted ? " Yes" : " No", true);
      SendText("", true);
      const Protocol protocol = ProtocolOf(choice.key, send.size());
      external = protocol == Protocol::External;
      if (!RunProtocol(protocol, dsz, send, estimate)) {
        recording_at_the_end.Cancel();
        return;
      }
    }
  }

  // Recorded before the countdown, which the call can end in.
  recording_at_the_end.Cancel();
  RecordDownloads(entries);
  if (log_off_wanted) AutoLogOff(external);
  if (HangUpOnExit()) EndCall();
}

}  // namespace door
