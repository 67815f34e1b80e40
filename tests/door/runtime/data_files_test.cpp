/*
 * Drives the door's data-file routines against real files in a temporary home directory and
 * compares the resulting bytes, screen text and stderr with exact expectations. The routines share
 * process-wide state (caller, counts, configuration, local mode, home directory), so the fixture
 * resets it before each of its tests, and a fake clock fixes the date and time. Most caller tests
 * follow the order of a call: write CALLERS.DAT, look up today's record, set this call's request
 * count, store, then compare the whole file. Two tests fork processes to check that a store
 * survives a concurrent cleaning of the file and concurrent stores by other nodes. The last test
 * stands outside the fixture because it expects the process to exit.
 */
#include "door/runtime/data_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "platform/exit_chain.h"
#include "platform/text_rules.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace door {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeClock;
using testing_support::ReadFile;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Encodes through the production Encode, so expected files are whole records laid end to end and
// can be compared byte for byte. Fields not set here keep the defaults of CallerRecord.
std::string CallerBytes(std::string_view name, std::uint8_t requests, std::string_view date) {
  CallerRecord r;
  r.caller_name = name;
  r.requests = requests;
  r.date = date;
  const auto bytes = Encode(r);
  return std::string(bytes.begin(), bytes.end());
}

// Splits a file image into records. The loop condition asks for a full record, so a shorter tail
// is dropped without notice; a caller that cares must check the size itself.
std::vector<CallerRecord> CallerRecordsIn(const std::string& bytes) {
  std::vector<CallerRecord> records;
  for (std::size_t at = 0; at + CallerRecord::kSize <= bytes.size(); at += CallerRecord::kSize) {
    std::array<std::uint8_t, CallerRecord::kSize> one{};
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + CallerRecord::kSize), one.begin());
    records.push_back(DecodeCaller(one));
  }
  return records;
}

// Reads the emulated screen row by row and ends each row with a newline. A search text starting
// with a newline therefore matches only at the left edge of a row below the first, and a message
// that wraps onto a second row is not found as one string.
std::string ScreenText() {
  std::string rows;
  const platform::Video& screen = platform::Screen();
  for (int r = 0; r < platform::kScreenRows; ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) rows += static_cast<char>(screen.At(r, c).character);
    rows += '\n';
  }
  return rows;
}

// Kept alive to the very end: the exit chain runs after static objects are gone.
std::string& ScreenDumpPath() {
  static auto* path = new std::string;
  return *path;
}
// Takes no arguments so that it can serve as an exit procedure; the destination has to be put in
// ScreenDumpPath beforehand.
void DumpScreen() { WriteFile(ScreenDumpPath(), ScreenText()); }

// A home directory, a remote caller and 22 December 2026, 14:05.
class DataFilesTest : public ::testing::Test {
 protected:
  // Everything assigned here is global and would otherwise leak from one test into the next.
  // Remote mode matters in particular: LogActivity writes nothing in local mode. The last argument
  // of SetDate is the weekday counted from Sunday as 0, so Tuesday 22 December 2026 gets 2.
  void SetUp() override {
    TheCaller() = Caller{};
    TheCaller().name = "JOHN DOE";
    TheCaller().drop_file_path = home_.File("SFDOORS.DAT");
    SetLocalMode(false);
    Counts() = RequestCounts{};
    SetDoorDefaults(TheDoorConfig());
    SetHomeDirectory(home_.path() + "/");
    dos::StartConsole();
    dos::StartAnsiConsole();
    clock_.SetDate(2026, 12, 22, 2);
    clock_.SetTime(14, 5, 0);
  }

  std::string CallersDat() const { return home_.Read("CALLERS.DAT"); }
  void SetCallersDat(const std::string& bytes) const { home_.Write("CALLERS.DAT", bytes); }

  TempDir home_;
  FakeClock clock_;
};

// The prefix is zero-padded month/day and hour:minute with the seconds cut off, not rounded:
// 23:59:59 gives 23:59. The second message is logged in local mode, which silences LogActivity but
// not LogError.
TEST_F(DataFilesTest, LogErrorLineHasTheDateAndTimePrefix) {
  clock_.SetDate(2026, 3, 5, 4);
  clock_.SetTime(9, 7, 30);
  LogError("First message");
  clock_.SetDate(2026, 11, 30, 1);
  clock_.SetTime(23, 59, 59);
  SetLocalMode(true);
  LogError("Second message");
  EXPECT_EQ(home_.Read("ERRORS.LOG"), "03/05 09:07 First message\r\n11/30 23:59 Second message\r\n");
}

