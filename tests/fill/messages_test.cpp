#include "fill/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "dos/console.h"
#include "dos/share.h"
#include "fill/msgbase/message_base.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeClock;
using testing_support::SameBytes;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr std::size_t kSentRecord = 37;
constexpr std::size_t kTextRecord = 128;
constexpr std::size_t kHeader = 256;
constexpr std::size_t kIndexEntry = 16;
constexpr std::size_t kNodeRecord = 256;
constexpr std::uint8_t kResting = 0x02;  // read/write, compatibility

// ---- expected bytes, built from the layouts' offsets ----

void PutText(std::string& record, std::size_t offset, std::string_view text) {
  record[offset] = static_cast<char>(text.size());
  record.replace(offset + 1, text.size(), text);
}

// A Message.dat record: the name at 0 (30 characters), the date at 31 (5).
std::string Sent(std::string_view name, std::string_view date) {
  std::string r(kSentRecord, '\0');
  PutText(r, 0, name);
  PutText(r, 31, date);
  return r;
}

std::string TextRecord(std::string_view piece) {
  std::string r(kTextRecord, '\0');
  PutText(r, 0, piece);
  return r;
}

// A length-prefixed text at `offset` of `bytes`.
std::string TextAt(const std::string& bytes, std::size_t offset) {
  if (offset >= bytes.size()) return "<missing>";
  return bytes.substr(offset + 1, static_cast<unsigned char>(bytes[offset]));
}

std::uint32_t Le(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The screen's lines, trailing blanks cut.
std::vector<std::string> ScreenLines() {
  std::vector<std::string> lines;
  const std::string text = platform::ScreenText();
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The screen's first lines up to the last one that is not empty.
std::vector<std::string> UsedScreenLines() {
  std::vector<std::string> lines = ScreenLines();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Every file below `root` with its contents.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    files[name] = entry.is_regular_file() ? testing_support::ReadFile(entry.path().string()) : "<dir>";
  }
  return files;
}

// Moves the fake clock on at every wait, so pauses end; types the keys of a
// script once the screen shows what each step waits for; and stops a test
// that waits for a key it was never given instead of letting it hang.
class TickingIdle : public platform::IdleSource {
 public:
  explicit TickingIdle(FakeClock& clock) : clock_(clock) { platform::AddIdleSource(this); }
  ~TickingIdle() override { platform::RemoveIdleSource(this); }
  TickingIdle(const TickingIdle&) = delete;
  TickingIdle& operator=(const TickingIdle&) = delete;

  // Types `key` once `text` is on the screen `occurrence` times.
  void TypeAt(std::string_view text, char key, std::size_t occurrence = 1) {
    script_.push_back(Step{std::string(text), key, occurrence});
  }
  bool ScriptDone() const { return script_.empty(); }
  int Waits() const { return waits_; }

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    clock_.Advance(kStep);
    if (!script_.empty() && Count(platform::ScreenText(), script_.front().text) >= script_.front().occurrence) {
      platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(script_.front().key), 0});
      script_.pop_front();
    }
    if (++waits_ > kMostWaits) {
      std::fprintf(stderr, "Still waiting for a key; the screen is:\n%s\n", platform::ScreenText().c_str());
      std::abort();
    }
  }

 private:
  struct Step {
    std::string text;
    char key;
    std::size_t occurrence;
  };
  static constexpr std::chrono::milliseconds kStep{10};
  static constexpr int kMostWaits = 6000;
  FakeClock& clock_;
  std::deque<Step> script_;
  int waits_ = 0;
};

// A home directory that is the current directory, with the board's files:
// SFPATH "SF\" holds SFNODE.DAT, whose message base directory is "MSGS\",
// and SFMCONF.DAT; MESSAGEAREA 7. The clock stands at 5 March 2026, 07:08:09.
class MessagesTest : public ::testing::Test {
 public:
  void SetUp() override { Arrange(); }

