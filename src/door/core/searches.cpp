#include "door/core/searches.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "data/disc_files.h"
#include "door/core/browser.h"
#include "door/core/discs.h"
#include "door/core/main_menu.h"
#include "door/core/request_queue.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/ascii.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"
#include "platform/video.h"

namespace door {
namespace {

namespace Ascii = platform::Ascii;
namespace PcColour = platform::PcColour;

constexpr std::size_t kDescriptionStart = 33;  // column 34, from 0
constexpr std::size_t kFileNamePatternLength = 12;
constexpr char kWildCard = '*';
constexpr std::uint16_t kNotFoundPauseMs = 1200;
constexpr std::uint16_t kBannerPauseMs = 2000;

constexpr std::string_view kPagePrompt = "Press enter to continue, <Q>uit, Tag <LETTERS>: ";
constexpr std::string_view kDiscEndPrompt = "Press Enter to continue or <Q>uit.";
constexpr std::string_view kStopQuestion = "\033[1;37mStop searching <A>ll discs or <T>his disc: ";

// The upper-case form of every byte, by the system's rule (a-z only).
const std::array<unsigned char, 256>& UpperTable() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) {
      t[b] = static_cast<unsigned char>(platform::UpperCaseChar(static_cast<char>(b)));
    }
    return t;
  }();
  return table;
}

// Bytes of a 64-bit word, for the eight-places-at-a-time text scan.
constexpr std::size_t kWordBytes = 8;
constexpr std::size_t kBitsPerByte = 8;
constexpr std::uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of every byte of `x` that is zero, and no other bit.
constexpr std::uint64_t ZeroBytes(std::uint64_t x) { return ~(((x & kLowSevenBits) + kLowSevenBits) | x) & kHighBits; }

// Sixteen bytes compared at once, four such at a step, for the pass of a text
// search over a block of lines.
using ByteVector = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kVectorBytes = sizeof(ByteVector);
constexpr std::size_t kVectorsPerStep = 4;
constexpr std::size_t kStepBytes = kVectorBytes * kVectorsPerStep;

ByteVector LoadVector(const unsigned char* from) {
  ByteVector v;
  std::memcpy(&v, from, kVectorBytes);
  return v;
}

// How often a byte stands in listing text, roughly: a space most, letters by
// their frequency in English, digits among the rarer letters, anything else
// least.
int ByteScore(char c) {
  constexpr std::string_view kLettersByFrequency = "ZQJXKVBPYGFWMUCLDRHSNIOATE";
  constexpr int kSpaceScore = 40;
  constexpr int kDigitScore = 10;
  const char upper = platform::UpperCaseChar(c);
  if (upper == ' ') return kSpaceScore;
  if (upper >= '0' && upper <= '9') return kDigitScore;
  const std::size_t rank = kLettersByFrequency.find(upper);
  return rank == std::string_view::npos ? 0 : static_cast<int>(rank) + 1;
}

int PairScore(char first, char second) { return ByteScore(first) + ByteScore(second); }

std::int32_t CallerLevel() { return platform::ReadNumber(TheCaller().security_level.view()); }

bool EmptyAnswer(std::string_view answer) { return answer.empty() || answer == "\r"; }

// The state of one running search, from its command to its end.
struct Search {
  Search(std::string_view pattern, SearchMode search_mode, SearchScope search_scope)
      : mode(search_mode),
        scope(search_scope),
        test(pattern, search_mode, search_scope, TheDoorConfig().listing_line_marker) {}

  SearchMode mode;
  SearchScope scope;
  SearchLineTest test;
  std::uint8_t disc = 0;  // the disc the requests are for
  TagTable tags;
  std::size_t matches_on_page = 0;
  int line_count = 0;
  bool prompt_waiting = false;  // a match has been shown and not yet prompted
  bool matched = false;         // in this search; per disc for all discs
  dos::SharedText listing;      // the one listing open at a time
  std::string line;             // the one line buffer of the scan
  std::string area_line;
};

// How the scan of a disc's range ended.
enum class ScanEnd : std::uint8_t { RangeDone, Quit, LastListingMissing };