TEST_F(DataFilesTest, LogActivityWritesTheIndentedBulletLine) {
  // The default log name has no directory, so it resolves against the current directory, which
  // must be the temporary one.
  ScopedCurrentDir in_home(home_.path());
  LogActivity("JOHN DOE entered Tolvane at 14:05");
  LogActivity("FILE.ZIP requested.");
  // Read gives an empty string for a file that does not exist; this and later checks rely on that.
  EXPECT_EQ(home_.Read("Tolvn.log"), "");
  // The space after \xFE is needed by the language as well as the format: a hex escape takes in
  // every hex digit that follows, so an F directly behind it would become part of the escape.
  EXPECT_EQ(home_.Read("TOLVN.LOG"),
            "          \xFE JOHN DOE entered Tolvane at 14:05\r\n"
            "          \xFE FILE.ZIP requested.\r\n");
  EXPECT_EQ(TheDoorConfig().log_file.str(), "TOLVN.LOG") << "the configured name is upper-cased in place";
}

TEST_F(DataFilesTest, LogActivityAppendsToAnExistingLog) {
  home_.Write("ACT.LOG", "earlier line\r\n");
  TheDoorConfig().log_file = home_.path() + "/act.log";
  LogActivity("next");
  // The name is upper-cased, and the existing file is still found by it.
  EXPECT_EQ(home_.Read("ACT.LOG"), "earlier line\r\n          \xFE next\r\n");
}

TEST_F(DataFilesTest, LogActivityDoesNothingInLocalMode) {
  ScopedCurrentDir in_home(home_.path());
  SetLocalMode(true);
  LogActivity("anything");
  EXPECT_FALSE(home_.Exists("TOLVN.LOG"));
  EXPECT_FALSE(home_.Exists("Tolvn.log"));
}

// The special name is matched as a whole and without regard to case: one letter less or one in
// front makes it an ordinary log file in the current directory. Each row checks both places, so a
// line written to the wrong one, or to both, fails.
TEST_F(DataFilesTest, CallersTmpNameSelectsTheBoardsLogInTheBbsDirectory) {
  struct Row {
    const char* configured;
    bool in_bbs_directory;
  };
  for (const Row row : {Row{"CALLERS.TMP", true}, Row{"callers.tmp", true}, Row{"Callers.Tmp", true},
                        Row{"CALLERS.TM", false}, Row{"XCALLERS.TMP", false}}) {
    SCOPED_TRACE(row.configured);
    // A new directory per row keeps one row's log from being taken for the next one's. It is
    // declared before in_cwd, so it is destroyed after it.
    TempDir cwd;
    ScopedCurrentDir in_cwd(cwd.path());
    // Does nothing when an earlier row has already made the directory; that is not an error.
    fs::create_directory(home_.File("SF"));
    TheCaller().bbs_directory = home_.path() + "/SF/";
    TheDoorConfig().log_file = row.configured;
    LogActivity("line");
    const std::string in_bbs = home_.Read("SF/CALLERS.TMP");
    const std::string in_cwd_file = cwd.Read(platform::UpperCase(row.configured));
    EXPECT_EQ(in_bbs.empty(), !row.in_bbs_directory);
    EXPECT_EQ(in_cwd_file.empty(), row.in_bbs_directory);
    // Clears the board's log for the next row. Removing a file that is not there returns false and
    // does not throw.
    fs::remove(home_.File("SF/CALLERS.TMP"));
  }
}

TEST_F(DataFilesTest, FlagFileIsCreatedWithItsTwoLines) {
  TheDoorConfig().flag_file = home_.File("WORK.FLG");
  WriteFlagFile();
  EXPECT_EQ(home_.Read("WORK.FLG"), "This file created by Tolvane v.99a\r\nFile requests need to be filled.\r\n");
}