  // The home as every test starts it; a table of cases arranges it again
  // for each row.
  void Arrange() {
    dos::StartConsole();
    platform::ClearKeyBuffer();
    platform::Screen().Clear();
    door::SetFillDefaults(fill::Settings());
    fill::Settings().sf_path = "SF\\";
    fill::Settings().message_area = "7";
    fill::SetDebugMode(false);
    fill::SendChoice() = 1;
    clock_.SetDate(2026, 3, 5, 4);
    clock_.SetTime(7, 8, 9);
    WriteNodeRecord("MSGS\\");
    home_.Write("SF/SFMCONF.DAT", std::string(128, 'c'));
    fs::create_directories(home_.File("MSGS"));
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    fill::SetDebugMode(false);
    fill::SendChoice() = 0;
  }

  void WriteNodeRecord(std::string_view message_base_dir, std::size_t size = kNodeRecord) {
    std::string node(kNodeRecord, 'n');
    PutText(node, 105, message_base_dir);
    home_.Write("SF/SFNODE.DAT", node.substr(0, size));
  }

  std::string Base(std::string_view extension, std::string_view number = "07") const {
    return home_.Read("MSGS/SFMSG" + std::string(number) + std::string(extension));
  }

  static door::RequestRecord Request(std::string_view caller, std::string_view file) {
    door::RequestRecord request;
    request.caller_name = caller;
    request.file_name = file;
    request.disc = 1;
    request.area = 1;
    request.date = "03 01";
    return request;
  }

  // The handle the next open gets: the same before and after an operation
  // that closed everything it opened.
  platform::DosHandle NextHandle() const {
    probe_.Write("PROBE", "");
    const auto probe = platform::DosOpen(probe_.File("PROBE"), platform::OpenMode::ReadOnly);
    // Opened only to learn the next handle's number.
    (void)platform::DosClose(probe.value);
    return probe.value;
  }

  TempDir probe_;  // outside the home, so probing changes nothing there
  TempDir home_;
  ScopedCurrentDir cwd_{home_.path()};
  FakeClock clock_;
  TickingIdle ticking_{clock_};
};

// ---- ProperCase and CapitalizeFirst ----

TEST(ProperCaseTest, LowersAndCapitalisesEachWord) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"capitals", "JOHN SMITH", "John Smith"},
      {"two blanks kept", "JOHN  SMITH", "John  Smith"},
      {"apostrophe inside a word", "O'BRIEN", "O'brien"},
      {"hyphen inside a word", "MARY-JANE", "Mary-jane"},
      {"already mixed case", "mIxEd cAsE", "Mixed Case"},
      {"leading blank", " JOHN", " John"},
      {"trailing blank", "JOHN ", "John "},
      {"digits", "1ST 2ND PLACE", "1st 2nd Place"},
      {"digit after a blank", "ROOM 101B", "Room 101b"},
      {"a tab is not a blank", "A\tB", "A\tb"},
      {"code page 437 letters stay", "\x8e" "BC \x99X", "\x8e" "bc \x99x"},
      {"one letter", "a", "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fill::ProperCase(row.text), row.expected);
  }
}

TEST(CapitalizeFirstTest, LowersAllButTheFirstCharacter) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"capitals", "MYFILE.ZIP", "Myfile.zip"},
      {"lower case", "myfile.zip", "Myfile.zip"},
      {"already mixed case", "mYfIlE.ZiP", "Myfile.zip"},
      {"blanks start no word", "TWO WORDS", "Two words"},
      {"trailing blanks kept", "A.ZIP   ", "A.zip   "},
      {"leading digit", "1FILE.ZIP", "1file.zip"},
      {"leading blank", " X", " x"},
      {"code page 437 letter first", "\x8e" "ND", "\x8e" "nd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fill::CapitalizeFirst(row.text), row.expected);
  }
}

// ---- the SentRecord layout ----

TEST(SentRecordTest, EncodesFieldByFieldAndDecodesLengthsBeyondTheField) {
  const auto bytes = fill::Encode(fill::SentRecord{"John Smith", "03 05"});
  EXPECT_TRUE(SameBytes(Sent("John Smith", "03 05"), std::string(bytes.begin(), bytes.end())));

  std::string damaged = Sent(std::string(30, 'N'), "03 05");
  damaged[0] = static_cast<char>(200);
  damaged[31] = static_cast<char>(6);
  std::array<std::uint8_t, kSentRecord> raw{};
  std::copy(damaged.begin(), damaged.end(), raw.begin());
  const fill::SentRecord decoded = fill::DecodeSent(raw);
  EXPECT_EQ(decoded.caller_name.str(), std::string(30, 'N'));
  EXPECT_EQ(decoded.date.str(), "03 05");
}