// The page prompt: tags the letters typed; true when the caller chose to quit.
bool PagePrompt(Search& s) {
  SetColour(PcColour::White, PcColour::White);
  PurgeInput();
  s.matches_on_page = 0;
  SendText(kPagePrompt);
  SetColour(PcColour::White, PcColour::LightGreen);
  CheckTimeLeft();
  WaitForKey();
  std::string answer = ReadLine();
  CheckTimeLeft();
  SetColour(PcColour::White, PcColour::White);
  s.prompt_waiting = false;
  s.line_count = 1;
  UpperCase(answer);

  bool quit = false;
  for (const char c : answer) {
    if (c == 'Q') {
      quit = true;
      continue;
    }
    const std::optional<std::size_t> number = s.tags.NumberOf(c);
    if (!number) continue;
    const TagEntry& entry = s.tags[*number];
    if (entry.file_name == " " || entry.blocked) continue;
    if (AddRequest(entry.file_name, s.disc)) TheRequestQueue()[Counts().queue_count].area = entry.area;
  }
  if (!EmptyAnswer(answer) && Counts().requests_this_call > 0 && answer != "Q") {
    SendText("", true);
    RequestBanner();
    dos::DelayMs(kBannerPauseMs);
  }
  s.tags.Clear();
  SendText("", true);
  if (quit) {
    CarryOverText().clear();
    return true;
  }
  // The rest of a description cut at the page end opens the next page, and
  // that page ends with a prompt of its own even when no match follows.
  while (!CarryOverText().empty()) {
    const std::string carried = CarryOverText();
    ShowListingLine(carried, s.line_count, ListingLineMode::Continuation);
    s.prompt_waiting = true;
  }
  return false;
}

// The end of a range: a page whose matches wait for their prompt gets it.
bool PromptWaitingPage(Search& s) { return s.prompt_waiting && PagePrompt(s); }

void ReportMissingListing(const Search& s, const std::string& path) {
  const std::string text = path + " file listing not found";
  if (dos::WhereX() != 1) WriteLocal("", true);
  WriteLocal(text + ".", true);
  const bool with_stop = s.mode == SearchMode::FileName && s.scope == SearchScope::OneDisc;
  LogError(with_stop ? text + "." : text);
  SetLocalEcho(false);
  SendText("", true);
  SendText("File listing not found.", true);
  SetLocalEcho(true);
  dos::DelayMs(kNotFoundPauseMs);
  NormalLocalColours();
}

// The heading of an area; true when the caller quit at a page prompt it led to.
bool ShowHeading(Search& s, int area) {
  const int lines_per_screen = TheDoorConfig().lines_per_screen;
  if (s.scope == SearchScope::AllDiscs) {
    const std::string disc = NumberText(s.disc, 2);
    const std::string number = NumberText(area, 3);
    if (TheCaller().colour) {
      SendText("\033[0;36mSearching Disc #\033[1;36m" + disc + "\033[0;36m Area #\033[1;36m" + number, true);
    } else {
      SendText("Searching Disc #" + disc + " Area #" + number, true);
    }
    SetColour(PcColour::White, PcColour::White);
  } else {
    SetColour(PcColour::White, PcColour::Cyan);
    SendText("Searching Area #");
    SetColour(PcColour::White, PcColour::LightCyan);
    SendText(NumberText(area, 3), true);
    SetColour(PcColour::White, PcColour::White);
    if (s.mode == SearchMode::FileName) {
      // The file name search of one disc lets its headings run on.
      if (s.line_count > lines_per_screen) s.line_count = 0;
      ++s.line_count;
      return false;
    }
  }
  ++s.line_count;
  return s.line_count > lines_per_screen && PagePrompt(s);
}

void ShowMatch(Search& s, int area, bool blocked) {
  ++s.matches_on_page;
  TagEntry& entry = s.tags[s.matches_on_page];
  SetColour(PcColour::White, PcColour::Yellow);
  if (TheCaller().colour) SendText(SlotColour(line_slot::kTag));
  if (!blocked) SendText(std::string(1, entry.letter) + " ");
  entry.file_name = s.test.TagName(s.line);
  entry.area = static_cast<std::uint8_t>(area);
  entry.blocked = blocked;
  s.line_count += ShowListingLine(s.test.ShownLine(s.line), s.line_count, ListingLineMode::First);
  s.prompt_waiting = true;
  s.matched = true;
}