TEST_F(DataFilesTest, ExistingFlagFileIsLeftUntouched) {
  home_.Write("WORK.FLG", "SysOp's own text");
  // Set back two days so that even a rewrite with identical text would show as a newer time.
  const auto old_time = fs::last_write_time(home_.File("WORK.FLG")) - std::chrono::hours(48);
  fs::last_write_time(home_.File("WORK.FLG"), old_time);
  TheDoorConfig().flag_file = home_.File("WORK.FLG");
  WriteFlagFile();
  EXPECT_EQ(home_.Read("WORK.FLG"), "SysOp's own text");
  EXPECT_EQ(fs::last_write_time(home_.File("WORK.FLG")), old_time);
}

// The flag file setting stays as SetDoorDefaults left it. An empty directory afterwards also
// proves that no error was logged.
TEST_F(DataFilesTest, FlagFileNoneWritesNothing) {
  ScopedCurrentDir in_home(home_.path());
  WriteFlagFile();
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(DataFilesTest, FlagFileThatCannotBeCreatedIsReportedLocally) {
  TheDoorConfig().flag_file = home_.File("NO/SUCH/DIR/WORK.FLG");
  WriteFlagFile();
  EXPECT_NE(ScreenText().find("Error trying to write flag file."), std::string::npos);
}

// 22 December 2026; which of the caller's records counts as today's.
TEST_F(DataFilesTest, TodaysRecordIsTheFirstWhoseYearMonthAndDayAreNotBeforeToday) {
  struct Row {
    const char* name;
    std::string file;
    bool found;
    std::uint16_t index;
    std::uint8_t used;
  };
  const std::string other = CallerBytes("ANNA", 9, "20261222");
  const Row rows[] = {
      {"today", other + CallerBytes("JOHN DOE", 5, "20261222"), true, 1, 5},
      {"yesterday", CallerBytes("JOHN DOE", 5, "20261221"), false, 0, 0},
      {"last month", CallerBytes("JOHN DOE", 5, "20261122"), false, 0, 0},
      {"last year", CallerBytes("JOHN DOE", 5, "20251222"), false, 0, 0},
      {"later this month", CallerBytes("JOHN DOE", 6, "20261230"), true, 0, 6},
      {"each part alone: next January is not", CallerBytes("JOHN DOE", 6, "20270101"), false, 0, 0},
      {"first of two wins", CallerBytes("JOHN DOE", 1, "20261221") + CallerBytes("JOHN DOE", 2, "20261222") +
                                CallerBytes("JOHN DOE", 3, "20261222"),
       true, 1, 2},
      {"another caller's record", other, false, 0, 0},
      {"name compared exactly", CallerBytes("john doe", 5, "20261222"), false, 0, 0},
      {"short date", CallerBytes("JOHN DOE", 5, "202612"), false, 0, 0},
      {"partial last record", other + CallerBytes("JOHN DOE", 5, "20261222").substr(0, 40), false, 0, 0},
      {"empty file", "", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetCallersDat(row.file);
    // Both values are set to something the row does not expect, so the lookup must write them even
    // when it finds nothing. The index is carried over from the row before: it is 1 after the
    // first row and must be back at 0 after the second.
    Counts().used_earlier_today = 77;
    Counts().has_caller_record = !row.found;
    FindTodaysCallerRecord();
    EXPECT_EQ(Counts().has_caller_record, row.found);
    EXPECT_EQ(Counts().caller_record_index, row.index);
    EXPECT_EQ(Counts().used_earlier_today, row.used);
    EXPECT_EQ(CallersDat(), row.file) << "looking changes nothing";
  }
}

TEST_F(DataFilesTest, MissingCallersDatIsCreatedEmpty) {
  FindTodaysCallerRecord();
  EXPECT_TRUE(home_.Exists("CALLERS.DAT"));
  EXPECT_EQ(CallersDat(), "");
  EXPECT_FALSE(Counts().has_caller_record);
  EXPECT_EQ(Counts().used_earlier_today, 0);
}

// LOCAL is excluded on both sides: a matching record of today is ignored by the lookup, and the
// store leaves the file as it was although three requests were counted.
TEST_F(DataFilesTest, LocalCallerIsNeverLookedUpOrStored) {
  TheCaller().name = "LOCAL";
  const std::string file = CallerBytes("LOCAL", 4, "20261222");
  SetCallersDat(file);
  FindTodaysCallerRecord();
  EXPECT_FALSE(Counts().has_caller_record);
  Counts().requests_this_call = 3;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), file);
}

