#include "door/runtime/caller.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "data/config.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/caller_line.h"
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
constexpr int kSpitfireNameLine = 2;

// DOOR32.SYS: 11 lines. Line 1 is the comm type; the caller's line is COM1,
// bound to the descriptor of line 2 unless TOLVN_COM1 names its binding.
constexpr std::string_view kDoor32Name = "DOOR32.SYS";
constexpr int kDoor32Lines = 11;
constexpr std::int32_t kCommLocal = 0;
constexpr std::int32_t kCommSerial = 1;
constexpr std::int32_t kCommTelnet = 2;
constexpr std::uint8_t kDoor32ComPort = 1;
constexpr int kDoor32AliasLine = 7;  // the real name is line 6
// Line 10, the emulation: 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 the most the
// terminal has; every one from ANSI on has colour.
constexpr std::int32_t kEmulationAnsi = 1;
constexpr std::int32_t kEmulationRip = 3;

// DOOR.SYS: 52 lines. Line 1 is "COMn:", COM0: a local call; line 20 "GR"
// for colour.
constexpr std::string_view kDoorSysName = "DOOR.SYS";
constexpr int kDoorSysLines = 52;
constexpr std::string_view kComPrefix = "COM";
constexpr std::string_view kDoorSysColour = "GR";
constexpr int kDoorSysNameLine = 10;

// The connect speed's five characters hold at most this rate.
constexpr std::int32_t kHighestSpeed = 99999;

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

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The first `count` lines of a drop file, each cut at 255 characters; fewer
// when the file ends before.
std::vector<std::string> ReadFirstLines(dos::SharedText& file, int count) {
  std::vector<std::string> lines;
  while (static_cast<int>(lines.size()) < count && !file.Eof()) lines.push_back(file.ReadLine());
  return lines;
}

// The line that names the caller: the name, or DOOR32.SYS's alias with the
// real name on the line before it.
int NameLine(DropFileFormat format) {
  switch (format) {
    case DropFileFormat::Door32: return kDoor32AliasLine;
    case DropFileFormat::DoorSys: return kDoorSysNameLine;
    case DropFileFormat::Spitfire: break;
  }
  return kSpitfireNameLine;
}

// The caller's name as each format gives it: DOOR32.SYS by the alias (line 7),
// or the real name (line 6) when the board left the alias empty.
std::string_view CallerNameIn(DropFileFormat format, const std::vector<std::string>& lines) {
  const auto line = [&](int n) {
    return static_cast<std::size_t>(n) <= lines.size() ? std::string_view(lines[static_cast<std::size_t>(n - 1)])
                                                       : std::string_view{};
  };
  const int name_line = NameLine(format);
  if (format == DropFileFormat::Door32 && platform::TrimSpaces(line(name_line)).empty()) return line(name_line - 1);
  return line(name_line);
}

// The lines of a DOOR32.SYS or DOOR.SYS file, every line of the format there;
// the first fault met while they are read is kept.
class BoardLines {
 public:
  explicit BoardLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  const std::vector<std::string>& all() const { return lines_; }
  std::string_view Text(int line) const { return lines_[static_cast<std::size_t>(line - 1)]; }
  // Blanks around the number and a sign are allowed; anything else ends the call.
  std::int32_t Number(int line) {
    const std::optional<std::int32_t> value = ReadCredit(Text(line));
    if (!value) Fail(line, Quoted(Text(line)) + " is not a number");
    return value.value_or(0);
  }
  void Fail(int line, std::string what) {
    if (!fault_) fault_ = DropFileFault{line, std::move(what)};
  }
  const std::optional<DropFileFault>& fault() const { return fault_; }

 private:
  std::vector<std::string> lines_;
  std::optional<DropFileFault> fault_;
};

// What a DOOR32.SYS or DOOR.SYS file says of the call.
struct BoardCall {
  Caller caller;
  bool local = false;
  std::int32_t minutes = 0;
};

