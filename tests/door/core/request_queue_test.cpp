// The request queue: adding within the daily limit, and writing the queue to
// REQUESTS.DAT.
#include "door/core/request_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/core/main_menu.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "support/temp_dir.h"

#include "door/runtime/scripted_port.h"
#include "local_call.h"

namespace door {
namespace {

namespace fs = std::filesystem;
using local_call::Count;

// SetUp gives this name to the caller. The expected log lines further down spell it out as text,
// so a change here means changing them too.
constexpr std::string_view kCaller = "ANNA BERG";

// A request record built by hand: each text its length byte and then its
// characters, padded with zeros to the field's width.
std::string Field(std::string_view text, std::size_t width) {
  // The length byte takes the size before any cutting, so a text must fit its width.
  // Field("A.ZIP", 12) gives 13 bytes: the value 5, five characters and seven zeros.
  std::string field(1, static_cast<char>(text.size()));
  field += text;
  field.resize(width + 1, '\0');
  return field;
}
// Adds up to 53 bytes: 31 for the caller, 13 for the file name, one each for disc, area and a zero
// byte, and 6 for the date. The date is month, space, day, as in "03 07". Built without the door's
// own record code, so an error there cannot hide by appearing on both sides of a comparison.
std::string Record(std::string_view caller, std::string_view file, int disc, int area, std::string_view date) {
  std::string record = Field(caller, 30) + Field(file, 12);
  record += static_cast<char>(disc);
  record += static_cast<char>(area);
  record += '\0';
  record += Field(date, 5);
  EXPECT_EQ(record.size(), 53u);
  return record;
}

// Notes whether a text was on the screen at any wait (the announce texts are
// cleared again after their pause).
class ScreenWatch : public platform::IdleSource {
 public:
  // Registers its own address with the idle sources, so the watch must exist before the code that
  // shows the text and lives until the end of its scope.
  explicit ScreenWatch(std::string text) : text_(std::move(text)) { platform::AddIdleSource(this); }
  ~ScreenWatch() override { platform::RemoveIdleSource(this); }
  // The registration holds this object's address, and the destructor takes it back; a copy would
  // be an object that was never registered.
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;
  // There is no descriptor behind this source: it looks at the screen when polled and waits for no
  // input.
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    // Set once and not reset, so a text that was shown at one wait and cleared before the next
    // still counts as seen.
    if (platform::ScreenText().find(text_) != std::string::npos) seen = true;
  }
  bool seen = false;

