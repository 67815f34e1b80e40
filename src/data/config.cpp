#include "data/config.h"

#include <algorithm>
#include <limits>

#include "dos/timers.h"
#include "platform/dos_file.h"
#include "platform/exit_chain.h"
#include "platform/pc_colours.h"
#include "platform/random.h"
#include "platform/text_rules.h"

namespace door {
namespace {

namespace PcColour = platform::PcColour;

constexpr std::string_view kConfigName = "TOLVN.CFG";
constexpr std::size_t kDoorLineLength = 80;
constexpr std::size_t kFillLineLength = 255;
constexpr std::size_t kKeyLength = 30;
constexpr std::uint16_t kFatalPauseMs = 1200;
constexpr int kFatalExitCode = 1;

// Colour texts of the LINECOLORS numbers 1 to 16 (the PC colour number plus one).
constexpr std::array<std::string_view, 16> kLineColourTexts = {
    "0;30", "0;34", "0;32", "0;36", "0;31", "0;35", "0;33", "0;37",
    "1;30", "1;34", "1;32", "1;36", "1;31", "1;35", "1;33", "1;37",
};
// RANDOM draws below 16 and again while below 2, so neither black (1) nor
// bright white (16) is chosen.
constexpr std::uint16_t kRandomRange = 16;
constexpr std::uint16_t kLowestRandomColour = 2;

// The text before the first `c`; empty when there is none.
std::string_view TextBefore(std::string_view text, char c) {
  const auto at = text.find(c);
  return at == std::string_view::npos ? std::string_view{} : text.substr(0, at);
}

// The text after the first `c`; all of it when there is none.
std::string_view TextAfter(std::string_view text, char c) {
  const auto at = text.find(c);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::string_view TrimTrailingSpaces(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// A number held at the largest value of its width rather than wrapped, also
// when it is beyond 32 bits.
template <class T>
T ReadCapped(std::string_view value) {
  const std::int32_t n = platform::ReadNumberHeld(value);
  return static_cast<T>(std::min<std::int32_t>(n, std::numeric_limits<T>::max()));
}

template <std::size_t N>
void AppendBackslashIfMissing(platform::ShortText<N>& dir) {
  if (dir.empty() || dir[dir.size() - 1] != '\\') dir += '\\';
}

void ApplyLineColours(LineColours& slots, std::string_view value) {
  const std::string upper = platform::UpperCase(value);
  if (upper == "RANDOM") {
    platform::Randomize();
    for (LineColour& slot : slots) {
      std::uint16_t n = platform::Random(kRandomRange);
      while (n < kLowestRandomColour) n = platform::Random(kRandomRange);
      slot = LineColourText(n);
    }
    return;
  }
  std::string_view rest = upper;
  std::array<LineColour, 5> pieces;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;  // an empty piece; nothing is removed
    pieces[i] = rest.substr(0, space);
    rest = platform::TrimLeadingSpaces(rest.substr(space + 1));
  }
  pieces.back() = rest;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view text = LineColourText(platform::ReadNumber(pieces[i]));
    if (!text.empty()) slots[i] = text;
  }
}

void ApplyListingLineMarker(ListingLineMarker& marker, std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos) {
    marker.column = ReadCapped<std::uint8_t>(value);
    return;
  }
  marker.column = ReadCapped<std::uint8_t>(value.substr(0, space));
  const std::string_view character = platform::TrimLeadingSpaces(value.substr(space + 1));
  if (!character.empty()) marker.character = character.front();
}

// Replaces the first `mark` in `text` by `by`.
void ReplaceFirst(std::string& text, std::string_view mark, std::string_view by) {
  const auto at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), by);
}

void ApplyExternalProtocol(ExternalProtocol& protocol, std::string_view value, const CallerFacts& caller) {
  std::string_view rest = platform::TrimLeadingSpaces(value);
  protocol.letter = rest.empty() ? '\0' : rest.front();
  rest = TextAfter(rest, ',');
  protocol.name = TextBefore(rest, ',');
  rest = TextAfter(rest, ',');
  rest = platform::TrimLeadingSpaces(rest);
  protocol.batch = !rest.empty() && platform::UpperCaseChar(rest.front()) == 'Y';
  rest = TextAfter(rest, ',');

  std::string command(rest);
  ReplaceFirst(command, "%1", caller.connect_speed.view());
  ReplaceFirst(command, "%2", std::to_string(caller.com_port));
  const platform::ShortText<80> cut(std::string_view{command});
  const std::string_view line = platform::TrimLeadingSpaces(cut.view());
  protocol.program = TextBefore(line, ' ');
  protocol.arguments = TextAfter(line, ' ');
  protocol.defined = true;
}

struct CallerCharsetName {
  std::string_view name;
  CallerCharset charset;
};
constexpr CallerCharsetName kCallerCharsets[] = {
    {"CP437", CallerCharset::Cp437},
    {"UTF8", CallerCharset::Utf8},
    {"AUTO", CallerCharset::Auto},
};

