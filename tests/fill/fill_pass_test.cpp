#include "fill/fill_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/dos_path.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

// The commits of this test program, seen where the host's file calls reach
// the kernel: fsync is defined here, so the file layer's commit comes to it.
// Each commit notes the committed file's path and size and what the test asks
// to note; a commit of a file whose path ends in `fail_suffix` fails.
namespace commit_probe {
struct Commit {
  std::string path;
  long long size = -1;
  std::string noted;
};
struct Probe {
  std::vector<Commit> commits;
  std::function<std::string()> note;
  std::string fail_suffix;
};
Probe& TheProbe() {
  static Probe probe;
  return probe;
}
}  // namespace commit_probe

extern "C" int fsync(int fd) {
  commit_probe::Probe& probe = commit_probe::TheProbe();
  commit_probe::Commit commit;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target);
  if (length > 0) commit.path.assign(target, static_cast<std::size_t>(length));
  struct stat st {};
  if (fstat(fd, &st) == 0) commit.size = static_cast<long long>(st.st_size);
  if (probe.note) commit.noted = probe.note();
  const bool fail = !probe.fail_suffix.empty() && commit.path.ends_with(probe.fail_suffix);
  probe.commits.push_back(std::move(commit));
  if (fail) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

// The closes of this test program, likewise: a close of a file whose path ends
// in `close_fail_suffix` closes it and then fails, as a close whose data the
// disk did not take does. Plain data, so a close while the program exits still
// finds it whole.
namespace close_probe {
const char* close_fail_suffix = nullptr;
int failed_closes = 0;
}  // namespace close_probe

extern "C" int close(int fd) {
  if (close_probe::close_fail_suffix != nullptr) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length))
                          .ends_with(close_probe::close_fail_suffix)) {
      syscall(SYS_close, fd);
      ++close_probe::failed_closes;
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace fill {
namespace {

using testing_support::FakeClock;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Moves the fake clock on at every wait, so pauses end; types the keys of a
// script once the screen shows what each step waits for, keeping a copy of the
// screen at that moment; and stops a test whose pass waits for a key it was
// never given instead of letting it hang.
class ScriptedIdle : public platform::IdleSource {
 public:
  explicit ScriptedIdle(FakeClock& clock) : clock_(clock) { platform::AddIdleSource(this); }
  ~ScriptedIdle() override { platform::RemoveIdleSource(this); }
  ScriptedIdle(const ScriptedIdle&) = delete;
  ScriptedIdle& operator=(const ScriptedIdle&) = delete;

  // Types `keys` once `text` is on the screen. With `to_stderr` the screen is
  // also written to standard error then (for tests whose program ends).
  void TypeAt(std::string_view text, std::string_view keys, bool to_stderr = false) {
    script_.push_back(Step{std::string(text), std::string(keys), to_stderr, {}});
  }
  // Runs `action` (another node's work, say) once `text` is on the screen,
  // then types `keys`.
  void DoAt(std::string_view text, std::function<void()> action, std::string_view keys) {
    script_.push_back(Step{std::string(text), std::string(keys), false, std::move(action)});
  }
  bool ScriptDone() const { return script_.empty(); }
  std::string NextStep() const { return script_.empty() ? "(none)" : script_.front().text; }
  // The screens at the moments the steps were typed, in order.
  const std::vector<std::string>& Snapshots() const { return snapshots_; }
  const std::vector<platform::Video>& Cells() const { return cells_; }
  void SetLabel(std::string label) { label_ = std::move(label); }

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    clock_.Advance(kStep);
    if (!script_.empty() && platform::ScreenText().find(script_.front().text) != std::string::npos) {
      const Step step = script_.front();
      script_.pop_front();
      snapshots_.push_back(platform::ScreenText());
      cells_.push_back(platform::Screen());
      if (step.to_stderr) std::fprintf(stderr, "%s", snapshots_.back().c_str());
      if (step.action) step.action();
      for (const char c : step.keys) platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(c), 0});
    }
    if (++waits_ > kMostWaits) {
      std::fprintf(stderr, "[%s] The pass is still waiting for a key (next step: %s); the screen is:\n%s\n",
                   label_.c_str(), NextStep().c_str(), platform::ScreenText().c_str());
      std::abort();
    }
  }

 private:
  struct Step {
    std::string text;
    std::string keys;
    bool to_stderr;
    std::function<void()> action;
  };
  static constexpr std::chrono::milliseconds kStep{10};
  static constexpr int kMostWaits = 20000;
  FakeClock& clock_;
  std::deque<Step> script_;
  std::vector<std::string> snapshots_;
  std::vector<platform::Video> cells_;
  std::string label_;
  int waits_ = 0;
};

door::RequestRecord Request(std::string_view caller, std::string_view file, std::uint8_t disc, std::uint8_t area,
                            std::uint8_t filled = 0, std::string_view date = "03 01") {
  door::RequestRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.disc = disc;
  r.area = area;
  r.filled = filled;
  r.date = date;
  return r;
}

door::RequestRecord Filled(door::RequestRecord r) {
  r.filled = 1;
  return r;
}

std::string Bytes(const door::RequestRecord& r) {
  const auto b = door::Encode(r);
  return std::string(b.begin(), b.end());
}

std::string Bytes(std::string_view caller, std::string_view file, std::string_view date) {
  door::FilledRecord f;
  f.caller_name = caller;
  f.file_name = file;
  f.date = date;
  const auto b = door::Encode(f);
  return std::string(b.begin(), b.end());
}

std::string Bytes(const std::vector<door::RequestRecord>& records) {
  std::string out;
  for (const auto& r : records) out += Bytes(r);
  return out;
}

// A SentRecord of Message.dat: the caller name (30) and the date (5), each a
// length byte and its characters.
std::string SentRecord(std::string_view name, std::string_view date) {
  std::string out(37, '\0');
  out[0] = static_cast<char>(name.size());
  out.replace(1, name.size(), name);
  out[31] = static_cast<char>(date.size());
  out.replace(32, date.size(), date);
  return out;
}

constexpr std::string_view kToday = "03 05";

constexpr std::string_view kDisc1 =
    "Games Disc\r\n"
    "10\r\n"
    "2\r\n"
    "D:\\GAMES D:\\LISTS\\GAMES.LST\r\n"
    ";50P D:\\UTILS   D:\\LISTS\\UTILS.LST  \r\n";
constexpr std::string_view kDisc2 =
    "Office Disc\r\n"
    "10\r\n"
    "1 area\r\n"
    ";20 D:\\OFFICE D:\\LISTS\\OFFICE.LST\r\n";