// An older record is neither changed nor counted in: the new one holds 3, not 8. After the append
// the counts point at the new record, number 2 counting from 0.
TEST_F(DataFilesTest, CallerWithYesterdaysRecordGetsANewOneAppended) {
  const std::string yesterday = CallerBytes("JOHN DOE", 5, "20261221");
  SetCallersDat(CallerBytes("ANNA", 1, "20261222") + yesterday);
  FindTodaysCallerRecord();
  Counts().requests_this_call = 3;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), CallerBytes("ANNA", 1, "20261222") + yesterday + CallerBytes("JOHN DOE", 3, "20261222"));
  EXPECT_TRUE(Counts().has_caller_record);
  EXPECT_EQ(Counts().caller_record_index, 2);
}

// The day's total is 4 found by the lookup plus 3 from this call, written over record 1. The
// caller's older record before it and ANNA's after it must stay byte for byte the same.
TEST_F(DataFilesTest, TodaysRecordIsRewrittenInPlaceWithTheDayTotal) {
  SetCallersDat(CallerBytes("JOHN DOE", 5, "20261221") + CallerBytes("JOHN DOE", 4, "20261222") +
                CallerBytes("ANNA", 1, "20261222"));
  FindTodaysCallerRecord();
  ASSERT_TRUE(Counts().has_caller_record);
  Counts().requests_this_call = 3;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), CallerBytes("JOHN DOE", 5, "20261221") + CallerBytes("JOHN DOE", 7, "20261222") +
                              CallerBytes("ANNA", 1, "20261222"));
}

// The clock goes from 23:50 to 00:10, so the store sees 23 December while the lookup saw the 22nd.
// The record found earlier is still the one rewritten, with 4 + 2 = 6 and the new date; no second
// record is added.
TEST_F(DataFilesTest, CallPastMidnightStoresItsTotalUnderTheNewDate) {
  clock_.SetTime(23, 50, 0);
  SetCallersDat(CallerBytes("JOHN DOE", 4, "20261222"));
  FindTodaysCallerRecord();
  Counts().requests_this_call = 2;
  clock_.Advance(std::chrono::minutes(20));
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), CallerBytes("JOHN DOE", 6, "20261223"));
}

TEST_F(DataFilesTest, AppendOverwritesAPartialLastRecord) {
  const std::string anna = CallerBytes("ANNA", 1, "20261222");
  // Twenty stray bytes stand for a record cut short. The new record has to start at the last
  // whole-record boundary, since appending at the physical end would shift it and everything after
  // it out of step.
  SetCallersDat(anna + std::string(20, '\x7F'));
  FindTodaysCallerRecord();
  Counts().requests_this_call = 1;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), anna + CallerBytes("JOHN DOE", 1, "20261222"));
}

// The filling utility compacted CALLERS.DAT during the call: the record number
// found at the start now holds another caller, who must not lose his count.
TEST_F(DataFilesTest, CompactedFileDuringTheCallLeavesOtherCallersAlone) {
  SetCallersDat(CallerBytes("OLD", 1, "20261101") + CallerBytes("JOHN DOE", 4, "20261222"));
  FindTodaysCallerRecord();
  // Confirms the starting point: John is record 1 now, but after the compaction record 1 is ANNA
  // and John is record 0. Writing by the remembered number alone would overwrite her.
  ASSERT_EQ(Counts().caller_record_index, 1);
  const std::string compacted = CallerBytes("JOHN DOE", 4, "20261222") + CallerBytes("ANNA", 2, "20261222");
  home_.Write("CALLERS.NEW", compacted);
  // The rename puts a different file under the same name, as opposed to changing the old one in
  // place, so the store has to work on what the path names now.
  fs::rename(home_.File("CALLERS.NEW"), home_.File("CALLERS.DAT"));
  Counts().requests_this_call = 1;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), CallerBytes("JOHN DOE", 5, "20261222") + CallerBytes("ANNA", 2, "20261222"));
}

