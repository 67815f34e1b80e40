#include "door/runtime/caller.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "data/config.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/serial_driver.h"
#include "dos/share.h"
#include "platform/dos_file.h"
#include "platform/exit_chain.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace door {
namespace {

namespace PcColour = platform::PcColour;

constexpr std::uint32_t kLocalCallSeconds = 59940;  // 999 minutes
constexpr std::uint8_t kLocalDailyLimit = 250;
constexpr std::uint16_t kFatalPauseMs = 1200;
constexpr int kFatalExitCode = 1;

// The caller's port: buffer sizes, and hardware flow with RTS carrying the
// receive flow and CTS holding what is sent.
constexpr std::uint16_t kReceiveBufferSize = 512;
constexpr std::uint16_t kTransmitBufferSize = 4092;
constexpr std::uint16_t kFlowStopMark = 448;
constexpr std::uint16_t kFlowResumeMark = 64;
constexpr std::uint8_t kComPorts = 8;
constexpr std::uint8_t kFallbackComIndex = 1;  // COM2, for a port number outside 1-8

constexpr int kSecondsPerMinute = 60;

constexpr int kCopiedLines = 15;  // lines 1-15 are copied unchanged by the rewrite

constexpr std::string_view kLocalName = "LOCAL";
constexpr std::string_view kLocalSpeed = "0";
constexpr std::string_view kTrue = "TRUE";
constexpr std::string_view kColourSuffix = "CLR";
constexpr std::string_view kMonochromeSuffix = "BBS";

struct CallState {
  Caller caller;
  bool local_mode = false;
  bool port_open = false;
  bool hang_up_on_exit = false;
  dos::SerialPort* port = nullptr;
  dos::TickTimer call_timer;
  std::string multitasker_name;
};

CallState& State() {
  static CallState state;
  return state;
}

// The minutes left, which may be negative: a "-" after the leading spaces,
// then the digits as any other number. A count beyond 32 bits is held at the
// largest one, so a board that writes "unlimited" that way gives the caller
// the longest call rather than none.
std::int32_t ReadMinutes(std::string_view text) {
  text = platform::TrimLeadingSpaces(text);
  if (text.size() >= 2 && text[0] == '-' && text[1] >= '0' && text[1] <= '9') {
    return -platform::ReadNumberHeld(text.substr(1));
  }
  return platform::ReadNumberHeld(text);
}

// The time credit, which the board takes back from line 16: blanks around the
// number and a sign are allowed, so a credit written "3600 " or "+100" is not
// lost; nullopt for a line that holds no such number.
std::optional<std::int32_t> ReadCredit(std::string_view text) {
  text = platform::TrimSpaces(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::int32_t value = platform::ReadNumber(text);
  if (value == 0 && text.find_first_not_of('0') != std::string_view::npos) return std::nullopt;  // beyond 32 bits
  return negative ? -value : value;
}

// A numeric line held in a byte: a value that does not fit reads as 0, as a
// value beyond 32 bits does for any number.
std::uint8_t ReadByteNumber(std::string_view text) {
  const std::int32_t value = platform::ReadNumber(text);
  return value <= std::numeric_limits<std::uint8_t>::max() ? static_cast<std::uint8_t>(value) : 0;
}

void SkipLines(dos::SharedText& file, int count) {
  for (int i = 0; i < count; ++i) file.ReadLine(0);
}

std::string ReadNumberLine(dos::SharedText& file) { return file.ReadLine(); }

// The drop file's lines are copied whole, however long.
constexpr std::size_t kWholeLine = std::numeric_limits<std::size_t>::max();

// The UART driver goes into the driver table in place of the null driver; a
// driver already there (one put in by the program before the call) is kept.
void InstallPortDriver() {
  const dos::DriverTable current = dos::Driver();
  dos::InstallNullDriver();
  const bool null_driver = dos::Driver().OpenAsFound == current.OpenAsFound;
  dos::Driver() = current;
  if (null_driver) dos::InstallUartDriver();
}

std::string VersionText(std::uint16_t version) {
  return NumberText(version >> 8, 1) + "." + NumberText(version & 0xFF, 1);
}

}  // namespace

Caller& TheCaller() { return State().caller; }

bool LocalMode() { return State().local_mode; }
void SetLocalMode(bool on) { State().local_mode = on; }
bool PortOpen() { return State().port_open; }
bool HangUpOnExit() { return State().hang_up_on_exit; }
void SetHangUpOnExit(bool on) { State().hang_up_on_exit = on; }
dos::SerialPort* CallerPort() { return State().port_open ? State().port : nullptr; }
dos::TickTimer& CallTimer() { return State().call_timer; }
const std::string& MultitaskerName() { return State().multitasker_name; }

std::string_view BoardName() { return TheDoorConfig().board_name.view(); }

void StartLocalMode() {
  Caller& caller = TheCaller();
  caller.name = kLocalName;
  caller.connect_speed = kLocalSpeed;
  caller.com_port = 0;
  caller.colour = true;
  caller.display_suffix = kColourSuffix;
  caller.security_level = "999";
  caller.node = 0;
  caller.rip = false;
  SetLocalMode(true);
  dos::StartTimerSeconds(CallTimer(), kLocalCallSeconds);
  Counts().daily_limit = kLocalDailyLimit;
  Counts().requests_left = kLocalDailyLimit;
}

void HaltOpeningDropFile(bool line_end_after) {
  const std::string path = TheCaller().drop_file_path.str();
  WriteLocal("", true);
  dos::TextColor(PcColour::Yellow);
  WriteLocal("Error opening " + path + ". Halting Tolvane!", line_end_after);
  LogError(path + " not found.");
  NormalLocalColours();
  dos::DelayMs(kFatalPauseMs);
  platform::Halt(kFatalExitCode);
}

void ReadDropFile() {
  Caller& caller = TheCaller();
  dos::SharedText file;
  file.Assign(caller.drop_file_path.view());
  if (file.OpenRead() != 0) HaltOpeningDropFile(false);

  SkipLines(file, 1);
  file.ReadLine(caller.name);  // 2
  SkipLines(file, 2);
  file.ReadLine(caller.connect_speed);  // 5
  if (caller.connect_speed == kLocalSpeed) {
    StartLocalMode();
    file.Close();
    return;
  }
  caller.com_port = ReadByteNumber(ReadNumberLine(file));           // 6
  const std::int32_t minutes = ReadMinutes(ReadNumberLine(file));  // 7
  if (minutes > 0) {
    const std::uint64_t seconds = static_cast<std::uint64_t>(minutes) * kSecondsPerMinute;
    dos::StartTimerSeconds(CallTimer(), static_cast<std::uint32_t>(
                                            std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max())));
  } else {
    CallTimer() = dos::TickTimer{};  // never started: no time left
  }
  SkipLines(file, 1);
  file.ReadLine(caller.bbs_directory);  // 9
  caller.colour = file.ReadLine(5) == kTrue;  // 10
  caller.display_suffix = caller.colour ? kColourSuffix : kMonochromeSuffix;
  file.ReadLine(caller.security_level);  // 11
  SkipLines(file, 4);
  caller.time_credit = ReadCredit(ReadNumberLine(file)).value_or(0);  // 16
  SkipLines(file, 7);
  caller.node = ReadByteNumber(ReadNumberLine(file));  // 24
  SkipLines(file, 6);
  file.ReadLine(caller.detail);  // 31
  SkipLines(file, 2);
  caller.rip = file.ReadLine(5) == kTrue;  // 34
  file.Close();
}