class FillPassTest : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    platform::ClearKeyBuffer();
    platform::Screen().Clear();
    saved_drives_ = platform::Drives();
    platform::SetDrives({{'C', home_.path()}, {'D', home_.path() + "/cdrom"}});
    door::SetFillDefaults(Settings());
    Settings().number_of_discs = 2;
    Settings().filled_dir = "C:\\FILLED\\";
    Settings().sf_file_name = "C:\\SFFILES.BBS";
    Settings().message_area = "0";
    SendChoice() = 0;
    SetDebugMode(false);
    clock_.SetDate(2024, 3, 5, 2);
    clock_.SetTime(10, 0, 0);
    std::filesystem::create_directories(home_.File("FILLED"));
    home_.Write("DISC1.CFG", kDisc1);
    home_.Write("DISC2.CFG", kDisc2);
    idle_.SetLabel(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    platform::SetDrives(saved_drives_);
    SetDebugMode(false);
    SendChoice() = 0;
    dos::Window(1, 1, 80, 25);
  }

  void WriteRequests(const std::vector<door::RequestRecord>& records, std::string_view tail = {}) {
    home_.Write("REQUESTS.DAT", Bytes(records) + std::string(tail));
  }
  void WriteSource(std::string_view dos_relative, std::string_view content) {
    home_.Write("cdrom/" + std::string(dos_relative), content);
  }
  std::string Trace() const { return home_.Read("DREVIKS.LOG"); }

  TempDir home_;
  ScopedCurrentDir cwd_{home_.path()};
  FakeClock clock_;
  ScriptedIdle idle_{clock_};
  platform::DriveTable saved_drives_;
};

std::string TraceLines(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& code : codes) out += "Trace code: " + code + "\r\n";
  return out;
}

// --- A whole pass ------------------------------------------------------------------

TEST_F(FillPassTest, TwoDiscsFillEveryPendingRequestAndWriteTheRecordsByteExact) {
  const std::vector<door::RequestRecord> requests = {
      Request("JANE DOE", "DOOM.ZIP", 1, 1),
      Request("JOHN SMITH", "WORD.ZIP    ", 2, 1),  // as the door cuts it from a listing line
      Request("LOCAL", "QUAKE.ZIP", 1, 2),
      Request("DELETED", "GONE.ZIP", 1, 1),
      Request("JANE DOE", "OLD.ZIP", 1, 1, 1),
      Request("BOB", "MISSING.ZIP", 2, 1),
  };
  const std::string torn_tail = "\x05PARTIAL";  // a torn append: never read as a record
  WriteRequests(requests, torn_tail);
  home_.Write("FILLED.DAT", Bytes("EARLIER", "ANY.ZIP", "02 01") + "\x03XY");
  WriteSource("GAMES/DOOM.ZIP", "doom bytes");
  WriteSource("GAMES/GONE.ZIP", "never copied");
  WriteSource("UTILS/QUAKE.ZIP", "quake bytes");
  WriteSource("OFFICE/WORD.ZIP", "word bytes");

  idle_.TypeAt("Insert disc Games Disc into player.", "\r");
  idle_.TypeAt("Insert disc Office Disc into player.", "\r");
  idle_.TypeAt("File not found. Press any key to continue...", " ");
  RunFillPass();
  EXPECT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();

  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Filled(requests[0]), Filled(requests[1]), Filled(requests[2]),
                                              requests[3], requests[4], requests[5]}) +
                                            torn_tail);
  // The earlier record stays; the partial one after it gives way to the new
  // records; the file name is kept as stored; "LOCAL" gets none.
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("EARLIER", "ANY.ZIP", "02 01") + Bytes("JANE DOE", "DOOM.ZIP", kToday) +
                                          Bytes("JOHN SMITH", "WORD.ZIP    ", kToday));
  EXPECT_EQ(home_.Read("FILLED/DOOM.ZIP"), "doom bytes");
  EXPECT_EQ(home_.Read("FILLED/QUAKE.ZIP"), "quake bytes");
  EXPECT_EQ(home_.Read("FILLED/WORD.ZIP"), "word bytes");  // the host name has no trailing blanks
  EXPECT_FALSE(home_.Exists("FILLED/GONE.ZIP"));
  EXPECT_FALSE(home_.Exists("FILLED/MISSING.ZIP"));
  EXPECT_FALSE(home_.Exists("SFFILES.BBS"));  // ADDTOSFFILES is off
  EXPECT_EQ(Count(platform::ScreenText(), "No requests need to be filled."), 0u);
}

// A door node writes its queue while the pass runs: its request is appended
// after the ones there, the pass takes it in as well, and nothing is lost.
TEST_F(FillPassTest, ARequestAppendedByADoorDuringThePassIsKeptAndFilled) {
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 1, 1)};
  WriteRequests(requests);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  WriteSource("GAMES/WOLF.ZIP", "wolf");
  const door::RequestRecord late = Request("BOB", "WOLF.ZIP", 1, 1);
  bool appended = false;
  idle_.DoAt(
      "Insert disc Games Disc",
      [&] {
        dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
        dos::RecordFile door_side(door::RequestRecord::kSize);
        std::uint32_t index = 0;
        appended = door_side.Open("REQUESTS.DAT") == 0 && door_side.Append(door::Encode(late), index) && index == 1;
        dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
      },
      "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  ASSERT_TRUE(appended);
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Filled(requests[0]), Filled(late)}));
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("JANE DOE", "DOOM.ZIP", kToday) + Bytes("BOB", "WOLF.ZIP", kToday));
}

TEST_F(FillPassTest, TheInsertPromptShowsTheTitleInLightBlueAndQuitLeavesEveryRequestAsItWas) {
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 1, 1),
                                                     Request("JOHN SMITH", "WORD.ZIP", 2, 1)};
  WriteRequests(requests);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  idle_.TypeAt("Press enter to begin copying files or <Q>uit.", "q");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());

  const platform::Video& shown = idle_.Cells().front();
  const std::string first_line = idle_.Snapshots().front().substr(0, idle_.Snapshots().front().find('\n'));
  EXPECT_EQ(first_line, "Insert disc Games Disc into player.");
  EXPECT_EQ(shown.At(0, 0).attribute, 0x0F);            // "Insert disc " white
  EXPECT_EQ(shown.At(0, 12).attribute, 0x09);           // the title light blue
  EXPECT_EQ(shown.At(0, 12 + 10 + 1).attribute, 0x0F);  // " into player." white
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes(requests));
  EXPECT_EQ(home_.Read("FILLED.DAT"), "");  // opened, created, nothing appended
  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP"));
}