// ---- AlreadySentToday and Message.dat ----

TEST_F(MessagesTest, MessageDatAfterMessagesOnOneDayAndOnTheNext) {
  EXPECT_FALSE(fill::AlreadySentToday("JOHN SMITH"));
  const std::string first = Sent("JOHN SMITH", "03 05");
  EXPECT_TRUE(SameBytes(first, home_.Read("Message.dat")));

  {
    SCOPED_TRACE("the same caller again the same day");
    platform::Screen().Clear();
    const auto before = platform::MonotonicNow();
    EXPECT_TRUE(fill::AlreadySentToday("JOHN SMITH"));
    EXPECT_GE(platform::MonotonicNow() - before, 1200ms) << "no pause after the notice";
    EXPECT_TRUE(SameBytes(first, home_.Read("Message.dat")));
    const std::vector<std::string> expected = {"", "Message has already been sent to JOHN SMITH today."};
    EXPECT_EQ(UsedScreenLines(), expected);
  }

  EXPECT_FALSE(fill::AlreadySentToday("MARY JONES"));
  const std::string second = first + Sent("MARY JONES", "03 05");
  EXPECT_TRUE(SameBytes(second, home_.Read("Message.dat")));

  {
    SCOPED_TRACE("the next day");
    clock_.SetDate(2026, 3, 6, 5);
    EXPECT_FALSE(fill::AlreadySentToday("JOHN SMITH"));
    EXPECT_TRUE(SameBytes(second + Sent("JOHN SMITH", "03 06"), home_.Read("Message.dat")));
    EXPECT_TRUE(fill::AlreadySentToday("JOHN SMITH"));
    EXPECT_TRUE(SameBytes(second + Sent("JOHN SMITH", "03 06"), home_.Read("Message.dat")));
  }
  EXPECT_EQ(dos::DefaultOpenMode(), kResting);
}

// What an existing Message.dat answers for "JOHN SMITH" on 03 05, and what it
// holds afterwards.
TEST_F(MessagesTest, AlreadySentTodayOnExistingMessageDat) {
  const std::string john_today = Sent("JOHN SMITH", "03 05");
  const std::string mary_today = Sent("MARY JONES", "03 05");
  struct Row {
    const char* name;
    std::string before;
    std::string caller;
    bool expected;
    std::string after;
  };
  const Row rows[] = {
      {"empty file", "", "JOHN SMITH", false, john_today},
      {"recorded today, after another", mary_today + john_today, "JOHN SMITH", true, mary_today + john_today},
      {"recorded today, before another", john_today + mary_today, "JOHN SMITH", true, john_today + mary_today},
      {"recorded yesterday only", Sent("JOHN SMITH", "03 04"), "JOHN SMITH", false,
       Sent("JOHN SMITH", "03 04") + john_today},
      {"same day last month", Sent("JOHN SMITH", "02 05"), "JOHN SMITH", false,
       Sent("JOHN SMITH", "02 05") + john_today},
      {"names compare exactly, case too", Sent("John Smith", "03 05"), "JOHN SMITH", false,
       Sent("John Smith", "03 05") + john_today},
      {"a name of 35 characters is cut to 30", Sent(std::string(30, 'A'), "03 05"), std::string(35, 'A'), true,
       Sent(std::string(30, 'A'), "03 05")},
      {"a name of 35 characters is recorded cut", "", std::string(35, 'B'), false, Sent(std::string(30, 'B'), "03 05")},
      {"partial last record is not read and is overwritten", mary_today + std::string(20, 'x'), "JOHN SMITH", false,
       mary_today + john_today},
      {"partial record of the caller today does not count", john_today.substr(0, kSentRecord - 1), "JOHN SMITH",
       false, john_today},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("Message.dat", row.before);
    EXPECT_EQ(fill::AlreadySentToday(row.caller), row.expected);
    EXPECT_TRUE(SameBytes(row.after, home_.Read("Message.dat")));
  }
}