void OpenCallerPort() {
  CallState& state = State();
  const std::uint8_t number = state.caller.com_port;
  const std::uint8_t index =
      number >= 1 && number <= kComPorts ? static_cast<std::uint8_t>(number - 1) : kFallbackComIndex;
  InstallPortDriver();
  dos::SetCommStatus(dos::comm_code::kSuccess);
  dos::Driver().OpenAsFound(state.port, index, kReceiveBufferSize, kTransmitBufferSize);
  if (dos::CommStatus() != dos::comm_code::kSuccess) {
    state.port_open = false;
    state.port = nullptr;
    LogError("Failed To Open Port Com" + NumberText(number, 1));
    return;
  }
  state.port_open = true;
  dos::SetErrorHandler(state.port, PortErrorHandler);
  // An error in any step below closes the port through PortErrorHandler.
  dos::Driver().DriveModemLines(state.port, /*dtr_on=*/true, /*rts_on=*/true);
  if (!state.port_open) return;
  dos::EnableHardwareFlow(state.port, kFlowStopMark, kFlowResumeMark,
                          dos::hardware_flow::kRtsReceive | dos::hardware_flow::kCtsSend);
  if (!state.port_open) return;
  // Closing the port leaves DTR and RTS up for the board, unless the call is
  // to be hung up.
  state.port->options = static_cast<dos::PortOptions>(state.port->options & ~dos::port_option::kDropLinesOnClose);
}

void PortErrorHandler(void* /*handler_data*/, std::uint16_t& code) {
  if (PortOpen()) ReleasePort();
  LogError("Error " + NumberText(code, 2) + ". Please notify the author about this.");
}