// A function key at the prompt starts the disc; its scan code is not left
// behind to be read as a later answer.
TEST_F(FillPassTest, AnExtendedKeyAtThePromptStartsTheDiscAndLeavesNothingBehind) {
  WriteRequests({Request("JANE DOE", "DOOM.ZIP", 1, 1)});
  WriteSource("GAMES/DOOM.ZIP", "doom");
  platform::PushKey(platform::ExtendedKey(platform::ScanCode::F7));  // scan code 65, an "A"
  Settings().message_area = "1";
  idle_.TypeAt("Send a message to caller?", "n");
  RunFillPass();
  EXPECT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  EXPECT_EQ(SendChoice(), 0);
  EXPECT_EQ(home_.Read("FILLED/DOOM.ZIP"), "doom");
}

TEST_F(FillPassTest, AFileRequestedTwiceIsCopiedOnceAndBothCallersGetTheirRecord) {
  Settings().add_to_sf_files = true;
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 1, 1),
                                                     Request("JOHN SMITH", "DOOM.ZIP", 1, 1)};
  WriteRequests(requests);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  home_.Write("cdrom/LISTS/GAMES.LST", "DOOM.ZIP     1234 Doom\r\n more\r\nNEXT.ZIP\r\n");
  idle_.TypeAt("Insert disc Games Disc", "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Filled(requests[0]), Filled(requests[1])}));
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("JANE DOE", "DOOM.ZIP", kToday) + Bytes("JOHN SMITH", "DOOM.ZIP", kToday));
  // One description: the second request found the file and copied nothing.
  EXPECT_EQ(home_.Read("SFFILES.BBS"), "DOOM.ZIP     1234 Doom\r\n more\r\n");
}

TEST_F(FillPassTest, AFileAlreadyInTheFilledDirectoryIsFilledWithoutCopying) {
  WriteRequests({Request("JANE DOE", "DOOM.ZIP", 1, 1)});
  WriteSource("GAMES/DOOM.ZIP", "the disc's copy");
  home_.Write("FILLED/doom.zip", "already here");  // found whatever its case
  const CopyOutcome outcome = CopyRequestedFile("DOOM.ZIP", "D:\\GAMES");
  EXPECT_FALSE(outcome.copied);
  EXPECT_TRUE(outcome.filled);
  EXPECT_EQ(home_.Read("FILLED/doom.zip"), "already here");
  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP"));
  const std::string screen = platform::ScreenText();
  EXPECT_EQ(screen.substr(0, screen.find('\n')), "");
  EXPECT_NE(screen.find("Checking for DOOM.ZIP in filled request directory. Found."), std::string::npos) << screen;
}

TEST_F(FillPassTest, RequestsForDiscsBeyondNumberOfDiscsAreNamedAndLeftAsTheyWere) {
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 3, 1),
                                                     Request("BOB", "X.ZIP", 0, 1),
                                                     Request("DELETED", "Y.ZIP", 9, 1)};
  WriteRequests(requests);
  idle_.TypeAt("were not filled.", " ");
  idle_.TypeAt("No requests need to be filled.", " ");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  EXPECT_NE(idle_.Snapshots()[0].find("2 request(s) for discs not in Tolvn.cfg (NUMBEROFDISCS 2) were not filled."),
            std::string::npos)
      << idle_.Snapshots()[0];
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes(requests));
  EXPECT_EQ(home_.Read("FILLED.DAT"), "");
}

TEST_F(FillPassTest, NumberOfDiscsZeroGivesNoRequestsNeedToBeFilled) {
  Settings().number_of_discs = 0;
  WriteRequests({Request("DELETED", "DOOM.ZIP", 1, 1, 1)});
  idle_.TypeAt("Press any key to continue...", " ");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_NE(idle_.Snapshots()[0].find("No requests need to be filled.\nPress any key to continue..."),
            std::string::npos);
}