TEST_F(MessagesTest, AlreadySentTodayFindsMessageDatWhateverItsCase) {
  home_.Write("MESSAGE.DAT", Sent("JOHN SMITH", "03 05"));
  EXPECT_TRUE(fill::AlreadySentToday("JOHN SMITH"));
  EXPECT_FALSE(fill::AlreadySentToday("MARY JONES"));
  EXPECT_TRUE(SameBytes(Sent("JOHN SMITH", "03 05") + Sent("MARY JONES", "03 05"), home_.Read("MESSAGE.DAT")));
  EXPECT_FALSE(fs::exists(home_.File("Message.dat"))) << "a second Message.dat was created";
}

// A Message.dat that is there but cannot be opened is not created over: the
// program ends with its run-time error.
TEST_F(MessagesTest, AMessageDatThatCannotBeOpenedEndsWithItsRuntimeError) {
  fs::create_directories(home_.File("Message.dat"));
  EXPECT_EXIT(fill::AlreadySentToday("JOHN SMITH"), ::testing::ExitedWithCode(5), "Runtime error 5 at");
  EXPECT_TRUE(fs::is_directory(home_.File("Message.dat")));
}

// ---- the messages in the message base ----

TEST_F(MessagesTest, TheFourBodiesInTheMessageBase) {
  struct Row {
    const char* name;
    bool send_one_message;
    bool filled;
    std::string file_name;
    std::string text;
  };
  const Row rows[] = {
      {"one message, filled", true, true, "MYFILE.ZIP  ",
       "Your file requests have been filled.\001You may download the files from the Tolvane door.\001"},
      {"one message, not filled", true, false, "MYFILE.ZIP  ", "Your file requests could not be filled.\001"},
      {"each file, filled", false, true, "MYFILE.ZIP  ",
       "Your request of the file Myfile.zip has been filled.\001You may download it from the Tolvane door.\001"},
      {"each file, not filled", false, false, "MYFILE.ZIP  ",
       "Your request of the file Myfile.zip could not be filled.\001"},
      {"each file, a name cut before its first blank", false, false, "READ ME.TXT",
       "Your request of the file Read could not be filled.\001"},
      {"each file, twelve characters", false, true, "ABCDEFGH.ZIP",
       "Your request of the file Abcdefgh.zip has been filled.\001You may download it from the Tolvane door.\001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* extension : {".DAT", ".PTR", ".IDX"}) fs::remove(home_.File(std::string("MSGS/SFMSG07") + extension));
    fill::Settings().send_one_message = row.send_one_message;
    fill::SendChoice() = 1;

    fill::SendCallerMessage(Request("JOHN  O'BRIEN", row.file_name), row.filled);

    EXPECT_EQ(fill::MessageBody(row.send_one_message, row.filled, row.file_name), row.text);
    EXPECT_TRUE(SameBytes(TextRecord(row.text), Base(".DAT")));
    const std::string header = Base(".PTR");
    ASSERT_EQ(header.size(), kHeader);
    EXPECT_EQ(TextAt(header, 0), "03-05-26 07:08:09");
    EXPECT_EQ(TextAt(header, 18), "Tolvane");
    EXPECT_EQ(TextAt(header, 49), "John  O'brien");
    EXPECT_EQ(TextAt(header, 111), "Requested Files");
    EXPECT_EQ(header.substr(152, 8), std::string("\0\0\0\0\0\1\0\0", 8));
    EXPECT_EQ(Le(header, 160, 2), 0u) << "first text record";
    EXPECT_EQ(Le(header, 162, 2), 1u) << "text record count";
    EXPECT_EQ(Le(header, 164, 2), 7u) << "conference";
    EXPECT_EQ(Le(header, 166, 4), 1u) << "message number";
    const std::string index = Base(".IDX");
    ASSERT_EQ(index.size(), kIndexEntry);
    EXPECT_EQ(Le(index, 0, 4), fill::NameCrc("Tolvane"));
    EXPECT_EQ(Le(index, 4, 4), fill::NameCrc("John  O'brien"));
    EXPECT_EQ(fill::SendChoice(), 1) << "a message that went through leaves the choice";
  }
}

TEST_F(MessagesTest, TheHeaderDateTakesTwoDigitsForEveryNumber) {
  struct Row {
    const char* name;
    int year, month, day, hour, minute, second;
    const char* expected;
  };
  const Row rows[] = {
      {"one-digit numbers", 2009, 1, 2, 3, 4, 5, "01-02-09 03:04:05"},
      {"two-digit numbers", 2025, 12, 31, 23, 59, 58, "12-31-25 23:59:58"},
      {"a year ending in 00", 2100, 6, 15, 0, 0, 0, "06-15-00 00:00:00"},
  };
  std::size_t messages = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock_.SetDate(row.year, row.month, row.day, 1);
    clock_.SetTime(row.hour, row.minute, row.second);
    fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);
    ++messages;
    const std::string headers = Base(".PTR");
    ASSERT_EQ(headers.size(), messages * kHeader);
    EXPECT_EQ(TextAt(headers, (messages - 1) * kHeader), row.expected);
  }
}