// The filling utility cleans CALLERS.DAT at the moment the call ends: it holds
// the append lock on the old file while it copies, renames the cleaned file
// over it, and lets go. The day's count must land in the cleaned file.
TEST_F(DataFilesTest, ACountWrittenWhileTheFileIsCleanedLandsInTheCleanedFile) {
  SetCallersDat(CallerBytes("OLD", 1, "20261101") + CallerBytes("JOHN DOE", 4, "20261222"));
  FindTodaysCallerRecord();
  ASSERT_EQ(Counts().caller_record_index, 1);
  const std::string cleaned = CallerBytes("JOHN DOE", 4, "20261222") + CallerBytes("ANNA", 2, "20261222");
  const std::string path = home_.File("CALLERS.DAT");
  const std::string work = home_.File("CALLERS.NEW");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t cleaner = fork();
  ASSERT_GE(cleaner, 0);
  if (cleaner == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDWR);
    // The braces zero the whole structure, including l_pid, which the F_OFD_ commands require to
    // be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = dos::RecordFile::kAppendLockOffset;
    lock.l_len = dos::RecordFile::kAppendLockLength;
    // The lock belongs to this open file, not to the process, and lasts until fd is closed. The
    // child leaves through _exit on every path, so it does not run the destructors that would
    // delete the shared temporary directory; the different codes tell which step failed.
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(2);
    if (write(ready[1], "L", 1) != 1) _exit(3);
    // Gives the parent time to run into the lock before the file is replaced.
    usleep(300 * 1000);  // the door's call ends meanwhile
    const int out = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || write(out, cleaned.data(), cleaned.size()) != static_cast<ssize_t>(cleaned.size())) _exit(4);
    close(out);
    // The rename must come before the lock is released. Whoever gets the lock next then finds the
    // cleaned file already under the path, while fd still refers to the replaced one.
    if (rename(work.c_str(), path.c_str()) != 0) _exit(5);
    close(fd);  // lets go of the lock
    _exit(0);
  }
  // With the parent's own write end closed, a child that dies before reporting makes the read
  // return 0 and the test fail, where it would otherwise hang.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  Counts().requests_this_call = 1;
  StoreCallerRecord();
  int status = 0;
  ASSERT_EQ(waitpid(cleaner, &status, 0), cleaner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // John has moved from record 1 to record 0 and goes from 4 to 5 there; ANNA keeps her 2.
  EXPECT_EQ(CallersDat(), CallerBytes("JOHN DOE", 5, "20261222") + CallerBytes("ANNA", 2, "20261222"));
}

TEST_F(DataFilesTest, CallersDatThatCannotBeOpenedIsLoggedAndTheCallGoesOn) {
  // A directory under the file's name makes the open fail whatever the user's permissions. The
  // store must then log the loss and return normally.
  fs::create_directory(home_.File("CALLERS.DAT"));
  Counts().requests_this_call = 2;
  StoreCallerRecord();
  EXPECT_EQ(home_.Read("ERRORS.LOG"), "12/22 14:05 Error 5 opening " + home_.path() +
                                          "/CALLERS.DAT. Requests of JOHN DOE for today not stored.\r\n");
}

// Only the caller and the file name vary; the other fields are fixed so that records can be
// compared as bytes.
std::string RequestBytes(std::string_view caller, std::string_view file) {
  RequestRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.disc = 1;
  r.area = 2;
  r.date = "12 21";
  const auto bytes = Encode(r);
  return std::string(bytes.begin(), bytes.end());
}