// Scans areas `first`..`last` of the open disc file, whose next line is the
// area line of `first`. An area count beyond the file's area lines ends the
// range at its last line.
ScanEnd ScanRange(Search& s, dos::SharedText& disc_file, int first, int last) {
  const std::int32_t level = CallerLevel();
  const int lines_per_screen = TheDoorConfig().lines_per_screen;
  for (int area = first; area <= last; ++area) {
    if (disc_file.Eof()) break;
    disc_file.ReadLine(s.area_line, kAreaLineLength);
    const AreaEntry entry = ParseAreaLine(s.area_line);
    if (!MayUseArea(entry, level)) continue;
    const bool blocked = !MayTagArea(entry, level);

    s.listing.Assign(entry.listing_path);
    if (entry.listing_path.empty() || s.listing.OpenRead() != 0) {
      ReportMissingListing(s, entry.listing_path);
      if (area == last || disc_file.Eof()) {
        return PromptWaitingPage(s) ? ScanEnd::Quit : ScanEnd::LastListingMissing;
      }
      continue;
    }
    if (ShowHeading(s, area)) return ScanEnd::Quit;
    while (ReadToMatch(s.listing, s.test, s.line)) {
      ShowMatch(s, area, blocked);
      // A page ends at its 24th match too, so every match shown can be tagged.
      if (s.line_count > lines_per_screen || s.matches_on_page == TagTable::kSize) {
        if (PagePrompt(s)) return ScanEnd::Quit;
      }
    }
    s.listing.Close();
  }
  return PromptWaitingPage(s) ? ScanEnd::Quit : ScanEnd::RangeDone;
}

// Opens DISC<n>.CFG and reads its area count; false when it cannot be opened.
bool OpenDiscFile(dos::SharedText& disc_file, int disc, std::int32_t& area_count) {
  disc_file.Assign(HomeDirectory() + DiscFileName(disc));
  if (disc_file.OpenRead() != 0) return false;
  disc_file.ReadLine(kAreaLineLength);
  disc_file.ReadLine(kAreaLineLength);
  area_count = ReadAreaCount(disc_file.ReadLine(kAreaLineLength));
  return true;
}

// A missing DISC<n>.CFG during the all-disc search: the texts of the fatal
// stop, but the search goes on.
void ReportMissingDiscFile(int disc) {
  const std::string name = DiscFileName(disc);
  WriteLocal("", true);
  WriteLocal(name + " not found. Halting Tolvane!", true);
  LogError(name + " not found.");
  SetLocalEcho(false);
  SendText("", true);
  SendText("Necessary data file not found.", true);
  SendText("Returning to " + std::string(BoardName()), true);
  SetLocalEcho(true);
  NormalLocalColours();
  dos::DelayMs(kNotFoundPauseMs);
}

// "Stop searching <A>ll discs or <T>his disc: "; true for A.
bool StopAllDiscs() {
  SendText(kStopQuestion);
  for (;;) {
    WaitForKey();
    const char key = platform::UpperCaseChar(GetKey());
    if (key == 'A') return true;
    if (key == 'T') return false;
  }
}

// The key after a disc; true when the caller stops the whole search.
bool DiscEndKey() {
  SendText(kDiscEndPrompt, true);
  WaitForKey();
  return platform::UpperCaseChar(GetKeyNoEcho()) == 'Q' && StopAllDiscs();
}

std::string_view ModeWord(SearchMode mode) { return mode == SearchMode::FileName ? "File \"" : "Text \""; }

// What the caller chose at the area prompt.
struct AreaChoice {
  enum class Kind : std::uint8_t { Range, AllDiscs, Quit } kind = Kind::Quit;
  int first = 0;
  int last = 0;
};

AreaChoice AskAreas(SearchMode mode, std::int32_t area_count) {
  const bool find = mode == SearchMode::FileName;
  for (;;) {
    PurgeInput();
    SendText("", true);
    SendText("Search which areas, <ENTER> for all, <A>ll Discs, or <Q>uit: ");
    if (find) SetColour(PcColour::White, PcColour::LightGreen);
    CheckTimeLeft();
    WaitForKey();
    const std::string answer = ReadLine();
    CheckTimeLeft();
    if (find) SetColour(PcColour::White, PcColour::White);
    const std::int32_t number = platform::ReadNumber(answer);
    const char first = platform::UpperCaseChar(answer.front());
    if (first == 'A') return {AreaChoice::Kind::AllDiscs};
    if (first == 'Q') return {AreaChoice::Kind::Quit};
    if (EmptyAnswer(answer)) return {AreaChoice::Kind::Range, 1, area_count};
    if (number >= 1 && number <= area_count) return {AreaChoice::Kind::Range, number, number};
  }
}

