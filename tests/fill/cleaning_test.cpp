#include "fill/cleaning.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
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

template <std::size_t N>
std::string Bytes(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

std::string Request(std::string_view caller, std::string_view file, std::uint8_t filled, std::uint8_t disc = 1,
                    std::uint8_t area = 1, std::string_view date = "03 10") {
  door::RequestRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.disc = disc;
  r.area = area;
  r.filled = filled;
  r.date = date;
  return Bytes(door::Encode(r));
}

std::string Filled(std::string_view caller, std::string_view file, std::string_view date) {
  door::FilledRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.date = date;
  return Bytes(door::Encode(r));
}

std::string Caller(std::string_view caller, std::uint8_t requests, std::string_view date) {
  door::CallerRecord r;
  r.caller_name = caller;
  r.requests = requests;
  r.date = date;
  return Bytes(door::Encode(r));
}

// Message.dat's 37-byte record: the caller name (a text of 30), the date (a text of 5).
std::string Sent(std::string_view caller, std::string_view date) {
  std::string bytes(37, '\0');
  bytes[0] = static_cast<char>(caller.size());
  bytes.replace(1, caller.size(), caller);
  bytes[31] = static_cast<char>(date.size());
  bytes.replace(32, date.size(), date);
  return bytes;
}

void PushKeys(std::string_view keys) {
  for (const char c : keys) platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(c), 0});
}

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

std::uint8_t AttributeAt(int row, int column) { return platform::Screen().At(row - 1, column - 1).attribute; }

// Moves the fake clock on at every wait (so pauses end), and stops a test
// whose cleaning waits for a key it was never given instead of letting it
// hang. Forked appenders inherit it and are left alone by it.
class WaitGuard : public platform::IdleSource {
 public:
  explicit WaitGuard(FakeClock& clock) : clock_(clock), owner_(getpid()) { platform::AddIdleSource(this); }
  ~WaitGuard() override { platform::RemoveIdleSource(this); }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    if (getpid() != owner_) return;
    clock_.Advance(55ms);
    if (std::chrono::steady_clock::now() > deadline_) {
      std::fprintf(stderr, "The cleaning is still waiting; the screen is:\n%s\n", platform::ScreenText().c_str());
      std::abort();
    }
  }

 private:
  FakeClock& clock_;
  pid_t owner_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 60s;
};

// The state a file is expected in after a cleaning.
enum class State {
  Untouched,  // as it was before the cleaning
  Marked,     // only the old files erased and their FILLED.DAT entries "DOWNLOADED"
  Cleaned,    // as a complete cleaning leaves it
};

const char* StateName(State s) {
  switch (s) {
    case State::Untouched: return "untouched";
    case State::Marked: return "marked";
    case State::Cleaned: return "cleaned";
  }
  return "?";
}

class CleaningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetDate(2026, 3, 15, 0);
    platform::Screen().Clear();
    dos::StartConsole();
    platform::ClearKeyBuffer();
    fill::Settings() = door::FillConfig{};
    fill::Settings().filled_dir = "FILLED\\";
    fill::Settings().keep_old_files = 7;
    fill::Settings().flag_file = "FLAG.TXT";
    fs::create_directory(home_.File("FILLED"));
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    fill::Settings() = saved_settings_;
  }

  // A home directory with something for every step: old, young, shared,
  // downloaded and blank-padded entries, stray files, records of other days,
  // and a partial record at the end of every record file.
  void WriteStandardHome() {
    home_.Write("REQUESTS.DAT", RequestsBefore());
    home_.Write("FILLED.DAT", FilledBefore());
    home_.Write("CALLERS.DAT", CallersBefore());
    home_.Write("Message.dat", MessagesBefore());
    home_.Write("FLAG.TXT", "This file created by Tolvane v.99a\r\nFile requests need to be filled.\r\n");
    for (const char* name : {"BLANKS.ZIP", "DONE.ZIP", "KEEP7.ZIP", "LASTYR.ZIP", "OLD8.ZIP", "STRAY.TXT",
                             "TWICE.ZIP", "shared.zip"}) {
      home_.Write(std::string("FILLED/") + name, std::string("contents of ") + name);
    }
    fs::create_directory(home_.File("FILLED/SUB"));
  }

  // A pending request whose bytes after the caller name's text are not zero:
  // records are copied as they are.
  static std::string PendingWithLeftovers() {
    std::string r = Request("ALICE", "A.ZIP", 0, 1, 2);
    r[10] = 'x';
    return r;
  }
  static std::string RequestsBefore() {
    return PendingWithLeftovers() + Request("BOB", "B.ZIP", 1) + Request("DELETED", "C.ZIP", 0) +
           Request("CAROL", "D.ZIP", 0, 3, 9) + std::string(30, 'p');
  }
  static std::string RequestsCleaned() { return PendingWithLeftovers() + Request("CAROL", "D.ZIP", 0, 3, 9); }

  // Today is 03 15 and KEEPOLDFILES 7.
  static std::vector<std::string> FilledEntries(bool marked) {
    return {
        Filled("ALICE", "KEEP7.ZIP", "03 08"),                           // 7 days old: kept
        Filled("BOB", marked ? "DOWNLOADED" : "OLD8.ZIP", "03 07"),      // 8 days old
        Filled("CAROL", "DOWNLOADED", "03 14"),                          // downloaded
        Filled("DAVE", marked ? "DOWNLOADED" : "LASTYR.ZIP", "12 20"),   // a month ahead: last year
        Filled("ERIN", "SHARED.ZIP", "01 02"),                           // old, but FRANK waits for it too
        Filled("FRANK", "SHARED.ZIP", "01 03"),                          // old, but ERIN waits for it too
        Filled("GRACE", "BLANKS.ZIP  ", "03 14"),                        // trailing blanks
        Filled("HEIDI", marked ? "DOWNLOADED" : "TWICE.ZIP", "01 01"),   // the same caller twice
        Filled("HEIDI", marked ? "DOWNLOADED" : "TWICE.ZIP", "01 02"),   // does not protect it
    };
  }
  static std::string Join(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    return bytes;
  }
  static std::string FilledBefore() { return Join(FilledEntries(false)) + std::string(20, 'f'); }
  static std::string FilledMarked() { return Join(FilledEntries(true)) + std::string(20, 'f'); }
  static std::string FilledCleaned() {
    const auto e = FilledEntries(true);
    return e[0] + e[4] + e[5] + e[6];
  }

  static std::string CallersBefore() {
    return Caller("ALICE", 3, "20260315") + Caller("BOB", 2, "20260314") + Caller("CAROL", 1, "20250315") +
           Caller("DAVE", 4, "2026031") + Caller("ERIN", 5, "20260315") + std::string(10, 'c');
  }
  static std::string CallersCleaned() { return Caller("ALICE", 3, "20260315") + Caller("ERIN", 5, "20260315"); }

  static std::string MessagesBefore() {
    return Sent("ALICE", "03 15") + Sent("BOB", "03 14") + Sent("CAROL", "03 15") + std::string(5, 'm');
  }
  static std::string MessagesCleaned() { return Sent("ALICE", "03 15") + Sent("CAROL", "03 15"); }

  static std::set<std::string> DirBefore() {
    return {"BLANKS.ZIP", "DONE.ZIP", "KEEP7.ZIP", "LASTYR.ZIP", "OLD8.ZIP", "STRAY.TXT", "SUB/", "TWICE.ZIP",
            "shared.zip"};
  }
  static std::set<std::string> DirMarked() {
    return {"BLANKS.ZIP", "DONE.ZIP", "KEEP7.ZIP", "STRAY.TXT", "SUB/", "shared.zip"};
  }
  static std::set<std::string> DirCleaned() { return {"BLANKS.ZIP", "KEEP7.ZIP", "SUB/", "shared.zip"}; }

  std::set<std::string> FilledDir() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.File("FILLED"))) {
      names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    return names;
  }

  // The bytes of a home file, or "(absent)" / "(directory)".
  std::string Contents(std::string_view name) const {
    const std::string path = home_.File(name);
    if (fs::is_directory(path)) return "(directory)";
    if (!fs::exists(path)) return "(absent)";
    return home_.Read(name);
  }

  // Work files left behind as regular files.
  std::vector<std::string> LeftWorkFiles() const {
    std::vector<std::string> left;
    for (const char* name : {"REQUESTS.NEW", "FILLED.NEW", "CALLERS.NEW", "Message.tmp"}) {
      if (fs::is_regular_file(home_.File(name))) left.push_back(name);
    }
    return left;
  }

  door::FillConfig saved_settings_ = fill::Settings();
  FakeClock clock_;
  TempDir home_;
  ScopedCurrentDir current_dir_{home_.path()};
  WaitGuard guard_{clock_};
};

TEST_F(CleaningTest, ACompleteRunLeavesEveryFileAndTheScreenAsExpected) {
  WriteStandardHome();
  PushKeys("y ");
  fill::CleanRequests();

  EXPECT_EQ(Contents("REQUESTS.DAT"), RequestsCleaned());
  EXPECT_EQ(Contents("FILLED.DAT"), FilledCleaned());
  EXPECT_EQ(Contents("CALLERS.DAT"), CallersCleaned());
  EXPECT_EQ(Contents("Message.dat"), MessagesCleaned());
  EXPECT_EQ(Contents("FLAG.TXT"), "(absent)");
  EXPECT_EQ(FilledDir(), DirCleaned());
  EXPECT_EQ(LeftWorkFiles(), std::vector<std::string>{});

  const std::vector<std::string> expected = {
      "Do not continue if there is someone currently using Tolvane!",
      "Do you want to continue <Y/N>?",
      "Removing old files from filled request dir.",
      "Erasing old file: FILLED\\OLD8.ZIP",
      "Erasing old file: FILLED\\LASTYR.ZIP",
      "Erasing old file: FILLED\\TWICE.ZIP",
      "Erasing old file: FILLED\\TWICE.ZIP",
      "Error trying to erase file FILLED\\TWICE.ZIP.",
      "It may have already been erased.",
      "",
      "Cleaning out filled requests from Request.dat",
      ".... Done.",
      "",
      "Cleaning out downloaded requests from Filled.dat",
      "......... Done.",
      "",
      "Erasing filled requests that have been downloaded.",
      "Checking files ..Erasing FILLED\\DONE.ZIP",
      "Checking files ..Erasing FILLED\\STRAY.TXT",
      "Checking files .",
      "Cleaning out old dates from Callers.dat",
      ".....Done.",
      "",
      "Press any key to continue...",
      "",
  };
  EXPECT_EQ(ScreenLines(), expected);

  struct Colour {
    const char* name;
    int row, column;
    std::uint8_t attribute;
  } colours[] = {
      {"the warning in yellow", 1, 1, 0x0E},
      {"the question in white", 2, 1, 0x0F},
      {"step headings in light green", 3, 1, 0x0A},
      {"erasing in light blue", 4, 1, 0x09},
      {"an erase error in yellow", 8, 1, 0x0E},
      {"its second line in yellow too", 9, 1, 0x0E},
      {"request dots in light blue", 12, 1, 0x09},
      {"Done in white", 12, 6, 0x0F},
      {"Checking files in light green", 18, 1, 0x0A},
      {"its dots in light blue", 18, 16, 0x09},
      {"caller dots in light blue", 22, 1, 0x09},
      {"caller Done in white", 22, 6, 0x0F},
  };
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttributeAt(c.row, c.column), c.attribute);
  }
}

