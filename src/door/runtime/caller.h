// The caller on line: identity and limits from the board's drop file (or the
// fixed values of local mode), the caller's serial port, the multitasker's
// name, and the drop file written back with the SysOp's time adjustment.
#pragma once

#include <cstdint>
#include <string>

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
// Reads the drop file named by the caller's drop-file path; ends the program
// (exit code 1) when it cannot be opened. Lines that are missing read as empty
// texts and numbers 0.
void ReadDropFile();
// The fatal end when the drop file cannot be opened: the message in yellow on
// the local screen after a new line (and, with `line_end_after`, a line end
// after it), the path + " not found." in ERRORS.LOG, the pause, exit code 1.
[[noreturn]] void HaltOpeningDropFile(bool line_end_after);
void OpenCallerPort();
void PortErrorHandler(void* handler_data, std::uint16_t& code);
void ReleasePort();
// Writes the drop file back with the adjusted time credit, replacing it only
// once the new one is complete; ends the program (exit code 1) when the drop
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
