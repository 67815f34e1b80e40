#include "door/runtime/downloads.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/config.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "door/runtime/waiting_files.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "dos/timers.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"
#include "platform/video.h"

namespace door {
namespace {

constexpr std::string_view kPressAnyKeyToContinue = "Press any key to continue...";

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

constexpr char kEnter = Key::Enter;
constexpr std::string_view kYesNo = "\rNY";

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

// This caller's files, where the settings put them.
WaitingPlace Place() { return WaitingPlace{FilledDatPath(), TheDoorConfig().filled_dir.str(), TheCaller().name.str()}; }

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

void NoFilesWaiting() {
  SendText("", true);
  SendText("No files are waiting for you to download.", true);
  SendText("Your SysOp must fill your requests before you can download them.", true);
  PressAnyKeyPause();
}

void DszNotFound() {
  if (dos::WhereX() != 1) SendText("", true);
  SendText("DSZ not found. Can't start download.", true);
  dos::DelayMs(pause_ms::DszNotFound);
  LogError("DSZ not found in path.");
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
// The offers

// The caller's waiting files, each file named but missing from the filled
// directory reported once; nullopt when FILLED.DAT cannot be opened.
std::optional<std::vector<WaitingFile>> CollectWaitingFiles() {
  std::optional<Collected> collected = CollectWaiting(Place());
  if (!collected) return std::nullopt;
  for (std::size_t i = 0; i < collected->missing; ++i) {
    SendText("", true);
    SendText("File not found in filled request dir.", true);
    dos::DelayMs(pause_ms::FileNotFound);
  }
  return std::move(collected->files);
}

// Offers each file in turn: the selected ones go into the node list, the
// dropped ones are marked for the recording. Returns the estimate of the
// selected files in minutes.
double OfferFiles(std::vector<WaitingFile>& files, dos::SharedText& node_list) {
  double total = 0;
  for (WaitingFile& file : files) {
    const std::string name = file.file_name.str();
    const std::string size = NumberText(file.size, 0);
    if (!FitsInTime(file, total, MinutesLeft())) {
      SendText("", true);
      SendText("You don't have enough time to download " + name + " (" + size + " bytes).", true);
      SendText(kPressAnyKeyToContinue);
      WaitForKey();
      GetKeyNoEcho();
      SendText("", true);
      continue;
    }
    if (file.file_name == kDownloaded) continue;
    SendText("", true);
    SendText("Would you like to download " + name + " (" + size + " bytes) <Y/n>?");
    const char answer = Answer(kYesNo, /*wait_first=*/true);
    if (answer == kEnter || answer == 'Y') {
      SendText(" Yes");
      node_list.WriteLine(HostPathOf(Place().FilledFile(name)));
      Choose(file);
      total += file.estimate;
    } else if (answer == 'N') {
      SendText(" No", true);
      SendText("Would you like to remove " + name + " from requested file queue? <Y/n> ");
      const char remove = Answer(kYesNo, /*wait_first=*/true);
      if (remove == kEnter || remove == 'Y') {
        SendText(" Yes", true);
        Drop(file);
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

bool AskLogOffAfterTransfer() {
  SendText("", true);
  SendText("Log-off after transfer <y/N>? ");
  const bool wanted = Answer(kYesNo, /*wait_first=*/true) == 'Y';
  SendText(wanted ? " Yes" : " No", true);
  SendText("", true);
  return wanted;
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

TransferOutcome Transfer(const std::string& program, const std::string& command_line, const TransferWindow& window) {
  DrainOutputToCaller();
  return OutcomeOf(RunTransfer(program, command_line, window));
}

void SendRule() { SendText(std::string(kRuleLength, '='), true); }

// The screen before a batch transfer: the files in columns between two rules,
// and for the SysOp the estimate.
void ShowBatchScreen(std::string_view via, const std::vector<WaitingFile*>& send, double estimate) {
  ClearScreen();
  WriteLocal("", true);
  WriteLocal("", true);
  ShowStatusLine();
  SetColour(PcColour::White, PcColour::Cyan);
  SendText("Ready to send the following files via " + std::string(via) + "...", true);
  SendRule();
  SetColour(PcColour::White, PcColour::LightCyan);
  int on_line = 0;
  for (const WaitingFile* file : send) {
    SendText(file->file_name.str() + std::string(kNameGap));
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

// Marks the files sent and logs each.
void LogSent(std::span<WaitingFile* const> sent, std::string_view with) {
  for (const std::string& line : MarkSent(sent, with)) LogActivity(line);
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

// A run that failed with the line still up, after the input is purged.
void ShowDownloadFailed(bool in_yellow, std::uint16_t pause) {
  SendText("", true);
  SendText("", true);
  if (in_yellow) SetColour(PcColour::White, PcColour::Yellow);
  SendText("Download Failed.", true);
  if (in_yellow) SetColour(PcColour::White, PcColour::White);
  dos::DelayMs(pause);
}

// Each run below marks and logs the files sent, or tells the caller and logs
// the failure, unless the line was lost.
TransferOutcome SendXmodem(const std::string& dsz, const std::vector<WaitingFile*>& send) {
  const std::string name = send.front()->file_name.str();
  SendText("Ready to send " + name + " via Xmodem...", true);
  const std::string file = HostPathOf(Place().FilledFile(name));
  const TransferOutcome outcome =
      Transfer(dsz, DszCommand(Protocol::Xmodem, TheCaller().com_port, HostPathOf(NodeListPath()), file), kDszWindow);
  if (outcome.sent) {
    LogSent(std::span(send).first(1), "Xmodem");
  } else if (!outcome.carrier_lost) {
    PurgeInput();
    ShowDownloadFailed(/*in_yellow=*/false, pause_ms::Failed);
    LogActivity("Failed download of " + name + " with Xmodem.");
  }
  return outcome;
}

TransferOutcome SendBatch(Protocol protocol, const std::string& dsz, const std::vector<WaitingFile*>& send,
                          double estimate) {
  const bool zmodem = protocol == Protocol::Zmodem;
  const std::string_view with = zmodem ? "Zmodem" : "Ymodem";
  ShowBatchScreen(with, send, estimate);
  const TransferOutcome outcome =
      Transfer(dsz, DszCommand(protocol, TheCaller().com_port, HostPathOf(NodeListPath()), {}), kDszWindow);
  if (outcome.sent) {
    LogSent(send, with);
  } else if (!outcome.carrier_lost) {
    PurgeInput();
    LogActivity("Download with " + std::string(with) + " failed.");
    ShowDownloadFailed(/*in_yellow=*/true, zmodem ? pause_ms::ZmodemFailed : pause_ms::Failed);
  }
  return outcome;
}

// nullopt when the command text has no "%3": nothing is run then.
std::optional<TransferOutcome> SendExternal(const std::vector<WaitingFile*>& send, double estimate) {
  const ExternalProtocol& external = TheDoorConfig().external_protocol;
  if (external.batch) {
    ShowBatchScreen(external.name.view(), send, estimate);
  } else {
    SendText("Ready to send " + send.front()->file_name.str() + " via " + external.name.str() + "...", true);
  }
  const std::optional<std::string> command = ExternalCommandText(external.arguments.str(), HostPathOf(NodeListPath()));
  if (!command) {
    LogError("Check %3 on external protocol command line in Tolvn.cfg.");
    return std::nullopt;
  }
  TransferWindow whole_screen = kWholeScreen;
  whole_screen.attribute = dos::TextAttr();
  const TransferOutcome outcome = Transfer(external.program.str(), " " + *command, whole_screen);
  if (outcome.sent) {
    LogSent(send, external.name.view());
  } else if (!outcome.carrier_lost) {
    PurgeInput();
    ShowDownloadFailed(/*in_yellow=*/false, pause_ms::Failed);
    LogActivity("Download with " + std::string(1, external.letter) + " failed.");
  }
  return outcome;
}

// Runs the chosen protocol for the send list: what was sent is marked in the
// files. False when the run ended before a transfer (the external command
// has no "%3"): nothing is recorded then. A line lost during the transfer ends
// the call (the marks are recorded first, as at every end of a call).
bool RunProtocol(Protocol protocol, const std::string& dsz, const std::vector<WaitingFile*>& send,
                 double estimate) {
  std::optional<TransferOutcome> outcome;
  switch (protocol) {
    case Protocol::Xmodem:
      outcome = SendXmodem(dsz, send);
      break;
    case Protocol::Ymodem:
    case Protocol::Zmodem:
      outcome = SendBatch(protocol, dsz, send, estimate);
      break;
    case Protocol::External:
      outcome = SendExternal(send, estimate);
      break;
  }
  if (!outcome) return false;
  if (outcome->carrier_lost) EndCallLineLost();
  PurgeInput();
  return true;
}

// ---------------------------------------------------------------------------
// The recording

// The files sent or dropped are recorded; what cannot be is logged.
void Record(const std::vector<WaitingFile>& files) {
  const std::optional<RecordingFailure> failure = RecordDownloads(files, Place());
  if (!failure) return;
  LogError("Error " + NumberText(failure->error, 1) + " " + std::string(failure->doing) + " " + FilledDatPath() +
           ". Downloads of " + TheCaller().name.str() + " not recorded.");
}

// From the offers on, whatever ends the call records what the caller has
// chosen to drop and what was sent; only the protocol menu's Q gives them up.
class RecordingBeforeTheEnd {
 public:
  explicit RecordingBeforeTheEnd(const std::vector<WaitingFile>& files) {
    SetWorkBeforeCallEnd([&files] { Record(files); });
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

  const std::optional<bool> found = AnyWaiting(Place());
  if (!found) {
    FilledDatNotFound();
    return;
  }
  if (!*found) {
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

  std::optional<std::vector<WaitingFile>> waiting = CollectWaitingFiles();
  if (!waiting) {
    FilledDatNotFound();
    return;
  }
  std::vector<WaitingFile>& files = *waiting;
  if (files.empty()) {
    NoFilesWaiting();
    return;
  }

  const std::string dsz = FindDsz();
  if (dsz.empty()) {
    DszNotFound();
    return;
  }
  const std::int32_t speed = platform::ReadNumber(TheCaller().connect_speed.view());
  Estimate(files, BytesPerMinute(speed));

  RecordingBeforeTheEnd recording_at_the_end(files);
  dos::SharedText node_list;
  node_list.Assign(NodeListPath());
  node_list.OpenWrite();
  const double estimate = OfferFiles(files, node_list);
  node_list.Close();
  SendText("", true);
  SendText("", true);

  const std::vector<WaitingFile*> send = SendList(files);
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
      log_off_wanted = AskLogOffAfterTransfer();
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
  Record(files);
  if (log_off_wanted) AutoLogOff(external);
  if (HangUpOnExit()) EndCall();
}

}  // namespace door
