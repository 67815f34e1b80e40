// The caller on line: identity and limits from the board's drop file (or the
// fixed values of local mode), the caller's serial port, the multitasker's
// name, and the drop file written back with the SysOp's time adjustment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dos/multitasker.h"
#include "dos/serial_port.h"
#include "dos/timers.h"
#include "platform/short_text.h"

namespace door {

struct Caller {
  platform::ShortText<30> name;
  platform::ShortText<5> connect_speed;
  std::uint8_t com_port = 0;
  platform::ShortText<80> bbs_directory;  // with its own trailing "\", prefix of CALLERS.TMP
  bool colour = false;                     // ColourCaller
  platform::ShortText<3> display_suffix = "BBS";  // DisplaySuffix: "CLR" or "BBS"
  platform::ShortText<6> security_level;
  std::int32_t time_credit = 0;  // seconds, drop-file line 16
  std::uint8_t node = 0;
  platform::ShortText<12> detail;  // drop-file line 31, shown on the status line
  bool rip = false;                // RipCaller
  std::int32_t minutes_adjustment = 0;
  platform::ShortText<255> drop_file_path;  // the command-line argument, upper-cased
  // The line the board handed over in its drop file, as a TOLVN_COM binding
  // ("fd:N,telnet", "fd:N"); empty when the port's TOLVN_COM binding (stdio by
  // default) is the line.
  std::string board_line;
};

// The drop files the door reads, told apart by the file's name: DOOR32.SYS and
// DOOR.SYS in any letter case; every other name is a Spitfire drop file.
enum class DropFileFormat : std::uint8_t { Spitfire, Door32, DoorSys };
DropFileFormat DropFileFormatOf(std::string_view drop_file_path);

// What stops a drop file from starting the call: `line` 0 when the file cannot
// be opened, else the line at fault and what is wrong with it.
struct DropFileFault {
  int line = 0;
  std::string what;
};

// The one caller of the run, and the state of the call that goes with it.
Caller& TheCaller();

bool LocalMode();
void SetLocalMode(bool on);
bool PortOpen();
bool HangUpOnExit();
void SetHangUpOnExit(bool on);
dos::SerialPort* CallerPort();  // empty while the port is not open
dos::TickTimer& CallTimer();
const std::string& MultitaskerName();

// BoardName: the BOARDNAME setting of TOLVN.CFG.
std::string_view BoardName();

void StartLocalMode();
// Reads the drop file named by the caller's drop-file path into the caller;
// a fault comes back instead, with nothing of the caller set. In a Spitfire
// drop file lines that are missing read as empty texts and numbers 0; a
// DOOR32.SYS or DOOR.SYS file must hold every line of its format, each number
// a number, and a descriptor it hands over must be able to carry the call.
std::optional<DropFileFault> LoadDropFile();
// LoadDropFile, ending the program at a fault (HaltOnDropFileFault).
void ReadDropFile();
// The fatal end when the drop file cannot be opened: the message in yellow on
// the local screen after a new line (and, with `line_end_after`, a line end
// after it), the path + " not found." in ERRORS.LOG, the pause, exit code 1.
[[noreturn]] void HaltOpeningDropFile(bool line_end_after);
// The same end for any fault; a line at fault is named first, on the local
// screen, in ERRORS.LOG and on standard error.
[[noreturn]] void HaltOnDropFileFault(const DropFileFault& fault);
// Reads the caller's name again from the drop file, from the line its format
// names the caller by; false when the file cannot be opened.
bool ReadCallerNameAgain();
void OpenCallerPort();
void PortErrorHandler(void* handler_data, std::uint16_t& code);
void ReleasePort();
// Writes a Spitfire drop file back with the adjusted time credit, replacing it
// only once the new one is complete (DOOR32.SYS and DOOR.SYS have no time
// credit to give back and are left alone); ends the program (exit code 1) when the drop
// file cannot be read. When the new file cannot be written completely, or not
// renamed over the drop file, the drop file stays as it was and the failure
// goes to ERRORS.LOG.
void RewriteDropFile();
// From the detected multitasker; the second form names a given kind and version.
void NameMultitasker();
void NameMultitasker(dos::MultitaskerKind kind, std::uint16_t version);

// The drop-file name the rewrite goes through, in the drop file's folder: the
// file's name up to and including its first "." followed by "NEW" (a name
// without a "." gets ".NEW" appended), so each node's work file stays beside
// its own drop file whatever its folders are called.
std::string DropFileWorkName(std::string_view drop_file_path);

}  // namespace door