void ApplyCallerCharset(CallerCharset& charset, std::string_view value, DoorConfigHost& host) {
  const std::string upper = platform::UpperCase(value);
  for (const CallerCharsetName& known : kCallerCharsets) {
    if (upper == known.name) {
      charset = known.charset;
      return;
    }
  }
  charset = CallerCharset::Cp437;
  host.LogError("TOLVN.CFG: CALLERCHARSET " + std::string(value) + " is not CP437, UTF8 or AUTO; CP437 used.");
}

void ApplyDoorLine(const ConfigLine& line, DoorConfig& config, const CallerFacts& caller, CallFlags& flags,
                   DoorConfigHost& host) {
  const std::string& key = line.key;
  const std::string_view value = line.value;
  if (key == "NUMBEROFDISCS") {
    config.number_of_discs = ReadCapped<std::uint8_t>(value);
  } else if (key == "LOGFILE") {
    config.log_file = value;
  } else if (key == "INACTIVE") {
    config.inactive = platform::ReadNumber(value);
  } else if (key == "STATUSBACKGROUND") {
    config.status_background = ReadCapped<std::uint8_t>(value);
  } else if (key == "STATUSTEXT") {
    config.status_text = ReadCapped<std::uint8_t>(value);
  } else if (key == "LINECOLORS") {
    ApplyLineColours(config.line_colours, value);
  } else if (key == "LINESPERSCREEN") {
    config.lines_per_screen = ReadCapped<std::uint8_t>(value);
  } else if (key == "FLAGFILE") {
    config.flag_file = value;
  } else if (key == "LINECHAR") {
    ApplyListingLineMarker(config.listing_line_marker, value);
  } else if (key == "CHECKSNOW") {
    config.check_snow = IsOnValue(value);
  } else if (key == "RIP") {
    // RIP can only be turned off here.
    if (platform::UpperCase(value) == "OFF") flags.rip_caller = false;
  } else if (key == "USECONTROLPANELS") {
    config.use_control_panels = IsOnValue(value);
  } else if (key == "DEBUG") {
    config.debug = IsOnValue(value);
  } else if (key == "EXTPROT") {
    ApplyExternalProtocol(config.external_protocol, value, caller);
  } else if (key == "DIRECTVIDEO") {
    config.direct_video = IsOnValue(value);
  } else if (key == "FILLEDDIR") {
    config.filled_dir = value;
    AppendBackslashIfMissing(config.filled_dir);
  } else if (key == "BOARDNAME") {
    config.board_name = value;
  } else if (key == "CALLERCHARSET") {
    ApplyCallerCharset(config.caller_charset, value, host);
  }
}

[[noreturn]] void HaltWithoutDoorConfig(DoorConfigHost& host) {
  host.WriteLocal("", true);
  host.WriteLocal("Tolvn.cfg not found. Halting Tolvane!", true);
  host.LogError("TOLVN.CFG file not found.");
  host.NormalLocalColours();
  dos::DelayMs(kFatalPauseMs);
  platform::Halt(kFatalExitCode);
}

void ApplyFillLine(const ConfigLine& line, FillConfig& config, int& file_ext_lines) {
  const std::string& key = line.key;
  const std::string_view value = line.value;
  if (key == "NUMBEROFDISCS") {
    config.number_of_discs = ReadCapped<std::uint8_t>(value);
  } else if (key == "KEEPOLDFILES") {
    config.keep_old_files = ReadCapped<std::uint16_t>(value);
  } else if (key == "FLAGFILE") {
    config.flag_file = value;
  } else if (key == "ADDTOSFFILES") {
    config.add_to_sf_files = IsOnValue(value);
  } else if (key == "KEEPFORDL") {
    config.keep_for_dl = IsOnValue(value);
  } else if (key == "MESSAGEAREA") {
    config.message_area = value;
  } else if (key == "CHECKSNOW") {
    config.check_snow = IsOnValue(value);
  } else if (key == "SENDONEMESSAGE") {
    config.send_one_message = IsOnValue(value);
  } else if (key == "DIRECTVIDEO") {
    config.direct_video = IsOnValue(value);
  } else if (key == "FILLEDDIR") {
    config.filled_dir = value;
    AppendBackslashIfMissing(config.filled_dir);
  } else if (key == "SFFILENAME") {
    config.sf_file_name = value;
  } else if (key == "SFPATH") {
    std::string path(value);
    if (path.empty() || path.back() != '\\') path += '\\';
    config.sf_path = path;
  } else if (key == "FILEEXT") {
    // The first line is logo pair 1; every later one overwrites pair 2.
    LogoPair& pair = config.file_ext[file_ext_lines == 0 ? 0 : 1];
    ++file_ext_lines;
    constexpr std::size_t kCommandStart = 4;  // after the extension and one separator
    pair.extension = value.substr(0, 3);
    pair.program = value.size() > kCommandStart ? value.substr(kCommandStart) : std::string_view{};
  }
}

