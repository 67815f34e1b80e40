// TOLVN.CFG, the one configuration file of the installation, read by the door
// and by the request-filling utility. Each program takes its own keys and skips
// every other line. The file holds settings lines, then one SEC line, then the
// security entries that give each security level its daily request limit.
//
// Values outside the width of a setting:
// - An 8-bit or 16-bit number above its width (NUMBEROFDISCS 300, LINESPERSCREEN
//   300, KEEPOLDFILES 70000) is held at the largest value of that width rather
//   than wrapped: a SysOp who writes 300 means "many", and a KEEPOLDFILES of
//   65536 wrapping to 0 would make the cleaning erase every filled file. A
//   value beyond 32 bits is held there too, and so is a daily limit in the
//   security entries (at 250). INACTIVE, a 32-bit setting, keeps the plain
//   rule: such a value reads as 0.
// - LINECHAR: a column of 0 (or one beyond the end of a listing line) marks no
//   line as a file line. A value without a space is the column alone and keeps
//   the marker character set before it; so does a value without a character.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dos/share.h"
#include "platform/pc_colours.h"
#include "platform/short_text.h"

namespace door {

// Daily limit of a caller without a security entry, and the cap on any limit.
constexpr std::uint8_t kMaxDailyLimit = 250;

// One line split into its key and value, as both programs read them.
struct ConfigLine {
  std::string key;    // upper-cased, at most 30 characters; empty: the line is skipped
  std::string value;  // as typed, without leading and trailing spaces
};
ConfigLine ParseConfigLine(std::string_view line);

// ON/OFF settings compare their value upper-cased.
bool IsOnValue(std::string_view value);

// A listing line is a file line when `character` stands in `column` (from 1).
struct ListingLineMarker {
  std::uint8_t column = 18;
  char character = ',';
  // Column 0 and lines shorter than the column mark nothing.
  bool Marks(std::string_view line) const;
};

// The parameter part of an ANSI colour sequence ("1;33"), one per listing slot:
// the tag letter, the file name, columns 13-22, columns 23-33, the description.
using LineColour = platform::ShortText<4>;
using LineColours = std::array<LineColour, 5>;
// The colour text LINECOLORS selects with a number from 1 to 16.
std::string_view LineColourText(int number);

// The one external file-transfer protocol a download can offer.
struct ExternalProtocol {
  char letter = 0;  // the selection letter, as typed
  platform::ShortText<20> name;
  bool batch = false;  // sends several files in one transfer
  platform::ShortText<80> program;
  platform::ShortText<80> arguments;  // a "%3" in it takes the file list at download time
  bool defined = false;
};

// How a caller's terminal shows characters 128-255 (key CALLERCHARSET): as
// code page 437 bytes, as UTF-8, or as the terminal is found to at the start
// of the call.
enum class CallerCharset : std::uint8_t { Cp437, Utf8, Auto };

// The door's settings.
struct DoorConfig {
  std::uint8_t number_of_discs = 0;
  platform::ShortText<255> log_file = "Tolvn.log";
  std::int32_t inactive = 180;  // InactivitySeconds
  std::uint8_t status_background = platform::PcColour::Blue;
  std::uint8_t status_text = platform::PcColour::White;
  LineColours line_colours{"1;33", "1;37", "1;33", "1;32", "1;36"};
  std::uint8_t lines_per_screen = 23;
  platform::ShortText<255> flag_file = "NONE";
  ListingLineMarker listing_line_marker;
  bool check_snow = false;
  bool use_control_panels = false;
  bool debug = false;
  ExternalProtocol external_protocol;
  bool direct_video = true;
  platform::ShortText<80> filled_dir = "c:\\";  // the filled directory, ending in "\"
  // The board's name, shown in "Returning to" messages and the goodbye screen.
  // Key BOARDNAME (the door's own addition; the filling utility skips it).
  platform::ShortText<55> board_name = "the BBS";
  // Key CALLERCHARSET: CP437, UTF8 or AUTO, in any case. Another value keeps
  // CP437 and is noted in ERRORS.LOG.
  CallerCharset caller_charset = CallerCharset::Cp437;
};

// The door's one set of settings.
DoorConfig& TheDoorConfig();

// Sets every door setting to its default; the door's entry calls it before
// reading the file.
void SetDoorDefaults(DoorConfig& config);

// What the door's reading needs to know about the caller on line.
struct CallerFacts {
  platform::ShortText<6> security_level;
  platform::ShortText<5> connect_speed;
  std::uint8_t com_port = 0;
  bool local_mode = false;
};

// The call flags the reading may change.
struct CallFlags {
  bool rip_caller = false;      // RipCaller
  bool control_panels = false;  // ControlPanels
};

// The caller's allowance for today, in requests.
struct DailyAllowance {
  std::uint8_t daily_limit = kMaxDailyLimit;    // DailyLimit
  std::uint8_t requests_left = kMaxDailyLimit;  // RequestsLeft
};

// The services of the door's runtime that the reading uses.
class DoorConfigHost {
 public:
  virtual ~DoorConfigHost() = default;
  // Writes on the local screen only, nothing to the caller; with `new_line`
  // the local line is ended after the text.
  virtual void WriteLocal(std::string_view text, bool new_line) = 0;
  virtual void NormalLocalColours() = 0;
  // Appends one line to ERRORS.LOG.
  virtual void LogError(std::string_view message) = 0;
  // Takes off what the caller already requested today. Called last, after the
  // allowance passed to ReadDoorConfig has been set.
  virtual void LookUpTodaysRequests() = 0;
};

// Reads home_directory + "TOLVN.CFG": the settings up to the first SEC line,
// then, unless in local mode, the caller's daily limit from the security
// entries (local mode keeps the allowance it has), then LookUpTodaysRequests.
// A file that cannot be opened ends the program with exit code 1.
void ReadDoorConfig(std::string_view home_directory, DoorConfig& config, const CallerFacts& caller,
                    CallFlags& flags, DailyAllowance& allowance, DoorConfigHost& host);

// Reads the security entries that follow the SEC line ending the settings part
// and gives the limit of `security_level`: 250 when no entry matches before the
// first line that is not an entry, and never above 250.
std::uint8_t LookUpDailyLimit(dos::SharedText& config_file, std::string_view security_level);

// One logo pair of the filling utility: files of `extension` are handed to `program`.
struct LogoPair {
  platform::ShortText<3> extension;
  platform::ShortText<80> program;
};

// The filling utility's settings.
struct FillConfig {
  std::uint8_t number_of_discs = 0;
  std::uint16_t keep_old_files = 7;
  platform::ShortText<255> flag_file = "NONE";
  bool add_to_sf_files = false;
  bool keep_for_dl = false;
  platform::ShortText<3> message_area = "1";
  bool check_snow = false;
  bool send_one_message = true;
  bool direct_video = true;
  platform::ShortText<255> filled_dir = "C:\\";  // the filled directory, ending in "\"
  // Formed from the default filled directory; a FILLEDDIR line leaves it.
  platform::ShortText<80> sf_file_name = "C:\\Sffiles.bbs";
  platform::ShortText<80> sf_path = "C:\\SF\\";
  std::array<LogoPair, 2> file_ext;
};

void SetFillDefaults(FillConfig& config);

// The filling utility's screen and keyboard.
class FillScreen {
 public:
  virtual ~FillScreen() = default;
  virtual void ClearScreen() = 0;
  virtual void Write(std::string_view text) = 0;
  virtual void WriteLine(std::string_view text = {}) = 0;
  virtual void SetTextColour(std::uint8_t colour) = 0;
  // Waits for a key, giving time slices back while none is waiting, and reads
  // it; an extended key comes as 0 and then its scan code.
  virtual char WaitKey() = 0;
};

// Reads "TOLVN.CFG" in the current directory up to the first SEC line, then
// checks the filled directory and offers to create it when it is missing. A
// file that cannot be opened, or a directory that cannot be made, ends the
// program with exit code 1.
void ReadFillConfig(FillConfig& config, FillScreen& screen);

}  // namespace door