std::string SpeedText(std::int32_t speed) { return std::to_string(std::clamp(speed, 0, kHighestSpeed)); }

// A node number held in a byte; one that does not fit reads as 0, as in a
// Spitfire drop file.
std::uint8_t NodeNumber(std::int32_t node) {
  return node >= 0 && node <= std::numeric_limits<std::uint8_t>::max() ? static_cast<std::uint8_t>(node) : 0;
}

BoardCall ReadDoor32(BoardLines& lines) {
  BoardCall call{TheCaller()};
  Caller& caller = call.caller;
  const std::int32_t comm_type = lines.Number(1);
  if (comm_type != kCommLocal && comm_type != kCommSerial && comm_type != kCommTelnet) {
    lines.Fail(1, Quoted(lines.Text(1)) + " is not a comm type (0 local, 1 serial, 2 telnet)");
  }
  // A board that runs its doors on standard input and output may still write
  // comm type 0: the SysOp's TOLVN_COM1 then makes the call a remote one.
  call.local = comm_type == kCommLocal && !dos::CallerLineNamedBySysOp(kDoor32ComPort);
  const bool telnet = comm_type == kCommTelnet;
  const std::int32_t handle = lines.Number(2);
  // A handle that cannot carry the call would leave the door waiting on a
  // line that never comes: it ends the call at once, unless TOLVN_COM1 binds
  // the port elsewhere.
  if (!call.local && !dos::CallerLineNamedBySysOp(kDoor32ComPort)) {
    const std::string unfit = dos::BoardDescriptorUnfit(handle, telnet);
    if (!unfit.empty()) lines.Fail(2, unfit);
  }
  caller.board_line =
      call.local || comm_type == kCommLocal ? "" : "fd:" + std::to_string(handle) + (telnet ? ",telnet" : "");
  caller.com_port = kDoor32ComPort;
  caller.connect_speed = SpeedText(lines.Number(3));
  lines.Number(5);  // the user's record number, which the door does not use
  caller.name = CallerNameIn(DropFileFormat::Door32, lines.all());
  caller.security_level = std::to_string(lines.Number(8));
  call.minutes = lines.Number(9);
  const std::int32_t emulation = lines.Number(10);
  caller.colour = emulation >= kEmulationAnsi;
  caller.rip = emulation == kEmulationRip;
  caller.node = NodeNumber(lines.Number(11));
  return call;
}