TEST_F(FillPassTest, ADeletedRequestStillBringsUpItsDiscAndNothingIsCopied) {
  const std::vector<door::RequestRecord> requests = {Request("DELETED", "DOOM.ZIP", 2, 1)};
  WriteRequests(requests);
  WriteSource("OFFICE/DOOM.ZIP", "x");
  idle_.TypeAt("Insert disc Office Disc into player.", "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes(requests));
  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP"));
}

// The ways the pass ends at once: its message, its key, and no record changed
// after that point.
struct EndCase {
  const char* name;
  std::string requests;  // REQUESTS.DAT; "-" for none
  bool remove_disc2;
  std::string disc1;  // DISC1.CFG when not empty
  std::vector<std::pair<std::string, std::string>> script;
  std::string shown;          // on the screen at the last key
  std::string requests_after;  // REQUESTS.DAT after the pass
  bool filled_created;
};

class FillPassEndsTest : public FillPassTest, public testing::WithParamInterface<int> {};

std::vector<EndCase> EndCases() {
  const auto a = Request("JANE DOE", "DOOM.ZIP", 1, 1);
  const auto beyond = Request("JANE DOE", "BIG.ZIP", 1, 3);
  const auto after = Request("BOB", "DOOM.ZIP", 1, 1);
  const auto area0 = Request("JANE DOE", "BIG.ZIP", 1, 0);
  const auto disc2 = Request("JANE DOE", "WORD.ZIP", 2, 1);
  const std::string area_message =
      "The file area for this file is greater than the number\n"
      "of areas listed on line 3 of the Disc#.cfg for this disc.\n"
      "Press any key to continue...";
  return {
      {"no REQUESTS.DAT", "-", false, "", {{"Press any key", " "}},
       "Requests.dat file not found.\nPress any key to continue...", "-", false},
      {"empty REQUESTS.DAT", "", false, "", {{"Press any key", " "}},
       "No requests to fill. Press any key to continue...", "", false},
      {"a partial record only", "\x08JANE", false, "", {{"Press any key", " "}},
       "No requests to fill. Press any key to continue...", "\x08JANE", false},
      {"DISC2.CFG missing", Bytes({a, disc2}), true, "", {{"Games Disc", "\r"}, {"Disc2.cfg", " "}},
       "Disc2.cfg file not found.", Bytes({Filled(a), disc2}), true},
      {"area beyond the count", Bytes({a, beyond, after}), false, "",
       {{"Games Disc", "\r"}, {"greater than", " "}}, area_message, Bytes({Filled(a), beyond, after}), true},
      {"area 0", Bytes({area0, a}), false, "", {{"Games Disc", "\r"}, {"greater than", " "}}, area_message,
       Bytes({area0, a}), true},
      {"the area's line is missing", Bytes({beyond}), false, "Games Disc\r\n10\r\n3\r\nD:\\GAMES D:\\G.LST\r\n",
       {{"Games Disc", "\r"}, {"greater than", " "}}, area_message, Bytes({beyond}), true},
  };
}

TEST_P(FillPassEndsTest, EndsWithItsMessageAndKeepsTheRecords) {
  const EndCase row = EndCases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(row.name);
  idle_.SetLabel(row.name);
  if (row.requests != "-") home_.Write("REQUESTS.DAT", row.requests);
  if (row.remove_disc2) std::filesystem::remove(home_.File("DISC2.CFG"));
  if (!row.disc1.empty()) home_.Write("DISC1.CFG", row.disc1);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  WriteSource("GAMES/BIG.ZIP", "big");
  for (const auto& [text, keys] : row.script) idle_.TypeAt(text, keys);
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  EXPECT_NE(idle_.Snapshots().back().find(row.shown), std::string::npos) << idle_.Snapshots().back();
  if (row.requests_after == "-") {
    EXPECT_FALSE(home_.Exists("REQUESTS.DAT"));
  } else {
    EXPECT_EQ(home_.Read("REQUESTS.DAT"), row.requests_after);
  }
  EXPECT_EQ(home_.Exists("FILLED.DAT"), row.filled_created);
  EXPECT_FALSE(home_.Exists("FILLED/BIG.ZIP"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FillPassEndsTest, testing::Range(0, static_cast<int>(EndCases().size())));

// --- The boxes -----------------------------------------------------------------------

std::string Row(const std::string& screen, int row) {
  std::size_t at = 0;
  for (int r = 1; r < row; ++r) at = screen.find('\n', at) + 1;
  return screen.substr(at, screen.find('\n', at) - at);
}

std::string Cut(const std::string& utf8_line, int from_column, int to_column) {
  // Columns counted in characters of the UTF-8 line.
  std::string out;
  int column = 0;
  for (std::size_t i = 0; i < utf8_line.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8_line[i]);
    const std::size_t length = c < 0x80 ? 1 : (c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4));
    ++column;
    if (column >= from_column && column <= to_column) out += utf8_line.substr(i, length);
    i += length;
  }
  return out;
}

TEST_F(FillPassTest, TheProgressAndSendMessageBoxesAreDrawnInPlace) {
  Settings().message_area = "1";
  WriteRequests({Request("Jane Doe", "MISSING.ZIP", 1, 1), Request("BOB", "X.ZIP", 2, 1)});
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("File not found.", " ");
  idle_.TypeAt("Send a message to caller?", "b");
  idle_.TypeAt("You may want to use MessageArea 0", " ");
  idle_.TypeAt("Office Disc", "q");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();

  const std::string progress = idle_.Snapshots()[1];
  EXPECT_EQ(Cut(Row(progress, 11), 20, 59), "╒══[Requests Processed for this Disc]══╕");
  EXPECT_EQ(Cut(Row(progress, 12), 20, 59), "│    Working on request #1 of 2" + std::string(8, ' ') + "│");
  EXPECT_EQ(Cut(Row(progress, 13), 20, 59), "└──────────────────────────────────────┘");
  EXPECT_EQ(Row(progress, 14), "");
  EXPECT_EQ(idle_.Cells()[1].At(10, 19).attribute, 0x1F);         // white on blue
  EXPECT_EQ(idle_.Cells()[1].At(11, 45).attribute & 0x70, 0x10);  // the cleared inside is blue

  const std::string send = idle_.Snapshots()[2];
  const std::vector<std::string> box = {
      "╒═══════[Send Message]═══════╕", "│                            │", "│   [Y].. Yes                │",
      "│   [N].. No                 │", "│   [A].. Send to all        │", "│   [B].. Send to none       │",
      "│ Jane Doe                   │", "│ Send a message to caller?  │", "└────────────────────────────┘",
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Cut(Row(send, 8 + i), 25, 54), box[static_cast<std::size_t>(i)]) << i;
  // The progress box is cleared to black first.
  EXPECT_EQ(Cut(Row(send, 11), 20, 24), "     ");
  EXPECT_EQ(idle_.Cells()[2].At(10, 19), (platform::Cell{' ', 0x0F}));
  EXPECT_EQ(idle_.Cells()[2].cursor_row(), 8 + 8 - 2);  // column 28 of the box's row 8
  EXPECT_EQ(idle_.Cells()[2].cursor_column(), 25 + 28 - 2);

  const std::string note = idle_.Snapshots()[3];
  const std::vector<std::string> note_box = {
      "╒═══════════════[Note]══════════════╕", "│ You may want to use MessageArea 0 │",
      "│ in Tolvn.cfg if you never want to │", "│ send messages.                    │",
      "│                                   │", "│ Press any key to continue...      │",
      "└───────────────────────────────────┘",
  };
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Cut(Row(note, 8 + i), 22, 58), note_box[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(Row(note, 16), "");  // the send-message box's last row cleared
  EXPECT_EQ(idle_.Cells()[3].cursor_row(), 8 + 6 - 2);
  EXPECT_EQ(idle_.Cells()[3].cursor_column(), 22 + 31 - 2);
}

TEST_F(FillPassTest, ACallerNameOf27CharactersOrMoreGetsNoFillerBlanks) {
  Settings().message_area = "1";
  WriteRequests({Request("Abcdefghijklm Nopqrstuvwxyz", "MISSING.ZIP", 1, 1)});  // 27 characters
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("File not found.", " ");
  idle_.TypeAt("Send a message to caller?", "n");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(Cut(Row(idle_.Snapshots()[2], 14), 25, 54), "│ Abcdefghijklm Nopqrstuvwxyz│");
  // After the answer the whole screen is cleared on black (nothing follows it
  // in this pass).
  EXPECT_EQ(platform::ScreenText(), std::string(25, '\n'));
  EXPECT_EQ(platform::Screen().At(14, 30), (platform::Cell{' ', 0x0F}));
}

// --- The message step ------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<std::string> answers;  // one per send-message box that must appear
  bool note_box;
  std::uint8_t choice_after;
  bool asks_message_file;  // the pass may ask about Message.dat
};

void PrintTo(const ChoiceCase& row, std::ostream* os) { *os << row.name; }

class MessageChoiceTest : public FillPassTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(MessageChoiceTest, TheChoiceDecidesWhichBoxesFollow) {
  const ChoiceCase& row = GetParam();
  SCOPED_TRACE(row.name);
  idle_.SetLabel(row.name);
  Settings().message_area = "1";
  Settings().send_one_message = true;
  const std::vector<door::RequestRecord> requests = {Request("Jane Doe", "DOOM.ZIP", 1, 1),
                                                     Request("Bob Bell", "MISSING.ZIP", 1, 1),
                                                     Request("LOCAL", "DOOM.ZIP", 1, 1)};
  WriteRequests(requests);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  // Every caller is told already today, so no message is posted whichever
  // way the pass asks ("send to all" also asks for "LOCAL").
  const std::string told =
      SentRecord("Jane Doe", kToday) + SentRecord("Bob Bell", kToday) + SentRecord("LOCAL", kToday);
  if (row.asks_message_file) home_.Write("Message.dat", told);

  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("Send a message to caller?", row.answers[0]);
  if (row.note_box) idle_.TypeAt("You may want to use MessageArea 0", " ");
  idle_.TypeAt("File not found.", " ");
  for (std::size_t i = 1; i < row.answers.size(); ++i) idle_.TypeAt("Send a message to caller?", row.answers[i]);
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();

  EXPECT_EQ(SendChoice(), row.choice_after);
  const auto send_boxes = std::count_if(idle_.Snapshots().begin(), idle_.Snapshots().end(), [](const std::string& s) {
    return s.find("Send a message to caller?") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::size_t>(send_boxes), row.answers.size());
  // The choices never change what is filled.
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Filled(requests[0]), requests[1], Filled(requests[2])}));
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("Jane Doe", "DOOM.ZIP", kToday));
  if (row.asks_message_file) {
    EXPECT_EQ(home_.Read("Message.dat"), told);
  } else {
    EXPECT_FALSE(home_.Exists("Message.dat"));  // nothing was sent, so nobody was recorded
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, MessageChoiceTest,
                         testing::Values(ChoiceCase{"Y asks again for the next request", {"y", "Y"}, false, 0, true},
                                         ChoiceCase{"N asks again for the next request", {"n", "N"}, false, 0, false},
                                         ChoiceCase{"A sends to all without asking", {"a"}, false, 2, true},
                                         ChoiceCase{"B sends to none and shows the note", {"B"}, true, 3, false},
                                         ChoiceCase{"other keys are ignored", {"xq\rn", "N"}, false, 0, false}),
                         [](const testing::TestParamInfo<ChoiceCase>& case_info) {
                           std::string name = case_info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(FillPassTest, ChoiceAInAnEarlierPassMeansNoBoxInTheNextOne) {
  Settings().message_area = "1";
  SendChoice() = 2;
  home_.Write("Message.dat", SentRecord("Jane Doe", kToday));
  WriteRequests({Request("Jane Doe", "DOOM.ZIP", 1, 1)});
  WriteSource("GAMES/DOOM.ZIP", "doom");
  idle_.TypeAt("Games Disc", "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(SendChoice(), 2);
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("Jane Doe", "DOOM.ZIP", kToday));
}

// --- Copying ------------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::size_t size;
  int cells;
};

void PrintTo(const SizeCase& row, std::ostream* os) { *os << row.name; }

class CopySizeTest : public FillPassTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(CopySizeTest, CopiesEveryByteWithTheFileDateAndFillsTheBar) {
  const SizeCase& row = GetParam();
  SCOPED_TRACE(row.name);
  std::string content(row.size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  WriteSource("GAMES/FILE.BIN", content);
  // 2001-02-03 04:05:06 local time: even seconds, as a DOS file date holds them.
  std::tm tm{};
  tm.tm_year = 101;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  tm.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&tm);
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, home_.File("cdrom/GAMES/FILE.BIN").c_str(), times, 0), 0);

  const CopyOutcome outcome = CopyRequestedFile("FILE.BIN", "D:\\GAMES\\");
  EXPECT_TRUE(outcome.copied);
  EXPECT_TRUE(outcome.filled);
  EXPECT_TRUE(home_.Read("FILLED/FILE.BIN") == content) << "contents differ";
  struct stat st {};
  ASSERT_EQ(stat(home_.File("FILLED/FILE.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, stamp);

  const std::string screen = platform::ScreenText();
  EXPECT_EQ(Row(screen, 2), "Copying FILE.BIN from D:\\GAMES\\ to C:\\FILLED\\");
  std::string blocks;
  for (int i = 0; i < 2 * row.cells; ++i) blocks += "▓";
  EXPECT_EQ(Row(screen, 4), row.cells == 0 ? std::string() : std::string(9, ' ') + blocks);
  EXPECT_EQ(Row(screen, 5), "       0├────────────────────┤100%");
  const std::string size_text = std::to_string(row.size);
  EXPECT_EQ(Row(screen, 6), std::string(static_cast<std::size_t>(15 - size_text.size() / 2), ' ') + "(" + size_text +
                                " bytes)");
  EXPECT_EQ(platform::Screen().At(4, 8).attribute, 0x03);  // the scale in cyan
  if (row.cells > 0) {
    EXPECT_EQ(platform::Screen().At(3, 9).attribute, 0x0B);  // the cells light cyan
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySizeTest,
                         testing::Values(SizeCase{"empty", 0, 0}, SizeCase{"one byte", 1, 10},
                                         SizeCase{"one block", kCopyBlockSize, 10},
                                         SizeCase{"one block and a byte", kCopyBlockSize + 1, 10},
                                         SizeCase{"two and a half blocks", kCopyBlockSize * 5 / 2, 10}));

// A stored name that is no plain file name is not found, even where a file
// it would match or reach exists: a wildcard would find another file "already
// filled", a directory part would copy from and into other directories.
TEST_F(FillPassTest, ANameWithAWildcardOrADirectoryIsNotFound) {
  WriteSource("GAMES/TELIX322.ZIP", "telix");
  WriteSource("GAMES/X.ZIP", "x");
  home_.Write("FILLED/TELIX322.ZIP", "already filled for someone else");
  for (const char* name : {"TELIX*.ZIP", "TELIX32?.ZIP", "..\\X.ZIP", "GAMES/X.ZIP", "D:X.ZIP"}) {
    SCOPED_TRACE(name);
    idle_.TypeAt("File not found. Press any key to continue...", " ");
    const CopyOutcome outcome = CopyRequestedFile(name, "D:\\GAMES");
    ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
    EXPECT_FALSE(outcome.copied);
    EXPECT_FALSE(outcome.filled);
  }
  EXPECT_FALSE(home_.Exists("X.ZIP"));
  EXPECT_FALSE(home_.Exists("FILLED/X.ZIP"));
}

// With the filled directory at a home, a request for one of the system's own
// files is neither taken as filled (the door would offer the home's file for
// download) nor copied (the disc's file would overwrite it); elsewhere such a
// name is an ordinary file.
TEST_F(FillPassTest, AnOwnFileIsNotFilledIntoAHomeLikeFilledDirectory) {
  struct Row {
    const char* label;
    const char* filled_dir;
    const char* name;
    const char* refusal;  // nullptr: filled as any file
  };
  const Row rows[] = {
      {"the home itself, already there", "C:\\", "TOLVN.CFG", "Filled request dir is the Tolvane home dir."},
      {"the home itself, lower case", "C:\\", "callers.dat", "Filled request dir is the Tolvane home dir."},
      {"the home itself, only on the disc", "C:\\", "DREVIKS.LOG", "Filled request dir is the Tolvane home dir."},
      {"another home", "C:\\OTHER\\", "DISC1.CFG", "Filled request dir holds FILLED.DAT."},
      {"an ordinary filled directory", "C:\\FILLED\\", "ERRORS.LOG", nullptr},
  };
  home_.Write("TOLVN.CFG", "the SysOp's settings");
  home_.Write("CALLERS.DAT", "callers");
  std::filesystem::create_directories(home_.File("OTHER"));
  home_.Write("OTHER/FILLED.DAT", "another home's records");
  for (const char* name : {"TOLVN.CFG", "CALLERS.DAT", "DREVIKS.LOG", "DISC1.CFG", "ERRORS.LOG"}) {
    WriteSource(std::string("GAMES/") + name, "the disc's copy");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Settings().filled_dir = row.filled_dir;
    platform::Screen().Clear();
    if (row.refusal != nullptr) {
      idle_.TypeAt(std::string(row.refusal) + " Not filled.\nPress any key to continue...", " ");
    }
    const CopyOutcome outcome = CopyRequestedFile(row.name, "D:\\GAMES");
    ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep() << "\n" << platform::ScreenText();
    EXPECT_EQ(outcome.filled, row.refusal == nullptr);
    EXPECT_EQ(outcome.copied, row.refusal == nullptr);
  }
  EXPECT_EQ(home_.Read("TOLVN.CFG"), "the SysOp's settings");
  EXPECT_EQ(home_.Read("CALLERS.DAT"), "callers");
  EXPECT_FALSE(home_.Exists("DREVIKS.LOG"));
  EXPECT_FALSE(home_.Exists("OTHER/DISC1.CFG"));
  EXPECT_EQ(home_.Read("FILLED/ERRORS.LOG"), "the disc's copy");
}

TEST_F(FillPassTest, AMissingSourceIsReportedAndNothingIsFilled) {
  idle_.TypeAt("File not found. Press any key to continue...", " ");
  const CopyOutcome outcome = CopyRequestedFile("NONE.ZIP", "D:\\GAMES");
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_FALSE(outcome.copied);
  EXPECT_FALSE(outcome.filled);
  EXPECT_FALSE(home_.Exists("FILLED/NONE.ZIP"));
  EXPECT_EQ(platform::Screen().At(3, 0).attribute, 0x0E);  // the message in yellow
}

// A source that ends before its size says (here a FIFO: its size reads 0, and
// the writer sends a few bytes and goes away) has not been copied whole: the
// partial copy is erased and the request stays pending. While the copy runs,
// nothing is under the file's own name: a run stopped there leaves no part of
// it for the next pass to take as filled.
TEST_F(FillPassTest, ASourceThatChangesDuringTheCopyLeavesNoPartialFile) {
  std::filesystem::create_directories(home_.File("cdrom/GAMES"));
  const std::string fifo = home_.File("cdrom/GAMES/GONE.ZIP");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string work = home_.File("FILLED/GONE.ZIP.$$$");
  const std::string final_name = home_.File("FILLED/GONE.ZIP");
  std::atomic<int> seen_mid_copy{-1};  // 1: the file's own name existed mid-copy, 0: it did not
  std::thread writer([fifo, work, final_name, &seen_mid_copy] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < give_up) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the copy opens its end
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    const std::string part(3000, 'x');
    ssize_t sent = write(fd, part.data(), part.size());
    static_cast<void>(sent);
    // The copy has written what it read and waits for more.
    const auto work_size = [&work] {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(work, ec);
      return ec ? std::uintmax_t{0} : size;
    };
    while (work_size() < part.size() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (work_size() == part.size()) seen_mid_copy = std::filesystem::exists(final_name) ? 1 : 0;
    close(fd);
  });
  WriteRequests({Request("JANE DOE", "GONE.ZIP", 1, 1)});
  SetDebugMode(true);
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("Error copying file. Press any key to continue...", " ");
  RunFillPass();
  writer.join();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  EXPECT_EQ(seen_mid_copy.load(), 0) << "-1: the copy was never seen writing its work file";
  EXPECT_FALSE(home_.Exists("FILLED/GONE.ZIP"));
  EXPECT_FALSE(home_.Exists("FILLED/GONE.ZIP.$$$"));
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Request("JANE DOE", "GONE.ZIP", 1, 1)}));
  EXPECT_EQ(home_.Read("FILLED.DAT"), "");
  const std::string trace = Trace();
  EXPECT_EQ(trace.substr(trace.find("Trace code: 3\r\n")),
            TraceLines({"3", "4", "5", "6", "7", "8", "21", "22"}));
}