// MESSAGEAREA read as a number names the conference files and the header's
// conference.
TEST_F(MessagesTest, MessageAreaSelectsTheConference) {
  struct Row {
    const char* area;
    const char* number;  // in the file names
    std::uint32_t conference;
  };
  const Row rows[] = {{"7", "07", 7}, {"12", "12", 12}, {"123", "123", 123}, {"X", "00", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.area);
    fill::Settings().message_area = row.area;
    fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);
    const std::string header = Base(".PTR", row.number);
    ASSERT_EQ(header.size(), kHeader);
    EXPECT_EQ(Le(header, 164, 2), row.conference);
    EXPECT_EQ(Base(".DAT", row.number).size(), kTextRecord);
    EXPECT_EQ(Base(".IDX", row.number).size(), kIndexEntry);
  }
}

// The way the fill pass uses both with SENDONEMESSAGE on: three requests of
// one caller on one day give one message, written for the first.
TEST_F(MessagesTest, OneMessageADayForThreeRequestsOfOneCaller) {
  fill::Settings().send_one_message = true;
  const bool filled[] = {false, true, true};
  for (const bool outcome : filled) {
    if (!fill::AlreadySentToday("JOHN SMITH")) fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), outcome);
  }
  EXPECT_TRUE(SameBytes(TextRecord("Your file requests could not be filled.\001"), Base(".DAT")));
  EXPECT_EQ(Base(".PTR").size(), kHeader);
  EXPECT_TRUE(SameBytes(Sent("JOHN SMITH", "03 05"), home_.Read("Message.dat")));
  EXPECT_EQ(Count(platform::ScreenText(), "Message has already been sent to JOHN SMITH today."), 2u);
}

// Shown for every message, also outside debug mode; nothing waits for a key.
TEST_F(MessagesTest, OutsideDebugModeOnlyTheWriterLinesAreShown) {
  fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);
  const std::vector<std::string> expected = {"", "Writing SFMSG.DAT", "Writing SFMSG.PTR", "Writing SFMSG.IDX"};
  EXPECT_EQ(UsedScreenLines(), expected);
  EXPECT_FALSE(platform::KeyAvailable());
}

TEST_F(MessagesTest, DebugModeShowsTheConferenceAndTheResultAndWaitsAfterEach) {
  fill::SetDebugMode(true);
  ticking_.TypeAt("Press any key...", 'a', 1);
  ticking_.TypeAt("Press any key...", 'b', 2);

  fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);

  EXPECT_TRUE(ticking_.ScriptDone()) << "a key wait was missing";
  EXPECT_FALSE(platform::KeyAvailable()) << "a key was left unread";
  const std::vector<std::string> expected = {
      "Message conference 7 selected.",
      "Press any key...",
      "",
      "Writing SFMSG.DAT",
      "Writing SFMSG.PTR",
      "Writing SFMSG.IDX",
      "Above you should see these 3 lines:",
      "  Writing SFMSG.DAT",
      "  Writing SFMSG.PTR",
      "  Writing SFMSG.IDX",
      "Error = 0",
      "If you don't see all of these, please let me know the error #.",
      "Press any key...",
  };
  EXPECT_EQ(UsedScreenLines(), expected);
  EXPECT_EQ(Base(".PTR").size(), kHeader);
}

