/*
 * Drives the request editor with queued keys and checks two results: the bytes of REQUESTS.DAT and
 * the cells on the screen. The fixture writes the records into a temporary current directory, a
 * test queues its keys and calls fill::EditRequests, and the complete file is then compared, so
 * damage to a neighbouring record is seen too. Where a test needs the screen in the middle of an
 * edit, KeyScript copies it during a key wait and then types the next keys. Screen, console
 * window, key buffer and settings are shared by the process and are reset around each test.
 */
#include "fill/editing.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "dos/console.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

// Disc, area and filled are neighbouring bytes of the same type, so swapped arguments compile
// without a word; the order is disc, area, filled. The date is month, blank, day, as in "03 10".
door::RequestRecord Record(std::string_view caller, std::string_view file, std::uint8_t disc, std::uint8_t area,
                           std::uint8_t filled, std::string_view date) {
  door::RequestRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.disc = disc;
  r.area = area;
  r.filled = filled;
  r.date = date;
  return r;
}

// Gives a record as it stands in the file, so expected file contents can be built by joining
// records.
std::string Bytes(const door::RequestRecord& r) {
  const auto bytes = door::Encode(r);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void PushKeys(std::string_view keys) {
  // A second byte of 0 marks an ordinary character; an extended key is the reverse, a 0 and then
  // its scan code.
  for (const char c : keys) platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(c), 0});
}

// `length` characters of a screen row from `column` (1-based), as stored.
std::string Cells(const platform::Video& video, int row, int column, int length) {
  // Returns the raw screen bytes, not UTF-8, so line characters are compared as values such as
  // "\xB3". The stretch must end within the row.
  std::string text;
  for (int i = 0; i < length; ++i) text += static_cast<char>(video.At(row - 1, column - 1 + i).character);
  return text;
}

std::string Row(int row) {
  std::string text = Cells(platform::Screen(), row, 1, platform::kScreenColumns);
  // On an empty row the search gives npos, and npos + 1 is 0, so the whole text is erased and the
  // result is an empty string.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Types keys once the screen shows what the editing waits for, keeping a copy
// of the screen as it was at that moment; stops a test that waits for a key it
// was never given.
class KeyScript : public platform::IdleSource {
 public:
  // Remembers the process that made it, because a forked child inherits the registration too.
  explicit KeyScript(FakeClock& clock) : clock_(clock), owner_(getpid()) { platform::AddIdleSource(this); }
  ~KeyScript() override { platform::RemoveIdleSource(this); }
  KeyScript(const KeyScript&) = delete;
  KeyScript& operator=(const KeyScript&) = delete;

  // Steps are worked off strictly in order: a later text is not looked for until the one before it
  // has appeared and been answered.
  void TypeAt(std::string_view text, std::string_view keys) {
    script_.push_back(Step{std::string(text), std::string(keys)});
  }
  const std::vector<platform::Video>& snapshots() const { return snapshots_; }

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    // In any other process the script stays still, so its keys and snapshots belong to the test
    // itself.
    if (getpid() != owner_) return;
    // Each poll moves the fake clock on, so code that reads that clock sees time pass while it
    // waits for a key.
    clock_.Advance(55ms);
    if (!script_.empty() && platform::ScreenText().find(script_.front().text) != std::string::npos) {
      // The copy is made before the keys are pushed, so it shows the prompt still unanswered. At
      // most one step is done per poll.
      snapshots_.push_back(platform::Screen());
      PushKeys(script_.front().keys);
      script_.pop_front();
    }
    // The limit runs on real time; the fake clock jumps ahead with each poll and would reach it
    // far too early.
    if (std::chrono::steady_clock::now() > deadline_) {
      std::fprintf(stderr, "The editing is still waiting for a key; the screen is:\n%s\n",
                   platform::ScreenText().c_str());
      std::abort();
    }
  }

 private:
  struct Step {
    std::string text;
    std::string keys;
  };
  FakeClock& clock_;
  pid_t owner_;
  std::deque<Step> script_;
  std::vector<platform::Video> snapshots_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 30s;
};

class EditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Screen().Clear();
    dos::StartConsole();
    platform::ClearKeyBuffer();
    // Starts from default settings, so a test depends on nothing but the disc count set below,
    // which also appears in the "[1..3]" prompt.
    fill::Settings() = door::FillConfig{};
    fill::Settings().number_of_discs = 3;
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    // The editor narrows the console window for its box; the full screen is put back here so the
    // next test does not write inside it.
    dos::Window(1, 1, 80, 25);
    fill::Settings() = saved_settings_;
  }

  // The tail goes behind the last whole record and imitates a file that ends in the middle of one.
  void WriteRequests(const std::vector<door::RequestRecord>& records, std::string_view tail = {}) {
    std::string bytes;
    for (const auto& r : records) bytes += Bytes(r);
    home_.Write("REQUESTS.DAT", bytes + std::string(tail));
  }
  std::string Requests() const { return home_.Read("REQUESTS.DAT"); }

  // Copied while the fixture is being built, before SetUp overwrites the settings, so TearDown can
  // put them back.
  door::FillConfig saved_settings_ = fill::Settings();
  FakeClock clock_;
  TempDir home_;
  ScopedCurrentDir current_dir_{home_.path()};
  // Holds a reference to clock_, so it has to be declared after it and is destroyed before it.
  KeyScript script_{clock_};
};