// A filled directory that is full while the file is written (here the
// destination name leads to /dev/full, where every write fails for lack of
// room): the copy error, the partial file erased, the request pending.
TEST_F(FillPassTest, AFullFilledDirectoryGivesTheCopyErrorAndErasesThePartialFile) {
  WriteSource("GAMES/BIG.ZIP", std::string(5000, 'b'));
  ASSERT_EQ(symlink("/dev/full", home_.File("FILLED/BIG.ZIP.$$$").c_str()), 0);
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "BIG.ZIP", 1, 1)};
  WriteRequests(requests);
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("Error copying file. Press any key to continue...", " ");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  struct stat st {};
  EXPECT_NE(lstat(home_.File("FILLED/BIG.ZIP.$$$").c_str(), &st), 0);  // the link is gone
  EXPECT_NE(lstat(home_.File("FILLED/BIG.ZIP").c_str(), &st), 0);      // and no file took the name
  EXPECT_EQ(stat("/dev/full", &st), 0);                             // and only the link
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes(requests));
  EXPECT_EQ(home_.Read("FILLED.DAT"), "");
}

// The copy is on the disk before it takes the file's name and before
// FILLED.DAT offers it, so after a power cut the name never holds a part.
TEST_F(FillPassTest, TheCopyIsCommittedBeforeItTakesItsNameAndFilledDatOffersIt) {
  const std::string content(kCopyBlockSize * 3 / 2, 'q');
  WriteSource("GAMES/DOOM.ZIP", content);
  WriteRequests({Request("JANE DOE", "DOOM.ZIP", 1, 1)});
  commit_probe::Probe& probe = commit_probe::TheProbe();
  probe = {};
  probe.note = [&] {
    return std::string(home_.Exists("FILLED/DOOM.ZIP") ? "named" : "unnamed") + ", FILLED.DAT " +
           std::to_string(home_.Read("FILLED.DAT").size());
  };
  idle_.TypeAt("Games Disc", "\r");
  RunFillPass();
  const std::vector<commit_probe::Commit> commits = probe.commits;
  probe = {};
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  // The path as the kernel names the file, whatever links lead to the home.
  const std::string work = (std::filesystem::canonical(home_.path()) / "FILLED/DOOM.ZIP.$$$").string();
  const auto of_work = std::find_if(commits.begin(), commits.end(), [&](const auto& c) { return c.path == work; });
  ASSERT_NE(of_work, commits.end()) << "the copy was never committed";
  EXPECT_EQ(of_work->size, static_cast<long long>(content.size())) << "committed before it was whole";
  EXPECT_EQ(of_work->noted, "unnamed, FILLED.DAT 0");
  EXPECT_TRUE(home_.Read("FILLED/DOOM.ZIP") == content);
  EXPECT_EQ(home_.Read("FILLED.DAT"), Bytes("JANE DOE", "DOOM.ZIP", kToday));
}