TEST_F(CleaningTest, KeepSettingsDecideWhichFilesAndEntriesStay) {
  struct Row {
    const char* name;
    std::uint16_t keep_old_files;
    bool keep_for_dl;
    std::string filled;
    std::set<std::string> dir;
  };
  const auto e = FilledEntries(false);
  const Row rows[] = {
      {"KEEPOLDFILES 7", 7, false, FilledCleaned(), DirCleaned()},
      {"KEEPOLDFILES beyond today's day number erases nothing old", 65000, false,
       e[0] + e[1] + e[3] + e[4] + e[5] + e[6] + e[7] + e[8],
       {"BLANKS.ZIP", "KEEP7.ZIP", "LASTYR.ZIP", "OLD8.ZIP", "SUB/", "TWICE.ZIP", "shared.zip"}},
      {"KEEPFORDL on keeps every file but still drops downloaded entries", 7, true,
       e[0] + e[1] + e[3] + e[4] + e[5] + e[6] + e[7] + e[8], DirBefore()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_.File("FILLED"));
    fs::create_directory(home_.File("FILLED"));
    WriteStandardHome();
    fill::Settings().keep_old_files = row.keep_old_files;
    fill::Settings().keep_for_dl = row.keep_for_dl;
    platform::ClearKeyBuffer();
    PushKeys("Y ");
    fill::CleanRequests();

    EXPECT_EQ(Contents("FILLED.DAT"), row.filled);
    EXPECT_EQ(FilledDir(), row.dir);
    EXPECT_EQ(Contents("REQUESTS.DAT"), RequestsCleaned());
    EXPECT_EQ(Contents("CALLERS.DAT"), CallersCleaned());
    EXPECT_EQ(Contents("Message.dat"), MessagesCleaned());
    EXPECT_EQ(Contents("FLAG.TXT"), "(absent)");
    const std::string screen = platform::ScreenText();
    EXPECT_EQ(screen.find("Removing old files") != std::string::npos, !row.keep_for_dl);
    EXPECT_EQ(screen.find("Erasing filled requests that have been downloaded.") != std::string::npos,
              !row.keep_for_dl);
  }
}