// "COM0:" to "COM8:" in any case, the colon optional; nullopt for anything else.
std::optional<std::uint8_t> DoorSysComPort(std::string_view text) {
  const std::string port = platform::UpperCase(platform::TrimSpaces(text));
  std::string_view rest(port);
  if (rest.substr(0, kComPrefix.size()) != kComPrefix) return std::nullopt;
  rest.remove_prefix(kComPrefix.size());
  if (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
  if (rest.size() != 1 || rest[0] < '0' || rest[0] > static_cast<char>('0' + kComPorts)) return std::nullopt;
  return static_cast<std::uint8_t>(rest[0] - '0');
}

BoardCall ReadDoorSys(BoardLines& lines) {
  BoardCall call{TheCaller()};
  Caller& caller = call.caller;
  const std::optional<std::uint8_t> port = DoorSysComPort(lines.Text(1));
  if (!port) lines.Fail(1, Quoted(lines.Text(1)) + " is not a COM port (COM0: to COM8:)");
  call.local = port == 0;
  caller.com_port = port.value_or(0);
  caller.board_line.clear();
  caller.connect_speed = SpeedText(lines.Number(2));
  caller.node = NodeNumber(lines.Number(4));
  caller.name = CallerNameIn(DropFileFormat::DoorSys, lines.all());
  caller.security_level = std::to_string(lines.Number(15));
  lines.Number(18);  // the seconds left: the minutes of line 19 are the time
  call.minutes = lines.Number(19);
  caller.colour = platform::UpperCase(platform::TrimSpaces(lines.Text(20))) == kDoorSysColour;
  caller.rip = false;
  caller.bbs_directory = lines.Text(33);
  return call;
}

void StartCallTimerMinutes(std::int32_t minutes) {
  if (minutes > 0) {
    const std::uint64_t seconds = static_cast<std::uint64_t>(minutes) * kSecondsPerMinute;
    dos::StartTimerSeconds(CallTimer(), static_cast<std::uint32_t>(
                                            std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max())));
  } else {
    CallTimer() = dos::TickTimer{};  // never started: no time left
  }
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

void ReadSpitfireDropFile(dos::SharedText& file) {
  Caller& caller = TheCaller();
  caller.board_line.clear();
  SkipLines(file, 1);
  file.ReadLine(caller.name);  // 2
  SkipLines(file, 2);
  file.ReadLine(caller.connect_speed);  // 5
  if (caller.connect_speed == kLocalSpeed) {
    StartLocalMode();
    return;
  }
  caller.com_port = ReadByteNumber(ReadNumberLine(file));  // 6
  StartCallTimerMinutes(ReadMinutes(ReadNumberLine(file)));  // 7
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

DropFileFormat DropFileFormatOf(std::string_view drop_file_path) {
  const std::string name = platform::UpperCase(drop_file_path.substr(drop_file_path.find_last_of("\\/:") + 1));
  if (name == kDoor32Name) return DropFileFormat::Door32;
  if (name == kDoorSysName) return DropFileFormat::DoorSys;
  return DropFileFormat::Spitfire;
}

std::optional<DropFileFault> LoadDropFile() {
  const std::string path = TheCaller().drop_file_path.str();
  dos::SharedText file;
  file.Assign(path);
  if (file.OpenRead() != 0) return DropFileFault{};
  const DropFileFormat format = DropFileFormatOf(path);
  if (format == DropFileFormat::Spitfire) {
    ReadSpitfireDropFile(file);
    file.Close();
    return std::nullopt;
  }

  const int count = format == DropFileFormat::Door32 ? kDoor32Lines : kDoorSysLines;
  BoardLines lines(ReadFirstLines(file, count));
  file.Close();
  const int found = static_cast<int>(lines.all().size());
  if (found < count) {
    return DropFileFault{found + 1, "missing (the file has " + std::to_string(found) + " lines)"};
  }
  BoardCall call = format == DropFileFormat::Door32 ? ReadDoor32(lines) : ReadDoorSys(lines);
  if (lines.fault()) return lines.fault();
  if (call.local) {
    TheCaller().board_line.clear();
    StartLocalMode();
    return std::nullopt;
  }
  call.caller.display_suffix = call.caller.colour ? kColourSuffix : kMonochromeSuffix;
  call.caller.time_credit = 0;  // neither format has a time credit or a caller detail
  call.caller.detail = "";
  TheCaller() = std::move(call.caller);
  StartCallTimerMinutes(call.minutes);
  return std::nullopt;
}

void ReadDropFile() {
  if (const std::optional<DropFileFault> fault = LoadDropFile()) HaltOnDropFileFault(*fault);
}

void HaltOnDropFileFault(const DropFileFault& fault) {
  if (fault.line != 0) {
    const std::string named =
        TheCaller().drop_file_path.str() + " line " + std::to_string(fault.line) + ": " + fault.what + ".";
    WriteLocal("", true);
    WriteLocal(named);
    LogErrorForBoard(named);
  }
  HaltOpeningDropFile(false);
}

bool ReadCallerNameAgain() {
  Caller& caller = TheCaller();
  dos::SharedText file;
  file.Assign(caller.drop_file_path.view());
  if (file.OpenRead() != 0) return false;
  const DropFileFormat format = DropFileFormatOf(caller.drop_file_path.view());
  caller.name = CallerNameIn(format, ReadFirstLines(file, NameLine(format)));
  file.Close();
  return true;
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
  if (DropFileFormatOf(path) != DropFileFormat::Spitfire) return;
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