TEST_F(EditingTest, EachEditWritesItsChangeIntoTheRecordsOwnPlace) {
  const door::RequestRecord alice = Record("ALICE", "A.ZIP", 1, 2, 0, "03 10");
  const door::RequestRecord bob = Record("BOB", "B.ZIP", 2, 5, 0, "03 11");
  const door::RequestRecord carol = Record("CAROL", "C.ZIP", 3, 7, 1, "03 12");
  // A request already out of range (beyond NUMBEROFDISCS 3 and any sane area).
  const door::RequestRecord far = Record("DAVE", "D.ZIP", 200, 250, 0, "03 13");
  // Takes the record by value and returns the changed copy, so the originals stay as the starting
  // contents for each case.
  const auto with = [](door::RequestRecord r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    std::string keys;
    // The three records as the file must hold them afterwards. Alice is never edited and so has no
    // field here.
    door::RequestRecord bob, carol, far;
    const char* note;  // on the screen afterwards, or nullptr
  };
  // In "bfn", b picks the second entry, f toggles it and n declines another edit; q and x leave
  // without that question. Numbers are reduced modulo 256, so 300 becomes 300 - 256 = 44. With
  // four requests on the page, e picks nothing and the x after it leaves.
  const Case cases[] = {
      {"F sets the flag of a pending request", "bfn", with(bob, [](auto& r) { r.filled = 1; }), carol, far, nullptr},
      {"F clears the flag of a filled request", "CFN", bob, with(carol, [](auto& r) { r.filled = 0; }), far, nullptr},
      {"R removes by the caller name and keeps the rest", "brn", with(bob, [](auto& r) { r.caller_name = "DELETED"; }),
       carol, far, nullptr},
      {"D takes the disc typed", "bd3\rn", with(bob, [](auto& r) { r.disc = 3; }), carol, far, nullptr},
      {"A takes the area typed", "ba17\rn", with(bob, [](auto& r) { r.area = 17; }), carol, far, nullptr},
      {"blanks around the number", "ba 9 \rn", with(bob, [](auto& r) { r.area = 9; }), carol, far, nullptr},
      {"backspace takes back a digit", "ba12\b4\rn", with(bob, [](auto& r) { r.area = 14; }), carol, far, nullptr},
      {"a disc beyond NUMBEROFDISCS is taken as typed", "bd9\rn", with(bob, [](auto& r) { r.disc = 9; }), carol, far,
       nullptr},
      {"disc 0 is taken as typed", "bd0\rn", with(bob, [](auto& r) { r.disc = 0; }), carol, far, nullptr},
      {"a number above 255 keeps its low 8 bits", "bd300\rn", with(bob, [](auto& r) { r.disc = 44; }), carol, far,
       nullptr},
      {"a long number keeps its low 8 bits", "ba99999999999999999999\rn",
       with(bob, [](auto& r) { r.area = 255; }),  // 10^20 - 1 is 255 modulo 256
       carol, far, nullptr},
      {"letters leave the record unchanged", "bdabc\rn", bob, carol, far, "Not a number. Request not changed."},
      {"an empty answer leaves it unchanged", "ba\rn", bob, carol, far, "Not a number. Request not changed."},
      {"a sign leaves it unchanged", "bd-3\rn", bob, carol, far, "Not a number. Request not changed."},
      {"a blank inside leaves it unchanged", "ba1 2\rn", bob, carol, far, "Not a number. Request not changed."},
      {"Q writes nothing", "bq", bob, carol, far, nullptr},
      {"X at the list leaves", "x", bob, carol, far, nullptr},
      {"Enter on the last page leaves", "\r", bob, carol, far, nullptr},
      {"a letter beyond the page does nothing", "ex", bob, carol, far, nullptr},
      {"a request out of range is edited like any other", "dfn", bob, carol,
       with(far, [](auto& r) { r.filled = 1; }), nullptr},
      {"and can be given a disc in range", "dd2\rn", bob, carol, with(far, [](auto& r) { r.disc = 2; }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "partial" tail must come through each edit unchanged, neither listed, overwritten nor
    // cut off.
    WriteRequests({alice, bob, carol, far}, "partial");
    platform::Screen().Clear();
    dos::StartConsole();
    platform::ClearKeyBuffer();
    PushKeys(c.keys);
    fill::EditRequests();
    EXPECT_EQ(Requests(), Bytes(alice) + Bytes(c.bob) + Bytes(c.carol) + Bytes(c.far) + "partial");
    if (c.note != nullptr) {
      EXPECT_NE(platform::ScreenText().find(c.note), std::string::npos);
    }
  }
}

// A list line as the editing lays it out: each part written at its column,
// over whatever a longer part before it left there.
std::string ListLine(char letter, const door::RequestRecord& r) {
  // Builds the expected row by overwriting a blank line at fixed 1-based columns. A caller name
  // starts at column 3, so its characters from the 21st on are covered by "File: " at column 23.
  // The order of the calls therefore matters.
  std::string line(80, ' ');
  const auto put = [&line](int column, const std::string& text) { line.replace(column - 1, text.size(), text); };
  put(1, std::string(1, letter) + " " + r.caller_name.str());
  put(23, "File: " + r.file_name.str());
  put(41, std::string("  Filled: ") + (r.filled != 0 ? "TRUE" : "FALSE"));
  put(57, " Disc #: " + std::to_string(r.disc));
  put(68, " Area #: " + std::to_string(r.area));
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

constexpr std::string_view kPagePrompt = "Press enter to continue or choose request to edit, e<X>it:";

TEST_F(EditingTest, ToggledTwiceARequestIsBackToItsFirstState) {
  const std::vector<door::RequestRecord> records = {Record("ALICE", "A.ZIP", 1, 2, 0, "03 10"),
                                                    Record("BOB", "B.ZIP", 2, 5, 1, "03 11")};
  WriteRequests(records);
  const std::string before = Requests();
  PushKeys("bfy");
  PushKeys("bfn");
  fill::EditRequests();
  EXPECT_EQ(Requests(), before);
  // Y lists the requests anew from the first, as the first change left them.
  door::RequestRecord toggled_once = records[1];
  // The file holds TRUE again after the second toggle, but the list was drawn before it, so the
  // screen still has to say FALSE.
  toggled_once.filled = 0;
  EXPECT_EQ(Row(1), ListLine('A', records[0]));
  EXPECT_EQ(Row(2), ListLine('B', toggled_once));
  EXPECT_EQ(Row(3), kPagePrompt);
}


TEST_F(EditingTest, FiftyRequestsArePagedInTwentyThreesLetteredOnEachPage) {
  std::vector<door::RequestRecord> records;
  for (int i = 0; i < 50; ++i) {
    records.push_back(Record("CALLER" + std::to_string(i), "F" + std::to_string(i) + ".ZIP", 1, 1, 0, "03 10"));
  }
  WriteRequests(records);
  const std::string before = Requests();

  // Enter through the three pages: the third page's Enter returns. The list
  // scrolls on: the screen ends with page 2 from its F (record 28) to its W
  // (record 45), then page 3, A to D (records 46 to 49).
  PushKeys("\r\r\r");
  fill::EditRequests();
  EXPECT_EQ(Requests(), before);
  // The pages write 23 + 1, 23 + 1 and 4 + 1 lines, 53 in all, and the last Enter moves to a 54th.
  // On 25 rows the first 29 are gone: page 1 with its prompt, and entries A to E of page 2.
  for (int row = 1; row <= 18; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(Row(row), ListLine(static_cast<char>('F' + row - 1), records[static_cast<std::size_t>(27 + row)]));
  }
  EXPECT_EQ(Row(19), kPagePrompt);
  for (int row = 20; row <= 23; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(Row(row), ListLine(static_cast<char>('A' + row - 20), records[static_cast<std::size_t>(26 + row)]));
  }
  EXPECT_EQ(Row(24), kPagePrompt);
  EXPECT_EQ(Row(25), "");

  // On the third page E is beyond its last entry; D is record 49.
  platform::Screen().Clear();
  dos::StartConsole();
  // Two Enters lead to the third page, which starts at record 46. E is ignored there, and d picks
  // 46 + 3 = 49, so the letter has to be added to the start of the page and not to the start of
  // the file.
  PushKeys("\r\rEdfn");
  fill::EditRequests();
  records[49].filled = 1;
  std::string after;
  for (const auto& r : records) after += Bytes(r);
  EXPECT_EQ(Requests(), after);
}

// Brings a text to an exact width, which also means cutting one that is too long.
std::string Padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

TEST_F(EditingTest, TheListLineAndTheEditBoxAreLaidOutInTheirColours) {
  struct Case {
    const char* name;
    door::RequestRecord record;
  };
  const Case cases[] = {
      {"a short request", Record("ALICE", "FILE.ZIP", 2, 5, 0, "03 05")},
      {"the longest name and file, cut at the box's edge",
       Record("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "LONGFILE.ZIP", 255, 255, 1, "12 31")},
  };
  const std::string side = "\xB3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRequests({c.record});
    const std::string before = Requests();
    platform::Screen().Clear();
    dos::StartConsole();
    // A script of its own for each case, besides the fixture's empty one, so that exactly one
    // snapshot belongs to the case.
    KeyScript script(clock_);
    // The a may be read at once, but q is held back until the box's question is visible; otherwise
    // the box could be gone before it was copied.
    PushKeys("a");
    script.TypeAt(" Choose which to edit:", "q");
    fill::EditRequests();
    EXPECT_EQ(Requests(), before);
    // An ASSERT, because front() below needs the snapshot to exist.
    ASSERT_EQ(script.snapshots().size(), 1u);
    const platform::Video& screen = script.snapshots().front();

    std::string list = Cells(screen, 1, 1, 80);
    list.erase(list.find_last_not_of(' ') + 1);
    EXPECT_EQ(list, ListLine('A', c.record));
    EXPECT_EQ(Cells(screen, 2, 1, static_cast<int>(kPagePrompt.size())), kPagePrompt);
    // The columns are where the visible words begin, behind any leading blanks: "  Filled: " is
    // written at 41, so its label starts at 43 and the flag at 51. Labels are 0x0F, values 0x0C
    // and the letter 0x0E.
    struct Colour {
      const char* part;
      int column;
      std::uint8_t attribute;
    } colours[] = {{"letter", 1, 0x0E}, {"caller", 3, 0x0C},  {"File:", 23, 0x0F}, {"file", 29, 0x0C},
                   {"Filled:", 43, 0x0F}, {"flag", 51, 0x0C}, {"Disc #:", 58, 0x0F}, {"disc", 66, 0x0C},
                   {"Area #:", 69, 0x0F}, {"area", 77, 0x0C}};
    for (const Colour& colour : colours) {
      SCOPED_TRACE(colour.part);
      EXPECT_EQ(screen.At(0, colour.column - 1).attribute, colour.attribute);
    }

    const door::RequestRecord& r = c.record;
    const std::string filled = r.filled != 0 ? "TRUE" : "FALSE";
    const std::string date = r.date.str();
    // Each line is 53 cells: an edge, 51 inside and an edge. The title has 19 characters between
    // two runs of 16, which makes 51. The long request's text would need 63, so it is cut inside
    // the file name, and the right edge must still be intact.
    const std::vector<std::string> box = {
        "\xD5" + std::string(16, '\xCD') + "[Request Edit Menu]" + std::string(16, '\xCD') + "\xB8",
        (side + Padded(" " + r.caller_name.str() + " requested " + r.file_name.str() + " on " + date.substr(0, 2) +
                           "/" + date.substr(3, 2),
                       51))
                .substr(0, 52) +
            side,
        side + Padded(" Filled: " + filled + "    Disc #: " + std::to_string(r.disc) + "    Area#: " +
                          std::to_string(r.area),
                      51) +
            side,
        side + Padded("  [F].. Toggle Filled", 51) + side,
        side + Padded("  [R].. Remove Request", 51) + side,
        side + Padded("  [D].. Change Disc", 51) + side,
        side + Padded("  [A].. Change Area Number", 51) + side,
        side + Padded("  [Q].. Quit", 51) + side,
        side + Padded(" Choose which to edit:", 51) + side,
        "\xC0" + std::string(51, '\xC4') + "\xD9",
    };
    // The box covers rows 7 to 16 and columns 14 to 66. Cells takes 1-based rows and At 0-based
    // ones, hence 7 + row and 6 + row.
    for (int row = 0; row < 10; ++row) {
      SCOPED_TRACE("box row " + std::to_string(row + 1));
      EXPECT_EQ(Cells(screen, 7 + row, 14, 53), box[static_cast<std::size_t>(row)]);
      for (int column = 14; column <= 66; ++column) EXPECT_EQ(screen.At(6 + row, column - 1).attribute, 0x1F);
    }
    // Outside the box nothing was written.
    EXPECT_EQ(Cells(screen, 10, 13, 1), " ");
    EXPECT_EQ(Cells(screen, 10, 67, 1), " ");
    // The cursor waits after the question, and Q gives back the whole screen.
    EXPECT_EQ(screen.cursor_row(), 14);
    EXPECT_EQ(screen.cursor_column(), 36);
    // Read from the live console after EditRequests has returned, not from the snapshot.
    const dos::ConsoleWindow w = dos::CurrentWindow();
    EXPECT_EQ(std::vector<int>({w.left, w.top, w.right, w.bottom}), std::vector<int>({1, 1, 80, 25}));
  }
}

TEST_F(EditingTest, AnswersAreWrittenInsideTheBoxWhichScrollsBetweenItsEdges) {
  WriteRequests({Record("ALICE", "FILE.ZIP", 2, 5, 0, "03 05")});
  PushKeys("ad2\rn");
  fill::EditRequests();
  // The answer window (columns 15 to 65, rows 10 to 15) scrolled up by the
  // two line ends written at its bottom; the box's edges and its first rows
  // stayed.
  EXPECT_EQ(Cells(platform::Screen(), 7, 14, 1), "\xD5");
  // Row 9 lies above the answer window, so it must not have moved.
  EXPECT_EQ(Cells(platform::Screen(), 9, 15, 15), " Filled: FALSE ");
  for (int row = 10; row <= 15; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(Cells(platform::Screen(), row, 14, 1), "\xB3");
    EXPECT_EQ(Cells(platform::Screen(), row, 66, 1), "\xB3");
  }
  // Both lines were drawn two rows lower, "Change Disc" on row 12 and the question on row 15.
  EXPECT_EQ(Cells(platform::Screen(), 10, 15, 22), "  [D].. Change Disc   ");
  EXPECT_EQ(Cells(platform::Screen(), 13, 15, 51), Padded(" Choose which to edit:", 51));
  // The upper limit 3 comes from the settings in SetUp, and the last 2 is the typed answer.
  EXPECT_EQ(Cells(platform::Screen(), 14, 15, 51), Padded("Enter new disc number:[1..3]2", 51));
  EXPECT_EQ(Cells(platform::Screen(), 15, 15, 51), Padded("Do you want to edit another <Y/N>?", 51));
  // The disc typed is the one the record already had, so the file must come out the same.
  EXPECT_EQ(Requests(), Bytes(Record("ALICE", "FILE.ZIP", 2, 5, 0, "03 05")));
}

TEST_F(EditingTest, ExtendedKeysAreNeverTakenForTheLettersOfTheirScanCodes) {
  struct Case {
    const char* name;
    std::vector<platform::PcKey> keys;
  };
  // F7 has scan code 65 ("A"), Scroll Lock 70 ("F"), Insert 82 ("R"), M 50 ("2").
  const Case cases[] = {
      {"at the list, F7 is not entry A", {{0, 65}, {'x', 0}}},
      {"in the box, an extended 70 is not F", {{'a', 0}, {0, 70}, {0, 82}, {'q', 0}}},
      {"at a number prompt, an extended key types nothing", {{'a', 0}, {'a', 0}, {0, 50}, {'\r', 0}, {'n', 0}}},
  };
  const door::RequestRecord alice = Record("ALICE", "FILE.ZIP", 2, 5, 0, "03 05");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRequests({alice});
    platform::Screen().Clear();
    dos::StartConsole();
    for (const platform::PcKey& key : c.keys) platform::PushKey(key);
    fill::EditRequests();
    EXPECT_EQ(Requests(), Bytes(alice));
    // Nothing may be left over, so both halves of each extended key were read.
    EXPECT_FALSE(platform::KeyAvailable());
  }
}

TEST_F(EditingTest, AMissingEmptyOrUnopenableFileIsReported) {
  struct Case {
    const char* name;
    const char* requests;  // nullptr: no file; "/": a directory of that name
    std::string message;
    std::uint8_t attribute;
  };
  const Case cases[] = {
      {"missing", nullptr, "Requests.dat not found. Make sure your in the Tolvane home dir.", 0x0E},
      {"cannot be opened", "/", "Error opening Requests.dat.", 0x0E},
      {"empty", "", "No requests to edit. Press any key to continue...", 0x07},
      {"only a partial record", "short", "No requests to edit. Press any key to continue...", 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a directory under this name, which a plain remove would refuse
    // once it held anything.
    fs::remove_all(home_.File("REQUESTS.DAT"));
    if (c.requests != nullptr && std::string_view(c.requests) == "/") {
      fs::create_directory(home_.File("REQUESTS.DAT"));
    } else if (c.requests != nullptr) {
      home_.Write("REQUESTS.DAT", c.requests);
    }
    platform::Screen().Clear();
    dos::StartConsole();
    // One key for the one wait; if the editor waited again, the script would end the run.
    PushKeys(" ");
    fill::EditRequests();
    EXPECT_FALSE(platform::KeyAvailable());  // the key wait took it
    EXPECT_EQ(Row(2), c.message);
    EXPECT_EQ(platform::Screen().At(1, 0).attribute, c.attribute);
    // The two errors put the key prompt on a row of its own, while the "no requests" text already
    // contains it.
    if (c.attribute == 0x0E) {
      EXPECT_EQ(Row(3), "Press any key to continue...");
    }
    // Files that could be opened must keep their contents, even a piece too short to be a record.
    // The other two cases have no file to read back.
    if (c.requests != nullptr && std::string_view(c.requests) != "/") {
      EXPECT_EQ(Requests(), c.requests);
    }
  }
}

TEST_F(EditingTest, EditingAnotherListsAgainOnBlack) {
  WriteRequests({Record("ALICE", "A.ZIP", 1, 2, 0, "03 10")});
  // The first three keys toggle the request and ask for another edit; a then opens the box from
  // the new list and q leaves it.
  PushKeys("afyaqn");
  fill::EditRequests();
  EXPECT_EQ(Requests(), Bytes(Record("ALICE", "A.ZIP", 1, 2, 1, "03 10")));
  // The second list was drawn on a cleared black screen, not on the box's blue.
  EXPECT_EQ(Row(1), ListLine('A', Record("ALICE", "A.ZIP", 1, 2, 1, "03 10")));
  EXPECT_EQ(platform::Screen().At(0, 0).attribute, 0x0E);
  // Row 5 lies above the box and holds no text, so its background shows which colour the screen
  // was cleared in.
  EXPECT_EQ(platform::Screen().At(4, 0).attribute & 0xF0, 0x00);
}

// No value and the value 0 are different answers: "0" and "256" give 0, while an empty or blank
// answer gives nothing. Blanks around the digits are dropped, but a blank between them, a sign or
// a letter rejects the whole answer.
TEST(ReadRecordNumber, ReadsDigitsOnlyAndKeepsTheLowEightBits) {
  struct Case {
    const char* answer;
    std::optional<std::uint8_t> value;
  };
  const Case cases[] = {{"7", 7},         {" 12 ", 12},   {"255", 255},      {"256", 0},     {"300", 44},
                        {"0", 0},         {"007", 7},     {"", std::nullopt}, {"  ", std::nullopt},
                        {"+5", std::nullopt}, {"-3", std::nullopt}, {"4a", std::nullopt}, {"1 2", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
    EXPECT_EQ(fill::ReadRecordNumber(c.answer), c.value);
  }
}

}  // namespace
