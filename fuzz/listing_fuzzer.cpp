// Listing lines: the file-line mark, the searches' line test (checked against
// a plain byte-by-byte search), the browser's coloured columns and description
// breaks, and the utility's copy of a file's entry into SFFILENAME.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "data/disc_files.h"
#include "door/core/browser.h"
#include "door/core/main_menu.h"
#include "door/core/searches.h"
#include "door/runtime/caller.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/share.h"
#include "fill/fill_pass.h"
#include "fill/utility.h"
#include "platform/text_rules.h"
#include "support/fuzz_support.h"

namespace {

using door::SearchMode;
using door::SearchScope;
using fuzz_support::Visible;

// Writes the input's text as a listing, reads it back in lines and passes them to the search line
// test, the screen output and the copy of a file's entry. For the search, a plain model and the
// real test see the same lines in the same order, once for each pair of mode and scope, and must
// agree on matches and on what is shown for them. Both keep state between lines, so each pair
// starts with new objects. Console and terminal are started once; configuration and caller display
// settings are set again for each input.
constexpr std::size_t kDescriptionStart = 33;  // column 34, from 0
constexpr std::size_t kRemembered = door::SearchLineTest::kRememberedColumns;

void NoPause() {}

// Only the line is put in upper case; the pattern is compared as it stands and must already be in
// upper case to match. An empty pattern matches every line, so callers that do not want that test
// for it first.
bool StartsWith(std::string_view line, std::string_view pattern) {
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (platform::UpperCaseChar(line[i]) != pattern[i]) return false;
  }
  return true;
}

bool Holds(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return false;
  // The bound is written as a sum because text.size() - pattern.size() would wrap around for a
  // pattern longer than the text. For "AB" in "XAB" the places tried are 0 and 1.
  for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    if (StartsWith(text.substr(at), pattern)) return true;
  }
  return false;
}

// The search's line test as its description states it, one byte at a time.
class PlainLineTest {
 public:
  PlainLineTest(std::string pattern, SearchMode mode, SearchScope scope, door::ListingLineMarker marker)
      : pattern_(std::move(pattern)), mode_(mode), scope_(scope), marker_(marker) {}

  // Sets file_line_ and remembered_, which TagName and ShownLine read. Those two therefore answer
  // for the line last passed here, and lines must come in listing order.
  bool Matches(std::string_view line) {
    file_line_ = door::IsFileLine(line, marker_);
    // This search returns before anything is remembered. Only file lines can match in it, so the
    // tag and the shown text come from the matching line itself. An empty pattern matches every
    // file line here, unlike in the searches below.
    if (mode_ == SearchMode::FileName && scope_ == SearchScope::OneDisc) return file_line_ && StartsWith(line, pattern_);
    // Remembered before the match is decided, so a file line that does not match still names the
    // file for a matching description line below it.
    if (file_line_) remembered_ = std::string(line.substr(0, kRemembered));
    // The length test also keeps substr within the line. A line of exactly 33 characters has no
    // description and cannot match.
    if (mode_ == SearchMode::Text) return line.size() > kDescriptionStart && Holds(line.substr(kDescriptionStart), pattern_);
    // Across all discs a line need not be a file line to match; it only has to begin with the
    // pattern.
    return !pattern_.empty() && StartsWith(line, pattern_);
  }
  std::string TagName(std::string_view line) const {
    if (file_line_) return std::string(line.substr(0, door::kFileNameColumns));
    // No file line has come yet, as when a listing starts with description text, so the tag is a
    // single blank.
    if (!remembered_) return " ";
    return remembered_->substr(0, door::kFileNameColumns);
  }
  std::string ShownLine(std::string_view line) const {
    if (file_line_) return std::string(line);
    std::string shown = remembered_.value_or("");
    // Padding a short remembered line keeps the rest of the current line in its own columns.
    // Nothing is cut, since Matches stores at most kRemembered characters.
    shown.resize(kRemembered, ' ');
    if (line.size() > kRemembered) shown += line.substr(kRemembered);
    return shown;
  }

 private:
  std::string pattern_;
  SearchMode mode_;
  SearchScope scope_;
  door::ListingLineMarker marker_;
  std::optional<std::string> remembered_;
  bool file_line_ = false;
};

std::vector<std::string> ReadListing(std::string_view name) {
  dos::SharedText listing;
  listing.Assign(name);
  FUZZ_CHECK(listing.OpenRead() == 0, "cannot open the listing");
  std::vector<std::string> lines;
  while (!listing.Eof()) lines.push_back(listing.ReadLine(door::kAreaLineLength));
  listing.Close();
  return lines;
}