// A copy that cannot be committed or closed (the disk failed to take it) is a
// copy error: the work file erased, nothing under the name, the request pending.
struct CopyFaultCase {
  const char* name;
  bool fail_commit;
  bool fail_close;
};

void PrintTo(const CopyFaultCase& row, std::ostream* os) { *os << row.name; }

class CopyFaultTest : public FillPassTest, public testing::WithParamInterface<CopyFaultCase> {};

TEST_P(CopyFaultTest, IsACopyErrorAndStaysPending) {
  const CopyFaultCase& row = GetParam();
  SCOPED_TRACE(row.name);
  WriteSource("GAMES/DOOM.ZIP", std::string(5000, 'd'));
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 1, 1)};
  WriteRequests(requests);
  constexpr const char* kWorkFile = "/FILLED/DOOM.ZIP.$$$";
  commit_probe::Probe& probe = commit_probe::TheProbe();
  probe = {};
  if (row.fail_commit) probe.fail_suffix = kWorkFile;
  close_probe::failed_closes = 0;
  if (row.fail_close) close_probe::close_fail_suffix = kWorkFile;
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("Error copying file. Press any key to continue...", " ");
  RunFillPass();
  close_probe::close_fail_suffix = nullptr;
  const std::size_t commits = probe.commits.size();
  probe = {};
  ASSERT_TRUE(idle_.ScriptDone()) << "next: " << idle_.NextStep();
  if (row.fail_commit) {
    EXPECT_GE(commits, 1u);
  }
  if (row.fail_close) {
    EXPECT_EQ(close_probe::failed_closes, 1);
  }
  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP"));
  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP.$$$"));
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes(requests));
  EXPECT_EQ(home_.Read("FILLED.DAT"), "");
}