 private:
  std::string text_;
};

// Puts one known caller into a local call with an empty queue. The counts, queue, area and caller
// are reached through global functions and outlive a single test, so SetUp sets what the tests
// depend on, and table tests reset the counts again for each row.
class RequestQueueTest : public local_call::LocalCall {
 protected:
  void SetUp() override {
    LocalCall::SetUp();
    TheCaller().name = kCaller;
    // A default RequestCounts leaves room for requests, which Queue relies on. The tests by name
    // expect 249 left after one request, so the default allowance is 250.
    Counts() = RequestCounts{};
    // AddRequest takes no area argument; it is expected to store the current area in the entry, so
    // this 4 comes back in the checks.
    SetCurrentArea(4);
    // The date appears as "03 07" in the expected records. The last argument agrees with the
    // weekday, counting Sunday as 0: 7 March 2026 is a Saturday, 6.
    clock_.SetDate(2026, 3, 7, 6);
    // Points the flag file into the test's own directory, where its presence shows whether a write
    // was signalled.
    TheDoorConfig().flag_file = home_.File("WORK.FLG");
  }
  // Sets the four limit fields together so that they agree with each other. Call it after
  // resetting the counts, since a reset discards them.
  void SetLimit(int daily_limit, int used_earlier) {
    RequestCounts& counts = Counts();
    counts.daily_limit = static_cast<std::uint8_t>(daily_limit);
    counts.used_earlier_today = static_cast<std::uint8_t>(used_earlier);
    // Held at 0 when more was used than the limit allows: limit 5 with 7 used would give -2, which
    // as an unsigned byte is 254 requests left.
    counts.requests_left = static_cast<std::uint8_t>(used_earlier > daily_limit ? 0 : daily_limit - used_earlier);
    counts.limit_reached = counts.requests_left == 0;
  }
  std::string Requests() const { return testing_support::ReadFile(home_.File("REQUESTS.DAT")); }
};

// Each row makes a number of tries and compares how many were accepted. For "two of five left",
// limit 5 less 3 used leaves 2, so FILE1.ZIP and FILE2.ZIP go in and FILE3.ZIP is refused.
TEST_F(RequestQueueTest, AddRequestStopsAtTheDailyLimit) {
  struct Row {
    const char* name;
    int daily_limit;
    int used_earlier;
    int tries;
    int added;
    const char* limit_text;  // as the refusal shows it; empty when nothing is refused
  };
  const Row rows[] = {
      {"two of five left", 5, 3, 3, 2, " 5"},
      {"limit lowered below today's count", 5, 7, 2, 0, " 5"},
      {"limit 0", 0, 0, 1, 0, " 0"},
      {"two-digit limit", 12, 0, 13, 12, "12"},
      {"within the limit", 250, 0, 3, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A refusal left over from the row before would upset the count of texts on the screen.
    platform::Screen().Clear();
    dos::GotoXY(1, 1);
    Counts() = RequestCounts{};
    SetLimit(row.daily_limit, row.used_earlier);
    int added = 0;
    // Keeps the name of the last try, the one that the refusal is looked up by. Where two tries
    // are refused, each text names a different file, so the text with this name still appears
    // once.
    std::string last;
    for (int i = 1; i <= row.tries; ++i) {
      last = "FILE" + std::to_string(i) + ".ZIP";
      if (AddRequest(last, 2)) ++added;
    }
    EXPECT_EQ(added, row.added);
    EXPECT_EQ(Counts().queue_count, row.added);
    EXPECT_EQ(Counts().requests_this_call, row.added);
    const std::string screen = platform::ScreenText();
    const std::string refusal = std::string("\n             *** You have reached your limit of ") + row.limit_text +
                                " files for today. ***\n*** " + last +
                                " not added to queue. Remove files from queue to make room. ***\n";
    EXPECT_EQ(Count(screen, refusal), std::string_view(row.limit_text).empty() ? 0u : 1u) << screen;
    // requests_left is the allowance for the call and is not lowered by adding: 2 added of 2 left
    // means the limit is reached, 3 of 250 does not.
    EXPECT_EQ(Counts().limit_reached, row.added == Counts().requests_left);
    for (int i = 1; i <= row.added; ++i) {
      // Queue entries count from 1, so the first request is at index 1, not 0.
      const QueueEntry& entry = TheRequestQueue()[static_cast<std::size_t>(i)];
      EXPECT_EQ(entry.caller_name.view(), kCaller);
      EXPECT_EQ(entry.file_name.view(), "FILE" + std::to_string(i) + ".ZIP");
      EXPECT_EQ(entry.disc, 2);
      EXPECT_EQ(entry.area, 4);
    }
  }
}

// Twelve characters are the width of the file name field in a record, enough for eight, a dot and
// three. The name is cut and still accepted, not refused.
TEST_F(RequestQueueTest, LongNameIsCutToTwelveCharacters) {
  ASSERT_TRUE(AddRequest("ABCDEFGHIJKLMNOP", 1));
  EXPECT_EQ(TheRequestQueue()[1].file_name.view(), "ABCDEFGHIJKL");
}

struct Queued {
  const char* file;
  int disc;
  int area;
};

// Sets the current area before each request because AddRequest reads it from there, and leaves it
// at the last entry's area. Entries are added behind what is already queued. A failed ASSERT
// leaves this helper but not the test that called it.
void Queue(const std::vector<Queued>& entries) {
  for (const Queued& q : entries) {
    SetCurrentArea(static_cast<std::uint8_t>(q.area));
    ASSERT_TRUE(AddRequest(q.file, static_cast<std::uint8_t>(q.disc)));
  }
}

// Duplicates are dropped at writing, not at queuing. In the third row A.ZIP is queued three times
// and B.ZIP once: the counts say 4 requests, but two records are written, and A.ZIP keeps disc 2
// and area 5 from its first entry. Names are compared with case.
TEST_F(RequestQueueTest, WritingAppendsOneRecordPerFileName) {
  const std::string old_record = Record("OTHER CALLER", "OLD.ZIP", 1, 1, "03 06");
  struct Row {
    const char* name;
    std::string existing;  // REQUESTS.DAT before; "-" for no file
    std::vector<Queued> queue;
    std::string appended;
  };
  const std::string d = "03 07";
  const std::string caller(kCaller);
  const Row rows[] = {
      {"missing file is created", "-", {{"A.ZIP", 2, 5}, {"B.ARJ", 3, 1}},
       Record(caller, "A.ZIP", 2, 5, d) + Record(caller, "B.ARJ", 3, 1, d)},
      {"appended after a record", old_record, {{"A.ZIP", 2, 5}}, Record(caller, "A.ZIP", 2, 5, d)},
      {"same name on two discs: the first only", "", {{"A.ZIP", 2, 5}, {"B.ZIP", 1, 1}, {"A.ZIP", 3, 7}, {"A.ZIP", 2, 5}},
       Record(caller, "A.ZIP", 2, 5, d) + Record(caller, "B.ZIP", 1, 1, d)},
      {"names differing in case are two files", "", {{"a.zip", 1, 1}, {"A.ZIP", 1, 1}},
       Record(caller, "a.zip", 1, 1, d) + Record(caller, "A.ZIP", 1, 1, d)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, so a file left by the row before would stand in for a missing
    // one, and an old flag file would pass the last check.
    fs::remove(home_.File("REQUESTS.DAT"));
    fs::remove(home_.File("WORK.FLG"));
    if (row.existing != "-") home_.Write("REQUESTS.DAT", row.existing);
    Counts() = RequestCounts{};
    Queue(row.queue);
    WriteRequestQueue(false);
    EXPECT_EQ(Requests(), (row.existing == "-" ? "" : row.existing) + row.appended);
    // Writing empties the queue but leaves the number of requests made in this call, which must go
    // on counting against the daily limit.
    EXPECT_EQ(Counts().queue_count, 0);
    EXPECT_EQ(Counts().requests_this_call, row.queue.size());
    EXPECT_TRUE(fs::exists(home_.File("WORK.FLG")));
  }
}

// The file holds 53 whole bytes and 20 stray ones. The new record must start at offset 53, over
// the stray bytes, which gives 106 bytes; appending at offset 73 would shift this record and those
// after it off the 53-byte grid.
TEST_F(RequestQueueTest, TornLastRecordIsOverwrittenAtTheRecordBoundary) {
  const std::string whole = Record("OTHER CALLER", "OLD.ZIP", 1, 1, "03 06");
  home_.Write("REQUESTS.DAT", whole + std::string(20, 'x'));
  Queue({{"NEW.ZIP", 2, 3}});
  WriteRequestQueue(false);
  EXPECT_EQ(Requests(), whole + Record(kCaller, "NEW.ZIP", 2, 3, "03 07"));
}

// Queued on 7 March and written on 31 December: the record must carry the second date, so the date
// is taken when the queue is written and not when the file is requested.
TEST_F(RequestQueueTest, RecordsCarryTheDateOfWriting) {
  Queue({{"A.ZIP", 1, 1}});
  clock_.SetDate(2026, 12, 31, 4);
  WriteRequestQueue(false);
  EXPECT_EQ(Requests(), Record(kCaller, "A.ZIP", 1, 1, "12 31"));
}

TEST_F(RequestQueueTest, AltWTwiceWritesNothingTheSecondTime) {
  // The key handler reaches the writer through this hook, so it has to be set before the first
  // key.
  SetWriteRequestQueue(WriteRequestQueue);
  Queue({{"A.ZIP", 1, 2}, {"B.ZIP", 1, 2}});
  {
    // The announcement is gone again by the time HandleSysOpKey returns, as the later search of
    // the screen checks; only a watch during the pause can catch it.
    ScreenWatch written("Current request queue written to disk.");
    HandleSysOpKey(platform::ScanCode::AltW);
    EXPECT_TRUE(written.seen);
  }
  const std::string after_first = Requests();
  EXPECT_EQ(after_first, Record(kCaller, "A.ZIP", 1, 2, "03 07") + Record(kCaller, "B.ZIP", 1, 2, "03 07"));
  EXPECT_EQ(platform::ScreenText().find("written to disk"), std::string::npos);
  // Removed so that its absence after the second key proves that an empty queue does not signal
  // the SysOp again.
  fs::remove(home_.File("WORK.FLG"));
  {
    ScreenWatch nothing("No files tagged since last write to disk.");
    HandleSysOpKey(platform::ScanCode::AltW);
    EXPECT_TRUE(nothing.seen);
  }
  EXPECT_EQ(Requests(), after_first);
  EXPECT_FALSE(fs::exists(home_.File("WORK.FLG")));
  // Both requests still count for the call although the queue has been written and a second write
  // found nothing.
  EXPECT_EQ(Counts().requests_this_call, 2);
  // The hook is global; cleared here so that later tests in the same process start without it.
  SetWriteRequestQueue(nullptr);
}

// The queue is empty here, so WriteRequestQueue(true) has only its announcement to make, and the
// test looks at nothing but the cursor. Locally it returns to the row it came from, even row 24;
// for a remote caller a row below 22 becomes 22.
TEST_F(RequestQueueTest, AnnouncePutsTheCursorBack) {
  struct Row {
    const char* name;
    bool local;
    int row;
    int expected_row;
  };
  const Row rows[] = {
      {"local call", true, 9, 9},
      {"local call, low row", true, 24, 24},
      {"remote caller, last row of the window", false, 24, 22},
      {"remote caller, row 22", false, 22, 22},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetLocalMode(row.local);
    // Column 17 is away from the left edge, so a cursor that was merely sent to the start of the
    // line would be noticed.
    dos::GotoXY(17, row.row);
    WriteRequestQueue(true);
    EXPECT_EQ(dos::WhereX(), 17);
    EXPECT_EQ(dos::WhereY(), row.expected_row);
  }
  // The last row leaves remote mode on, which would carry over into what runs afterwards.
  SetLocalMode(true);
}

// Without requests, REQUESTS.DAT must not appear even as an empty file, and no flag may be raised.
TEST_F(RequestQueueTest, EmptyQueueTouchesNoFile) {
  WriteRequestQueue(false);
  EXPECT_FALSE(fs::exists(home_.File("REQUESTS.DAT")));
  EXPECT_FALSE(fs::exists(home_.File("WORK.FLG")));
}

// REQUESTS.DAT exists but cannot be opened for writing: nothing is created
// over it, the failure is logged, and the caller's requests stay queued.
void ExpectQueueKept(const testing_support::TempDir& home) {
  // Expects exactly A.ZIP and B.ZIP to have been queued, in that order. The check of both
  // positions shows that the failed write neither emptied the queue nor moved its entries.
  EXPECT_EQ(Counts().queue_count, 2);
  EXPECT_EQ(TheRequestQueue()[1].file_name.view(), "A.ZIP");
  EXPECT_EQ(TheRequestQueue()[2].file_name.view(), "B.ZIP");
  const std::string log = home.Read("ERRORS.LOG");
  EXPECT_NE(log.find("REQUESTS.DAT. Request queue of ANNA BERG not written."), std::string::npos) << log;
  // During the call a refused queue raises no flag, as nothing has reached the disk. The end of
  // the call differs: there the flag is raised for requests kept in REQUESTS.PND.
  EXPECT_FALSE(fs::exists(home.File("WORK.FLG")));
}

TEST_F(RequestQueueTest, ReadOnlyRequestsFileKeepsTheQueue) {
  const std::string old_record = Record("OTHER CALLER", "OLD.ZIP", 1, 1, "03 06");
  home_.Write("REQUESTS.DAT", old_record);
  fs::permissions(home_.File("REQUESTS.DAT"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Permission bits do not stop root, for whom the write would succeed and the checks below would
  // fail; hence the skip.
  if (::access(home_.File("REQUESTS.DAT").c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this account writes read-only files (root); the directory case below covers the path";
  }
  Queue({{"A.ZIP", 1, 1}, {"B.ZIP", 1, 1}});
  WriteRequestQueue(false);
  EXPECT_EQ(Requests(), old_record);
  ExpectQueueKept(home_);
}

TEST_F(RequestQueueTest, UnopenableRequestsFileKeepsTheQueueAndIsNotReplaced) {
  // A directory of this name cannot be opened for writing by any account, root included, so this
  // case runs where the read-only one is skipped.
  fs::create_directory(home_.File("REQUESTS.DAT"));
  Queue({{"A.ZIP", 1, 1}, {"B.ZIP", 1, 1}});
  WriteRequestQueue(false);
  EXPECT_TRUE(fs::is_directory(home_.File("REQUESTS.DAT")));
  ExpectQueueKept(home_);
}

// Writes `text` to a file once it shows on the screen at a wait: a child's
// screen, seen from the parent.
class ScreenNote : public platform::IdleSource {
 public:
  // Takes the text to look for and the file to put it in. The file is written during a poll and
  // not in the destructor, which may not run when the call ends by leaving the process.
  ScreenNote(std::string text, std::string file) : text_(std::move(text)), file_(std::move(file)) {
    platform::AddIdleSource(this);
  }
  ~ScreenNote() override { platform::RemoveIdleSource(this); }
  ScreenNote(const ScreenNote&) = delete;
  ScreenNote& operator=(const ScreenNote&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    // The flag keeps the file from being written again at each later wait while the text is still
    // on the screen.
    if (!noted_ && platform::ScreenText().find(text_) != std::string::npos) {
      testing_support::WriteFile(file_, text_);
      noted_ = true;
    }
  }

 private:
  std::string text_;
  std::string file_;
  bool noted_ = false;
};

// The end of a call whose REQUESTS.DAT refuses the queue: the requests are
// kept in REQUESTS.PND for the next start, or, when that cannot be written
// either, reported lost and not counted; either way the caller is told and
// the board's log (standard error) has the error.
TEST_F(RequestQueueTest, AtTheEndOfTheCallARefusedQueueIsKeptForTheNextStartOrReportedLost) {
  struct Row {
    const char* name;
    bool requests_dat_full;  // a full disk; otherwise REQUESTS.DAT cannot be opened
    bool pending_full;       // REQUESTS.PND on a full disk too
    std::vector<std::string> errors;  // ERRORS.LOG, after each line's date and time
    const char* caller_text;
    // Counts requests, not records: with A.ZIP queued twice, three requests are counted although
    // two records are kept. Lost requests cost the caller nothing, so the count is then 0.
    int counted;  // the requests CALLERS.DAT counts for today
  };
  const std::string home = home_.path() + "/";
  const std::string not_written = ". Request queue of ANNA BERG not written.";
  const std::string kept = "2 requests of ANNA BERG kept in " + home + "REQUESTS.PND for the next start.";
  // The rows hold pointers into these two strings, which must therefore outlive the table and stay
  // unchanged.
  const std::string kept_text = "*** Your requests could not be written now. They will be added later. ***";
  const std::string lost_text = "*** Your requests could not be saved. Please tell the SysOp. ***";
  const std::vector<Row> rows = {
      {"REQUESTS.DAT cannot be opened", false, false, {"Error 5 opening " + home + "REQUESTS.DAT" + not_written, kept},
       kept_text.c_str(), 3},
      {"the disk is full for REQUESTS.DAT", true, false,
       {"Error 39 writing " + home + "REQUESTS.DAT" + not_written, kept}, kept_text.c_str(), 3},
      {"nothing can be written", false, true,
       {"Error 5 opening " + home + "REQUESTS.DAT" + not_written,
        "Error 39 writing " + home + "REQUESTS.PND. 2 requests of ANNA BERG lost."},
       lost_text.c_str(), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all is needed because REQUESTS.DAT is a directory in some rows. For a symbolic link
    // it removes the link and leaves /dev/full alone.
    for (const char* name : {"REQUESTS.DAT", "REQUESTS.PND", "ERRORS.LOG", "CALLERS.DAT", "WORK.FLG", "told.txt"}) {
      fs::remove_all(home_.File(name));
    }
    if (row.requests_dat_full) {
      // /dev/full can be opened, but writing to it fails as on a full disk. This reaches the write
      // error, while the directory in the other branch fails earlier, at opening.
      fs::create_symlink("/dev/full", home_.File("REQUESTS.DAT"));
    } else {
      fs::create_directory(home_.File("REQUESTS.DAT"));
    }
    if (row.pending_full) fs::create_symlink("/dev/full", home_.File("REQUESTS.PND"));
    home_.Write("CALLERS.DAT", "");  // as the start of the call leaves it
    Counts() = RequestCounts{};

    // EndCall ends the process, so the block runs in a child. Its counts, queue and hook do not
    // come back to the parent, which judges by the exit code, the standard error text and the
    // files left in the directory.
    EXPECT_EXIT(
        {
          SetWriteRequestQueue(WriteRequestQueue);
          Queue({{"A.ZIP", 1, 1}, {"B.ZIP", 1, 1}, {"A.ZIP", 2, 3}});
          ScreenNote told(row.caller_text, home_.File("told.txt"));
          EndCall();
        },
        testing::ExitedWithCode(0), "Tolvane: [0-9/: ]*Error [0-9]+ [a-z]+ .*REQUESTS");

    const std::string log = home_.Read("ERRORS.LOG");
    std::vector<std::string> errors;
    // Splits the log at its line ends and drops the stamp in front of each line. "03/07 00:00 "
    // has 12 characters, the same 12 that is taken off the length, so the two must change
    // together. A last piece without a line end is left out.
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find("\r\n", at);
      if (end == std::string::npos) break;
      errors.push_back(log.substr(at + std::string_view("03/07 00:00 ").size(), end - at - 12));
      at = end + 2;
    }
    EXPECT_EQ(errors, row.errors) << log;
    // Read back only where REQUESTS.PND is a real file: through the link to /dev/full a read would
    // deliver zeros without end.
    if (!row.pending_full) {
      EXPECT_EQ(home_.Read("REQUESTS.PND"),
                Record(kCaller, "A.ZIP", 1, 1, "03 07") + Record(kCaller, "B.ZIP", 1, 1, "03 07"))
          << "the first entry of each name, as REQUESTS.DAT would hold it";
    }
    EXPECT_EQ(home_.Exists("WORK.FLG"), !row.pending_full) << "the flag file tells the SysOp of kept requests";
    EXPECT_EQ(home_.Read("told.txt"), row.caller_text);
    const std::string callers = home_.Read("CALLERS.DAT");
    // Exactly one record must have been stored; the ASSERT also keeps the index below within the
    // string.
    ASSERT_EQ(callers.size(), CallerRecord::kSize);
    // Goes through an unsigned byte because char may be signed, and a count above 127 would then
    // come out negative.
    EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(callers[31])), row.counted);
  }
}

// Pads to two digits, F01.ZIP to F24.ZIP, so that no name is part of another and the entries are
// easy to tell apart.
std::string FileNumber(int n) { return std::string("F") + (n < 10 ? "0" : "") + std::to_string(n) + ".ZIP"; }

TEST_F(RequestQueueTest, EditingRemovesAtMostOneEntry) {
  constexpr std::string_view kPrompt = "Choose file to remove, <Q>uit:";
  struct Row {
    const char* name;
    int queued;
    int daily_limit;
    std::vector<std::string> keys;  // one per prompt shown
    std::vector<int> left;          // the numbers of the files still queued, in order
  };
  const Row rows[] = {
      {"B removes the second", 3, 250, {"b"}, {1, 3}},
      {"a removal below the limit clears it", 3, 3, {"A"}, {2, 3}},
      {"Q keeps everything", 3, 250, {"Q"}, {1, 2, 3}},
      {"X past a short page removes nothing", 3, 250, {"X"}, {1, 2, 3}},
      {"R names the 17th line", 20, 250, {"R"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}},
      {"A on the second page removes the 24th", 24, 250, {"\r", "A"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"Enter past the last page keeps everything", 24, 250, {"\r", "\r"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    SetLimit(row.daily_limit, 0);
    for (int n = 1; n <= row.queued; ++n) ASSERT_TRUE(AddRequest(FileNumber(n), 1));
    // For the row with 3 queued and a limit of 3 the limit is reached here; after the removal the
    // same field must be false again, as 2 is below 3.
    EXPECT_EQ(Counts().limit_reached, row.queued == row.daily_limit);
    local_call::TickingIdle typist(clock_);
    // The keys must be in the script before EditQueue starts, one for each time the prompt is to
    // appear. A prompt that does not come leaves a key over, which ScriptDone reports.
    for (const std::string& keys : row.keys) typist.TypeAt(kPrompt, keys);
    EditQueue();
    EXPECT_TRUE(typist.ScriptDone());

    ASSERT_EQ(Counts().queue_count, row.left.size());
    // A removed request no longer counts for the call either, so the caller gets it back from the
    // daily allowance.
    EXPECT_EQ(Counts().requests_this_call, row.left.size());
    for (std::size_t k = 0; k < row.left.size(); ++k) {
      // The entries behind the removed one move up: with B taken from three files, F03.ZIP goes
      // from index 3 to index 2.
      EXPECT_EQ(TheRequestQueue()[k + 1].file_name.view(), FileNumber(row.left[k])) << "entry " << k + 1;
    }
    EXPECT_EQ(Counts().limit_reached, static_cast<int>(row.left.size()) >= row.daily_limit);
    if (static_cast<int>(row.left.size()) < row.queued) {
      // The screen is not cleared between the rows here, so a count of one also means that the
      // text of an earlier removal has gone.
      EXPECT_EQ(Count(platform::ScreenText(), " removed from request queue."), 1u);
    }
  }
}

TEST_F(RequestQueueTest, EditingShowsTheSecondPageFromA) {
  for (int n = 1; n <= 24; ++n) ASSERT_TRUE(AddRequest(FileNumber(n), 1));
  ticking_.TypeAt("Choose file to remove, <Q>uit:", "\r");
  ticking_.TypeAt("Choose file to remove, <Q>uit:", "Q");
  EditQueue();
  const std::string screen = platform::ScreenText();
  // rfind with position 0 tests for a beginning: the second page must start at the top of the
  // screen with nothing of the first page above it.
  EXPECT_EQ(screen.rfind("A F24.ZIP\nChoose file to remove, <Q>uit: Q", 0), 0u) << screen;
  EXPECT_EQ(Counts().queue_count, 24);
}

// Runs the editor the way a caller reaches it, through the menu key, here in lower case. Once
// A.ZIP is removed, B.ZIP has to be at index 1.
TEST_F(RequestQueueTest, MainMenuEEditsTheQueue) {
  Queue({{"A.ZIP", 1, 1}, {"B.ZIP", 1, 1}});
  local_call::PushKeys("e\r");
  ticking_.TypeAt("Choose file to remove, <Q>uit:", "A");
  MainMenu();
  ASSERT_EQ(Counts().queue_count, 1);
  EXPECT_EQ(TheRequestQueue()[1].file_name.view(), "B.ZIP");
}

TEST_F(RequestQueueTest, EditingAnEmptyQueueSaysSo) {
  // Even with nothing to edit, EditQueue waits for a key, so one is scripted before the call.
  ticking_.TypeAt("Press any key to continue...", "x");
  EditQueue();
  EXPECT_NE(platform::ScreenText().find(
                "\n\nYour haven't requested any files since entering the door. Queue empty.\nPress any key to continue..."),
            std::string::npos)
      << platform::ScreenText();
}

// --- Requesting a file by name --------------------------------------------

constexpr std::string_view kNamePrompt = "Enter file name to request:";
// Starts after the quoted file name, so that the same text fits whichever name was looked for.
constexpr std::string_view kNotFoundPrompt = "not found. Press Enter to continue.";

// A file line: the name padded to 12 columns, then the size and date fields
// with the marker "," in column 18, then the description.
std::string FileLine(std::string_view name, std::string_view description = "A file") {
  // The name fills columns 1 to 12, then come two blanks and "123", which puts the comma in column
  // 18. A longer name would be cut to 12 by the resize, so the columns after it stay in place.
  std::string line(name);
  line.resize(12, ' ');
  return line + "  123,456 01-02-93   " + std::string(description);
}

// Ends each line with CR and LF, the last one included.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Disc 1 with five areas: a hidden one and a view-only one for level 50, one
// whose listing is missing, the games and the last area.
class RequestByNameTest : public RequestQueueTest {
 protected:
  void SetUp() override {
    RequestQueueTest::SetUp();
    // The base class leaves area 4, which is also where GAMES.TXT stands; without this change a
    // request that took the current area would pass unnoticed.
    SetCurrentArea(7);  // not an area of the disc: the request's area must come from the search
    TheCaller().security_level = "10";
    // SHARED.ZIP is in the listings of areas 1, 2 and 4, so the area stored with the request tells
    // which of them the search was allowed to enter.
    home_.Write("HIDDEN.TXT", Lines({FileLine("HIDDEN.ZIP"), FileLine("SHARED.ZIP")}));
    home_.Write("VIEW.TXT", Lines({FileLine("VIEWONLY.ZIP"), FileLine("SHARED.ZIP")}));
    home_.Write("GAMES.TXT", Lines({"LOOSE.ZIP is named on a line without the marker", FileLine("GAMES.ZIP"),
                                    FileLine("GAME.ZIP"), FileLine("SHARED.ZIP"), FileLine("mixed.zip"),
                                    FileLine("ABCDEFGH.ZIP"), "|Games listed: 5"}));
    home_.Write("LAST.TXT", Lines({FileLine("LAST.ZIP")}));
    // The third line gives the number of areas and the lines after it are the areas, numbered from
    // 1 in this order: the games are area 4 and the last is 5. GONE.TXT is never written, so area
    // 3 is the one with the missing listing.
    home_.Write("DISC1.CFG", Lines({"Test disc", "0", "5", ";50 C:\\HIDDEN " + home_.File("HIDDEN.TXT"),
                                    ";50P C:\\VIEW " + home_.File("VIEW.TXT"), "C:\\GONE " + home_.File("GONE.TXT"),
                                    "C:\\GAMES " + home_.File("GAMES.TXT"), "C:\\LAST " + home_.File("LAST.TXT")}));
  }
  // R with `keys` typed at the prompt, and Enter at the not-found text when
  // `not_found_key`.
  void Request(std::string_view keys, bool not_found_key) {
    // A typist of its own for each request lets ScriptDone tell whether this request showed the
    // prompts expected of it, and no fewer.
    local_call::TickingIdle typist(clock_);
    typist.TypeAt(kNamePrompt, keys);
    if (not_found_key) typist.TypeAt(kNotFoundPrompt, "\r");
    RequestByName();
    EXPECT_TRUE(typist.ScriptDone());
  }
  // A log that was never created reads as empty, so a test can expect "" for no errors.
  std::string ErrorsLog() const {
    return fs::exists(home_.File("ERRORS.LOG")) ? home_.Read("ERRORS.LOG") : std::string();
  }
};

// The areas are searched in order until the name is found. At level 10 areas 1 and 2 are passed
// over, area 3 has no listing and is logged, and SHARED.ZIP is found in area 4. At level 50 it is
// found in area 1, before the missing listing is reached, so nothing is logged.
TEST_F(RequestByNameTest, FindsOnlyAnExactNameInTheAreasTheCallerMayTagIn) {
  struct Row {
    const char* name;
    const char* level;
    const char* keys;
    const char* searched;  // the name looked for; "" when nothing is searched
    int area;              // where it was found; 0: not found
    bool past_missing;     // the search went past the missing listing
  };
  const Row rows[] = {
      {"found", "10", "game.zip\r", "GAME.ZIP", 4, true},
      {"the answer's first word", "10", "game.zip extra\r", "GAME.ZIP", 4, true},
      {"the answer cut at 12 characters", "10", "abcdefgh.zipXYZ\r", "ABCDEFGH.ZIP", 4, true},
      {"a listing name in lower case", "10", "MIXED.ZIP\r", "MIXED.ZIP", 4, true},
      {"no wild cards: GAME is neither GAME.ZIP nor GAMES.ZIP", "10", "GAME\r", "GAME", 0, true},
      {"found in the last area", "10", "last.zip\r", "LAST.ZIP", 5, true},
      {"a hidden area is skipped", "10", "hidden.zip\r", "HIDDEN.ZIP", 0, true},
      {"a view-only area below the level is skipped", "10", "viewonly.zip\r", "VIEWONLY.ZIP", 0, true},
      {"the first area searched wins", "10", "shared.zip\r", "SHARED.ZIP", 4, true},
      {"a caller of the level searches the hidden area", "50", "shared.zip\r", "SHARED.ZIP", 1, false},
      {"a caller of the level searches the view-only area", "50", "viewonly.zip\r", "VIEWONLY.ZIP", 2, false},
      {"a line without the marker names no file", "10", "loose.zip\r", "LOOSE.ZIP", 0, true},
      {"a leading space returns at once", "10", " game.zip\r", "", 0, false},
      {"an empty answer returns at once", "10", "\r", "", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Screen().Clear();
    dos::GotoXY(1, 1);
    Counts() = RequestCounts{};
    fs::remove(home_.File("ERRORS.LOG"));
    TheCaller().security_level = row.level;
    const std::string searched = row.searched;
    // The pause after "not found" comes only when a search was made and failed; an answer that is
    // empty or starts with a space returns without one.
    Request(row.keys, !searched.empty() && row.area == 0);

    const std::string screen = platform::ScreenText();
    EXPECT_EQ(Count(screen, "Searching"), searched.empty() ? 0u : 1u) << screen;
    EXPECT_EQ(Count(screen, "Found!\nFile " + searched + " added to queue.\n"), row.area != 0 ? 1u : 0u) << screen;
    // One request from the default allowance of 250 leaves 249.
    EXPECT_EQ(Count(screen, "You have requested 1 file(s). You can request 249 more file(s) today."),
              row.area != 0 ? 1u : 0u);
    EXPECT_EQ(Count(screen, "\nFile \"" + searched + "\" not found. Press Enter to continue.\n"),
              !searched.empty() && row.area == 0 ? 1u : 0u)
        << screen;
    if (row.area == 0) {
      EXPECT_EQ(Counts().queue_count, 0);
    } else {
      ASSERT_EQ(Counts().queue_count, 1);
      const QueueEntry& entry = TheRequestQueue()[1];
      EXPECT_EQ(entry.file_name.view(), searched);
      EXPECT_EQ(entry.disc, 1);
      EXPECT_EQ(entry.area, row.area);
      EXPECT_EQ(entry.caller_name.view(), kCaller);
    }
    // The missing listing is logged once per search and does not stop it: areas 4 and 5 are still
    // looked through.
    EXPECT_EQ(Count(ErrorsLog(), home_.File("GONE.TXT") + " file listing not found.\r\n"), row.past_missing ? 1u : 0u)
        << ErrorsLog();
  }
}

TEST_F(RequestByNameTest, ACountBeyondTheAreaLinesEndsWithTheLastLine) {
  // Announces nine areas but lists one. The search has to stop at the end of the file with a plain
  // "not found", and the eight absent lines are no error for the log.
  home_.Write("DISC1.CFG", Lines({"Test disc", "0", "9", "C:\\LAST " + home_.File("LAST.TXT")}));
  Request("nowhere.zip\r", true);
  EXPECT_EQ(Count(platform::ScreenText(), "File \"NOWHERE.ZIP\" not found."), 1u) << platform::ScreenText();
  EXPECT_EQ(ErrorsLog(), "");
  EXPECT_EQ(Counts().queue_count, 0);
}

TEST_F(RequestByNameTest, TheLastAllowedFileStillGetsItsAreaAndTheNextIsRefused) {
  // Two of three used leaves room for one, so the first request succeeds and reaches the limit in
  // the same step. Its entry must still get area 4 from the search.
  SetLimit(3, 2);
  Request("game.zip\r", false);
  ASSERT_EQ(Counts().queue_count, 1);
  EXPECT_EQ(TheRequestQueue()[1].area, 4);
  EXPECT_TRUE(Counts().limit_reached);
  EXPECT_EQ(Count(platform::ScreenText(), "File GAME.ZIP added to queue.\n"), 1u) << platform::ScreenText();

  platform::Screen().Clear();
  dos::GotoXY(1, 1);
  Request("last.zip\r", false);
  const std::string screen = platform::ScreenText();
  // The search runs even at the limit, so "Found!" comes first and the refusal after it.
  EXPECT_EQ(Count(screen, "Found!\n\n             *** You have reached your limit of  3 files for today. ***\n"
                          "*** LAST.ZIP not added to queue. Remove files from queue to make room. ***\n"),
            1u)
      << screen;
  EXPECT_EQ(Count(screen, "File LAST.ZIP"), 0u) << screen;
  // Two from earlier today and one from this call make 3, with none left.
  EXPECT_EQ(Count(screen, "You have requested 3 file(s). You can request 0 more file(s) today."), 1u) << screen;
  ASSERT_EQ(Counts().queue_count, 1);
  EXPECT_EQ(TheRequestQueue()[1].file_name.view(), "GAME.ZIP");
  // LAST.ZIP was found in area 5. That number must not be written to the newest entry when no new
  // one was added.
  EXPECT_EQ(TheRequestQueue()[1].area, 4) << "the refused request changed the queued entry";
}

// Mixes a file tagged in the current area 7 with one requested by name, whose area 4 comes from
// the search. Three requests are queued and counted, but GAME.ZIP has one record.
TEST_F(RequestByNameTest, RequestsDatAfterARequestByName) {
  ASSERT_TRUE(AddRequest("TAGGED.ZIP", 1));  // tagged in area 7
  Request("game.zip extra\r", false);
  Request("GAME.ZIP\r", false);  // the same file again: queued and counted, written once
  EXPECT_EQ(Counts().queue_count, 3);
  WriteRequestQueue(false);
  EXPECT_EQ(Requests(), Record(kCaller, "TAGGED.ZIP", 1, 7, "03 07") + Record(kCaller, "GAME.ZIP", 1, 4, "03 07"));
  EXPECT_EQ(Counts().requests_this_call, 3);
  EXPECT_TRUE(fs::exists(home_.File("WORK.FLG")));
}

TEST_F(RequestByNameTest, MainMenuRRequestsByName) {
  local_call::PushKeys("r\r");
  ticking_.TypeAt(kNamePrompt, "last.zip\r");
  MainMenu();
  ASSERT_EQ(Counts().queue_count, 1);
  EXPECT_EQ(TheRequestQueue()[1].file_name.view(), "LAST.ZIP");
  EXPECT_EQ(TheRequestQueue()[1].area, 5);
}

TEST_F(RequestByNameTest, AMissingDiscFileEndsTheCall) {
  fs::remove(home_.File("DISC1.CFG"));
  home_.Write("CALLERS.DAT", "");  // so that the ending call stores its record at once
  // The exit happens in a child process, and the empty pattern accepts whatever it prints. The log
  // it wrote stays in the directory for the parent to read.
  EXPECT_EXIT(RequestByName(), testing::ExitedWithCode(0), "");
  const std::string log = ErrorsLog();
  // Compares the end of the log, since the line starts with a date and time.
  EXPECT_TRUE(log.ends_with(" DISC1.CFG not found.\r\n")) << log;
}

// What a remote caller receives.
class RemoteRequestTest : public door_testing::DoorTest {
 protected:
  void SetUp() override {
    OpenRemote();
    Counts() = RequestCounts{};
    SetCurrentDisc(1);
    SetCurrentArea(1);
  }
  // What was sent from the first line end on (the colour changes before it are not looked at).
  std::string SentFromLineEnd() const {
    const auto at = port.sent.find("\r\n");
    return at == std::string::npos ? port.sent : port.sent.substr(at);
  }
};

TEST_F(RemoteRequestTest, RefusalTextWithTheLimitRightAligned) {
  struct Row {
    const char* name;
    int daily_limit;
    int used_earlier;
    const char* limit_text;
  };
  const Row rows[] = {{"one-digit limit", 5, 3, " 5"}, {"two-digit limit", 40, 38, "40"}, {"limit 0", 0, 0, " 0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    // Set by hand because SetLimit belongs to the other fixture. No row uses more than its limit,
    // so the subtraction cannot go below 0.
    Counts().daily_limit = static_cast<std::uint8_t>(row.daily_limit);
    Counts().used_earlier_today = static_cast<std::uint8_t>(row.used_earlier);
    Counts().requests_left = static_cast<std::uint8_t>(row.daily_limit - row.used_earlier);
    Counts().limit_reached = Counts().requests_left == 0;
    // Uses up the allowance, with the same name each time, as duplicates count too. The loop ends
    // with a first refusal; its output is dropped, and the next refusal is the one compared.
    while (AddRequest("OK.ZIP", 1)) {
    }
    ForgetPortActivity();
    EXPECT_FALSE(AddRequest("GAME.ZIP", 1));
    EXPECT_EQ(SentFromLineEnd(), std::string("\r\n             *** You have reached your limit of ") + row.limit_text +
                                     " files for today. ***\r\n"
                                     "*** GAME.ZIP not added to queue. Remove files from queue to make room. ***\r\n");
    EXPECT_EQ(Counts().queue_count, row.daily_limit - row.used_earlier);
  }
}

// Today's number is the earlier requests plus those of this call: 3 and 2 make 5, which leaves 5
// of 10. With 7 used of a limit of 5, the banner shows 0 left and no negative number.
TEST_F(RemoteRequestTest, BannerCountsTodayAndWhatIsLeft) {
  const std::string stars(78, '*');
  struct Row {
    const char* name;
    bool colour;
    int daily_limit;
    int used_earlier;
    int this_call;
    std::string expected;
  };
  const Row rows[] = {
      {"colour", true, 10, 3, 2,
       "\033[1;36m" + stars + "\r\n\033[1;37m      You have requested \033[1;33m5\033[1;37m file(s). You can request "
       "\033[1;33m5\033[1;37m more file(s) today.\r\n\033[1;36m" + stars + "\r\n"},
      {"monochrome", false, 25, 0, 12,
       stars + "\r\n      You have requested 12 file(s). You can request 13 more file(s) today.\r\n" + stars + "\r\n"},
      {"limit lowered below today's count", false, 5, 7, 0,
       stars + "\r\n      You have requested 7 file(s). You can request 0 more file(s) today.\r\n" + stars + "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TheCaller().colour = row.colour;
    Counts().daily_limit = static_cast<std::uint8_t>(row.daily_limit);
    Counts().used_earlier_today = static_cast<std::uint8_t>(row.used_earlier);
    Counts().requests_this_call = static_cast<std::uint8_t>(row.this_call);
    ForgetPortActivity();
    RequestBanner();
    EXPECT_EQ(port.sent, row.expected);
  }
}

// The whole R dialogue as a remote caller gets it. Area 1's listing is
// missing: the SysOp is told, the caller sees nothing of it.
TEST_F(RemoteRequestTest, RequestByNameByteExact) {
  // The dark blue starts with a reset because the other colours are bold, and the bold would
  // otherwise stay on and make it light blue.
  const std::string white = "\033[1;37m", green = "\033[1;32m", blue = "\033[0m\033[34m";
  const std::string light_blue = "\033[1;34m", cyan = "\033[1;36m", yellow = "\033[1;33m";
  const std::string stars(78, '*');
  // One dot is sent per area searched. The disc here has two areas, so two dots are expected, the
  // one with the missing listing included.
  const std::string dot = blue + "." + white;
  const std::string opening = white + "\r\n\r\nEnter file name to request: " + green;
  struct Row {
    const char* name;
    bool colour;
    // The answer is echoed in full although only its first word is searched for. The x after
    // "games" is the key for the not-found pause and is echoed as well.
    std::string typed;
    std::string expected;
  };
  // Without colour the dialogue still sends a code at each change, but it is white each time; the
  // banner sends none.
  const Row rows[] = {
      {"colour, found", true, "game.zip extra\r",
       opening + "game.zip extra" + white + "\r\nSearching" + blue + dot + dot + "Found!\r\n" + white + "File " +
           light_blue + "GAME.ZIP" + white + " added to queue.\r\n" + cyan + stars + "\r\n" + white +
           "      You have requested " + yellow + "1" + white + " file(s). You can request " + yellow + "9" + white +
           " more file(s) today.\r\n" + cyan + stars + "\r\n"},
      {"colour, not found", true, "games\rx",
       opening + "games" + white + "\r\nSearching" + blue + dot + dot + "\r\n" + white + "File \"" + light_blue +
           "GAMES" + white + "\" not found. Press Enter to continue.\r\n" + "x\r\n"},
      {"monochrome, found", false, "GAME.ZIP\r",
       white + "\r\n\r\nEnter file name to request: " + white + "GAME.ZIP" + white + "\r\nSearching" + white + white +
           "." + white + white + "." + white + "Found!\r\n" + white + "File " + white + "GAME.ZIP" + white +
           " added to queue.\r\n" + stars + "\r\n      You have requested 1 file(s). You can request 9 more file(s) "
           "today.\r\n" + stars + "\r\n"},
  };
  home.Write("GAMES.TXT", "GAME.ZIP      123,456 01-02-93   A game\r\n");
  home.Write("DISC1.CFG", "Disc\r\n0\r\n2\r\nC:\\GONE " + home.File("GONE.TXT") + "\r\nC:\\GAMES " +
                              home.File("GAMES.TXT") + "\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts() = RequestCounts{};
    Counts().daily_limit = Counts().requests_left = 10;
    TheCaller().colour = row.colour;
    TheCaller().display_suffix = row.colour ? "CLR" : "BBS";
    platform::Screen().Clear();
    dos::GotoXY(1, 1);
    port.arrivals.clear();
    // Each character arrives on its own, as from someone typing.
    for (const char c : row.typed) port.arrivals.push_back({std::string(1, c)});
    ForgetPortActivity();
    RequestByName();
    EXPECT_TRUE(testing_support::SameBytes(row.expected, port.sent));
    // A key left over would mean that a prompt was not shown or that part of the answer was not
    // read.
    EXPECT_TRUE(port.arrivals.empty() && port.receive.empty()) << "keys left unread";
    EXPECT_NE(platform::ScreenText().find("GONE.TXT file listing not found."), std::string::npos)
        << platform::ScreenText();
  }
  // The log is not cleared between the three rows, so each adds its one line.
  EXPECT_EQ(local_call::Count(home.Read("ERRORS.LOG"), "GONE.TXT file listing not found.\r\n"), 3u);
}

}  // namespace
}  // namespace door