void CheckSearch(const std::vector<std::string>& lines, std::string_view answer, SearchMode mode, SearchScope scope,
                 door::ListingLineMarker marker) {
  const std::string pattern = door::SearchPattern(answer, mode);
  door::SearchLineTest test(pattern, mode, scope, marker);
  PlainLineTest plain(pattern, mode, scope, marker);
  for (const std::string& line : lines) {
    const bool matched = test.Matches(line);
    // Both tests must see every line, matching or not, or what they remember would drift apart.
    const bool expected = plain.Matches(line);
    const std::string shown = " for pattern " + Visible(pattern) + " in line " + Visible(line);
    FUZZ_CHECK(matched == expected, (matched ? "a match" : "no match") + shown);
    if (!matched) continue;
    FUZZ_CHECK(test.TagName(line) == plain.TagName(line), Visible(test.TagName(line)) + shown);
    FUZZ_CHECK(test.ShownLine(line) == plain.ShownLine(line), Visible(test.ShownLine(line)) + shown);
  }
}

void ShowLines(const std::vector<std::string>& lines, door::ListingLineMarker marker) {
  int line_count = 1;
  for (const std::string& line : lines) {
    if (!door::IsFileLine(line, marker)) continue;
    // The carry-over text is shared state. What an earlier line left, perhaps because the loop
    // below stopped at its limit, would otherwise be shown as part of this line.
    door::CarryOverText().clear();
    const int used = door::ShowListingLine(line, line_count, door::ListingLineMode::First);
    FUZZ_CHECK(used >= 1, "a file line shown on " + std::to_string(used) + " lines");
    line_count += used;
    // At most eight continuations are shown, so text that never runs out cannot hang the run.
    for (int carried = 0; !door::CarryOverText().empty() && carried < 8; ++carried) {
      // A copy is passed, as the call may rewrite the carry-over text while it still reads its
      // argument.
      const std::string rest = door::CarryOverText();
      line_count = 1;
      FUZZ_CHECK(door::ShowListingLine(rest, line_count, door::ListingLineMode::Continuation) >= 1, "no lines");
    }
    // Keeps the count small over long listings. With one screen line for each file line it goes
    // from 1 to 201 after 200 of them and starts again at 1.
    if (line_count > 200) line_count = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::StartWithConsole();
  dos::StartAnsiConsole();
  door::StartTerminal();
  // Character 16 in a line would wait for the local "Press any key".
  dos::SetAnsiPause(NoPause);
  door::StartLocalMode();
  door::SetLocalEcho(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  door::ListingLineMarker marker;
  if (provider.ConsumeBool()) {
    marker.column = provider.ConsumeIntegral<std::uint8_t>();
    marker.character = provider.ConsumeIntegral<char>();
  }
  const bool colour = provider.ConsumeBool();
  const auto lines_per_screen = provider.ConsumeIntegralInRange<std::uint8_t>(1, 60);
  const std::string answer = provider.ConsumeRandomLengthString(40);
  const std::string wanted = provider.ConsumeRandomLengthString(16);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  fuzz_support::WriteScratchFile("AREA.LST", text);
  const std::vector<std::string> lines = ReadListing("AREA.LST");

  for (const SearchMode mode : {SearchMode::FileName, SearchMode::Text}) {
    for (const SearchScope scope : {SearchScope::OneDisc, SearchScope::AllDiscs}) {
      CheckSearch(lines, answer, mode, scope, marker);
    }
  }

  // The configuration is one shared object, so the defaults go in first and wipe what the previous
  // input set; the input's own values follow.
  door::DoorConfig& config = door::TheDoorConfig();
  door::SetDoorDefaults(config);
  config.lines_per_screen = lines_per_screen;
  config.listing_line_marker = marker;
  door::TheCaller().colour = colour;
  door::TheCaller().display_suffix = colour ? "CLR" : "BBS";
  dos::ResetAnsi();
  ShowLines(lines, marker);

  // The utility copies the entry of a filled file into SFFILENAME.
  door::FillConfig& settings = fill::Settings();
  door::SetFillDefaults(settings);
  settings.sf_file_name = "SFOUT.BBS";
  fill::AddListingDescription("files AREA.LST", wanted);
  const std::string copied = fuzz_support::ReadScratchFile("SFOUT.BBS");
  // Allows each line a CR LF it may not have had in the input. A text of 100 bytes in 4 lines may
  // give at most 108 bytes.
  FUZZ_CHECK(copied.size() <= text.size() + 2 * lines.size(), "more copied than the listing holds");
  return 0;
}
