#include "door/core/browser.h"

#include <algorithm>
#include <string>

#include "data/config.h"
#include "data/disc_files.h"
#include "door/core/discs.h"
#include "door/core/main_menu.h"
#include "door/core/request_queue.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/display.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace door {
namespace {

using platform::ClippedSubstr;
namespace PcColour = platform::PcColour;

namespace slot = line_slot;

constexpr char kDescriptionBreak = '\x02';
constexpr std::size_t kSecondFieldStart = 12;  // column 13, from 0
constexpr std::size_t kThirdFieldStart = 22;   // column 23, from 0
constexpr std::size_t kDescriptionStart = 33;  // column 34, from 0
constexpr std::size_t kDescriptionWidth = 44;
constexpr std::size_t kPieceIndent = 35;
constexpr std::size_t kCarryIndent = 36;
constexpr std::uint16_t kNotFoundPauseMs = 1200;
constexpr std::uint16_t kBannerPauseMs = 2000;

bool ColourSuffix() { return TheCaller().display_suffix.view() == "CLR"; }

void ReportMissingListing(const std::string& path) {
  WriteLocal("", true);
  WriteLocal(path + " file listing not found.", true);
  LogError(path + " file listing not found.");
  SetLocalEcho(false);
  SendText("", true);
  SendText("File Listing not found.", true);
  SetLocalEcho(true);
  NormalLocalColours();
  dos::DelayMs(kNotFoundPauseMs);
}

// The page-end prompt; true when the caller chose to quit.
bool PageEnd(TagTable& tags, bool may_tag) {
  PurgeInput();
  SetColour(PcColour::White, PcColour::White);
  SendText(may_tag ? "Press enter to continue, <Q>uit, Tag <LETTERS>: " : "Press enter to continue, <Q>uit: ");
  SetColour(PcColour::White, PcColour::LightGreen);
  CheckTimeLeft();
  WaitForKey();
  std::string answer = ReadLine();
  CheckTimeLeft();
  SetColour(PcColour::White, PcColour::White);
  UpperCase(answer);

  bool quit = false;
  if (!may_tag) {
    quit = answer.find('Q') != std::string::npos;
  } else {
    for (const char c : answer) {
      if (c == 'Q') {
        quit = true;
        continue;
      }
      const std::optional<std::size_t> number = tags.NumberOf(c);
      if (number && tags[*number].file_name != " ") AddRequest(tags[*number].file_name, CurrentDisc());
    }
    const bool answered = !answer.empty() && answer != "\r";
    if (answered && Counts().requests_this_call > 0 && answer != "Q") {
      SendText("", true);
      RequestBanner();
      dos::DelayMs(kBannerPauseMs);
    }
  }
  tags.Clear();
  SendText("", true);
  return quit;
}

}  // namespace

std::string SlotColour(std::size_t number) {
  return "\033[" + TheDoorConfig().line_colours[number - 1].str() + "m";
}

bool IsFileLine(std::string_view line, const ListingLineMarker& marker) {
  return line.size() > 1 && marker.Marks(line);
}