void ReleasePort() {
  CallState& state = State();
  if (state.local_mode) return;
  if (!state.port_open || state.port == nullptr) {
    state.port_open = false;
    return;
  }
  if (state.hang_up_on_exit) {
    state.port->options = static_cast<dos::PortOptions>(state.port->options | dos::port_option::kDropLinesOnClose);
  }
  state.port_open = false;
  dos::Driver().ShutPort(state.port);
  state.port = nullptr;
}

// The work file lies beside the drop file and takes its name up to the name's
// own first dot: a dot in a folder's name (node.1/SFDOORS.DAT) must not send
// two nodes' rewrites to one work file in the parent folder.
std::string DropFileWorkName(std::string_view drop_file_path) {
  const std::size_t name_start = drop_file_path.find_last_of("\\/:") + 1;  // 0 when there is no folder
  const std::size_t dot = drop_file_path.find('.', name_start);
  if (dot == std::string_view::npos) return std::string(drop_file_path) + ".NEW";
  return std::string(drop_file_path.substr(0, dot + 1)) + "NEW";
}

void RewriteDropFile() {
  const Caller& caller = TheCaller();
  const std::string path = caller.drop_file_path.str();
  dos::SharedText old_file;
  old_file.Assign(path);
  if (old_file.OpenRead() != 0) {
    LogError(path + " not found.");
    WriteLocal("", true);
    WriteLocal(path + " not found. Halting Tolvane!");
    dos::DelayMs(kFatalPauseMs);
    platform::Halt(kFatalExitCode);
  }

  const std::string work = DropFileWorkName(path);
  const auto left_unchanged = [&](std::uint16_t code, std::string_view doing) {
    LogError("Error " + NumberText(code, 1) + " " + std::string(doing) + " " + work + ". " + path + " left unchanged.");
  };
  dos::SharedText new_file;
  new_file.Assign(work);
  if (const std::uint16_t error = new_file.OpenWrite(); error != 0) {
    left_unchanged(error, "creating");
    return;
  }

  std::string line;
  for (int n = 1; n <= kCopiedLines; ++n) {
    old_file.ReadLine(line, kWholeLine);
    new_file.WriteLine(line);
  }
  old_file.ReadLine(line, kWholeLine);  // the old time credit
  if (caller.minutes_adjustment == 0 && !line.empty() && !ReadCredit(line)) {
    new_file.WriteLine(line);  // nothing to add, and no number the door could write in its place
  } else {
    const std::int64_t credit =
        std::int64_t{caller.time_credit} + std::int64_t{caller.minutes_adjustment} * kSecondsPerMinute;
    new_file.WriteLine(std::to_string(credit));
  }
  while (!old_file.Eof()) {
    old_file.ReadLine(line, kWholeLine);
    new_file.WriteLine(line);
  }
  old_file.Close();
  new_file.Close();

  // The drop file is replaced only by a complete copy, in one step.
  std::uint16_t error = old_file.IoError();
  if (error != 0) {
    // Best effort: the first error is the one reported.
    (void)platform::DosDelete(work);
    left_unchanged(error, "reading " + path + " for");
    return;
  }
  error = new_file.IoError();
  if (error != 0) {
    // Best effort: the first error is the one reported.
    (void)platform::DosDelete(work);
    left_unchanged(error, "writing");
    return;
  }
  error = platform::Code(platform::DosRename(work, path));
  if (error != 0) {
    // Best effort: the first error is the one reported.
    (void)platform::DosDelete(work);
    left_unchanged(error, "renaming");
  }
}

void NameMultitasker() { NameMultitasker(dos::CurrentMultitaskerKind(), dos::MultitaskerVersion()); }

void NameMultitasker(dos::MultitaskerKind kind, std::uint16_t version) {
  std::string& name = State().multitasker_name;
  using Kind = dos::MultitaskerKind;
  switch (kind) {
    case Kind::None: name = "DOS"; break;
    case Kind::DesqView: name = "DV"; break;
    case Kind::TopView:
      if (version != 0) name = "TopView v" + VersionText(version);
      break;
    case Kind::Os2: name = "OS/2 v" + VersionText(version); break;
    case Kind::WindowsEnhanced: name = "Win v3." + NumberText(version & 0xFF, 1) + "Enh"; break;
    case Kind::DoubleDos: name = "DoubleDOS"; break;
    case Kind::WindowsStandard: name = "Win Real"; break;
    case Kind::TaskSwitcher: name = "DOS Task Switcher"; break;
    case Kind::MultiDosPlus: name = "MultiDos Plus"; break;
    case Kind::Vmix: name = "VMiX v" + VersionText(version); break;
    case Kind::WindowsNt: name = "Win NT"; break;
  }
}

}  // namespace door