// A refused text lock: nothing is posted, the code shows only in debug mode,
// and the choice stays.
TEST_F(MessagesTest, AFailedPostingShowsOnlyInDebugModeAndLeavesTheChoice) {
  home_.Write("MSGS/SFMSG07.DAT", "");
  const auto holder = platform::DosOpen(home_.File("MSGS/SFMSG07.DAT"),
                                        platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(platform::DosLock(holder.value, 0, kTextRecord), platform::DosError::None);
  struct Row {
    const char* name;
    bool debug;
    std::uint8_t choice;
  };
  const Row rows[] = {{"outside debug mode", false, 1}, {"in debug mode", true, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Screen().Clear();
    fill::SetDebugMode(row.debug);
    fill::SendChoice() = row.choice;
    if (row.debug) {
      ticking_.TypeAt("Press any key...", 'a', 1);
      ticking_.TypeAt("Press any key...", 'b', 2);
    }

    fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);

    const std::string screen = platform::ScreenText();
    EXPECT_EQ(Count(screen, "Error = 1001"), row.debug ? 1u : 0u) << screen;
    const std::vector<std::string> lines = ScreenLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Writing SFMSG.DAT"), 1) << screen;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Writing SFMSG.PTR"), 0) << "the writer went on past the text";
    EXPECT_EQ(fill::SendChoice(), row.choice);
    EXPECT_TRUE(ticking_.ScriptDone());
    EXPECT_EQ(Base(".DAT"), "");
    EXPECT_EQ(Base(".PTR"), "");
    EXPECT_EQ(Base(".IDX"), "");
  }
  // Only held to be in the way.
  (void)platform::DosClose(holder.value);
}

// The message base cannot be reached: the message, a key, SendChoice 3, no
// file changed or left open, and the call returns so the fill pass goes on.
TEST_F(MessagesTest, AnUnreachableMessageBaseStopsMessagingForTheRun) {
  struct Row {
    const char* name;
    std::function<void(MessagesTest&)> arrange;
    std::vector<std::string> screen;
  };
  const std::string check = "Check the SfPath setting in Tolvn.cfg.";
  const std::string press = "Press any key to continue...";
  const Row rows[] = {
      {"SFNODE.DAT missing", [](MessagesTest& t) { fs::remove(t.home_.File("SF/SFNODE.DAT")); },
       {"Error opening Sfnode.dat : 2", check, press}},
      {"SFPATH directory missing", [](MessagesTest&) { fill::Settings().sf_path = "NOPE\\"; },
       {"Error opening Sfnode.dat : 3", check, press}},
      {"SFNODE.DAT of 255 bytes", [](MessagesTest& t) { t.WriteNodeRecord("MSGS\\", 255); },
       {"Error opening Sfnode.dat : 100", check, press}},
      {"SFNODE.DAT empty", [](MessagesTest& t) { t.WriteNodeRecord("MSGS\\", 0); },
       {"Error opening Sfnode.dat : 100", check, press}},
      {"SFMCONF.DAT missing", [](MessagesTest& t) { fs::remove(t.home_.File("SF/SFMCONF.DAT")); },
       {"Error opening Sfmconf.dat : 2", check, press}},
      {"MessageBaseDir does not exist", [](MessagesTest& t) { t.WriteNodeRecord("NOSUCH\\"); },
       {"", "Error: 1003 trying to open message conference files.", press}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrange();
    row.arrange(*this);
    home_.Write("Message.dat", Sent("JOHN SMITH", "03 05"));
    ticking_.TypeAt(press, 'k');
    const platform::DosHandle next = NextHandle();
    const auto before = Snapshot(home_.path());

    fill::SendCallerMessage(Request("JOHN SMITH", "A.ZIP"), true);

    EXPECT_EQ(UsedScreenLines(), row.screen);
    EXPECT_TRUE(ticking_.ScriptDone()) << "no wait for a key";
    EXPECT_FALSE(platform::KeyAvailable());
    EXPECT_EQ(fill::SendChoice(), 3);
    EXPECT_EQ(Snapshot(home_.path()), before);
    EXPECT_EQ(NextHandle(), next) << "a handle was left open";
    EXPECT_EQ(dos::DefaultOpenMode(), kResting);
  }
}

}  // namespace