// Kept requests move from REQUESTS.PND to the end of REQUESTS.DAT, and the pending file goes away
// only when that worked. On failure it stays complete, the message also goes to stderr, and no
// flag file announces work. Both outcomes leave a line in ERRORS.LOG.
TEST_F(DataFilesTest, TheStartTakesInKeptRequestsOrReportsWhyNot) {
  struct Row {
    const char* name;
    bool requests_dat_opens;
    std::string requests_after;  // REQUESTS.DAT afterwards ("" when it is a directory)
    bool pending_after;
    std::string error_line;  // the ERRORS.LOG line after the date and time
    bool on_stderr;
    bool flag_file;
  };
  const std::string old_request = RequestBytes("OTHER", "OLD.ZIP");
  const std::string kept = RequestBytes("ANNA BERG", "A.ZIP") + RequestBytes("ANNA BERG", "B.ZIP");
  const std::string home = home_.path() + "/";
  const std::vector<Row> rows = {
      {"moved", true, old_request + kept, false,
       "2 requests kept in " + home + "REQUESTS.PND added to " + home + "REQUESTS.DAT.", false, true},
      {"REQUESTS.DAT refuses", false, "", true,
       "Error 5 opening " + home + "REQUESTS.DAT. Requests kept in " + home + "REQUESTS.PND not added to " + home +
           "REQUESTS.DAT.",
       true, false},
  };
  TheDoorConfig().flag_file = home_.File("WORK.FLG");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before may have left a file or a directory here, and remove_all handles either.
    fs::remove_all(home_.File("REQUESTS.DAT"));
    fs::remove(home_.File("ERRORS.LOG"));
    fs::remove(home_.File("WORK.FLG"));
    if (row.requests_dat_opens) {
      home_.Write("REQUESTS.DAT", old_request);
    } else {
      fs::create_directory(home_.File("REQUESTS.DAT"));
    }
    home_.Write("REQUESTS.PND", kept);

    testing::internal::CaptureStderr();
    TakeInPendingRequests();
    const std::string stderr_text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(home_.Read("REQUESTS.DAT"), row.requests_after);
    EXPECT_EQ(home_.Exists("REQUESTS.PND"), row.pending_after);
    EXPECT_EQ(home_.Read("REQUESTS.PND"), row.pending_after ? kept : "");
    EXPECT_EQ(home_.Read("ERRORS.LOG"), "12/22 14:05 " + row.error_line + "\r\n");
    // The stderr copy has the program name in front and ends in a bare newline, whereas the log
    // line ends in CR LF.
    EXPECT_EQ(stderr_text, row.on_stderr ? "Tolvane: 12/22 14:05 " + row.error_line + "\n" : "");
    EXPECT_EQ(home_.Exists("WORK.FLG"), row.flag_file);
  }
}