TEST_F(CleaningTest, EachEarlyReturnLeavesTheLaterFilesUntouched) {
  const auto make_directory = [this](const char* name) {
    fs::remove(home_.File(name));
    fs::create_directory(home_.File(name));
  };
  const auto remove = [this](const char* name) { fs::remove(home_.File(name)); };
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string keys;
    std::vector<std::string> messages;  // on the screen in this order
    std::string absent;                 // not on the screen
    State requests, filled, flag, dir, callers, messages_file;
  };
  using S = State;
  const Row rows[] = {
      {"N at the warning", [] {}, "n", {"Do you want to continue <Y/N>?"}, "Removing",
       S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched},
      {"FILLED.DAT missing", [&] { remove("FILLED.DAT"); }, "Y ",
       {"Filled.dat not found. Make sure your in the Tolvane home dir.", "Press any key to continue..."}, "Removing",
       S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched},
      {"FILLED.DAT cannot be opened", [&] { make_directory("FILLED.DAT"); }, "Y ",
       {"Error opening Filled.dat.", "Press any key to continue..."}, "Removing",
       S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched, S::Untouched},
      {"REQUESTS.DAT missing", [&] { remove("REQUESTS.DAT"); }, "Y ",
       {"Requests.dat not found. Make sure your in the Tolvane home dir.", "Press any key to continue..."},
       "Cleaning out", S::Untouched, S::Marked, S::Untouched, S::Marked, S::Untouched, S::Untouched},
      {"REQUESTS.DAT cannot be opened", [&] { make_directory("REQUESTS.DAT"); }, "Y ",
       {"Error opening Requests.dat.", "Press any key to continue..."}, "Cleaning out",
       S::Untouched, S::Marked, S::Untouched, S::Marked, S::Untouched, S::Untouched},
      {"REQUESTS.NEW cannot be written", [&] { make_directory("REQUESTS.NEW"); }, "Y ",
       {".... Done.", "Error writing new request file.", "Press any key to continue..."}, "Filled.dat",
       S::Untouched, S::Marked, S::Untouched, S::Marked, S::Untouched, S::Untouched},
      {"FILLED.NEW cannot be written", [&] { make_directory("FILLED.NEW"); }, "Y ",
       {"......... Done.", "Error writing new request filled file.", "Press any key to continue..."},
       "Erasing filled", S::Cleaned, S::Marked, S::Untouched, S::Marked, S::Untouched, S::Untouched},
      {"CALLERS.DAT missing", [&] { remove("CALLERS.DAT"); }, "Y ", {"Callers.dat file not found."},
       "Press any key", S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Untouched, S::Untouched},
      {"CALLERS.NEW cannot be written", [&] { make_directory("CALLERS.NEW"); }, "Y ",
       {".....Done.", "Error writing new caller file.", "Maybe because there have been no users today.",
        "Press any key to continue..."},
       "message file", S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Untouched, S::Untouched},
      {"Message.tmp cannot be written", [&] { make_directory("Message.tmp"); }, "Y ",
       {".....Done.", "Error writing new message file.", "Press any key to continue..."}, "Error writing new caller",
       S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Untouched},
      {"Message.dat missing is skipped", [&] { remove("Message.dat"); }, "Y ",
       {".....Done.", "Press any key to continue..."}, "message file",
       S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Cleaned, S::Untouched},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"REQUESTS.DAT", "FILLED.DAT", "CALLERS.DAT", "Message.dat", "REQUESTS.NEW",
                             "FILLED.NEW", "CALLERS.NEW", "Message.tmp", "FILLED"}) {
      fs::remove_all(home_.File(name));
    }
    fs::create_directory(home_.File("FILLED"));
    WriteStandardHome();
    row.setup();
    const std::map<std::string, std::string> before = {
        {"REQUESTS.DAT", Contents("REQUESTS.DAT")}, {"FILLED.DAT", Contents("FILLED.DAT")},
        {"CALLERS.DAT", Contents("CALLERS.DAT")},   {"Message.dat", Contents("Message.dat")},
        {"FLAG.TXT", Contents("FLAG.TXT")}};
    const auto expect = [&](const char* name, State state, const std::string& marked, const std::string& cleaned) {
      SCOPED_TRACE(std::string(name) + " " + StateName(state));
      const std::string& want =
          state == State::Untouched ? before.at(name) : state == State::Marked ? marked : cleaned;
      EXPECT_EQ(Contents(name), want);
    };

    platform::Screen().Clear();
    dos::StartConsole();
    platform::ClearKeyBuffer();
    PushKeys(row.keys);
    fill::CleanRequests();

    expect("REQUESTS.DAT", row.requests, "", RequestsCleaned());
    expect("FILLED.DAT", row.filled, FilledMarked(), FilledCleaned());
    expect("CALLERS.DAT", row.callers, "", CallersCleaned());
    expect("Message.dat", row.messages_file, "", MessagesCleaned());
    expect("FLAG.TXT", row.flag, "", "(absent)");
    {
      SCOPED_TRACE(std::string("filled directory ") + StateName(row.dir));
      EXPECT_EQ(FilledDir(), row.dir == State::Untouched ? DirBefore()
                             : row.dir == State::Marked  ? DirMarked()
                                                         : DirCleaned());
    }
    EXPECT_EQ(LeftWorkFiles(), std::vector<std::string>{});

    const std::string screen = platform::ScreenText();
    std::size_t at = 0;
    for (const std::string& message : row.messages) {
      const std::size_t found = screen.find(message, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << message << "\nscreen:\n" << screen;
      if (found != std::string::npos) at = found + message.size();
    }
    EXPECT_EQ(screen.find(row.absent), std::string::npos) << row.absent << "\nscreen:\n" << screen;
  }
}

TEST_F(CleaningTest, AFlagFileOfNoneDeletesNothing) {
  WriteStandardHome();
  fill::Settings().flag_file = "NONE";
  home_.Write("NONE", "a file that happens to be called NONE");
  PushKeys("Y ");
  fill::CleanRequests();
  EXPECT_EQ(Contents("NONE"), "a file that happens to be called NONE");
  EXPECT_EQ(Contents("FLAG.TXT"), "This file created by Tolvane v.99a\r\nFile requests need to be filled.\r\n");
  EXPECT_EQ(Contents("REQUESTS.DAT"), RequestsCleaned());
}

// Every file and link under the home directory but the record files the
// cleaning rewrites, with its contents (a link with its target).
std::map<std::string, std::string> Installation(const std::string& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().lexically_relative(home).string();
    if (name == "REQUESTS.DAT" || name == "FILLED.DAT" || name == "CALLERS.DAT" || name == "Message.dat") continue;
    if (entry.is_symlink()) {
      files[name] = "(link to " + fs::read_symlink(entry.path()).string() + ")";
    } else if (entry.is_directory()) {
      files[name] = "(directory)";
    } else {
      files[name] = testing_support::ReadFile(entry.path().string());
    }
  }
  return files;
}

