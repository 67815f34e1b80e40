// The searches: the line tests, the pages of matches a remote caller gets,
// the prompts and messages of each variant, and the requests tagged there.
#include "door/core/searches.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data/config.h"
#include "data/disc_files.h"
#include "door/core/browser.h"
#include "door/core/discs.h"
#include "door/core/main_menu.h"
#include "door/core/request_queue.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/share.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/text_rules.h"
#include "support/temp_dir.h"

#include "door/runtime/scripted_port.h"

namespace door {
namespace {

using door_testing::Visible;

constexpr std::string_view kFields = "  123,456 01-02-93   ";  // columns 13-33, the marker in column 18
static_assert(kFields.size() == 21);

std::string Padded(std::string_view name) {
  std::string padded(name);
  padded.resize(12, ' ');
  return padded;
}

// A file line: the name padded to 12 columns, the fields, the description.
std::string FileLine(std::string_view name, std::string_view description) {
  return Padded(name) + std::string(kFields) + std::string(description);
}

// A description continuation line: its text from column 34 on.
std::string MoreLine(std::string_view text) { return std::string(31, ' ') + "| " + std::string(text); }

std::string Listing(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The pattern and the line test.

TEST(SearchPatternTest, FromTheAnswer) {
  const struct {
    const char* name;
    std::string answer;
    SearchMode mode;
    std::string pattern;
  } rows[] = {
      {"file name upper-cased", "game.zip", SearchMode::FileName, "GAME.ZIP"},
      {"a star ends the name", "game*", SearchMode::FileName, "GAME"},
      {"a lone star: empty", "*", SearchMode::FileName, ""},
      {"*.ZIP: only the part before the star", "*.zip", SearchMode::FileName, ""},
      {"cut to 12 before the star is looked for", "abcdefghijkl*x", SearchMode::FileName, "ABCDEFGHIJKL"},
      {"a star after column 12 is not seen", "abcdefghijklm*", SearchMode::FileName, "ABCDEFGHIJKL"},
      {"text upper-cased whole, a star is a character", "Fast modem*", SearchMode::Text, "FAST MODEM*"},
      {"text of 255 characters kept", std::string(255, 'q'), SearchMode::Text, std::string(255, 'Q')},
      {"only a-z change", "\x84\x94z", SearchMode::Text, "\x84\x94Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SearchPattern(row.answer, row.mode), row.pattern);
  }
}

enum class Kind : std::uint8_t { FOneDisc, TOneDisc, FAllDiscs, TAllDiscs };

SearchLineTest MakeTest(Kind kind, std::string_view pattern) {
  const bool find = kind == Kind::FOneDisc || kind == Kind::FAllDiscs;
  const bool all = kind == Kind::FAllDiscs || kind == Kind::TAllDiscs;
  return SearchLineTest(pattern, find ? SearchMode::FileName : SearchMode::Text,
                        all ? SearchScope::AllDiscs : SearchScope::OneDisc, ListingLineMarker{});
}

TEST(SearchLineTestTable, EveryKindOfSearch) {
  const std::string term = FileLine("TERM.ZIP", "A terminal");
  struct Row {
    const char* name;
    Kind kind;
    std::string pattern;
    std::vector<std::string> before;  // lines the search read earlier
    std::string line;
    bool match;
    std::string tag;  // the tag's file name after a match
  };
  const Row rows[] = {
      // F on one disc: file lines whose start is the pattern.
      {"F: GAME finds GAME.ZIP", Kind::FOneDisc, "GAME", {}, FileLine("GAME.ZIP", "x"), true, Padded("GAME.ZIP")},
      {"F: GAME finds GAMES.ZIP", Kind::FOneDisc, "GAME", {}, FileLine("GAMES.ZIP", "x"), true, Padded("GAMES.ZIP")},
      {"F: lower-case names match", Kind::FOneDisc, "GAME", {}, FileLine("games.zip", "x"), true,
       Padded("games.zip")},
      {"F: GAM.ZIP is not GAME", Kind::FOneDisc, "GAME", {}, FileLine("GAM.ZIP", "x"), false, ""},
      {"F: GAME.ZIP pattern, GAMES.ZIP line", Kind::FOneDisc, "GAME.ZIP", {}, FileLine("GAMES.ZIP", "x"), false, ""},
      {"F: empty pattern (* or *.ZIP) takes every file line", Kind::FOneDisc, "", {}, FileLine("A.ARJ", "x"), true,
       Padded("A.ARJ")},
      {"F: empty pattern, a description line", Kind::FOneDisc, "", {term}, MoreLine("more"), false, ""},
      {"F: a description line beginning with GAME", Kind::FOneDisc, "GAME", {term}, "GAME of the year", false, ""},
      {"F: the marker one column off", Kind::FOneDisc, "GAME", {}, "GAME.ZIP     123,456", false, ""},
      {"F: MODEM in the description is no name", Kind::FOneDisc, "MODEM", {}, FileLine("TERM.ZIP", "MODEM"), false,
       ""},
      // T on one disc: the pattern from column 34 on.
      {"T: in a file line's description", Kind::TOneDisc, "MODEM", {}, FileLine("TERM.ZIP", "Fast modem tool"), true,
       Padded("TERM.ZIP")},
      {"T: upper case", Kind::TOneDisc, "MODEM", {}, FileLine("TERM.ZIP", "MODEM"), true, Padded("TERM.ZIP")},
      {"T: mixed case at the line's end", Kind::TOneDisc, "MODEM", {}, FileLine("TERM.ZIP", "for any MoDeM"), true,
       Padded("TERM.ZIP")},
      {"T: in columns 1-33 only", Kind::TOneDisc, "MODEM", {}, FileLine("MODEM.ZIP", "Terminal"), false, ""},
      {"T: starting in column 33", Kind::TOneDisc, "MODEM", {}, std::string(32, ' ') + "MODEM", false, ""},
      {"T: starting in column 34", Kind::TOneDisc, "MODEM", {term}, std::string(33, ' ') + "MODEM", true,
       Padded("TERM.ZIP")},
      {"T: in a continuation line: the remembered file's name", Kind::TOneDisc, "MODEM", {term},
       MoreLine("works with any modem"), true, Padded("TERM.ZIP")},
      {"T: the last file line read is remembered", Kind::TOneDisc, "MODEM",
       {FileLine("ONE.ZIP", "x"), MoreLine("y"), FileLine("TWO.ZIP", "z")}, MoreLine("modem"), true,
       Padded("TWO.ZIP")},
      {"T: before any file line the entry is empty", Kind::TOneDisc, "MODEM", {"Header line"}, MoreLine("modem"), true,
       " "},
      {"T: a continuation without it", Kind::TOneDisc, "MODEM", {term}, MoreLine("works with any mode"), false, ""},
      {"T: a line too short for column 34", Kind::TOneDisc, "MODEM", {}, "MODEM", false, ""},
      {"T: binary bytes around it", Kind::TOneDisc, "MODEM", {term}, MoreLine("\x01\xff\x80mOdEm\x1b"), true,
       Padded("TERM.ZIP")},
      {"T: a pattern longer than the description", Kind::TOneDisc, std::string(255, 'X'), {},
       FileLine("X.ZIP", std::string(222, 'x')), false, ""},
      {"T: the pattern is the whole description", Kind::TOneDisc, std::string(222, 'X'), {},
       FileLine("X.ZIP", std::string(222, 'x')), true, Padded("X.ZIP")},
      {"T: only a-z fold", Kind::TOneDisc, "\x84", {}, FileLine("A.ZIP", "\x8e"), false, ""},
      // F on all discs: every line that begins with the pattern.
      {"F all: GAME.ZIP", Kind::FAllDiscs, "GAME", {}, FileLine("GAME.ZIP", "x"), true, Padded("GAME.ZIP")},
      {"F all: a description line beginning with GAME", Kind::FAllDiscs, "GAME", {term}, "Games of the year", true,
       Padded("TERM.ZIP")},
      {"F all: GAME further in is not a beginning", Kind::FAllDiscs, "GAME", {term}, "  GAME", false, ""},
      {"F all: empty pattern matches nothing", Kind::FAllDiscs, "", {}, FileLine("GAME.ZIP", "x"), false, ""},
      {"F all: before any file line", Kind::FAllDiscs, "GAME", {}, "GAME notes", true, " "},
      // T on all discs: as T on one disc.
      {"T all: in a continuation line", Kind::TAllDiscs, "MODEM", {term}, MoreLine("modem"), true,
       Padded("TERM.ZIP")},
      {"T all: in columns 1-33 only", Kind::TAllDiscs, "MODEM", {}, FileLine("MODEM.ZIP", "x"), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SearchLineTest test = MakeTest(row.kind, row.pattern);
    for (const std::string& line : row.before) test.Matches(line);
    ASSERT_EQ(test.Matches(row.line), row.match);
    if (row.match) {
      EXPECT_EQ(test.TagName(row.line), row.tag);
    }
  }
}

TEST(SearchLineTestTable, ShownLineTakesTheRememberedColumns) {
  const struct {
    const char* name;
    std::vector<std::string> before;
    std::string line;
    std::string shown;
  } rows[] = {
      {"a file line is shown as it is", {}, FileLine("TERM.ZIP", "modem"), FileLine("TERM.ZIP", "modem")},
      {"a continuation gets the file line's first 32 columns", {FileLine("TERM.ZIP", "A terminal")},
       MoreLine("any modem"), FileLine("TERM.ZIP", "").substr(0, 32) + " any modem"},
      {"a file line shorter than 32 columns is padded", {"SHORT.ZIP        ,"}, MoreLine("modem"),
       "SHORT.ZIP        ," + std::string(14, ' ') + " modem"},
      {"no file line yet: blank columns", {}, MoreLine("modem"), std::string(32, ' ') + " modem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SearchLineTest test = MakeTest(Kind::TOneDisc, "MODEM");
    for (const std::string& line : row.before) test.Matches(line);
    ASSERT_TRUE(test.Matches(row.line));
    EXPECT_EQ(test.ShownLine(row.line), row.shown);
  }
}

// `length` bytes drawn from `bytes`.
std::string RandomText(std::mt19937& random, std::string_view bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += bytes[random() % bytes.size()];
  return text;
}

// The word-at-a-time text scan finds exactly what a plain case-folded search
// finds.
TEST(SearchLineTestTable, TextScanAgreesWithAPlainSearch) {
  std::mt19937 random(12345);
  // Letters in both cases, and bytes one case bit apart that are no letters.
  const auto text = [&](std::size_t length) { return RandomText(random, "aAbB \x80@`[{", length); };
  for (int i = 0; i < 20000; ++i) {
    const std::string description = text(random() % 80);
    const std::string pattern = SearchPattern(text(1 + random() % 6), SearchMode::Text);
    const std::string line = FileLine("X.ZIP", description);
    SearchLineTest test = MakeTest(Kind::TOneDisc, pattern);
    const bool expected = platform::UpperCase(description).find(pattern) != std::string::npos;
    ASSERT_EQ(test.Matches(line), expected) << "pattern \"" << Visible(pattern) << "\" in \"" << Visible(description)
                                            << "\"";
  }
}

// The matches of a listing, each as its line, tag and shown line, and then
// the remembered file line the search carries on with; read either line by
// line as the rules say or through ReadToMatch's pass over whole blocks.
enum class ReadPath : std::uint8_t { EveryLine, Passing };

std::string MatchesOf(const std::string& path, SearchLineTest& test, ReadPath how) {
  dos::SharedText listing;
  listing.Assign(path);
  if (listing.OpenRead() != 0) return "cannot open " + path;
  std::string found;
  std::string line;
  const auto note = [&] {
    found += Visible(line) + " | " + Visible(test.TagName(line)) + " | " + Visible(test.ShownLine(line)) + "\n";
  };
  if (how == ReadPath::Passing) {
    while (ReadToMatch(listing, test, line)) note();
  } else {
    while (!listing.Eof()) {
      listing.ReadLine(line, kAreaLineLength);
      if (test.Matches(line)) note();
    }
  }
  return found + "remembered: " + Visible(std::string(test.Remembered()));
}

// The text search's pass over whole blocks finds what reading every line
// finds: where a block ends, in the columns the search skips, at bytes one
// case bit apart that are not letters a-z, and at the end of the input.
TEST(ReadToMatchTable, PassingFindsWhatEveryLineFinds) {
  const std::size_t block = dos::SharedText::kReadBufferSize;
  const std::string term = FileLine("TERM.ZIP", "A terminal");
  // `bytes` of lines with the marker column blank: no file lines; the last
  // one open.
  const auto header_lines = [](std::size_t bytes) {
    std::string text;
    while (text.size() + 40 <= bytes) text += std::string(38, '=') + "\r\n";
    return text + std::string(bytes - text.size(), '-');
  };
  // `before`, header lines, then `text` with its byte `at` the first of the second block.
  const auto across_block = [&](const std::string& before, const std::string& text, std::size_t at) {
    return before + header_lines(block - at - before.size() - 2) + "\r\n" + text;
  };
  struct Row {
    const char* name;
    std::string pattern;
    std::string previous;  // a listing read before, whose file line is remembered
    std::string listing;
    std::size_t matches;
  };
  const Row rows[] = {
      {"a file line's description", "MODEM", "", Listing({term, FileLine("M.ZIP", "fast Modem")}), 1},
      {"a continuation line takes the file line before it", "MODEM", "",
       Listing({FileLine("ONE.ZIP", "x"), term, MoreLine("any modem"), MoreLine("more")}), 1},
      {"only in columns 1-33: no match, the line is remembered", "MODEM", "",
       Listing({FileLine("MODEM.ZIP", "terminal"), MoreLine("x")}), 0},
      {"a file line shorter than 32 columns, CR LF and LF", "MODEM", "",
       "SHORT.ZIP        ,\r\n" + MoreLine("x") + "\r\n" + MoreLine("modem") + "\r\nLF.ZIP           ,\n" +
           MoreLine("modem") + "\n",
       2},
      {"starting in column 33, then in column 34", "MODEM", "",
       Listing({term, std::string(32, ' ') + "MODEM", std::string(33, ' ') + "MODEM"}), 1},
      {"beyond column 255 a line is cut", "MODEM", "",
       Listing({term, FileLine("L.ZIP", std::string(222, '.') + "modem"),
                FileLine("L.ZIP", std::string(221, '.') + "modem")}),
       0},
      {"the last 5 of 255 columns", "MODEM", "", Listing({FileLine("L.ZIP", std::string(217, '.') + "modem")}), 1},
      {"CP437 letters one case bit apart do not fold", "\x81\x90", "",
       Listing({FileLine("A.ZIP", "\xa1\xb0"), FileLine("B.ZIP", "\x81\xb0"), FileLine("C.ZIP", "\x81\x90")}), 1},
      {"other bytes one case bit apart do not fold", "@[", "",
       Listing({FileLine("A.ZIP", "`{ `[ @{"), FileLine("B.ZIP", "x@[x")}), 1},
      {"a control-B break is a byte of the line", "MODEM", "",
       Listing({FileLine("A.ZIP", "mo\x02" "dem"), FileLine("B.ZIP", "x\x02modem")}), 1},
      {"the last line without an end", "MODEM", "", Listing({term}) + MoreLine("modem"), 1},
      {"the last line ending in a lone CR", "MODEM\r", "", Listing({term}) + MoreLine("modem\r"), 1},
      {"a CR inside a line, LF alone ending one", "EM\rA", "",
       term + "\n" + MoreLine("modem\rand") + "\n" + MoreLine("x") + "\r\n", 1},
      {"nothing after a 0x1A is read", "MODEM", "", Listing({term}) + "\x1a" + Listing({MoreLine("modem")}), 0},
      {"an empty listing keeps the file line before it", "MODEM", Listing({term}), "", 0},
      {"a continuation first takes the previous listing's file line", "MODEM", Listing({term, MoreLine("x")}),
       Listing({MoreLine("modem")}), 1},
      {"one letter, at the very last byte", "M", "", Listing({FileLine("A.ZIP", "x")}) + MoreLine("xm"), 1},
      {"the pattern split by the block end", "MODEM", "",
       across_block(Listing({term}), MoreLine("modem") + "\r\n" + MoreLine("x"), 33 + 3), 1},
      {"its first byte the block's last", "MODEM", "", across_block(Listing({term}), MoreLine("modem"), 33 + 1), 1},
      {"its last byte the block's first", "MODEM", "", across_block(Listing({term}), MoreLine("modem"), 33 + 4), 1},
      {"CR LF split by the block end, the file line there remembered", "MODEM", "",
       across_block("", FileLine("EDGE.ZIP", "x") + "\r\n" + MoreLine("modem"), FileLine("EDGE.ZIP", "x").size() + 1),
       1},
      {"the file line a few blocks before", "MODEM", "",
       Listing({term}) + header_lines(3 * block + 7) + "\r\n" + MoreLine("modem"), 1},
      {"a match in every line across blocks", "MODEM", "",
       [] {
         std::vector<std::string> lines;
         for (int i = 0; i < 2000; ++i) lines.push_back(FileLine("F" + std::to_string(i), "modem"));
         return Listing(lines);
       }(),
       2000},
  };
  testing_support::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir.Write("PREVIOUS.LST", row.previous);
    dir.Write("AREA.LST", row.listing);
    std::array<std::string, 2> got;
    for (const ReadPath how : {ReadPath::EveryLine, ReadPath::Passing}) {
      SearchLineTest test = MakeTest(Kind::TAllDiscs, row.pattern);
      MatchesOf(dir.File("PREVIOUS.LST"), test, how);
      got[static_cast<std::size_t>(how)] = MatchesOf(dir.File("AREA.LST"), test, how);
    }
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(Count(got[0], "\n"), row.matches) << got[0];
  }
}

// The same over random listings of up to three blocks: file, continuation
// and other lines, CR LF or LF, control-B breaks, long lines, bytes one case
// bit apart, now and then a 0x1A, and a short pattern of the same bytes.
TEST(ReadToMatchTable, PassingAgreesOnRandomListings) {
  std::mt19937 random(4242);
  const auto text = [&](std::size_t length) { return RandomText(random, "mMoO \x02\r\x80\xa0@`", length); };
  testing_support::TempDir dir;
  for (int i = 0; i < 150; ++i) {
    std::string listing;
    const std::size_t size = random() % (3 * dos::SharedText::kReadBufferSize);
    while (listing.size() < size) {
      switch (random() % 8) {
        case 0: listing += MoreLine(text(random() % 60)); break;
        case 1: listing += text(random() % 300); break;
        case 2: listing += FileLine(text(random() % 12), text(random() % 260)); break;
        default: listing += FileLine("F.ZIP", text(random() % 50)); break;
      }
      listing += random() % 4 == 0 ? "\n" : "\r\n";
    }
    if (random() % 10 == 0) listing.insert(random() % (listing.size() + 1), 1, '\x1a');
    if (random() % 2 == 0 && !listing.empty()) listing.pop_back();
    const std::string pattern = SearchPattern(text(1 + random() % 4), SearchMode::Text);
    dir.Write("AREA.LST", listing);
    SCOPED_TRACE("listing " + std::to_string(i) + " of " + std::to_string(listing.size()) + " bytes, pattern \"" +
                 Visible(pattern) + "\"");
    std::array<std::string, 2> got;
    for (const ReadPath how : {ReadPath::EveryLine, ReadPath::Passing}) {
      SearchLineTest test = MakeTest(Kind::TOneDisc, pattern);
      got[static_cast<std::size_t>(how)] = MatchesOf(dir.File("AREA.LST"), test, how);
    }
    ASSERT_EQ(got[1], got[0]);
  }
}

// ---------------------------------------------------------------------------
// Searches driven by a remote caller.

// The screen's last line that is not blank: where a prompt waits.
std::string LastScreenLine() {
  std::string screen = platform::ScreenText();
  screen.erase(screen.find_last_not_of(" \n") + 1);
  return screen.substr(screen.find_last_of('\n') + 1);
}

// The prompts, as the screen's last line ends with them.
constexpr std::string_view kNamePrompt = "(*'s ok):";
constexpr std::string_view kTextPrompt = "search for:";
constexpr std::string_view kAreaPrompt = "or <Q>uit:";
constexpr std::string_view kPagePrompt = "Tag <LETTERS>:";
constexpr std::string_view kNotFoundKey = "Press Enter to continue.";
constexpr std::string_view kDiscEndKey = "or <Q>uit.";
constexpr std::string_view kStopQuestion = "<T>his disc:";

struct Step {
  std::string_view prompt;
  std::string keys;
};

// Types each step's keys once the screen's last line ends in its prompt and
// the door has sent something since the last answer (so a prompt answered
// with Enter alone is not answered twice).
class ScriptedCaller : public platform::IdleSource {
 public:
  ScriptedCaller(const std::string& sent, std::vector<Step> steps) : sent_(sent), steps_(steps.begin(), steps.end()) {
    platform::AddIdleSource(this);
  }
  ~ScriptedCaller() override { platform::RemoveIdleSource(this); }
  ScriptedCaller(const ScriptedCaller&) = delete;
  ScriptedCaller& operator=(const ScriptedCaller&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    if (sent_.size() != answered_at_) armed_ = true;
    if (armed_ && !steps_.empty() && !LocalKeyWaiting() && LastScreenLine().ends_with(steps_.front().prompt)) {
      for (const char c : steps_.front().keys) platform::PushKey({static_cast<std::uint8_t>(c), 0});
      steps_.pop_front();
      answered_at_ = sent_.size();
      armed_ = false;
    }
    if (++waits_ > 20000) {
      std::fprintf(stderr, "The search waits for a key the script does not give (next: \"%s\"); the screen is:\n%s\n",
                   steps_.empty() ? "none" : std::string(steps_.front().prompt).c_str(),
                   platform::ScreenText().c_str());
      std::abort();
    }
  }
  std::string Left() const {
    std::string left;
    for (const Step& step : steps_) left += std::string(step.prompt) + " ";
    return left;
  }

 private:
  const std::string& sent_;
  std::deque<Step> steps_;
  std::size_t answered_at_ = 0;
  bool armed_ = true;
  int waits_ = 0;
};

struct Request {
  std::string name;
  int disc;
  int area;
};

void ExpectQueue(const std::vector<Request>& expected) {
  ASSERT_EQ(Counts().queue_count, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("queue entry " + std::to_string(i + 1));
    const QueueEntry& entry = TheRequestQueue()[i + 1];
    EXPECT_EQ(entry.file_name.view(), expected[i].name);
    EXPECT_EQ(entry.disc, expected[i].disc);
    EXPECT_EQ(entry.area, expected[i].area);
  }
}

const std::string kWhite = "\033[1;37m";
const std::string kYellow = "\033[1;33m";
const std::string kLightCyan = "\033[1;36m";
const std::string kLightGreen = "\033[1;32m";
const std::string kLightBlue = "\033[1;34m";
const std::string kCyan = "\033[0m\033[36m";

// The heading lines of a colour caller.
std::string OneDiscHeading(int area) { return "Searching Area #" + kLightCyan + NumberText(area, 3) + "\r\n"; }
std::string AllDiscsHeading(int disc, int area) {
  return "\033[0;36mSearching Disc #\033[1;36m" + NumberText(disc, 2) + "\033[0;36m Area #\033[1;36m" +
         NumberText(area, 3) + "\r\n";
}

class SearchTest : public door_testing::DoorTest {
 protected:
  void SetUp() override {
    OpenRemote();
    Counts() = RequestCounts{};
    CarryOverText().clear();
    SetCurrentDisc(1);
    SetCurrentArea(1);
    TheCaller().security_level = "10";
    TheDoorConfig().number_of_discs = 1;
  }

  // An area line for the listing file `name` of the home directory.
  std::string AreaLine(std::string_view name, std::string_view mark = "") const {
    return std::string(mark) + "C:\\FILES " + home.File(std::string(name));
  }
  // DISC<n>.CFG with `count` on line 3 and the area lines given.
  void WriteDisc(int disc, int count, const std::vector<std::string>& area_lines) {
    std::string text = "Disc " + std::to_string(disc) + "\r\n0\r\n" + std::to_string(count) + "\r\n";
    for (const std::string& line : area_lines) text += line + "\r\n";
    home.Write("DISC" + std::to_string(disc) + ".CFG", text);
  }
  // Disc `disc` with one area per listing text, in files D<disc>A<area>.TXT.
  void WriteListings(int disc, const std::vector<std::string>& listings) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < listings.size(); ++i) {
      const std::string name = "D" + std::to_string(disc) + "A" + std::to_string(i + 1) + ".TXT";
      home.Write(name, listings[i]);
      lines.push_back(AreaLine(name));
    }
    WriteDisc(disc, static_cast<int>(listings.size()), lines);
  }

  // Runs `command` with the caller answering `steps`; the bytes it sent stay in port.sent.
  void Run(const std::function<void()>& command, std::vector<Step> steps) {
    ForgetPortActivity();
    ScriptedCaller caller(port.sent, std::move(steps));
    command();
    EXPECT_EQ(caller.Left(), "") << "prompts the search never gave; it sent:\n" << Visible(port.sent);
  }

  std::string ErrorsLog() const { return testing_support::ReadFile(home.File("ERRORS.LOG")); }
};

// A text found in a description continuation line is shown behind the first
// 32 columns of its file line, and its letter requests that file, on the
// current disc, in the area where it was found.
TEST_F(SearchTest, ContinuationMatchShowsTheRememberedFileLine) {
  const std::string term = FileLine("TERM.ZIP", "A terminal program");
  home.Write("D2A1.TXT", Listing({FileLine("OTHER.ZIP", "Nothing here")}));
  home.Write("D2A2.TXT", Listing({term, MoreLine("Works with any MODEM")}));
  WriteDisc(2, 2, {AreaLine("D2A1.TXT"), AreaLine("D2A2.TXT")});
  SetCurrentDisc(2);
  SetCurrentArea(7);
  Run(TextSearch, {{kTextPrompt, "modem\r"}, {kAreaPrompt, "2\r"}, {kPagePrompt, "A\r"}});

  const std::size_t page = port.sent.find("\033[2J\033[H");
  ASSERT_NE(page, std::string::npos) << Visible(port.sent);
  const std::string expected =
      kCyan + "Searching Area #" + kLightCyan + "  2\r\n" + kWhite +                           // the heading
      kYellow + kYellow + "A " +                                                               // the letter
      kWhite + "TERM.ZIP    " + kYellow + "  123,456 " + kLightGreen + "01-02-93  " + " " +  // remembered + column 33
      kLightCyan + "Works with any MODEM\r\n" +                                                // the description
      kWhite + "Press enter to continue, <Q>uit, Tag <LETTERS>: " + kLightGreen;
  const std::string sent = port.sent.substr(page + 7);
  EXPECT_EQ(sent.substr(0, expected.size()), expected) << Visible(sent);
  EXPECT_EQ(Count(sent, "You have requested"), 1u);
  EXPECT_EQ(Count(sent, "not found"), 0u);
  ExpectQueue({{"TERM.ZIP    ", 2, 2}});
}

TEST_F(SearchTest, AreaPromptAnswers) {
  const struct {
    const char* name;
    std::vector<std::string> answers;  // at the area prompt, in turn
    std::vector<int> areas;            // the areas searched
    bool all_discs;
  } rows[] = {
      {"Enter: every area", {"\r"}, {1, 2}, false},
      {"a number", {"2\r"}, {2}, false},
      {"3 on a disc of 2 areas repeats", {"3\r", "1\r"}, {1}, false},
      {"0 repeats", {"0\r", "\r"}, {1, 2}, false},
      {"a letter other than A or Q repeats", {"x\r", "2\r"}, {2}, false},
      {"300 digits read as no number and repeat", {std::string(300, '9') + "\r", "1\r"}, {1}, false},
      {"Q ends the command", {"q\r"}, {}, false},
      {"A searches every disc", {"all\r"}, {1, 2}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteListings(1, {Listing({FileLine("A.ZIP", "x")}), Listing({FileLine("B.ZIP", "y")})});
    std::vector<Step> steps{{kTextPrompt, "nowhere\r"}};
    for (const std::string& answer : row.answers) steps.push_back({kAreaPrompt, answer});
    if (!row.areas.empty()) steps.push_back({row.all_discs ? kDiscEndKey : kNotFoundKey, "\r"});
    Run(TextSearch, steps);
    EXPECT_EQ(Count(port.sent, "Search which areas"), row.answers.size());
    std::vector<int> searched;
    for (int area = 1; area <= 3; ++area) {
      if (Count(port.sent, row.all_discs ? AllDiscsHeading(1, area) : OneDiscHeading(area)) > 0) {
        searched.push_back(area);
      }
    }
    EXPECT_EQ(searched, row.areas) << Visible(port.sent);
    EXPECT_EQ(Count(port.sent, "\" not found"), row.areas.empty() ? 0u : 1u);
  }
}

TEST_F(SearchTest, NothingFoundMessages) {
  const std::string f_end = "\r\n" + kWhite + "File \"" + kLightGreen + "Game*" + kWhite +
                            "\" not found.\r\nPress Enter to continue.";
  const std::string t_end = "\r\n" + kWhite + "Text \"" + kLightGreen + "MODEM" + kWhite +
                            "\" not found.\r\nPress Enter to continue.\r\n";
  const auto disc_end = [](std::string_view word, std::string_view shown) {
    return "\r\n" + kWhite + std::string(word) + "\"" + kLightBlue + std::string(shown) + kWhite +
           "\" not found on this disc.\r\nPress Enter to continue or <Q>uit.\r\n";
  };
  const struct {
    const char* name;
    std::function<void()> command;
    std::vector<Step> steps;
    std::string message;
    std::size_t times;
  } rows[] = {
      {"F on one disc: the input as typed, no line end", FindFile,
       {{kNamePrompt, "Game*\r"}, {kAreaPrompt, "\r"}, {kNotFoundKey, "\r"}}, f_end, 1},
      {"T on one disc: the text upper-cased", TextSearch,
       {{kTextPrompt, "modem\r"}, {kAreaPrompt, "\r"}, {kNotFoundKey, "\r"}}, t_end, 1},
      {"F on all discs: * finds nothing, a key after every disc", FindFile,
       {{kNamePrompt, "*\r"}, {kAreaPrompt, "A\r"}, {kDiscEndKey, "\r"}, {kDiscEndKey, "\r"}},
       disc_end("File ", "*"), 2},
      {"T on all discs", TextSearch,
       {{kTextPrompt, "modem\r"}, {kAreaPrompt, "A\r"}, {kDiscEndKey, "\r"}, {kDiscEndKey, "\r"}},
       disc_end("Text ", "MODEM"), 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TheDoorConfig().number_of_discs = 2;
    for (int disc = 1; disc <= 2; ++disc) {
      WriteListings(disc, {Listing({FileLine("OTHER.ZIP", "Nothing"), MoreLine("GAMES")})});
    }
    Run(row.command, row.steps);
    EXPECT_EQ(Count(port.sent, row.message), row.times) << Visible(port.sent);
    ExpectQueue({});
  }
}

// Q at a page prompt: a one-disc search ends there; the all-disc search asks
// whether to stop all discs or this one. The same question follows Q at the
// key after a disc. Each disc's first page ends after GAME2.ZIP.
TEST_F(SearchTest, QuitAndTheStopQuestion) {
  const struct {
    const char* name;
    std::vector<Step> steps;  // after the pattern
    std::vector<int> discs;   // discs whose areas were searched
    std::size_t last_shown;   // times area 2's file was shown
    std::size_t questions;
    std::size_t banners;
    std::vector<Request> queued;
  } rows[] = {
      {"one disc: Q ends at once", {{kAreaPrompt, "\r"}, {kPagePrompt, "Q\r"}}, {1}, 0, 0, 0, {}},
      {"one disc: AQ tags and ends", {{kAreaPrompt, "\r"}, {kPagePrompt, "aq\r"}}, {1}, 0, 0, 1,
       {{"GAME1.ZIP   ", 1, 1}}},
      {"all discs: Q, then T goes on with the next disc",
       {{kAreaPrompt, "A\r"}, {kPagePrompt, "Q\r"}, {kStopQuestion, "xt"}, {kPagePrompt, "\r"}, {kPagePrompt, "\r"},
        {kDiscEndKey, "\r"}},
       {1, 2}, 1, 1, 0, {}},
      {"all discs: Q, then A stops", {{kAreaPrompt, "A\r"}, {kPagePrompt, "bq\r"}, {kStopQuestion, "a"}}, {1}, 0, 1, 1,
       {{"GAME2.ZIP   ", 1, 1}}},
      {"all discs: Q after a disc, then A stops",
       {{kAreaPrompt, "A\r"}, {kPagePrompt, "\r"}, {kPagePrompt, "\r"}, {kDiscEndKey, "q"}, {kStopQuestion, "A"}}, {1},
       1, 1, 0, {}},
      {"all discs: Q after a disc, then T goes on",
       {{kAreaPrompt, "A\r"}, {kPagePrompt, "\r"}, {kPagePrompt, "\r"}, {kDiscEndKey, "Q"}, {kStopQuestion, "T"},
        {kPagePrompt, "B\r"}, {kPagePrompt, "\r"}, {kDiscEndKey, "\r"}},
       {1, 2}, 2, 1, 1, {{"GAME2.ZIP   ", 2, 1}}},
  };
  TheDoorConfig().lines_per_screen = 4;
  TheDoorConfig().number_of_discs = 2;
  for (int disc = 1; disc <= 2; ++disc) {
    WriteListings(disc, {Listing({FileLine("GAME1.ZIP", "x"), FileLine("GAME2.ZIP", "x"), FileLine("GAME3.ZIP", "x")}),
                         Listing({FileLine("GAME4.ZIP", "x")})});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    ASSERT_TRUE(AddRequest("KEPT.ZIP", 1));
    std::vector<Step> steps{{kNamePrompt, "game\r"}};
    steps.insert(steps.end(), row.steps.begin(), row.steps.end());
    Run(FindFile, steps);
    std::vector<int> searched;
    for (int disc = 1; disc <= 2; ++disc) {
      if (Count(port.sent, AllDiscsHeading(disc, 1)) > 0 || (disc == 1 && Count(port.sent, OneDiscHeading(1)) > 0)) {
        searched.push_back(disc);
      }
    }
    EXPECT_EQ(searched, row.discs);
    EXPECT_EQ(Count(port.sent, "GAME4.ZIP"), row.last_shown);
    EXPECT_EQ(Count(port.sent, "Stop searching <A>ll discs or <T>his disc: "), row.questions);
    EXPECT_EQ(Count(port.sent, "\" not found"), 0u);
    EXPECT_EQ(Count(port.sent, "You have requested"), row.banners);
    std::vector<Request> expected{{"KEPT.ZIP", 1, 1}};
    expected.insert(expected.end(), row.queued.begin(), row.queued.end());
    ExpectQueue(expected);
  }
}

// A view-only area below the caller's level: its matches show without a
// letter, use their letter up, and cannot be tagged.
TEST_F(SearchTest, BlockedEntries) {
  TheCaller().security_level = "5";
  home.Write("VIEW.TXT", Listing({FileLine("VIEW.ZIP", "x")}));
  home.Write("OPEN.TXT", Listing({FileLine("OPEN.ZIP", "x")}));
  home.Write("HIDE.TXT", Listing({FileLine("HIDE.ZIP", "x")}));
  WriteDisc(1, 3, {AreaLine("VIEW.TXT", ";50P "), AreaLine("HIDE.TXT", ";50 "), AreaLine("OPEN.TXT")});
  Run(FindFile, {{kNamePrompt, "*\r"}, {kAreaPrompt, "\r"}, {kPagePrompt, "AB\r"}});
  EXPECT_EQ(Count(port.sent, kYellow + kYellow + kWhite + "VIEW.ZIP"), 1u) << Visible(port.sent);
  EXPECT_EQ(Count(port.sent, kYellow + kYellow + "B " + kWhite + "OPEN.ZIP"), 1u) << Visible(port.sent);
  EXPECT_EQ(Count(port.sent, "HIDE.ZIP"), 0u);
  ExpectQueue({{"OPEN.ZIP    ", 1, 3}});
}

// Missing listings and disc files: reported, and the search goes on; a
// missing last listing ends the disc (or the command) without its summary.
TEST_F(SearchTest, MissingListingsAndDiscFiles) {
  const std::string gone = home.File("GONE.TXT");
  const struct {
    const char* name;
    std::function<void()> command;
    std::vector<std::string> disc1;  // listing files of disc 1's areas
    std::vector<Step> steps;
    std::string log;                    // ERRORS.LOG holds this line
    std::vector<std::string> sent;      // the caller got each of these
    std::vector<std::string> not_sent;  // and none of these
    std::vector<Request> queued;
  } rows[] = {
      {"F, one disc: the last listing missing ends without the summary", FindFile, {"D1A1.TXT", "GONE.TXT"},
       {{kNamePrompt, "nowhere\r"}, {kAreaPrompt, "\r"}}, gone + " file listing not found.\r\n",
       {"\r\nFile listing not found.\r\n", OneDiscHeading(1)}, {"\" not found."}, {}},
      {"T, one disc: the summary follows an area after it", TextSearch, {"GONE.TXT", "D1A1.TXT"},
       {{kTextPrompt, "nowhere\r"}, {kAreaPrompt, "\r"}, {kNotFoundKey, "\r"}}, gone + " file listing not found\r\n",
       {"\r\nFile listing not found.\r\n", OneDiscHeading(2), "\" not found.\r\n"}, {OneDiscHeading(1)}, {}},
      {"all discs: a missing DISC2.CFG, a missing last listing on disc 3", TextSearch, {"GONE.TXT", "D1A1.TXT"},
       {{kTextPrompt, "modem\r"}, {kAreaPrompt, "A\r"}, {kPagePrompt, "A\r"}, {kDiscEndKey, "\r"}},
       "DISC2.CFG not found.\r\n",
       {"\r\nNecessary data file not found.\r\nReturning to Test Board\r\n", AllDiscsHeading(3, 1),
        "\r\nFile listing not found.\r\n"},
       {"not found on this disc", AllDiscsHeading(1, 1), AllDiscsHeading(3, 2)}, {{"TERM.ZIP    ", 1, 2}}},
  };
  TheDoorConfig().number_of_discs = 3;
  home.Write("D1A1.TXT", Listing({FileLine("TERM.ZIP", "a modem tool")}));
  home.Write("D3A1.TXT", Listing({FileLine("OTHER.ZIP", "nothing")}));
  WriteDisc(3, 2, {AreaLine("D3A1.TXT"), AreaLine("GONE.TXT")});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    std::remove(home.File("ERRORS.LOG").c_str());
    std::vector<std::string> areas;
    for (const std::string& name : row.disc1) areas.push_back(AreaLine(name));
    WriteDisc(1, 2, areas);
    Run(row.command, row.steps);
    EXPECT_NE(ErrorsLog().find(row.log), std::string::npos) << ErrorsLog();
    for (const std::string& text : row.sent) EXPECT_GT(Count(port.sent, text), 0u) << Visible(text);
    for (const std::string& text : row.not_sent) EXPECT_EQ(Count(port.sent, text), 0u) << Visible(text);
    ExpectQueue(row.queued);
  }
}

// With the limit reached while tagging, each letter past it is refused and
// no earlier request takes the area of a refused entry.
TEST_F(SearchTest, LimitReachedWhileTagging) {
  const struct {
    const char* name;
    int daily_limit;
    std::size_t refusals;
    std::vector<Request> queued;
  } rows[] = {
      {"limit reached before the search", 1, 2, {{"EARLIER.ZIP", 1, 9}}},
      {"the first tag reaches it", 2, 1, {{"EARLIER.ZIP", 1, 9}, {"ONE.ZIP     ", 1, 2}}},
      {"within the limit", 3, 0, {{"EARLIER.ZIP", 1, 9}, {"ONE.ZIP     ", 1, 2}, {"TWO.ZIP     ", 1, 3}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    Counts().daily_limit = static_cast<std::uint8_t>(row.daily_limit);
    Counts().requests_left = Counts().daily_limit;
    SetCurrentArea(9);
    ASSERT_TRUE(AddRequest("EARLIER.ZIP", 1));
    WriteListings(1, {Listing({"Header"}), Listing({FileLine("ONE.ZIP", "x")}), Listing({FileLine("TWO.ZIP", "x")})});
    Run(FindFile, {{kNamePrompt, "*\r"}, {kAreaPrompt, "\r"}, {kPagePrompt, "AB\r"}});
    EXPECT_EQ(Count(port.sent, "You have reached your limit of "), row.refusals) << Visible(port.sent);
    ExpectQueue(row.queued);
  }
}

// Pages: the 24th match ends a page; a description cut at the page end goes
// on after the prompt; text headings alone fill a page, file name headings
// run on.
TEST_F(SearchTest, PageEnds) {
  std::vector<std::string> many;
  for (int n = 1; n <= 26; ++n) many.push_back(FileLine("F" + std::to_string(n) + ".ZIP", "x"));
  const struct {
    const char* name;
    int lines_per_screen;
    int areas;
    std::string listing;
    std::function<void()> command;
    std::vector<Step> steps;
    std::vector<Request> queued;
    std::vector<std::string> sent_once;
  } rows[] = {
      {"24 matches end a page", 40, 1, Listing(many), FindFile,
       {{kNamePrompt, "f\r"}, {kAreaPrompt, "\r"}, {kPagePrompt, "Y\r"}, {kPagePrompt, "B\r"}},
       {{"F24.ZIP     ", 1, 1}, {"F26.ZIP     ", 1, 1}}, {}},
      {"the rest of a cut description follows the prompt", 5, 1,
       Listing({FileLine("ONE.ZIP", "one"), FileLine("LAST.ZIP", "Piece 1\x02Piece 2\x02Piece 3\x02Tail")}), FindFile,
       {{kNamePrompt, "*\r"}, {kAreaPrompt, "\r"}, {kPagePrompt, "B\r"}, {kPagePrompt, "\r"}},
       {{"LAST.ZIP    ", 1, 1}}, {"Piece 3", "Tail"}},
      {"text headings fill a page", 23, 25, Listing({FileLine("A.ZIP", "x")}), TextSearch,
       {{kTextPrompt, "nowhere\r"}, {kAreaPrompt, "\r"}, {kPagePrompt, "\r"}, {kNotFoundKey, "\r"}}, {},
       {"Tag <LETTERS>"}},
      {"file name headings run on", 23, 25, Listing({FileLine("A.ZIP", "x")}), FindFile,
       {{kNamePrompt, "nowhere\r"}, {kAreaPrompt, "\r"}, {kNotFoundKey, "\r"}}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    TheDoorConfig().lines_per_screen = static_cast<std::uint8_t>(row.lines_per_screen);
    WriteListings(1, std::vector<std::string>(static_cast<std::size_t>(row.areas), row.listing));
    Run(row.command, row.steps);
    ExpectQueue(row.queued);
    for (const std::string& text : row.sent_once) EXPECT_EQ(Count(port.sent, text), 1u) << text;
    EXPECT_TRUE(CarryOverText().empty());
  }
}

// Bad listings and answers: the search goes on and keeps what was queued.
TEST_F(SearchTest, BadInputKeepsTheQueue) {
  const std::string binary = std::string("\x01\x02\x7f\x80\xff", 5) + std::string(30, '\x03');
  const struct {
    const char* name;
    std::string listing;
    int area_count;  // on line 3 of the disc file; the file has one area line
    std::string typed;
    bool found;
    std::vector<Request> added;
  } rows[] = {
      {"a line of 300 characters is cut at 255",
       Listing({FileLine("LONG.ZIP", std::string(250, 'x') + "MODEM"), FileLine("NEXT.ZIP", "modem")}), 1, "modem",
       true, {{"NEXT.ZIP    ", 1, 1}}},
      {"lines of only spaces", Listing({std::string(40, ' '), " ", FileLine("A.ZIP", "a modem")}), 1, "modem", true,
       {{"A.ZIP       ", 1, 1}}},
      {"a marker column past the line's end", Listing({"SHORT", ",", "MODEM  ,", FileLine("A.ZIP", "modem")}), 1,
       "modem", true, {{"A.ZIP       ", 1, 1}}},
      {"binary bytes", Listing({binary, FileLine(std::string("\x80\xff.ZIP"), binary + "modem")}), 1, "modem", true,
       {{Padded("\x80\xff.ZIP"), 1, 1}}},
      {"no final line end", FileLine("A.ZIP", "x") + "\r\n" + FileLine("B.ZIP", "modem"), 1, "modem", true,
       {{"B.ZIP       ", 1, 1}}},
      {"an empty listing", "", 1, "modem", false, {}},
      {"an area count beyond the area lines", Listing({FileLine("A.ZIP", "modem")}), 9, "modem", true,
       {{"A.ZIP       ", 1, 1}}},
      {"300 characters typed: a text of 255", Listing({FileLine("A.ZIP", std::string(222, 'q'))}), 1,
       std::string(300, 'q'), false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    ASSERT_TRUE(AddRequest("KEPT.ZIP", 1));
    home.Write("BAD.TXT", row.listing);
    WriteDisc(1, row.area_count, {AreaLine("BAD.TXT")});
    std::vector<Step> steps{{kTextPrompt, row.typed + "\r"}, {kAreaPrompt, "\r"}};
    steps.push_back(row.found ? Step{kPagePrompt, "A\r"} : Step{kNotFoundKey, "\r"});
    Run(TextSearch, steps);
    EXPECT_EQ(Count(port.sent, "File listing not found."), 0u);
    if (!row.found) {
      const std::string shown = platform::UpperCase(row.typed.substr(0, 255));
      EXPECT_EQ(Count(port.sent, "Text \"" + kLightGreen + shown + kWhite + "\" not found."), 1u) << Visible(port.sent);
    }
    std::vector<Request> expected{{"KEPT.ZIP", 1, 1}};
    expected.insert(expected.end(), row.added.begin(), row.added.end());
    ExpectQueue(expected);
  }
}

}  // namespace
}  // namespace door