// A flag file is configured, so its absence shows that it depends on requests having been taken
// in, not just on the setting.
TEST_F(DataFilesTest, WithNothingKeptTheStartWritesNothing) {
  TheDoorConfig().flag_file = home_.File("WORK.FLG");
  TakeInPendingRequests();
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(DataFilesTest, CountIsTheEarlierCountPlusThisCall) {
  // Chosen near the top of the 8-bit count: 248 + 2 = 250 still fits below 255.
  SetCallersDat(CallerBytes("JOHN DOE", 248, "20261222"));
  FindTodaysCallerRecord();
  Counts().requests_this_call = 2;
  StoreCallerRecord();
  EXPECT_EQ(CallersDat(), CallerBytes("JOHN DOE", 250, "20261222"));
}

// Sixteen nodes end calls of different callers at the same moment: every
// caller's record is there.
TEST_F(DataFilesTest, ConcurrentCallEndsOfDifferentCallersLoseNoRecord) {
  constexpr int kNodes = 16;
  SetCallersDat(CallerBytes("ANNA", 1, "20261222"));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without this, the child's own copy of the write end would keep its read from ever
      // returning.
      close(start[1]);
      TheCaller().name = "CALLER " + std::to_string(node);
      FindTodaysCallerRecord();
      // A different count per node, 1 to 16, lets the check below tie each record to its writer.
      Counts().requests_this_call = static_cast<std::uint8_t>(node + 1);
      char c = 0;
      if (read(start[0], &c, 1) != 0) _exit(3);
      StoreCallerRecord();
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string bytes = CallersDat();
  // Sixteen new records plus ANNA's. Two nodes appending at the same place would leave the file
  // shorter.
  ASSERT_EQ(bytes.size(), (kNodes + 1) * CallerRecord::kSize);
  std::set<std::string> names;
  for (const CallerRecord& r : CallerRecordsIn(bytes)) {
    names.insert(r.caller_name.str());
    if (r.caller_name.str() != "ANNA") {
      // The number starts at position 7, behind "CALLER ": for "CALLER 7" it is 7, so the record
      // must hold 8 requests.
      EXPECT_EQ(r.requests, std::stoi(r.caller_name.str().substr(7)) + 1) << r.caller_name.str();
    }
  }
  EXPECT_EQ(names.size(), std::size_t{kNodes + 1});
  EXPECT_EQ(home_.Read("ERRORS.LOG"), "");
}

// The allowance stops at zero: 20 left with 30 used gives 0, where plain 8-bit subtraction would
// wrap round to 246. The limit flag goes up as soon as nothing is left, as with 20 of 20.
TEST_F(DataFilesTest, LookUpTakesTodaysEarlierRequestsOffTheAllowance) {
  struct Row {
    const char* name;
    std::uint8_t requests_left;
    std::uint8_t used;
    std::uint8_t left_after;
    bool limit_reached;
  };
  const Row rows[] = {
      {"some left", 20, 5, 15, false},
      {"exactly used up", 20, 20, 0, true},
      {"more used than allowed", 20, 30, 0, true},
      {"none used", 20, 0, 20, false},
  };
  // The lookup reads the caller's name from the second line of this file again, so it must exist
  // and name the same caller as the records.
  home_.Write("SFDOORS.DAT", "1\r\nJOHN DOE\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetCallersDat(row.used > 0 ? CallerBytes("JOHN DOE", row.used, "20261222") : "");
    Counts() = RequestCounts{};
    Counts().requests_left = row.requests_left;
    LookUpTodaysRequests();
    EXPECT_EQ(Counts().used_earlier_today, row.used);
    EXPECT_EQ(Counts().requests_left, row.left_after);
    EXPECT_EQ(Counts().limit_reached, row.limit_reached);
  }
}

// The fixture's name is JOHN DOE, so a count of 3 can come only from searching with the name just
// read, which also replaces the one in TheCaller.
TEST_F(DataFilesTest, LookUpReadsTheNameAgainFromTheDropFile) {
  home_.Write("SFDOORS.DAT", "1\r\nANNA\r\n");
  SetCallersDat(CallerBytes("ANNA", 3, "20261222"));
  LookUpTodaysRequests();
  EXPECT_EQ(TheCaller().name.str(), "ANNA");
  EXPECT_EQ(Counts().used_earlier_today, 3);
}

// No drop file is written here, and a missing one ends the program, so the local path must return
// before reading it. The second half shows that the flag is cleared as well as set, and that the
// allowance is left alone.
TEST_F(DataFilesTest, LookUpForTheLocalCallerOnlySetsTheLimitFlag) {
  TheCaller().name = "LOCAL";
  SetCallersDat(CallerBytes("LOCAL", 3, "20261222"));
  Counts().requests_left = 0;
  LookUpTodaysRequests();
  EXPECT_TRUE(Counts().limit_reached);
  EXPECT_EQ(Counts().used_earlier_today, 0);
  Counts().requests_left = 250;
  LookUpTodaysRequests();
  EXPECT_FALSE(Counts().limit_reached);
  EXPECT_EQ(Counts().requests_left, 250);
}

// Does its own setup since it does not use the fixture, and so runs on the real clock.
TEST(LookUpTodaysRequestsFatal, MissingDropFileAtTheSecondReadingHalts) {
  TempDir home;
  SetHomeDirectory(home.path() + "/");
  TheCaller() = Caller{};
  TheCaller().name = "JOHN DOE";
  TheCaller().drop_file_path = home.File("SFDOORS.DAT");
  dos::StartConsole();
  dos::StartAnsiConsole();
  // Has to be set before the exit test: the statement runs in a child process, whose memory,
  // screen included, is lost to this one. The files it writes are what the checks below can see.
  ScreenDumpPath() = home.File("screen.txt");
  EXPECT_EXIT(
      {
        platform::SetExitProcedure(DumpScreen);
        LookUpTodaysRequests();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string path = home.File("SFDOORS.DAT");
  const std::string log = home.Read("ERRORS.LOG");
  // The first 11 characters are the date and time, as in "12/22 14:05", and depend on the real
  // clock, so only the rest is compared. The assertion also keeps substr(11) from throwing on a
  // log that is too short.
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log.substr(11), " " + path + " not found.\r\n");
  // The leading newline requires the message to start at the left edge of a row.
  EXPECT_NE(ReadFile(ScreenDumpPath()).find("\nError opening " + path + ". Halting Tolvane!"), std::string::npos);
  EXPECT_FALSE(home.Exists("CALLERS.DAT")) << "nothing is looked up";
}

}  // namespace
}  // namespace door