// The lines of `expected` missing from the screen, or out of order.
std::string MissingFromScreen(const std::vector<std::string>& expected) {
  const std::string screen = platform::ScreenText();
  std::string missing;
  std::size_t at = 0;
  for (const std::string& text : expected) {
    const std::size_t found = screen.find(text, at);
    if (found == std::string::npos) {
      missing += "missing or out of order: " + text + "\n";
    } else {
      at = found + text.size();
    }
  }
  return missing.empty() ? missing : missing + "screen:\n" + screen;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class CleaningGuardTest : public CleaningTest {
 protected:
  void SetUp() override {
    CleaningTest::SetUp();
    fill::Settings().flag_file = "NONE";
  }
  void TearDown() override {
    platform::SetDrives({});
    CleaningTest::TearDown();
  }

  // A home directory with an installation's files beside its record files;
  // the filled directory holds one file still waiting, one nobody waits for
  // and a copy of a screen that an old entry names.
  void WriteInstallation(const std::vector<std::string>& more_entries) {
    for (const auto& entry : fs::directory_iterator(home_.path())) fs::remove_all(entry.path());
    home_.Write("TOLVN.CFG", "NUMBEROFDISCS 1\r\nFILLEDDIR FILLED\\\r\nSEC LIMITS\r\n");
    home_.Write("DISC1.CFG", "Disc one\r\n10\r\n1\r\nD:\\ONE D:\\ONE.LST\r\n");
    home_.Write("WELCOME.BBS", "the welcome screen");
    home_.Write("ERRORS.LOG", "03/14 10:00 an error\r\n");
    home_.Write("KEEP.TXT", "a file of the home");
    home_.Write("listings/ONE.LST", "ONE.ZIP      100  a file\r\n");
    home_.Write("REQUESTS.DAT", RequestsBefore());
    std::vector<std::string> entries = FilledInstallation();
    entries.push_back(Filled("CAROL", "DOWNLOADED", "03 14"));
    entries.insert(entries.end(), more_entries.begin(), more_entries.end());
    home_.Write("FILLED.DAT", Join(entries));
    home_.Write("CALLERS.DAT", CallersBefore());
    home_.Write("Message.dat", MessagesBefore());
    home_.Write("FILLED/WAITING.ZIP", "waiting for BOB");
    home_.Write("FILLED/STRAY.TXT", "nobody waits for this");
    home_.Write("FILLED/WELCOME.BBS", "a copy of the welcome screen");
  }
  // The entries of WriteInstallation that a cleaning keeps: an old one
  // naming a screen, and one still waiting.
  static std::vector<std::string> FilledInstallation() {
    return {Filled("ANN", "WELCOME.BBS", "01 01"), Filled("BOB", "WAITING.ZIP", "03 14")};
  }

  void Clean() {
    platform::Screen().Clear();
    dos::StartConsole();
    platform::ClearKeyBuffer();
    PushKeys("Y ");
    fill::CleanRequests();
  }
};

// A filled directory that is the home directory, however it is written, or
// that holds a home's files, has nothing erased in it: not by the old-file
// step, not by the step that erases what no entry names.
TEST_F(CleaningGuardTest, AFilledDirThatIsAHomeHasNothingErased) {
  const std::string home_message = "Filled request dir is the Tolvane home dir. No files erased.";
  struct Row {
    const char* name;
    std::string filled_dir;
    std::function<void()> setup;
    std::string message;
  };
  const Row rows[] = {
      {"the home as .\\", ".\\", [] {}, home_message},
      {"the home as ./", "./", [] {}, home_message},
      {"the home by its host path", home_.path() + "/", [] {}, home_message},
      {"the home by a drive letter", "C:\\", [&] { platform::SetDrives({{'C', home_.path()}}); }, home_message},
      {"the home spelt another way", "filled\\..\\", [] {}, home_message},
      {"the home through a link", "LINK\\", [&] { fs::create_directory_symlink(home_.path(), home_.File("LINK")); },
       home_message},
      {"another home", "OTHER\\",
       [&] {
         home_.Write("OTHER/TOLVN.CFG", "another installation");
         home_.Write("OTHER/WELCOME.BBS", "its welcome screen");
         home_.Write("OTHER/OTHER.ZIP", "its file");
       },
       "Filled request dir holds TOLVN.CFG. No files erased."},
      {"a folder holding a request file", "FILLED\\", [&] { home_.Write("FILLED/requests.dat", "requests"); },
       "Filled request dir holds requests.dat. No files erased."},
      {"a folder holding a message file", "FILLED\\", [&] { home_.Write("FILLED/MESSAGE.DAT", "messages"); },
       "Filled request dir holds MESSAGE.DAT. No files erased."},
      {"a folder holding a disc file", "FILLED\\", [&] { home_.Write("FILLED/Disc12.cfg", "a disc"); },
       "Filled request dir holds Disc12.cfg. No files erased."},
      {"a folder holding requests kept for later", "FILLED\\", [&] { home_.Write("FILLED/REQUESTS.PND", "kept"); },
       "Filled request dir holds REQUESTS.PND. No files erased."},
      {"a folder holding a link to a record file", "FILLED\\",
       [&] { fs::create_symlink("../CALLERS.DAT", home_.File("FILLED/CALLERS.DAT")); },
       "Filled request dir holds CALLERS.DAT. No files erased."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteInstallation({});
    row.setup();
    fill::Settings().filled_dir = row.filled_dir;
    const auto before = Installation(home_.path());
    Clean();
    platform::SetDrives({});

    EXPECT_EQ(Installation(home_.path()), before);
    EXPECT_EQ(Contents("FILLED.DAT"), Join(FilledInstallation()));
    EXPECT_EQ(Contents("REQUESTS.DAT"), RequestsCleaned());
    EXPECT_EQ(Contents("CALLERS.DAT"), CallersCleaned());
    EXPECT_EQ(Contents("Message.dat"), MessagesCleaned());
    // Once for the old files, once for the files nobody waits for.
    EXPECT_EQ(Occurrences(platform::ScreenText(), row.message), 2u) << platform::ScreenText();
    for (const char* erasing : {"Erasing old file", "Checking files"}) {
      EXPECT_EQ(platform::ScreenText().find(erasing), std::string::npos) << platform::ScreenText();
    }
  }
}

// In a filled directory files may be erased from, an entry's name never
// reaches out of it, and the system's own files and what is not a normal
// file are kept whether an old entry names them or no entry does.
TEST_F(CleaningGuardTest, ErasingTouchesOnlyNormalFilledFiles) {
  const auto link = [this](const char* name) { fs::create_symlink("../KEEP.TXT", home_.File(name)); };
  struct Row {
    const char* name;
    std::vector<std::string> entries;  // besides those of WriteInstallation
    std::function<void()> setup;
    std::set<std::string> dir;          // the filled directory afterwards
    std::vector<std::string> messages;  // on the screen in this order
    std::vector<std::string> kept;      // entries still in FILLED.DAT afterwards, after BOB's
  };
  const Row rows[] = {
      {"an old entry ..\\KEEP.TXT", {Filled("DAVE", "..\\KEEP.TXT", "01 01")}, [] {}, {"WAITING.ZIP"},
       {"Erasing old file: FILLED\\..\\KEEP.TXT", "Not a file of the filled request dir. Not erased."}, {}},
      {"an old entry ../TOLVN.CFG", {Filled("DAVE", "../TOLVN.CFG", "01 01")}, [] {}, {"WAITING.ZIP"},
       {"Erasing old file: FILLED\\../TOLVN.CFG", "Not a file of the filled request dir. Not erased."}, {}},
      {"a waiting name with a blank inside", {Filled("DAVE", "MY FILE.ZIP", "03 14")},
       [&] { home_.Write("FILLED/MY FILE.ZIP", "waiting for DAVE"); }, {"MY FILE.ZIP", "WAITING.ZIP"},
       {"Erasing FILLED\\STRAY.TXT"}, {Filled("DAVE", "MY FILE.ZIP", "03 14")}},
      {"the system's own names nobody waits for", {},
       [&] {
         for (const char* name : {"ERRORS.LOG", "tolvn.log", "DREVIK", "Comma.exe", "dreviks.log"}) {
           home_.Write(std::string("FILLED/") + name, name);
         }
       },
       {"Comma.exe", "DREVIK", "ERRORS.LOG", "WAITING.ZIP", "dreviks.log", "tolvn.log"},
       {"Erasing FILLED\\Comma.exe", "That is a Tolvane file. Not erased.", "Erasing FILLED\\DREVIK",
        "That is a Tolvane file. Not erased.", "Erasing FILLED\\ERRORS.LOG", "That is a Tolvane file. Not erased.",
        "Erasing FILLED\\STRAY.TXT", "Erasing FILLED\\dreviks.log", "That is a Tolvane file. Not erased.",
        "Erasing FILLED\\tolvn.log", "That is a Tolvane file. Not erased."},
       {}},
      {"an old entry naming one of the system's files", {Filled("DAVE", "ERRORS.LOG", "01 01")},
       [&] { home_.Write("FILLED/ERRORS.LOG", "a log"); }, {"ERRORS.LOG", "WAITING.ZIP"},
       {"Erasing old file: FILLED\\ERRORS.LOG", "That is a Tolvane file. Not erased."}, {}},
      {"a link nobody waits for", {}, [&] { link("FILLED/LINK.ZIP"); }, {"LINK.ZIP", "WAITING.ZIP"},
       {"Erasing FILLED\\LINK.ZIP", "Not a normal file. Not erased.", "Erasing FILLED\\STRAY.TXT"}, {}},
      {"an old entry naming a link", {Filled("DAVE", "LINK.ZIP", "01 01")}, [&] { link("FILLED/LINK.ZIP"); },
       {"LINK.ZIP", "WAITING.ZIP"}, {"Erasing old file: FILLED\\LINK.ZIP", "Not a normal file. Not erased."}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteInstallation(row.entries);
    row.setup();
    auto before = Installation(home_.path());
    Clean();

    EXPECT_EQ(FilledDir(), row.dir);
    // Outside the filled directory nothing changes.
    auto after = Installation(home_.path());
    std::erase_if(before, [](const auto& file) { return file.first.starts_with("FILLED/"); });
    std::erase_if(after, [](const auto& file) { return file.first.starts_with("FILLED/"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(Contents("KEEP.TXT"), "a file of the home");
    std::vector<std::string> kept = {Filled("BOB", "WAITING.ZIP", "03 14")};
    kept.insert(kept.end(), row.kept.begin(), row.kept.end());
    EXPECT_EQ(Contents("FILLED.DAT"), Join(kept));
    EXPECT_EQ(MissingFromScreen(row.messages), "");
  }
}

// A FILLED.DAT entry that cannot be marked "DOWNLOADED" (another node holds
// its record) keeps its file: the file is still offered.
TEST_F(CleaningTest, AnOldEntryThatCannotBeMarkedKeepsItsFile) {
  WriteStandardHome();
  const auto held = platform::DosOpen("FILLED.DAT", platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
  ASSERT_TRUE(held.ok());
  // BOB's entry, OLD8.ZIP, 8 days old.
  constexpr std::uint32_t kBobsRecord = 1;
  ASSERT_EQ(platform::DosLock(held.value, kBobsRecord * door::FilledRecord::kSize, door::FilledRecord::kSize),
            platform::DosError::None);
  PushKeys("Y ");
  fill::CleanRequests();
  // Only held to be in the way.
  (void)platform::DosClose(held.value);

  EXPECT_EQ(MissingFromScreen({"Erasing old file: FILLED\\OLD8.ZIP", "Error writing Filled.dat. Not erased.",
                               "Erasing old file: FILLED\\LASTYR.ZIP"}),
            "");
  std::set<std::string> dir = DirCleaned();
  dir.insert("OLD8.ZIP");
  EXPECT_EQ(FilledDir(), dir);
  EXPECT_EQ(Contents("FILLED/OLD8.ZIP"), "contents of OLD8.ZIP");
  const auto e = FilledEntries(true);
  EXPECT_EQ(Contents("FILLED.DAT"), e[0] + Filled("BOB", "OLD8.ZIP", "03 07") + e[4] + e[5] + e[6]);
}

TEST_F(CleaningTest, IsOlderThanKeepComparesDayNumbersWithTheCutOff) {
  struct Row {
    const char* name;
    int year, month, day;
    std::uint16_t keep;
    const char* date;
    bool old;
    bool error_message;
  };
  const Row rows[] = {
      {"7 days old is kept", 2026, 3, 15, 7, "03 08", false, false},
      {"8 days old is old", 2026, 3, 15, 7, "03 07", true, false},
      {"a later day of this month is kept", 2026, 3, 15, 7, "03 20", false, false},
      {"30-day months: 7 days back across a month is kept", 2026, 3, 5, 7, "02 28", false, false},
      {"30-day months: 8 days back across a month is old", 2026, 3, 5, 7, "02 27", true, false},
      {"a month after this one is last year's", 2026, 3, 15, 7, "04 01", true, false},
      {"last year's date within a long keep is kept", 2026, 3, 15, 400, "04 01", false, false},
      {"last December in January", 2027, 1, 3, 7, "12 31", false, false},
      {"last December in January, a day older", 2027, 1, 3, 7, "12 30", true, false},
      {"KEEPOLDFILES beyond today's day number", 2026, 3, 15, 65000, "01 01", false, false},
      {"KEEPOLDFILES 0: yesterday is old", 2026, 3, 15, 0, "03 14", true, false},
      {"KEEPOLDFILES 0: today is kept", 2026, 3, 15, 0, "03 15", false, false},
      {"a leading blank reads as a number", 2026, 3, 15, 7, " 3 07", true, false},
      {"letters for the month", 2026, 3, 15, 7, "ab 01", false, true},
      {"letters for the day", 2026, 3, 15, 7, "01 x1", false, true},
      {"no day", 2026, 3, 15, 7, "01", false, true},
      {"empty date", 2026, 3, 15, 7, "", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Screen().Clear();
    dos::StartConsole();
    clock_.SetDate(row.year, row.month, row.day, 0);
    fill::Settings().keep_old_files = row.keep;
    fill::SetKeepCutOff();
    EXPECT_EQ(fill::IsOlderThanKeep(row.date), row.old);
    EXPECT_EQ(platform::ScreenText().find("Error changing date string to number") != std::string::npos,
              row.error_message);
  }
}

TEST(DayNumber, CountsThirtyDayMonthsAndYearsOf365Days) {
  EXPECT_EQ(fill::DayNumber(1980, 1, 1), 31);
  EXPECT_EQ(fill::DayNumber(2026, 3, 15), 16895);
  // Twelve months of 30 days fall 5 days short of a year of 365.
  EXPECT_EQ(fill::DayNumber(2027, 1, 1) - fill::DayNumber(2026, 12, 31), 5);
}

// Appends one record the way a door node does, from a process of its own.
bool AppendAsDoor(const char* name, std::size_t size, const std::string& record) {
  dos::RecordFile file(size);
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = file.Open(name);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  if (error != 0) return false;
  std::uint32_t index = 0;
  return file.Append(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()), index);
}

std::vector<std::string> RecordsOf(const std::string& bytes, std::size_t size) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) records.push_back(bytes.substr(at, size));
  return records;
}

// A door node in the middle of an append (holding the append lock) when the
// copy reaches the end of the file: the cleaning waits for it, so the record
// is copied instead of being left behind in the replaced file.
TEST_F(CleaningTest, AnAppendInProgressIsWaitedForAndCopied) {
  struct Row {
    const char* name;
    const char* file;
    std::size_t size;
    std::string before;
    std::string late;
    std::string after_without_late;
  };
  const Row rows[] = {
      {"REQUESTS.DAT", "REQUESTS.DAT", door::RequestRecord::kSize,
       Request("ANNA", "ONE.ZIP", 0) + Request("BERT", "TWO.ZIP", 1), Request("LATE", "LATE.ZIP", 0),
       Request("ANNA", "ONE.ZIP", 0)},
      {"CALLERS.DAT", "CALLERS.DAT", door::CallerRecord::kSize,
       Caller("ANNA", 1, "20260315") + Caller("BERT", 1, "20260314"), Caller("LATE", 2, "20260315"),
       Caller("ANNA", 1, "20260315")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("FILLED.DAT", "");
    home_.Write("REQUESTS.DAT", row.file == std::string("REQUESTS.DAT") ? row.before : "");
    home_.Write("CALLERS.DAT", row.file == std::string("CALLERS.DAT") ? row.before : "");
    int holding[2];
    ASSERT_EQ(pipe(holding), 0);
    const pid_t appender = fork();
    ASSERT_GE(appender, 0);
    if (appender == 0) {
      close(holding[0]);
      dos::RecordFile file(row.size);
      dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
      if (file.Open(row.file) != 0) _exit(2);
      if (platform::DosLock(file.handle(), dos::RecordFile::kAppendLockOffset, dos::RecordFile::kAppendLockLength) !=
          platform::DosError::None) {
        _exit(3);
      }
      if (write(holding[1], "L", 1) != 1) _exit(4);
      usleep(300'000);
      const auto end = platform::DosSeek(file.handle(), 0, platform::SeekMethod::FromEnd);
      if (!end.ok() || !platform::DosWrite(file.handle(), row.late.data(), row.late.size()).ok()) _exit(5);
      // The child exits next, which releases it anyway.
      (void)platform::DosUnlock(file.handle(), dos::RecordFile::kAppendLockOffset, dos::RecordFile::kAppendLockLength);
      _exit(0);
    }
    close(holding[1]);
    char c = 0;
    ASSERT_EQ(read(holding[0], &c, 1), 1);
    close(holding[0]);

    platform::ClearKeyBuffer();
    PushKeys("Y ");
    fill::CleanRequests();
    int status = 0;
    ASSERT_EQ(waitpid(appender, &status, 0), appender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Contents(row.file), row.after_without_late + row.late);
  }
}

// What several door nodes share while they append: how many records each has
// appended to each file so far, whether any append failed, and the sign to stop.
struct AppendBoard {
  static constexpr int kNodes = 3;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> requests[kNodes];
  std::atomic<std::uint32_t> callers[kNodes];
  std::atomic<std::uint32_t> failures{0};
};

std::string NodeRequest(int node, std::uint32_t k) {
  return Request("NODE " + std::to_string(node), "F" + std::to_string(k), 0, static_cast<std::uint8_t>(node + 1),
                 1, "03 15");
}
std::string NodeCaller(int node, std::uint32_t k) {
  return Caller("NODE " + std::to_string(node) + " " + std::to_string(k), 1, "20260315");
}

// Door nodes append through RecordFile::Append, without a pause, before,
// during and after a cleaning: every record they appended is in the new
// REQUESTS.DAT and CALLERS.DAT (appended caller records are dated today, so
// the cleaning keeps them), each once.
TEST_F(CleaningTest, DoorsAppendingThroughoutACleaningLoseNoRecord) {
  constexpr int kOriginal = 3000;
  std::string requests;
  std::string callers;
  for (int i = 0; i < kOriginal; ++i) {
    requests += Request("OLD " + std::to_string(i), "P.ZIP", 0) + Request("OLD", "FILLED.ZIP", 1);
    callers += Caller("OLD " + std::to_string(i), 1, "20260315") + Caller("OLD", 1, "20260314");
  }
  home_.Write("REQUESTS.DAT", requests);
  home_.Write("CALLERS.DAT", callers);
  home_.Write("FILLED.DAT", "");

  void* shared = mmap(nullptr, sizeof(AppendBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* board = new (shared) AppendBoard;
  for (int node = 0; node < AppendBoard::kNodes; ++node) {
    board->requests[node] = 0;
    board->callers[node] = 0;
  }

  std::vector<pid_t> nodes;
  for (int node = 0; node < AppendBoard::kNodes; ++node) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (!board->stop.load()) {
        const std::uint32_t r = board->requests[node].load();
        if (AppendAsDoor("REQUESTS.DAT", door::RequestRecord::kSize, NodeRequest(node, r))) {
          board->requests[node].store(r + 1);
        } else {
          board->failures.fetch_add(1);
        }
        const std::uint32_t c = board->callers[node].load();
        if (AppendAsDoor("CALLERS.DAT", door::CallerRecord::kSize, NodeCaller(node, c))) {
          board->callers[node].store(c + 1);
        } else {
          board->failures.fetch_add(1);
        }
      }
      _exit(0);
    }
    nodes.push_back(pid);
  }

  const auto total = [&] {
    std::uint32_t sum = 0;
    for (int node = 0; node < AppendBoard::kNodes; ++node) sum += board->requests[node] + board->callers[node];
    return sum;
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       total() < 20 * AppendBoard::kNodes && std::chrono::steady_clock::now() < until;) {
    usleep(1000);
  }
  const std::uint32_t before = total();
  PushKeys("Y ");
  fill::CleanRequests();
  const std::uint32_t after = total();
  usleep(20'000);
  board->stop = true;
  for (const pid_t pid : nodes) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GT(after, before) << "no door appended while the cleaning ran";
  EXPECT_EQ(board->failures.load(), 0u);

  std::multiset<std::string> want_requests;
  std::multiset<std::string> want_callers;
  for (int i = 0; i < kOriginal; ++i) {
    want_requests.insert(Request("OLD " + std::to_string(i), "P.ZIP", 0));
    want_callers.insert(Caller("OLD " + std::to_string(i), 1, "20260315"));
  }
  for (int node = 0; node < AppendBoard::kNodes; ++node) {
    for (std::uint32_t k = 0; k < board->requests[node]; ++k) want_requests.insert(NodeRequest(node, k));
    for (std::uint32_t k = 0; k < board->callers[node]; ++k) want_callers.insert(NodeCaller(node, k));
  }
  const auto got_requests = RecordsOf(Contents("REQUESTS.DAT"), door::RequestRecord::kSize);
  const auto got_callers = RecordsOf(Contents("CALLERS.DAT"), door::CallerRecord::kSize);
  EXPECT_EQ(std::multiset<std::string>(got_requests.begin(), got_requests.end()) == want_requests, true)
      << "REQUESTS.DAT holds " << got_requests.size() << " records, " << want_requests.size() << " expected";
  EXPECT_EQ(std::multiset<std::string>(got_callers.begin(), got_callers.end()) == want_callers, true)
      << "CALLERS.DAT holds " << got_callers.size() << " records, " << want_callers.size() << " expected";
  munmap(shared, sizeof(AppendBoard));
}

}  // namespace