INSTANTIATE_TEST_SUITE_P(Copy, CopyFaultTest,
                         testing::Values(CopyFaultCase{"the commit fails", true, false},
                                         CopyFaultCase{"the close fails", false, true}));

// Free space below the file's size, or free space that cannot be read, ends
// the program with exit code 1 after a key. /proc reports no free space at all.
struct FreeSpaceCase {
  const char* name;
  std::string filled_dir;
  std::string message;
};

void PrintTo(const FreeSpaceCase& row, std::ostream* os) { *os << row.name; }

class FreeSpaceTest : public FillPassTest, public testing::WithParamInterface<FreeSpaceCase> {};

TEST_P(FreeSpaceTest, HaltsWithItsMessage) {
  const FreeSpaceCase& row = GetParam();
  SCOPED_TRACE(row.name);
  WriteSource("GAMES/BIG.ZIP", "some bytes");
  WriteRequests({Request("JANE DOE", "BIG.ZIP", 1, 1)});
  Settings().filled_dir = row.filled_dir;
  platform::SetDrives({{'C', home_.path()}, {'D', home_.path() + "/cdrom"}, {'P', "/proc"}});
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("Press any key...", " ", true);
  EXPECT_EXIT(RunFillPass(), testing::ExitedWithCode(1), row.message);
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), Bytes({Request("JANE DOE", "BIG.ZIP", 1, 1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceTest,
    testing::Values(
        FreeSpaceCase{"not enough", "P:\\",
                      "Not enough free disk space on Drive P: to copy file\\. Halting Fill Requests\\."},
        FreeSpaceCase{"a lower-case letter", "p:\\sys\\",
                      "Not enough free disk space on Drive P: to copy file\\. Halting Fill Requests\\."},
        FreeSpaceCase{"an unmapped drive", "Q:\\FILLED\\",
                      "Error trying to read free disk space on Drive Q\\. Halting Fill Requests\\."},
        FreeSpaceCase{"a host directory without a drive", "/proc/",
                      "Not enough free disk space on Drive /proc/: to copy file\\. Halting Fill Requests\\."}));

TEST_F(FillPassTest, FreeBytesComeFromTheDriveTableOrTheDirectoryItself) {
  std::filesystem::create_directories(home_.File("sub"));
  const auto free_here = static_cast<std::int64_t>(std::filesystem::space(home_.path()).available);
  const auto near = [&](std::int64_t value) { return value > 0 && std::llabs(value - free_here) < (64 << 20); };
  EXPECT_TRUE(near(DiscFreeBytes('C')));
  EXPECT_TRUE(near(DiscFreeBytes('c')));
  EXPECT_EQ(DiscFreeBytes('Q'), -1);  // not in the drive table
  EXPECT_EQ(DiscFreeBytes('1'), -1);
  EXPECT_TRUE(near(FilledDirFreeBytes("C:\\FILLED\\")));
  EXPECT_TRUE(near(FilledDirFreeBytes(home_.path() + "/sub/")));
  EXPECT_EQ(FilledDirFreeBytes(home_.path() + "/no such dir/"), -1);
  EXPECT_EQ(FilledDirFreeBytes("Q:\\FILLED\\"), -1);
  platform::SetDrives({{'P', "/proc"}});
  EXPECT_EQ(DiscFreeBytes('P'), 0);
}

// --- The listing ---------------------------------------------------------------------------

struct ListingCase {
  const char* name;
  std::string listing;  // "-" for none
  std::string file_name;
  std::string before;  // SFFILES.BBS before; "-" for none
  std::string after;
  bool not_found_message;
};

void PrintTo(const ListingCase& row, std::ostream* os) { *os << row.name; }

class ListingTest : public FillPassTest, public testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, AppendsTheEntryAndItsContinuationLines) {
  const ListingCase& row = GetParam();
  SCOPED_TRACE(row.name);
  idle_.SetLabel(row.name);
  if (row.listing != "-") home_.Write("cdrom/LISTS/GAMES.LST", row.listing);
  if (row.before != "-") home_.Write("SFFILES.BBS", row.before);
  if (row.not_found_message) idle_.TypeAt("Press any key to continue...", " ");
  AddListingDescription("D:\\GAMES   D:\\LISTS\\GAMES.LST  ", row.file_name);
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(home_.Read("SFFILES.BBS"), row.after);
  if (row.not_found_message) {
    EXPECT_NE(idle_.Snapshots()[0].find("File listing not found. Cannot add description to C:\\SFFILES.BBS\n"
                                        "Press any key to continue..."),
              std::string::npos);
  }
}

const std::string kListing =
    "Games of the month\r\n"
    "\r\n"
    "DOOM.ZIP     12345 03-01-94  Doom, the shareware episode\r\n"
    "                             with the level editor\r\n"
    " by id\r\n"
    "QUAKE.ZIP    23456 03-02-96  Quake\r\n"
    "\r\n"
    "WOLF3D.ZIP   345   03-03-92  Wolfenstein\r\n"
    "  the last entry ends with the file";

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingTest,
    testing::Values(
        ListingCase{"an entry and its continuation lines", kListing, "DOOM.ZIP", "-",
                    "DOOM.ZIP     12345 03-01-94  Doom, the shareware episode\r\n"
                    "                             with the level editor\r\n"
                    " by id\r\n",
                    false},
        ListingCase{"a blank line ends the description", kListing, "QUAKE.ZIP", "",
                    "QUAKE.ZIP    23456 03-02-96  Quake\r\n", false},
        ListingCase{"the last entry ends with the listing", kListing, "WOLF3D.ZIP", "-",
                    "WOLF3D.ZIP   345   03-03-92  Wolfenstein\r\n  the last entry ends with the file\r\n", false},
        ListingCase{"a stored name with trailing blanks", kListing, "QUAKE.ZIP   ", "-",
                    "QUAKE.ZIP    23456 03-02-96  Quake\r\n", false},
        ListingCase{"a name in another case", "doom.zip     1 x\r\n more\r\n", "DOOM.ZIP", "-",
                    "doom.zip     1 x\r\n more\r\n", false},
        ListingCase{"appended after what is there, over the end marker", kListing, "QUAKE.ZIP",
                    "OLD.ZIP      1 old\r\n\x1A",
                    "OLD.ZIP      1 old\r\nQUAKE.ZIP    23456 03-02-96  Quake\r\n", false},
        ListingCase{"a name the listing does not hold", kListing, "NOPE.ZIP", "-", "", false},
        ListingCase{"a name that only begins like an entry", kListing, "DOOM.Z", "-", "", false},
        ListingCase{"no listing", "-", "DOOM.ZIP", "KEEP\r\n", "KEEP\r\n", true}));