// Answers the filled-directory question: true for Y, false for N.
bool AskMakeFilledDir(FillScreen& screen) {
  screen.WriteLine();
  screen.SetTextColour(PcColour::Yellow);
  screen.Write(" The directory to place filled requests does not exist. Make dir ? <Y/N>");
  screen.SetTextColour(PcColour::White);
  for (;;) {
    const char key = platform::UpperCaseChar(screen.WaitKey());
    if (key == '\0') {
      screen.WaitKey();  // the scan code of an extended key
      continue;
    }
    if (key == 'Y') return true;
    if (key == 'N') return false;
  }
}

// Changes into the filled directory to see that it exists, offers to make it,
// and returns to the directory it started in.
void CheckFilledDir(const FillConfig& config, FillScreen& screen) {
  const std::string noted = platform::DosCurrentDir();
  std::string_view dir = config.filled_dir.view();
  if (!dir.empty() && dir.back() == '\\') dir.remove_suffix(1);
  if (platform::DosChangeDir(dir) != platform::DosError::None && AskMakeFilledDir(screen)) {
    if (platform::DosMakeDir(dir) != platform::DosError::None) {
      screen.WriteLine();
      screen.Write("Error making directory. Halting Fill Requests.");
      platform::Halt(kFatalExitCode);
    }
  }
  // Back where it started, a directory that was there a moment ago.
  (void)platform::DosChangeDir(noted);
}

}  // namespace

ConfigLine ParseConfigLine(std::string_view line) {
  line = platform::TrimLeadingSpaces(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {};
  ConfigLine parsed;
  parsed.key = platform::UpperCase(line.substr(0, std::min(space, kKeyLength)));
  parsed.value = std::string(platform::TrimSpaces(line.substr(space + 1)));
  return parsed;
}

bool IsOnValue(std::string_view value) { return platform::UpperCase(value) == "ON"; }

bool ListingLineMarker::Marks(std::string_view line) const {
  return column != 0 && line.size() >= column && line[column - 1u] == character;
}

std::string_view LineColourText(int number) {
  if (number < 1 || number > static_cast<int>(kLineColourTexts.size())) return {};
  return kLineColourTexts[static_cast<std::size_t>(number - 1)];
}

void SetDoorDefaults(DoorConfig& config) { config = DoorConfig{}; }

DoorConfig& TheDoorConfig() {
  static DoorConfig config;
  return config;
}

std::uint8_t LookUpDailyLimit(dos::SharedText& config_file, std::string_view security_level) {
  // Past the end of the file ReadLine gives an empty line, which ends the entries.
  for (;;) {
    const std::string line = config_file.ReadLine(kDoorLineLength);
    if (platform::UpperCase(std::string_view(line).substr(0, 3)) != "SEC") return kMaxDailyLimit;
    const std::string_view entry = std::string_view(line).substr(std::min<std::size_t>(4, line.size()));
    const platform::ShortText<3> level = TextBefore(entry, ',');
    if (level.view() != security_level) continue;
    // Trailing blanks after the limit would otherwise read as 0 and lock the caller out.
    const std::int32_t limit = platform::ReadNumberHeld(TrimTrailingSpaces(TextAfter(entry, ',')));
    return static_cast<std::uint8_t>(std::min<std::int32_t>(limit, kMaxDailyLimit));
  }
}

void ReadDoorConfig(std::string_view home_directory, DoorConfig& config, const CallerFacts& caller,
                    CallFlags& flags, DailyAllowance& allowance, DoorConfigHost& host) {
  dos::SharedText file;
  file.Assign(std::string(home_directory) + std::string(kConfigName));
  if (file.OpenRead() != 0) HaltWithoutDoorConfig(host);

  bool ended_by_sec = false;
  while (!file.Eof()) {
    const ConfigLine line = ParseConfigLine(file.ReadLine(kDoorLineLength));
    if (line.key == "SEC") {
      ended_by_sec = true;
      break;
    }
    ApplyDoorLine(line, config, caller, flags, host);
  }
  flags.control_panels = config.use_control_panels && flags.rip_caller;

  if (!caller.local_mode) {
    const std::uint8_t limit = ended_by_sec ? LookUpDailyLimit(file, caller.security_level.view()) : kMaxDailyLimit;
    allowance.daily_limit = limit;
    allowance.requests_left = limit;
  }
  file.Close();
  host.LookUpTodaysRequests();
}

void SetFillDefaults(FillConfig& config) { config = FillConfig{}; }

void ReadFillConfig(FillConfig& config, FillScreen& screen) {
  screen.ClearScreen();
  dos::SharedText file;
  file.Assign(kConfigName);
  if (file.OpenRead() != 0) {
    screen.WriteLine("TOLVN.CFG not found. Run Drevik.exe from Tolvane home dir.");
    platform::Halt(kFatalExitCode);
  }

  SetFillDefaults(config);
  int file_ext_lines = 0;
  while (!file.Eof()) {
    const ConfigLine line = ParseConfigLine(file.ReadLine(kFillLineLength));
    if (line.key == "SEC") break;
    ApplyFillLine(line, config, file_ext_lines);
  }

  CheckFilledDir(config, screen);
  file.Close();
}

}  // namespace door