std::int32_t ReadAreaCount(std::string_view line) {
  const auto last = line.find_last_not_of(' ');
  return platform::ReadNumber(line.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

TagTable::TagTable() {
  for (std::size_t i = 0; i < kSize; ++i) entries_[i].letter = kLetters[i];
}

void TagTable::Clear() {
  for (TagEntry& entry : entries_) entry.file_name = " ";
}

TagEntry& TagTable::operator[](std::size_t number) { return entries_[number - 1]; }

std::optional<std::size_t> TagTable::NumberOf(char letter) const {
  const std::size_t at = kLetters.find(letter);
  if (letter == 0 || at == std::string_view::npos) return std::nullopt;
  return at + 1;
}

int ShowListingLine(std::string_view text, int line_count, ListingLineMode mode) {
  const bool clr = ColourSuffix();
  const std::string description_colour = clr ? SlotColour(slot::kDescription) : "";
  std::string rest;
  std::string start;
  int used = 0;
  if (mode == ListingLineMode::First) {
    if (clr) {
      SendText(SlotColour(slot::kName) + std::string(ClippedSubstr(text, 0, kSecondFieldStart)) +
               SlotColour(slot::kColumns13) +
               std::string(ClippedSubstr(text, kSecondFieldStart, kThirdFieldStart - kSecondFieldStart)) +
               SlotColour(slot::kColumns23) +
               std::string(ClippedSubstr(text, kThirdFieldStart, kDescriptionStart - kThirdFieldStart)) +
               description_colour);
    } else {
      SendText(ClippedSubstr(text, 0, kDescriptionStart));
    }
    start = ClippedSubstr(text, kDescriptionStart, kDescriptionWidth);
    rest = ClippedSubstr(text, kDescriptionStart, std::string_view::npos);
  } else {
    rest = text;
    used = 1;
  }

  if (rest.find(kDescriptionBreak) == std::string::npos) {
    if (mode == ListingLineMode::First) {
      SendText(start, true);
    } else {
      SendText(std::string(kCarryIndent, ' ') + description_colour + rest, true);
    }
    CarryOverText().clear();
    return 1;
  }

  for (std::size_t at = rest.find(kDescriptionBreak); at != std::string::npos; at = rest.find(kDescriptionBreak)) {
    const std::string piece = rest.substr(0, std::min(at, kDescriptionWidth));
    rest.erase(0, at + 1);
    if (used == 0) {
      SendText(description_colour + piece, true);
    } else {
      SendText(std::string(kPieceIndent, ' ') + description_colour + piece, true);
    }
    ++used;
    ++line_count;
    if (line_count > TheDoorConfig().lines_per_screen) {
      CarryOverText() = rest;
      return used;
    }
  }
  const std::string last = rest.substr(0, std::min(rest.size(), kDescriptionWidth));
  if (!last.empty()) SendText(std::string(kPieceIndent, ' ') + last, true);
  ++used;
  CarryOverText().clear();
  return used;
}

void BrowseArea() {
  const std::uint8_t disc = CurrentDisc();
  dos::SharedText disc_file;
  disc_file.Assign(HomeDirectory() + DiscFileName(disc));
  if (disc_file.OpenRead() != 0) HaltForMissingDiscFile(disc, true);
  disc_file.ReadLine(kAreaLineLength);
  disc_file.ReadLine(kAreaLineLength);
  const std::int32_t area_count = ReadAreaCount(disc_file.ReadLine(kAreaLineLength));
  const std::uint8_t area_number = CurrentArea();
  if (area_number < 1 || area_number > area_count) return;

  // An area counted on line 3 but missing from the file is no area.
  std::string area_line;
  for (std::uint8_t i = 1; i <= area_number; ++i) {
    if (disc_file.Eof()) return;
    area_line = disc_file.ReadLine(kAreaLineLength);
  }
  const AreaEntry area = ParseAreaLine(area_line);
  const std::int32_t caller_level = platform::ReadNumber(TheCaller().security_level.view());
  if (!MayUseArea(area, caller_level)) return;
  const bool may_tag = MayTagArea(area, caller_level);

  dos::SharedText listing;
  listing.Assign(area.listing_path);
  if (area.listing_path.empty() || listing.OpenRead() != 0) {
    ReportMissingListing(area.listing_path);
    return;
  }

  dos::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  ClearScreen();
  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  if (!LocalMode() || TheDoorConfig().debug) ShowStatusLine();

  const DoorConfig& config = TheDoorConfig();
  TagTable tags;
  int file_lines = 0;
  int line_count = 1;
  bool quit = false;
  // A description cut at the listing's last page still has its own page.
  while (!listing.Eof() || !CarryOverText().empty()) {
    if (quit) break;
    if (!CarryOverText().empty()) {
      const std::string carried = CarryOverText();
      line_count += ShowListingLine(carried, line_count, ListingLineMode::Continuation) - 1;
    }
    if (!listing.Eof()) {
      std::string line = listing.ReadLine(kAreaLineLength);
      if (IsFileLine(line, config.listing_line_marker)) {
        ++file_lines;
        TagEntry& entry = tags[static_cast<std::size_t>(file_lines)];
        entry.file_name = line.substr(0, kFileNameColumns);
        SetColour(PcColour::White, PcColour::Yellow);
        if (TheCaller().colour) SendText(SlotColour(slot::kTag));
        if (may_tag) SendText(std::string(1, entry.letter) + " ");
        line_count += ShowListingLine(line, line_count, ListingLineMode::First);
      } else {
        SetColour(PcColour::White, PcColour::LightCyan);
        if (const std::size_t bar = line.find('|'); bar != std::string::npos) line.erase(bar, 1);
        if (file_lines > 0) line.insert(0, "  ");
        SendText(line, true);
        ++line_count;
      }
    }
    // A page ends early once every tag letter is given out, so each file
    // line shown can be tagged.
    const bool letters_used = static_cast<std::size_t>(file_lines) == TagTable::kSize;
    if (line_count <= config.lines_per_screen && !listing.Eof() && !letters_used) continue;
    file_lines = 0;
    quit = PageEnd(tags, may_tag);
    line_count = 1;
  }
  listing.Close();
  disc_file.Close();
  NormalLocalColours();
}

}  // namespace door