TEST_F(FillPassTest, ADescriptionIsAddedOnlyForAFileCopiedNow) {
  Settings().add_to_sf_files = true;
  const std::vector<door::RequestRecord> requests = {Request("JANE DOE", "DOOM.ZIP", 1, 1),
                                                     Request("JANE DOE", "QUAKE.ZIP", 1, 1),
                                                     Request("JANE DOE", "UTIL.ZIP", 1, 2)};
  WriteRequests(requests);
  WriteSource("GAMES/DOOM.ZIP", "doom");
  home_.Write("FILLED/QUAKE.ZIP", "already");
  WriteSource("UTILS/UTIL.ZIP", "util");
  home_.Write("cdrom/LISTS/GAMES.LST", kListing);
  home_.Write("cdrom/LISTS/UTILS.LST", "UTIL.ZIP     1 A tool\r\n");  // the marked area's listing
  idle_.TypeAt("Games Disc", "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(home_.Read("SFFILES.BBS"),
            "DOOM.ZIP     12345 03-01-94  Doom, the shareware episode\r\n"
            "                             with the level editor\r\n"
            " by id\r\n"
            "UTIL.ZIP     1 A tool\r\n");
  EXPECT_EQ(home_.Read("FILLED/UTIL.ZIP"), "util");
}

// --- The trace log ----------------------------------------------------------------------------

TEST_F(FillPassTest, DebugModeTracesEveryCheckPointOfACopyWithItsDescription) {
  SetDebugMode(true);
  Settings().add_to_sf_files = true;
  WriteRequests({Request("JANE DOE", "DOOM.ZIP", 1, 1), Request("JANE DOE", "NONE.ZIP", 1, 1)});
  WriteSource("GAMES/DOOM.ZIP", std::string(kCopyBlockSize + 10, 'd'));
  home_.Write("cdrom/LISTS/GAMES.LST", kListing);
  idle_.TypeAt("Games Disc", "\r");
  idle_.TypeAt("File not found.", " ");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_EQ(Trace(), TraceLines({"20", "1", "2", "2", "9", "10", "11", "12", "13", "14", "21", "15", "16", "17", "18",
                                 "19", "22", "20", "21", "22"}));
}

TEST_F(FillPassTest, OutsideDebugModeNothingIsTraced) {
  WriteRequests({Request("JANE DOE", "DOOM.ZIP", 1, 1)});
  WriteSource("GAMES/DOOM.ZIP", "doom");
  idle_.TypeAt("Games Disc", "\r");
  RunFillPass();
  ASSERT_TRUE(idle_.ScriptDone());
  EXPECT_FALSE(home_.Exists("DREVIKS.LOG"));
}

}  // namespace
}  // namespace fill
