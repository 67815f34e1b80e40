// The listing browser: its pages, tag letters, page-end prompts and the
// screen lines of a file line.
#include "door/core/browser.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "data/config.h"
#include "door/core/main_menu.h"
#include "door/core/request_queue.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "support/fake_clock.h"

#include "door/runtime/scripted_port.h"
#include "local_call.h"

namespace door {
namespace {

using local_call::Count;

constexpr std::string_view kFields = "  123,456 01-02-93   ";  // columns 13-33, the marker in column 18
static_assert(kFields.size() == 21);

// A file line: the name padded to 12 columns, the fields, the description.
std::string FileLine(std::string_view name, std::string_view description) {
  std::string line(name);
  line.resize(12, ' ');
  return line + std::string(kFields) + std::string(description);
}

std::string Padded(std::string_view name) {
  std::string padded(name);
  padded.resize(12, ' ');
  return padded;
}

std::string Listing(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The screen's last line that is not blank: where a prompt waits.
std::string LastScreenLine() {
  std::string screen = platform::ScreenText();
  screen.erase(screen.find_last_not_of(" \n") + 1);
  return screen.substr(screen.find_last_of('\n') + 1);
}

// Answers each page-end prompt in turn, once the last line ends in one and
// no key typed earlier is still waiting; moves the fake clock on so pauses end.
class PromptTypist : public platform::IdleSource {
 public:
  PromptTypist(testing_support::FakeClock& clock, std::vector<std::string> answers)
      : clock_(clock), answers_(answers.begin(), answers.end()) {
    platform::AddIdleSource(this);
  }
  ~PromptTypist() override { platform::RemoveIdleSource(this); }
  PromptTypist(const PromptTypist&) = delete;
  PromptTypist& operator=(const PromptTypist&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    clock_.Advance(std::chrono::milliseconds(10));
    const std::string row = LastScreenLine();
    const bool at_prompt = row.ends_with("Tag <LETTERS>:") || row.ends_with("<Q>uit:");
    if (at_prompt && !LocalKeyWaiting()) {
      ++prompts;
      if (answers_.empty()) {
        std::fprintf(stderr, "An unexpected prompt; the screen is:\n%s\n", platform::ScreenText().c_str());
        std::abort();
      }
      local_call::PushKeys(answers_.front());
      answers_.pop_front();
    }
    if (++waits_ > 5000) {
      std::fprintf(stderr, "Still waiting; the screen is:\n%s\n", platform::ScreenText().c_str());
      std::abort();
    }
  }
  bool Done() const { return answers_.empty(); }
  int prompts = 0;

 private:
  testing_support::FakeClock& clock_;
  std::deque<std::string> answers_;
  int waits_ = 0;
};

class BrowserTest : public local_call::LocalCall {
 protected:
  void SetUp() override {
    LocalCall::SetUp();
    TheCaller().name = "ANNA BERG";
    TheCaller().security_level = "10";
    Counts() = RequestCounts{};
    CarryOverText().clear();
    SetCurrentArea(1);
  }
  // DISC1.CFG with `count` on line 3 and one area line per listing given.
  void WriteDisc(int count, const std::vector<std::string>& area_lines) {
    std::string text = "Test disc\r\n0\r\n" + std::to_string(count) + "\r\n";
    for (const std::string& line : area_lines) text += line + "\r\n";
    home_.Write("DISC1.CFG", text);
  }
  void WriteArea(const std::string& listing, std::string_view mark = "") {
    home_.Write("LIST1.TXT", listing);
    WriteDisc(1, {std::string(mark) + "C:\\FILES " + home_.File("LIST1.TXT")});
  }
  void Browse(std::vector<std::string> answers, int expected_prompts) {
    PromptTypist typist(clock_, std::move(answers));
    BrowseArea();
    EXPECT_TRUE(typist.Done());
    EXPECT_EQ(typist.prompts, expected_prompts);
  }
};

struct Request {
  std::string name;
  int area;
};

void ExpectQueue(const std::vector<Request>& expected) {
  ASSERT_EQ(Counts().queue_count, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("queue entry " + std::to_string(i + 1));
    EXPECT_EQ(TheRequestQueue()[i + 1].file_name.view(), expected[i].name);
    EXPECT_EQ(TheRequestQueue()[i + 1].disc, 1);
    EXPECT_EQ(TheRequestQueue()[i + 1].area, expected[i].area);
  }
}

std::vector<std::string> Files(int count) {
  std::vector<std::string> lines;
  for (int n = 1; n <= count; ++n) lines.push_back(FileLine("F" + std::to_string(n) + ".ZIP", "File"));
  return lines;
}

TEST(TagTableTest, TwentyFourLettersWithoutQAndZ) {
  TagTable tags;
  std::string letters;
  for (std::size_t n = 1; n <= TagTable::kSize; ++n) {
    letters += tags[n].letter;
    EXPECT_EQ(tags[n].file_name, " ");
  }
  EXPECT_EQ(letters, "ABCDEFGHIJKLMNOPRSTUVWXY");
  EXPECT_EQ(tags.NumberOf('R'), 17u);
  EXPECT_FALSE(tags.NumberOf('Q'));
  EXPECT_FALSE(tags.NumberOf('Z'));
  EXPECT_FALSE(tags.NumberOf('\0'));
  tags[3].file_name = "X.ZIP";
  tags.Clear();
  EXPECT_EQ(tags[3].file_name, " ");
}

TEST_F(BrowserTest, AnswersAtThePageEnd) {
  struct Row {
    const char* name;
    int files;
    std::vector<std::string> answers;
    std::vector<Request> queued;
    bool banner;
  };
  const Row rows[] = {
      {"two letters, lower case", 3, {"ac\r"}, {{Padded("F1.ZIP"), 1}, {Padded("F3.ZIP"), 1}}, true},
      {"ACQ tags and leaves on the first page", 30, {"ACQ\r"}, {{Padded("F1.ZIP"), 1}, {Padded("F3.ZIP"), 1}}, true},
      {"Q leaves at once", 30, {"Q\r"}, {}, false},
      {"Enter pages on; 30 lines make two pages", 30, {"\r", "\r"}, {}, false},
      {"an empty entry requests nothing", 3, {"X\r"}, {}, false},
      {"the second page's letters start at A", 30, {"\r", "b\r"}, {{Padded("F25.ZIP"), 1}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    platform::Screen().Clear();
    WriteArea(Listing(Files(row.files)));
    Browse(row.answers, static_cast<int>(row.answers.size()));
    ExpectQueue(row.queued);
    EXPECT_EQ(Count(platform::ScreenText(), "You have requested") > 0, row.banner);
  }
}

TEST_F(BrowserTest, APageEndsWhenEveryTagLetterIsGivenOut) {
  TheDoorConfig().lines_per_screen = 40;
  WriteArea(Listing(Files(26)));
  Browse({"Y\r", "B\r"}, 2);
  ExpectQueue({{Padded("F24.ZIP"), 1}, {Padded("F26.ZIP"), 1}});
}

TEST_F(BrowserTest, ViewOnlyAreaShowsNoLettersAndTakesNoTags) {
  TheCaller().security_level = "5";
  WriteArea(Listing(Files(2)), ";50P ");
  Browse({"AB\r"}, 1);
  ExpectQueue({});
  EXPECT_EQ(Count(platform::ScreenText(), "Tag <LETTERS>"), 0u);
  EXPECT_EQ(Count(platform::ScreenText(), "F1.ZIP"), 1u);
}

TEST_F(BrowserTest, TheLastFilesCarryOverGetsItsOwnPage) {
  TheDoorConfig().lines_per_screen = 3;
  WriteArea(Listing({FileLine("ONE.ZIP", "First"), FileLine("LAST.ZIP", "Piece 1\x02Piece 2\x02Piece 3\x02Tail")}));
  Browse({"\r", "\r"}, 2);
  EXPECT_EQ(Count(platform::ScreenText(), "Tail"), 1u);
  EXPECT_EQ(Count(platform::ScreenText(), "Piece 3"), 1u);
  EXPECT_TRUE(CarryOverText().empty());
}

// Each bad listing is browsed with a request already queued: the door goes
// on, keeps the queue, and tags what can be tagged.
TEST_F(BrowserTest, BadListingsKeepTheQueue) {
  struct Row {
    const char* name;
    std::string listing;
    int prompts;
    std::vector<std::string> answers;
    std::vector<Request> added;
  };
  const std::string binary = std::string("\x01\x02\x7f\x80\xff", 5) + std::string(30, '\x03');
  const Row rows[] = {
      {"a line of 300 characters", Listing({FileLine("LONG.ZIP", std::string(300, 'x')), FileLine("NEXT.ZIP", "")}),
       1, {"B\r"}, {{Padded("NEXT.ZIP"), 1}}},
      {"lines of only spaces", Listing({std::string(40, ' '), " ", FileLine("A.ZIP", "a")}), 1, {"A\r"},
       {{Padded("A.ZIP"), 1}}},
      {"a marker column past the line's end", Listing({"SHORT", ",", FileLine("A.ZIP", "a")}), 1, {"A\r"},
       {{Padded("A.ZIP"), 1}}},
      {"binary bytes", Listing({binary, FileLine(std::string("\x80\xff.ZIP"), binary)}), 1, {"A\r"},
       {{Padded("\x80\xff.ZIP"), 1}}},
      {"no final line end", FileLine("A.ZIP", "a") + "\r\n" + FileLine("B.ZIP", "b"), 1, {"B\r"},
       {{Padded("B.ZIP"), 1}}},
      {"an empty listing", "", 0, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    ASSERT_TRUE(AddRequest("KEPT.ZIP", 1));
    platform::Screen().Clear();
    WriteArea(row.listing);
    Browse(row.answers, row.prompts);
    std::vector<Request> expected{{"KEPT.ZIP", 1}};
    expected.insert(expected.end(), row.added.begin(), row.added.end());
    ExpectQueue(expected);
  }
}

TEST_F(BrowserTest, AreasThatShowNothing) {
  struct Row {
    const char* name;
    int count;
    int area;
    std::string level;
    std::string mark;
  };
  const Row rows[] = {
      {"area 0", 1, 0, "10", ""},
      {"area beyond the count", 1, 2, "10", ""},
      {"count beyond the area lines", 5, 3, "10", ""},
      {"hidden area below the level", 1, 1, "5", ";50 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    SetCurrentArea(1);
    ASSERT_TRUE(AddRequest("KEPT.ZIP", 1));
    platform::Screen().Clear();
    home_.Write("LIST1.TXT", Listing(Files(2)));
    WriteDisc(row.count, {row.mark + "C:\\FILES " + home_.File("LIST1.TXT")});
    TheCaller().security_level = row.level;
    SetCurrentArea(static_cast<std::uint8_t>(row.area));
    Browse({}, 0);
    EXPECT_EQ(Count(platform::ScreenText(), "F1.ZIP"), 0u);
    EXPECT_EQ(Count(platform::ScreenText(), "not found"), 0u);
    ExpectQueue({{"KEPT.ZIP", 1}});
  }
}

TEST_F(BrowserTest, MissingListingIsReportedAndTheCallGoesOn) {
  const std::string path = home_.File("GONE.TXT");
  WriteDisc(1, {"C:\\FILES " + path});
  BrowseArea();
  EXPECT_EQ(Count(platform::ScreenText(), path + " file listing not found."), 1u);
  EXPECT_NE(home_.Read("ERRORS.LOG").find(path + " file listing not found."), std::string::npos);
}

// What a remote caller receives.
class RemoteBrowserTest : public door_testing::DoorTest {
 protected:
  void SetUp() override {
    OpenRemote();
    Counts() = RequestCounts{};
    CarryOverText().clear();
    SetCurrentDisc(1);
    SetCurrentArea(1);
    TheCaller().security_level = "10";
  }
};

const std::string kWhite = "\033[1;37m";
const std::string kYellow = "\033[1;33m";
const std::string kCyan = "\033[1;36m";
const std::string kGreen = "\033[1;32m";

TEST_F(RemoteBrowserTest, APageByteExact) {
  struct Row {
    const char* name;
    bool colour;
    const char* suffix;
    std::string expected;
  };
  const std::string name = "GAME.ZIP    ";
  const std::string prompt = "Press enter to continue, <Q>uit, Tag <LETTERS>: ";
  const Row rows[] = {
      {"colour", true, "CLR",
       kCyan + "Chess||games\r\n" + kYellow + kYellow + "A " + kWhite + name + kYellow + "  123,456 " + kGreen +
           "01-02-93   " + kCyan + "A game of chess\r\n" + kCyan + "  More chess\r\n" + kWhite + prompt + kGreen},
      {"monochrome", false, "BBS",
       kWhite + "Chess||games\r\n" + kWhite + "A " + name + std::string(kFields) + "A game of chess\r\n" + kWhite +
           "  More chess\r\n" + kWhite + prompt + kWhite},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home.Write("LIST1.TXT", Listing({"|Chess||games", FileLine("GAME.ZIP", "A game of chess"), "|More chess"}));
    home.Write("DISC1.CFG", "Disc\r\n0\r\n1\r\nC:\\FILES " + home.File("LIST1.TXT") + "\r\n");
    TheCaller().colour = row.colour;
    TheCaller().display_suffix = row.suffix;
    ForgetPortActivity();
    PromptTypist typist(clock, {"Q\r"});
    BrowseArea();
    const std::size_t page = port.sent.find("\033[2J\033[H");
    ASSERT_NE(page, std::string::npos);
    const std::string sent = port.sent.substr(page + 7);
    EXPECT_EQ(sent.substr(0, row.expected.size()), row.expected) << door_testing::Visible(sent);
  }
}

TEST_F(RemoteBrowserTest, ListingLineBreaksAndCuts) {
  struct Row {
    const char* name;
    std::string text;
    ListingLineMode mode;
    int line_count;
    std::string expected;
    int used;
    std::string carried;
  };
  const std::string columns = Padded("A.ZIP") + std::string(kFields);
  const std::string d44(44, 'd');
  const std::string pad35(35, ' ');
  const Row rows[] = {
      {"no break: cut at column 77", FileLine("A.ZIP", d44 + "CUT"), ListingLineMode::First, 1,
       columns + d44 + "\r\n", 1, ""},
      {"two breaks: three screen lines", FileLine("A.ZIP", "one\x02two\x02three"), ListingLineMode::First, 1,
       columns + "one\r\n" + pad35 + "two\r\n" + pad35 + "three\r\n", 3, ""},
      {"a piece is cut at 44", FileLine("A.ZIP", d44 + "CUT\x02" + d44 + "CUT"), ListingLineMode::First, 1,
       columns + d44 + "\r\n" + pad35 + d44 + "\r\n", 2, ""},
      {"an empty last piece sends nothing", FileLine("A.ZIP", "one\x02"), ListingLineMode::First, 1,
       columns + "one\r\n", 2, ""},
      {"the page fills inside the description", FileLine("A.ZIP", "one\x02two\x02three"), ListingLineMode::First,
       22, columns + "one\r\n" + pad35 + "two\r\n", 2, "three"},
      {"a carried rest without a break: 36 spaces, not cut", d44 + "MORE", ListingLineMode::Continuation, 1,
       std::string(36, ' ') + d44 + "MORE\r\n", 1, ""},
      {"a carried rest with a break", "two\x02three", ListingLineMode::Continuation, 1,
       pad35 + "two\r\n" + pad35 + "three\r\n", 3, ""},
      {"a line shorter than its columns", "SHORT,", ListingLineMode::First, 1, "SHORT,\r\n", 1, ""},
  };
  TheCaller().colour = false;
  TheCaller().display_suffix = "BBS";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CarryOverText() = "stale";
    ForgetPortActivity();
    EXPECT_EQ(ShowListingLine(row.text, row.line_count, row.mode), row.used);
    EXPECT_EQ(port.sent, row.expected) << door_testing::Visible(port.sent);
    EXPECT_EQ(CarryOverText(), row.carried);
  }
}

TEST_F(RemoteBrowserTest, ColourBreaksCarryTheDescriptionColour) {
  TheCaller().colour = true;
  TheCaller().display_suffix = "CLR";
  ForgetPortActivity();
  EXPECT_EQ(ShowListingLine(FileLine("A.ZIP", "one\x02two\x02three"), 1, ListingLineMode::First), 3);
  const std::string pad35(35, ' ');
  EXPECT_EQ(port.sent, kWhite + Padded("A.ZIP") + kYellow + "  123,456 " + kGreen + "01-02-93   " + kCyan + kCyan +
                           "one\r\n" + pad35 + kCyan + "two\r\n" + pad35 + "three\r\n")
      << door_testing::Visible(port.sent);
}

}  // namespace
}  // namespace door