// F and T over the current disc.
void SearchCurrentDisc(SearchMode mode) {
  const bool find = mode == SearchMode::FileName;
  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  const std::uint8_t disc = CurrentDisc();
  dos::SharedText disc_file;
  std::int32_t area_count = 0;
  if (!OpenDiscFile(disc_file, disc, area_count)) HaltForMissingDiscFile(disc, true);

  SetColour(PcColour::White, PcColour::White);
  if (find) PurgeInput();
  SendText("", true);
  SendText("", true);
  if (find) {
    SendText("Enter file name to search for (*'s ok): ");
  } else {
    PurgeInput();
    SendText("Enter text to search for: ");
  }
  SetColour(PcColour::White, PcColour::LightGreen);
  CheckTimeLeft();
  if (!find) WaitForKey();
  const std::string answer = ReadLine();
  CheckTimeLeft();
  if (find) SetColour(PcColour::White, PcColour::White);

  if (EmptyAnswer(answer) || answer.front() == ' ') {
    disc_file.Close();
    if (find) {
      NormalLocalColours();
    } else if (TheCaller().rip) {
      ResetRipScreen();
    }
    return;
  }
  const std::string pattern = SearchPattern(answer, mode);
  const std::string shown = find ? answer : pattern;

  const AreaChoice choice = AskAreas(mode, area_count);
  if (choice.kind == AreaChoice::Kind::AllDiscs) {
    disc_file.Close();
    SearchAllDiscs(pattern, mode, shown);
    NormalLocalColours();
    return;
  }
  if (choice.kind == AreaChoice::Kind::Quit) {
    disc_file.Close();
    NormalLocalColours();
    return;
  }

  Search s(pattern, mode, SearchScope::OneDisc);
  s.disc = disc;
  CarryOverText().clear();
  for (int area = 1; area < choice.first && !disc_file.Eof(); ++area) disc_file.ReadLine(s.area_line, kAreaLineLength);
  dos::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  ClearScreen();
  s.line_count = 2;

  const ScanEnd end = ScanRange(s, disc_file, choice.first, choice.last);
  s.listing.Close();
  if (end == ScanEnd::RangeDone && !s.matched) {
    if (!find) PurgeInput();
    SendText("", true);
    SetColour(PcColour::White, PcColour::White);
    SendText(ModeWord(mode));
    SetColour(PcColour::White, PcColour::LightGreen);
    SendText(shown);
    SetColour(PcColour::White, PcColour::White);
    SendText("\" not found.", true);
    SendText("Press Enter to continue.", !find);
    WaitForKey();
    GetKey();
    SendText("", true);
  }
  disc_file.Close();
  NormalLocalColours();
}

}  // namespace

std::string SearchPattern(std::string_view answer, SearchMode mode) {
  if (mode == SearchMode::FileName) {
    answer = answer.substr(0, kFileNamePatternLength);
    answer = answer.substr(0, answer.find(kWildCard));
  }
  return platform::UpperCase(answer);
}

SearchLineTest::SearchLineTest(std::string_view pattern, SearchMode mode, SearchScope scope,
                               ListingLineMarker marker)
    : pattern_(pattern.substr(0, kMaxPattern)), mode_(mode), scope_(scope), marker_(marker) {
  // A letter of the pattern matches a byte whose lower-case form is the
  // letter's; any other byte only itself.
  const auto filter_byte = [](char c, std::uint64_t& fold, std::uint64_t& want) {
    const auto b = static_cast<unsigned char>(c);
    const bool letter = b >= 'A' && b <= 'Z';
    fold = letter ? kEveryByte * kCaseBit : 0;
    want = kEveryByte * (letter ? (b | kCaseBit) : b);
  };
  // The scan looks for the two neighbouring bytes of the pattern that are the
  // rarest in listing text, so a pattern beginning with a common pair (the
  // "MO" of a word next to "modem") does not stop it at every such place.
  for (std::size_t i = 1; i + 1 < pattern_.size(); ++i) {
    if (PairScore(pattern_[i], pattern_[i + 1]) < PairScore(pattern_[filter_offset_], pattern_[filter_offset_ + 1])) {
      filter_offset_ = i;
    }
  }
  if (!pattern_.empty()) filter_byte(pattern_[filter_offset_], fold_first_, want_first_);
  if (pattern_.size() > 1) filter_byte(pattern_[filter_offset_ + 1], fold_second_, want_second_);
}

bool SearchLineTest::StartsWithPattern(std::string_view line) const {
  if (line.size() < pattern_.size()) return false;
  const auto& upper = UpperTable();
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    if (upper[static_cast<unsigned char>(line[i])] != static_cast<unsigned char>(pattern_[i])) return false;
  }
  return true;
}

bool SearchLineTest::EqualsPatternAt(const unsigned char* text) const {
  const auto& upper = UpperTable();
  const auto* p = reinterpret_cast<const unsigned char*>(pattern_.data());
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    if (upper[text[i]] != p[i]) return false;
  }
  return true;
}

// The places among the eight from `word` (the bytes there and one more) where
// the scan's two pattern bytes stand, either case, as the high bit of a byte.
std::uint64_t SearchLineTest::Candidates(const unsigned char* word) const {
  std::uint64_t here = 0;
  std::uint64_t next = 0;
  std::memcpy(&here, word, kWordBytes);
  std::memcpy(&next, word + 1, kWordBytes);
  std::uint64_t hits = ZeroBytes((here | fold_first_) ^ want_first_);
  if (pattern_.size() > 1) hits &= ZeroBytes((next | fold_second_) ^ want_second_);
  return hits;
}

// Eight places at a time, the places where the scan's two pattern bytes stand
// are found without a branch per byte; only those are compared in full. The
// last places are looked at in a copy padded with zeros.
bool SearchLineTest::HoldsPattern(std::string_view text) const {
  const std::size_t m = pattern_.size();
  const std::size_t n = text.size();
  if (m == 0 || n < m) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last = n - m;  // the last place the pattern can start
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t at = 0; at <= last; ++at) {
      if (EqualsPatternAt(t + at)) return true;
    }
    return false;
  }
  const auto found_in = [&](std::size_t at, std::uint64_t hits) {
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t place = at + static_cast<std::size_t>(std::countr_zero(hits)) / kBitsPerByte;
      if (place > last) return false;
      if (EqualsPatternAt(t + place)) return true;
    }
    return false;
  };
  // `at` is where the pattern would start; the pair looked for stands
  // `filter_offset_` bytes further on.
  const std::size_t offset = filter_offset_;
  std::size_t at = 0;
  for (; at + offset + kWordBytes < n && at <= last; at += kWordBytes) {
    if (found_in(at, Candidates(t + at + offset))) return true;
  }
  if (at > last) return false;
  std::array<unsigned char, 2 * kWordBytes> tail{};
  std::memcpy(tail.data(), t + at + offset, n - at - offset);
  return found_in(at, Candidates(tail.data()));
}

bool SearchLineTest::Matches(std::string_view line) {
  last_was_file_line_ = IsFileLine(line, marker_);
  if (mode_ == SearchMode::FileName && scope_ == SearchScope::OneDisc) {
    return last_was_file_line_ && StartsWithPattern(line);
  }
  if (last_was_file_line_) {
    remembered_size_ = std::min(line.size(), kRememberedColumns);
    std::memcpy(remembered_.data(), line.data(), remembered_size_);
    has_remembered_ = true;
  }
  if (mode_ == SearchMode::Text) {
    return line.size() > kDescriptionStart && HoldsPattern(line.substr(kDescriptionStart));
  }
  return !pattern_.empty() && StartsWithPattern(line);
}

// The first place in `text` where the scan's two pattern bytes stand, either
// case (at the last byte the first alone), or the text's size when there is
// none: a sixty-four-byte step tests every place in it at once, and only the
// step that holds one is looked at a byte at a time.
std::size_t SearchLineTest::FirstPairAt(std::string_view text) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const bool pair = pattern_.size() > 1;
  const auto fold_first = static_cast<unsigned char>(fold_first_);
  const auto want_first = static_cast<unsigned char>(want_first_);
  const auto fold_second = static_cast<unsigned char>(fold_second_);
  const auto want_second = static_cast<unsigned char>(want_second_);
  std::size_t at = 0;
  // Each step reads one byte past its end, for the second byte of its last place.
  for (; at + kStepBytes < n; at += kStepBytes) {
    std::array<std::uint64_t, 2> any{};
    for (std::size_t v = 0; v < kVectorsPerStep; ++v) {
      const unsigned char* from = t + at + v * kVectorBytes;
      auto hits = (LoadVector(from) | fold_first) == want_first;
      if (pair) hits &= (LoadVector(from + 1) | fold_second) == want_second;
      std::array<std::uint64_t, 2> halves{};
      std::memcpy(halves.data(), &hits, kVectorBytes);
      any[0] |= halves[0];
      any[1] |= halves[1];
    }
    if ((any[0] | any[1]) != 0) break;
  }
  for (; at < n; ++at) {
    if ((t[at] | fold_first) != want_first) continue;
    if (!pair || at + 1 == n || (t[at + 1] | fold_second) == want_second) return at;
  }
  return n;
}

// Takes whole lines, each ended by its LF, as read: of them only the last
// file line counts, read as ReadLine reads it (a CR before the LF belongs to
// the line end).
void SearchLineTest::PassLines(std::string_view lines) {
  std::size_t end = lines.size() - 1;  // the LF of the line looked at
  for (;;) {
    const std::size_t before = end == 0 ? std::string_view::npos : lines.rfind(Ascii::Lf, end - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    std::string_view line = lines.substr(start, end - start);
    if (!line.empty() && line.back() == Ascii::Cr) line.remove_suffix(1);
    line = line.substr(0, kAreaLineLength);
    if (IsFileLine(line, marker_)) {
      remembered_size_ = std::min(line.size(), kRememberedColumns);
      std::memcpy(remembered_.data(), line.data(), remembered_size_);
      has_remembered_ = true;
      return;
    }
    if (start == 0) return;
    end = start - 1;
  }
}

std::size_t SearchLineTest::PassUnmatched(std::string_view text) {
  if (mode_ != SearchMode::Text) return 0;
  const std::size_t pair = pattern_.empty() ? text.size() : FirstPairAt(text);
  const std::size_t last_lf = pair == 0 ? std::string_view::npos : text.rfind(Ascii::Lf, pair - 1);
  if (last_lf == std::string_view::npos) return 0;
  PassLines(text.substr(0, last_lf + 1));
  return last_lf + 1;
}

std::string SearchLineTest::TagName(std::string_view line) const {
  if (last_was_file_line_) return std::string(line.substr(0, kFileNameColumns));
  if (!has_remembered_) return " ";
  return std::string(Remembered().substr(0, kFileNameColumns));
}

std::string SearchLineTest::ShownLine(std::string_view line) const {
  if (last_was_file_line_) return std::string(line);
  std::string shown(Remembered());
  shown.resize(kRememberedColumns, ' ');
  if (line.size() > kRememberedColumns) shown.append(line.substr(kRememberedColumns));
  return shown;
}

bool ReadToMatch(dos::SharedText& listing, SearchLineTest& test, std::string& line) {
  while (!listing.Eof()) {
    listing.Skip(test.PassUnmatched(listing.Buffered()));
    if (listing.Eof()) break;
    listing.ReadLine(line, kAreaLineLength);
    if (test.Matches(line)) return true;
  }
  return false;
}

void FindFile() { SearchCurrentDisc(SearchMode::FileName); }

void TextSearch() { SearchCurrentDisc(SearchMode::Text); }

void SearchAllDiscs(std::string_view pattern, SearchMode mode, std::string_view shown) {
  Search s(platform::UpperCase(pattern), mode, SearchScope::AllDiscs);
  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  CarryOverText().clear();
  for (int disc = 1; disc <= TheDoorConfig().number_of_discs; ++disc) {
    dos::SharedText disc_file;
    std::int32_t area_count = 0;
    if (!OpenDiscFile(disc_file, disc, area_count)) {
      ReportMissingDiscFile(disc);
      continue;
    }
    s.disc = static_cast<std::uint8_t>(disc);
    s.tags.Clear();
    s.matched = false;
    SetColour(PcColour::White, PcColour::White);
    s.line_count = 2;
    dos::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
    ClearScreen();

    const ScanEnd end = ScanRange(s, disc_file, 1, area_count);
    s.listing.Close();
    if (end == ScanEnd::Quit) {
      if (StopAllDiscs()) return;
      continue;
    }
    if (end == ScanEnd::LastListingMissing) continue;
    if (!s.matched) {
      PurgeInput();
      SendText("", true);
      SetColour(PcColour::White, PcColour::White);
      SendText(ModeWord(mode));
      SetColour(PcColour::White, PcColour::LightBlue);
      SendText(shown);
      SetColour(PcColour::White, PcColour::White);
      SendText("\" not found on this disc.", true);
      if (DiscEndKey()) return;
    }
    disc_file.Close();
    NormalLocalColours();
    if (s.matched) {
      SetColour(PcColour::White, PcColour::White);
      if (DiscEndKey()) return;
    }
  }
}

}  // namespace door
