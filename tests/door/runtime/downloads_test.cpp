#include "door/runtime/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/screens.h"
#include "door/runtime/terminal.h"
#include "dos/line_transfer.h"
#include "dos/timers.h"
#include "platform/child_process.h"
#include "platform/dos_file.h"
#include "platform/keyboard.h"
#include "platform/text_rules.h"
#include "scripted_port.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using testing_support::SameBytes;
using testing_support::ScopedEnv;

namespace fs = std::filesystem;
using door_testing::CheckAtExit;
using door_testing::DoorTest;
using door_testing::FindScreenRow;
using door_testing::Visible;
using ::testing::ExitedWithCode;
using testing_support::ReadFile;

constexpr const char* kChecksPassed = "checks passed";

// Colours as a colour caller gets them.
constexpr std::string_view kCyan = "\033[0m\033[36m";
constexpr std::string_view kLightCyan = "\033[1;36m";
constexpr std::string_view kYellow = "\033[1;33m";
constexpr std::string_view kWhite = "\033[1;37m";

constexpr std::string_view kCaller = "Test Caller";
constexpr std::size_t kFileNameField = 31;  // FILLED.DAT: the file name's length byte

const door::TransferWindow kDszWindow{1, 14, 80, 25, 0x0C};
// The external protocol writes anywhere, in the colour the screen has (bright white after the batch screen).
const door::TransferWindow kWholeScreen{1, 1, 80, 25, 0x0F};

// Sets an environment variable for the life of the object.
using Bytes = std::array<std::uint8_t, door::FilledRecord::kSize>;

Bytes Filled(std::string_view caller, std::string_view file, std::string_view date = "03 05") {
  door::FilledRecord record;
  record.caller_name = caller;
  record.file_name = file;
  record.date = date;
  return door::Encode(record);
}

// The same record with `byte` in every byte after each of its texts, as a
// file written by another program may have them.
Bytes WithFilling(Bytes bytes, std::uint8_t byte) {
  const door::FilledRecord record = door::DecodeFilled(bytes);
  const auto fill = [&](std::size_t offset, std::size_t capacity, std::size_t length) {
    for (std::size_t i = offset + 1 + length; i <= offset + capacity; ++i) bytes[i] = byte;
  };
  fill(0, 30, record.caller_name.size());
  fill(kFileNameField, 12, record.file_name.size());
  fill(44, 5, record.date.size());
  return bytes;
}

// The record with "DOWNLOADED" written into its file name, the bytes after it
// left as they were.
Bytes Downloaded(Bytes bytes) {
  constexpr std::string_view kMark = "DOWNLOADED";
  bytes[kFileNameField] = static_cast<std::uint8_t>(kMark.size());
  for (std::size_t i = 0; i < kMark.size(); ++i) bytes[kFileNameField + 1 + i] = static_cast<std::uint8_t>(kMark[i]);
  return bytes;
}

std::string Join(const std::vector<Bytes>& records) {
  std::string text;
  for (const Bytes& r : records) text.append(reinterpret_cast<const char*>(r.data()), r.size());
  return text;
}

// One run of a transfer program as the door asked for it.
struct TransferRun {
  std::string program;
  std::string command_line;
  door::TransferWindow window;
  std::string node_list;  // NODE2.LST at the time of the run
};

// A caller with filled requests: a scratch home with FILLED.DAT, the filled
// directory "filled" (named FILLED\ in the settings, as a DOS path), a "dsz"
// along PATH and a recorded transfer runner.
class DownloadsTest : public DoorTest {
 protected:
  void SetUp() override {
    OpenRemote();
    door::TheDoorConfig().filled_dir = home.path() + "/FILLED\\";
    home.Write("bin/dsz", "#!/bin/sh\nexit 0\n");
    chmod(home.File("bin/dsz").c_str(), 0755);
    fs::create_directories(home.File("empty"));
    SetPath(home.File("bin"));
    dos::StartTimerSeconds(door::CallTimer(), 3630);  // 60 minutes left for half a minute
    door::SetTransferRunner(
        [this](const std::string& program, const std::string& command_line, const door::TransferWindow& window) {
          runs.push_back(TransferRun{program, command_line, window, home.Read("NODE2.LST")});
          return outcome ? outcome() : dos::LineTransfer{0, 0, false};
        });
  }
  void TearDown() override { door::SetTransferRunner(nullptr); }

  // PATH for the rest of the test (the test's own PATH comes back at its end).
  void SetPath(const std::string& value) {
    path_.reset();
    path_ = std::make_unique<ScopedEnv>("PATH", value);
  }

  // Files in the filled directory, each of `size` bytes.
  void FilledFiles(const std::vector<std::string>& names, std::size_t size = 100) {
    for (const std::string& name : names) home.Write("filled/" + name, std::string(size, 'f'));
  }
  void WriteFilledDat(const std::vector<Bytes>& records) { home.Write("FILLED.DAT", Join(records)); }
  std::string FilledDat() const { return home.Read("FILLED.DAT"); }

  std::string FilledHostPath(std::string_view name) const { return home.path() + "/filled/" + std::string(name); }
  std::string NodeListArgument() const { return "@" + home.path() + "/NODE2.LST"; }

  void External(char letter, std::string_view name, bool batch, std::string_view arguments) {
    door::ExternalProtocol& p = door::TheDoorConfig().external_protocol;
    p.letter = letter;
    p.name = name;
    p.batch = batch;
    p.program = "hslink";
    p.arguments = arguments;
    p.defined = true;
  }

  std::string ErrorsLog() const { return home.Read("ERRORS.LOG"); }
  std::string ActivityLog() const { return home.Read("TOLVN.LOG"); }
  // The activity-log lines' messages.
  std::vector<std::string> ActivityMessages() const {
    std::vector<std::string> messages;
    const std::string log = ActivityLog();
    const std::string mark = std::string(10, ' ') + "\xFE ";
    for (std::size_t at = 0; (at = log.find(mark, at)) != std::string::npos;) {
      const std::size_t end = log.find("\r\n", at);
      messages.push_back(log.substr(at + mark.size(), end - at - mark.size()));
      at = end;
    }
    return messages;
  }

  std::string SentAfter(std::string_view text) const {
    const std::size_t at = port.sent.find(text);
    return at == std::string::npos ? "(" + Visible(text) + " not sent)" : port.sent.substr(at + text.size());
  }

  std::vector<TransferRun> runs;
  std::function<dos::LineTransfer()> outcome;
  std::unique_ptr<ScopedEnv> path_;
};

std::string Offer(std::string_view name, std::size_t size) {
  return "\r\nWould you like to download " + std::string(name) + " (" + std::to_string(size) + " bytes) <Y/n>?";
}

// --- The start-up check -----------------------------------------------------

constexpr std::string_view kChecking = "\033[2J\033[H\033[4;1H\033[1;37mChecking for waiting files...";

TEST_F(DownloadsTest, StartUpCheckWithoutFilledDatTellsTheSysOpAndTheCallerApart) {
  PushKeys("k");
  door::CheckWaitingFiles();
  EXPECT_TRUE(SameBytes(std::string(kChecking) + "\r\nThe filled request data file was not found.\r\n"
                                                 "This may be because the requests haven't been filled yet.\r\n"
                                                 "Press any key to continue...k\r\n",
                        port.sent));
  EXPECT_NE(FindScreenRow("Filled.dat not found."), 0);
  EXPECT_EQ(FindScreenRow("The filled request data file was not found."), 0) << "the caller's lines are theirs";
  EXPECT_NE(FindScreenRow("Press any key to continue..."), 0);
  EXPECT_TRUE(runs.empty());
}

TEST_F(DownloadsTest, StartUpCheckForAMonochromeCallerHasNoColour) {
  door::TheCaller().colour = false;
  WriteFilledDat({});
  PushKeys("k");
  door::CheckWaitingFiles();
  EXPECT_TRUE(SameBytes("\033[2J\033[H\033[4;1HChecking for waiting files...none found.\r\nPress any key...k", port.sent));
}

TEST_F(DownloadsTest, StartUpCheckFindsNothingButTheCallersOwnWaitingFiles) {
  struct Row {
    const char* name;
    std::string contents;
  };
  const std::vector<Row> rows = {
      {"an empty FILLED.DAT", ""},
      {"only other callers' files", Join({Filled("Other Caller", "A.ZIP")})},
      {"only files already downloaded", Join({Filled(kCaller, "DOWNLOADED")})},
      {"a name that differs in case", Join({Filled("TEST CALLER", "A.ZIP")})},
      {"the caller's record torn short", Join({Filled(kCaller, "A.ZIP")}).substr(0, 49)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    home.Write("FILLED.DAT", row.contents);
    PushKeys("k");
    door::CheckWaitingFiles();
    EXPECT_TRUE(SameBytes(std::string(kChecking) + "none found.\r\nPress any key...k", port.sent));
  }
}

TEST_F(DownloadsTest, StartUpCheckOffersTheDownloadAtOnce) {
  struct Row {
    const char* name;
    std::string keys;
    std::string after_question;  // what follows the question
  };
  const std::vector<Row> rows = {
      {"Y downloads",
       "Y"
       "NN",
       " Yes\r\n" + Offer("A.ZIP", 100) + " No\r\n"},
      {"y downloads",
       "y"
       "NN",
       " Yes\r\n" + Offer("A.ZIP", 100) + " No\r\n"},
      {"Enter downloads",
       "\r"
       "NN",
       " Yes\r\n" + Offer("A.ZIP", 100) + " No\r\n"},
      {"N goes on without", "N", " No"},
      {"other keys are not answers", "xq N", " No"},
  };
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled("Other Caller", "B.ZIP"), Filled(kCaller, "DOWNLOADED"), Filled(kCaller, "A.ZIP")});
  const std::string records = FilledDat();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    PushKeys(row.keys);
    door::CheckWaitingFiles();
    const std::string question = std::string(kChecking) +
                                 "Found!\r\nYou have files waiting to be downloaded.\r\n"
                                 "Would you like to download them now <Y/n>? ";
    ASSERT_TRUE(SameBytes(question, port.sent.substr(0, question.size())));
    const std::string after = port.sent.substr(question.size());
    EXPECT_TRUE(SameBytes(row.after_question, after.substr(0, row.after_question.size())));
    if (row.after_question == " No") {
      EXPECT_EQ(Visible(after), " No");
    }
    EXPECT_EQ(TakeWaitingKeys(), "");
    EXPECT_EQ(FilledDat(), records);
  }
}

// --- Collecting ---------------------------------------------------------------

TEST_F(DownloadsTest, LocalModeCannotDownload) {
  GoLocal();
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  PushKeys("k");
  door::DownloadFilled();
  EXPECT_NE(FindScreenRow("You can't download files in local mode."), 0);
  EXPECT_NE(FindScreenRow("Press any key to continue..."), 0);
  EXPECT_EQ(TakeWaitingKeys(), "") << "the key was read";
  EXPECT_TRUE(port.sent.empty());
  EXPECT_TRUE(runs.empty());
}

TEST_F(DownloadsTest, NoWaitingFilesSaysSoAndNeedsNoDsz) {
  SetPath(home.File("empty"));
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled("Other Caller", "A.ZIP"), Filled(kCaller, "DOWNLOADED")});
  PushKeys("k");
  door::DownloadFilled();
  EXPECT_TRUE(
      SameBytes("\r\n\r\nNo files are waiting for you to download.\r\n"
                "Your SysOp must fill your requests before you can download them.\r\n"
                "Press any key to continue...k\r\n",
                port.sent));
  EXPECT_EQ(ErrorsLog(), "");
  EXPECT_FALSE(home.Exists("NODE2.LST"));
}

TEST_F(DownloadsTest, MissingFilledDatAtTheCommandGivesTheNotFoundMessages) {
  PushKeys("k");
  door::DownloadFilled();
  EXPECT_TRUE(
      SameBytes("\r\n\r\nThe filled request data file was not found.\r\n"
                "This may be because the requests haven't been filled yet.\r\n"
                "Press any key to continue...k\r\n",
                port.sent));
  EXPECT_NE(FindScreenRow("Filled.dat not found."), 0);
  EXPECT_FALSE(home.Exists("FILLED.DAT")) << "the door never creates it";
}

TEST_F(DownloadsTest, RipCallerGetsTheKeyboardSceneFirst) {
  door::TheCaller().rip = true;
  WriteFilledDat({});
  PushKeys("k");
  door::DownloadFilled();
  std::string scene = "\r\n!|1K|*\r\n";
  for (const std::string& line : door::RipKeyboardLines()) scene += line + "\r\n";
  EXPECT_TRUE(SameBytes(scene, port.sent.substr(0, scene.size())));
  EXPECT_EQ(Visible(port.sent.substr(scene.size(), 4)), "\\x0D\\x0A\\x0D\\x0A");
}

TEST_F(DownloadsTest, AFilledFileMissingFromTheDirectoryIsReportedAndNotOffered) {
  FilledFiles({"B.ZIP"});
  home.Write("TOLVN.CFG", "outside the filled directory");
  WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP"), Filled(kCaller, "..\\TOLVN.CFG")});
  PushKeys("YZN");
  door::DownloadFilled();
  const std::string reported = "\r\nFile not found in filled request dir.\r\n";
  EXPECT_TRUE(SameBytes("\r\n" + reported + reported, port.sent.substr(0, 2 + reported.size() + reported.size())))
      << "a name with a directory part is no file of the directory";
  EXPECT_EQ(port.sent.find("A.ZIP"), std::string::npos) << "never offered";
  EXPECT_EQ(port.sent.find("TOLVN.CFG"), std::string::npos) << "never offered";
  EXPECT_NE(port.sent.find(Offer("B.ZIP", 100)), std::string::npos);
  // The pause comes after each report.
  const std::size_t offer_at = port.sent.find("Would you like");
  ASSERT_NE(offer_at, std::string::npos);
  const std::int64_t pause = port.SentAt(offer_at) - port.SentAt(2 + 2 * reported.size() - 1);
  EXPECT_GE(pause, 800);
  EXPECT_LT(pause, 900);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].node_list, FilledHostPath("B.ZIP") + "\r\n");
  EXPECT_TRUE(SameBytes(
      Join({Filled(kCaller, "A.ZIP"), Downloaded(Filled(kCaller, "B.ZIP")), Filled(kCaller, "..\\TOLVN.CFG")}),
      FilledDat()));
}

TEST_F(DownloadsTest, DszNotOnThePathIsReportedAndNothingIsOfferedOrRecorded) {
  SetPath(home.File("empty"));
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  const std::string records = FilledDat();
  door::DownloadFilled();
  const std::int64_t returned_at = ticker.ElapsedMs();
  EXPECT_TRUE(SameBytes("\r\nDSZ not found. Can't start download.\r\n", port.sent));
  const std::int64_t pause = returned_at - port.SentAt(port.sent.size() - 1);
  EXPECT_GE(pause, 400);
  EXPECT_LT(pause, 500);
  const std::string errors = ErrorsLog();
  EXPECT_EQ(errors.substr(errors.size() < 24 ? 0 : errors.size() - 24), "DSZ not found in path.\r\n");
  EXPECT_EQ(FilledDat(), records);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(TakeWaitingKeys(), "");
}

TEST_F(DownloadsTest, DszIsFoundAsADosNameAndHandedOverAsAFullHostPath) {
  home.Write("bin/sub/DSZ.EXE", "#!/bin/sh\nexit 0\n");
  chmod(home.File("bin/sub/DSZ.EXE").c_str(), 0755);
  fs::remove(home.File("bin/dsz"));
  const testing_support::ScopedCurrentDir in_home(home.path());
  SetPath("bin/sub");  // a relative PATH entry
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  PushKeys("YXN");
  door::DownloadFilled();
  ASSERT_EQ(runs.size(), 1u) << Visible(port.sent);
  EXPECT_EQ(runs[0].program, fs::canonical(home.path()).string() + "/bin/sub/DSZ.EXE");
}

// --- The offers ---------------------------------------------------------------

TEST_F(DownloadsTest, EstimateAtTheConnectSpeedDecidesWhatFitsInTheTimeLeft) {
  struct Row {
    const char* name;
    const char* speed;
    std::vector<std::size_t> sizes;
    std::string keys;           // answers to the offers and refusals, the menu, the log-off
    std::vector<bool> offered;  // false: refused for lack of time
    std::string estimate;       // the SysOp's line
  };
  // At 2400 a file of 13800 bytes takes a minute; at 9600 four times as many bytes.
  const std::vector<Row> rows = {
      {"at 2400: 30 minutes, then 30 more reach the 60 left, then 29 fit",
       "2400",
       {13800 * 30, 13800 * 30, 13800 * 29},
       "Y YZN",
       {true, false, true},
       "59.0"},
      {"at 9600 the same sizes take a quarter",
       "9600",
       {13800 * 30, 13800 * 30, 13800 * 29},
       "YYYZN",
       {true, true, true},
       "22.2"},
      {"a speed that is not a number takes no time", "Fast", {13800 * 60, 13800 * 60}, "YYZN", {true, true}, "0.0"},
      {"at 2400 one file of exactly the minutes left is refused", "2400", {13800 * 60}, " ", {false}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    runs.clear();
    platform::Screen().Clear();
    dos::StartTimerSeconds(door::CallTimer(), 3630);
    door::TheCaller().connect_speed = row.speed;
    std::vector<Bytes> records;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      names.push_back(std::string(1, static_cast<char>('A' + i)) + ".ZIP");
      home.Write("filled/" + names.back(), std::string(row.sizes[i], 'f'));
      records.push_back(Filled(kCaller, names.back()));
    }
    WriteFilledDat(records);
    PushKeys(row.keys);

    door::DownloadFilled();

    std::size_t at = 2;  // after the command's first empty line
    std::string node_list;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string size = std::to_string(row.sizes[i]);
      const std::string expected = row.offered[i] ? Offer(names[i], row.sizes[i]) + " Yes"
                                                  : "\r\nYou don't have enough time to download " + names[i] + " (" +
                                                        size + " bytes).\r\nPress any key to continue...\r\n";
      const std::size_t found = port.sent.find(expected, at);
      EXPECT_EQ(found, at) << "expected " << Visible(expected) << " at " << at << " in " << Visible(port.sent);
      if (found != std::string::npos) at = found + expected.size();
      if (row.offered[i]) node_list += FilledHostPath(names[i]) + "\r\n";
    }
    if (row.estimate.empty()) {
      EXPECT_TRUE(runs.empty());
    } else {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].node_list, node_list);
      EXPECT_NE(FindScreenRow("Approx. time of Download: " + row.estimate + " minutes."), 0);
    }
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

TEST_F(DownloadsTest, RemovalQuestionMarksTheFileWithoutSendingIt) {
  struct Row {
    const char* name;
    std::string keys;
    std::string removal_echo;
    bool a_removed, b_sent;
    std::size_t runs;
  };
  const std::vector<Row> rows = {
      {"N, then Y removes; B is sent", "NYYZN", " Yes\r\n", true, true, 1},
      {"N, then Enter removes; B is declined: nothing to send", "N\rNN", " Yes\r\n", true, false, 0},
      {"N, then N keeps it", "NNYZN", " No\r\n", false, true, 1},
      {"a removal is lost when the caller quits the menu", "NYYQ", " Yes\r\n", false, false, 0},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    runs.clear();
    WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
    PushKeys(row.keys);

    door::DownloadFilled();

    const std::string question =
        Offer("A.ZIP", 100) + " No\r\nWould you like to remove A.ZIP from requested file queue? <Y/n> ";
    EXPECT_EQ(SentAfter("\r\n").substr(0, question.size()), question);
    EXPECT_EQ(SentAfter(question).substr(0, row.removal_echo.size()), row.removal_echo);
    ASSERT_EQ(runs.size(), row.runs);
    if (row.runs == 1) {
      EXPECT_EQ(runs[0].node_list, FilledHostPath("B.ZIP") + "\r\n");
    }
    const Bytes a = Filled(kCaller, "A.ZIP"), b = Filled(kCaller, "B.ZIP");
    EXPECT_TRUE(SameBytes(Join({row.a_removed ? Downloaded(a) : a, row.b_sent ? Downloaded(b) : b}), FilledDat()));
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

TEST_F(DownloadsTest, OnlyTheFirstHundredWaitingFilesAreOffered) {
  std::vector<Bytes> records;
  std::vector<std::string> names;
  for (int i = 0; i < 105; ++i) {
    names.push_back("F" + std::to_string(i) + ".ZIP");
    records.push_back(Filled(kCaller, names.back()));
    if (i % 10 == 3) records.push_back(Filled("Other Caller", names.back()));  // not counted
  }
  FilledFiles(names, 10);
  WriteFilledDat(records);
  PushKeys(std::string(100, 'Y') + "ZN");

  door::DownloadFilled();

  std::size_t offers = 0;
  for (std::size_t at = 0; (at = port.sent.find("Would you like to download", at)) != std::string::npos; ++at) ++offers;
  EXPECT_EQ(offers, 100u);
  EXPECT_EQ(port.sent.find("F100.ZIP"), std::string::npos);
  ASSERT_EQ(runs.size(), 1u);
  std::string node_list;
  for (int i = 0; i < 100; ++i) node_list += FilledHostPath(names[static_cast<std::size_t>(i)]) + "\r\n";
  EXPECT_EQ(runs[0].node_list, node_list);
  std::vector<Bytes> expected;
  for (const Bytes& r : records) {
    const door::FilledRecord record = door::DecodeFilled(r);
    const std::string_view number = record.file_name.view().substr(1, record.file_name.size() - 5);
    const bool first_hundred = record.caller_name == kCaller && std::stoi(std::string(number)) < 100;
    expected.push_back(first_hundred ? Downloaded(r) : r);
  }
  EXPECT_EQ(FilledDat(), Join(expected));
}

TEST_F(DownloadsTest, NodeListIsRewrittenEachTimeAndLeftInPlace) {
  home.Write("NODE2.LST", "old line one\r\nold line two\r\nold line three\r\n");
  FilledFiles({"a.zip", "B.ZIP", "c.zip"});
  WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP"), Filled(kCaller, "C.ZIP")});
  PushKeys(
      "YNNY"
      "QN");  // A, not B, C; Q at the menu
  door::DownloadFilled();
  const std::string expected = FilledHostPath("a.zip") + "\r\n" + FilledHostPath("c.zip") + "\r\n";
  EXPECT_EQ(home.Read("NODE2.LST"), expected) << "host paths, each name found as the DOS rules find it";
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(TakeWaitingKeys(), "N");
}

// --- The protocol menu --------------------------------------------------------

TEST_F(DownloadsTest, ProtocolMenuOffersAndAcceptsByTheNumberOfFiles) {
  struct Row {
    const char* name;
    std::size_t files;
    char external;  // 0: none; 'H' batch HS/Link; 'K' non-batch Kermit
    std::string menu;
    std::string accepted, refused;
  };
  const std::vector<Row> rows = {
      {"one file", 1, 0, "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:", "XYZxz", "HAK\r"},
      {"one file, batch external", 1, 'H', "<X> Xmodem, <Y> Ymodem, <Z> Zmodem <H> HS/Link or <Q>uit:", "XYZHh", "AK"},
      {"one file, non-batch external", 1, 'K', "<X> Xmodem, <Y> Ymodem, <Z> Zmodem <K> Kermit or <Q>uit:", "XYZK", "H"},
      {"several files", 2, 0, "<Y> Ymodem, <Z> Zmodem or <Q>uit:", "YZ", "XxHK\r"},
      {"several files, batch external", 2, 'H', "<Y> Ymodem, <Z> Zmodem <H> HS/Link or <Q>uit:", "YZH", "XK"},
      {"several files, non-batch external: offered no more, still accepted", 2, 'K',
       "<Y> Ymodem, <Z> Zmodem or <Q>uit:", "YZK", "XH"},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  outcome = [] { return dos::LineTransfer{0, 1, false}; };  // every transfer fails: nothing changes
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    door::SetDoorDefaults(door::TheDoorConfig());
    door::TheDoorConfig().filled_dir = home.path() + "/FILLED\\";
    door::TheDoorConfig().log_file = home.File("TOLVN.LOG");
    if (row.external == 'H') External('H', "HS/Link", true, "-p1 -u%3");
    if (row.external == 'K') External('K', "Kermit", false, "-s %3");
    if (row.files == 1) {
      WriteFilledDat({Filled(kCaller, "A.ZIP")});
    } else {
      WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
    }
    const std::string records = FilledDat();
    const std::string answers(row.files, 'Y');
    for (const bool accepted : {true, false}) {
      for (const char key : accepted ? row.accepted : row.refused) {
        SCOPED_TRACE(std::string("key ") + Visible(std::string(1, key)));
        ForgetPortActivity();
        runs.clear();
        PushKeys(answers + key + "QN");

        door::DownloadFilled();

        const std::string menu_sent = SentAfter(" Yes\r\n\r\n");
        const std::string after_menu = SentAfter(row.menu);
        EXPECT_EQ(menu_sent.substr(0, row.menu.size()), row.menu);
        if (accepted) {
          const std::string chosen =
              std::string(1, platform::UpperCaseChar(key)) + "\r\n\r\nLog-off after transfer <y/N>?  No\r\n";
          EXPECT_TRUE(SameBytes(chosen, after_menu.substr(0, chosen.size())));
          EXPECT_EQ(runs.size(), 1u);
          EXPECT_EQ(TakeWaitingKeys(), "");
        } else {
          EXPECT_EQ(Visible(after_menu), "") << "Q ends the command at once";
          EXPECT_TRUE(runs.empty());
          EXPECT_EQ(TakeWaitingKeys(), "N");
        }
        EXPECT_EQ(FilledDat(), records);
      }
    }
  }
}

// --- The transfers ------------------------------------------------------------

TEST_F(DownloadsTest, EachProtocolGetsItsCommandTextAndRecordsWhatWasSent) {
  struct Row {
    const char* name;
    std::string keys;
    std::string program;  // "" for DSZ
    std::string command;  // with {A}, {B} for the files' host paths and {LIST} for the node list argument
    door::TransferWindow window;
    std::vector<std::string> logged;
    bool b_sent;
  };
  const std::vector<Row> rows = {
      {"Xmodem, one file", "YNNXN", "", "1 sx {A}", kDszWindow, {"Downloaded A.ZIP with Xmodem."}, false},
      {"Ymodem, two files",
       "YYYN",
       "",
       "1 sb {LIST}",
       kDszWindow,
       {"Downloaded A.ZIP with Ymodem.", "Downloaded B.ZIP with Ymodem."},
       true},
      {"Zmodem, two files",
       "YYZN",
       "",
       "ha cts 1 sz -mrr {LIST}",
       kDszWindow,
       {"Downloaded A.ZIP with Zmodem.", "Downloaded B.ZIP with Zmodem."},
       true},
      {"external batch protocol",
       "YYHN",
       "hslink",
       " -p1 -u{LIST} -v",
       kWholeScreen,
       {"Downloaded A.ZIP with HS/Link.", "Downloaded B.ZIP with HS/Link."},
       true},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  External('H', "HS/Link", true, "-p1 -u%3 -v");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    runs.clear();
    fs::remove(home.File("TOLVN.LOG"));
    WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
    PushKeys(row.keys);

    door::DownloadFilled();

    ASSERT_EQ(runs.size(), 1u);
    std::string command = row.command;
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{A}", FilledHostPath("A.ZIP")}, {"{LIST}", NodeListArgument()}}) {
      if (const std::size_t at = command.find(mark); at != std::string::npos) command.replace(at, mark.size(), value);
    }
    EXPECT_EQ(runs[0].program, row.program.empty() ? home.File("bin/dsz") : row.program);
    EXPECT_EQ(runs[0].command_line, command);
    EXPECT_EQ(runs[0].window, row.window);
    EXPECT_EQ(ActivityMessages(), row.logged);
    const Bytes a = Filled(kCaller, "A.ZIP"), b = Filled(kCaller, "B.ZIP");
    EXPECT_TRUE(SameBytes(Join({Downloaded(a), row.b_sent ? Downloaded(b) : b}), FilledDat()));
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

TEST_F(DownloadsTest, BatchScreenListsTheFilesFiveToALine) {
  std::vector<std::string> names;
  std::vector<Bytes> records;
  for (int i = 1; i <= 7; ++i) {
    names.push_back("FILE" + std::to_string(i) + ".ZIP");
    records.push_back(Filled(kCaller, names.back()));
  }
  FilledFiles(names);
  WriteFilledDat(records);
  door::TheCaller().connect_speed = "2400";
  PushKeys(
      "YYYYYYY"
      "ZN");
  door::DownloadFilled();
  const std::string rule(48, '=');
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += names[i] + "    " + (i == 4 ? "\r\n" : "");
  const std::string screen = "\033[2J\033[H" + std::string(kCyan) + "Ready to send the following files via Zmodem...\r\n" +
                             rule + "\r\n" + std::string(kLightCyan) + list + "\r\n" + std::string(kCyan) + rule +
                             "\r\n" + std::string(kWhite);
  EXPECT_TRUE(SameBytes(screen, SentAfter("Log-off after transfer <y/N>?  No\r\n\r\n")));
  EXPECT_NE(FindScreenRow("Downloading 7 file(s). Approx. time of Download: 0.1 minutes."), 0);
  EXPECT_NE(FindScreenRow("Tolvane v.99a"), 0) << "the status line is drawn";
}

// A filled directory whose host path holds a blank: the file's path reaches
// the program as one argument, quoted in the command text.
TEST_F(DownloadsTest, AFilledPathWithABlankIsQuotedInTheCommandText) {
  door::TheDoorConfig().filled_dir = home.path() + "/my filled\\";
  home.Write("my filled/A.ZIP", std::string(100, 'f'));
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  PushKeys("YXN");
  door::DownloadFilled();
  ASSERT_EQ(runs.size(), 1u);
  const std::string path = home.path() + "/my filled/A.ZIP";
  EXPECT_EQ(runs[0].command_line, "1 sx \"" + path + "\"");
  EXPECT_EQ(platform::SplitCommandLine(runs[0].command_line), (std::vector<std::string>{"1", "sx", path}));
  EXPECT_EQ(runs[0].node_list, path + "\r\n");
}

TEST_F(DownloadsTest, NonBatchExternalProtocolAnnouncesTheFirstFile) {
  FilledFiles({"A.ZIP"});
  External('K', "Kermit", false, "-s %3");
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  PushKeys("YKN");
  door::DownloadFilled();
  EXPECT_EQ(Visible(SentAfter("Log-off after transfer <y/N>?  No\r\n\r\n")),
            "Ready to send A.ZIP via Kermit...\\x0D\\x0A");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command_line, " -s " + NodeListArgument());
  EXPECT_EQ(runs[0].node_list, FilledHostPath("A.ZIP") + "\r\n");
}

TEST_F(DownloadsTest, ExternalCommandWithoutTheFileListIsLoggedAndNothingIsRecorded) {
  FilledFiles({"A.ZIP", "B.ZIP"});
  External('H', "HS/Link", true, "-p1");
  WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
  const std::string records = FilledDat();
  PushKeys(
      "NY"
      "Y"
      "HN");  // A removed, B selected
  door::DownloadFilled();
  EXPECT_TRUE(runs.empty());
  const std::string errors = ErrorsLog();
  const std::string_view line = "Check %3 on external protocol command line in Tolvn.cfg.\r\n";
  EXPECT_EQ(errors.substr(errors.size() < line.size() ? 0 : errors.size() - line.size()), line);
  EXPECT_EQ(FilledDat(), records) << "not even the removal";
  EXPECT_NE(port.sent.find("via HS/Link..."), std::string::npos);
  EXPECT_EQ(port.sent.find("Download Failed."), std::string::npos);
}

TEST_F(DownloadsTest, AFailedTransferMarksNothingSent) {
  struct Row {
    const char* name;
    std::string keys;
    dos::LineTransfer result;
    std::string failure;  // what the caller is sent after the program
    std::string logged;
    std::int64_t pause_ms;
  };
  const std::vector<Row> rows = {
      {"Xmodem ends with 1",
       "YXN",
       {0, 1, false},
       "\r\n\r\nDownload Failed.\r\n",
       "Failed download of B.ZIP with Xmodem.",
       400},
      {"Ymodem: the caller cancels (128)",
       "YYN",
       {0, 128, false},
       "\r\n\r\n" + std::string(kYellow) + "Download Failed.\r\n" + std::string(kWhite),
       "Download with Ymodem failed.",
       400},
      {"Zmodem ends with 1",
       "YZN",
       {0, 1, false},
       "\r\n\r\n" + std::string(kYellow) + "Download Failed.\r\n" + std::string(kWhite),
       "Download with Zmodem failed.",
       800},
      {"Zmodem: the program cannot be started",
       "YZN",
       {2, -1, false},
       "\r\n\r\n" + std::string(kYellow) + "Download Failed.\r\n" + std::string(kWhite),
       "Download with Zmodem failed.",
       800},
      {"external protocol ends with 3",
       "YHN",
       {0, 3, false},
       "\r\n\r\nDownload Failed.\r\n",
       "Download with H failed.",
       400},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  External('H', "HS/Link", true, "-u%3");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    runs.clear();
    fs::remove(home.File("TOLVN.LOG"));
    WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
    std::int64_t ran_at = -1;
    std::size_t sent_before = 0;
    outcome = [&] {
      ran_at = ticker.ElapsedMs();
      sent_before = port.sent.size();
      return row.result;
    };
    PushKeys("NY" + row.keys);  // A removed, B offered

    door::DownloadFilled();

    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(SameBytes(row.failure, port.sent.substr(sent_before)));
    EXPECT_EQ(ActivityMessages(), std::vector<std::string>{row.logged});
    const std::int64_t pause = ticker.ElapsedMs() - ran_at;
    EXPECT_GE(pause, row.pause_ms);
    EXPECT_LT(pause, row.pause_ms + 100);
    // The removal stands; the file that was not sent is offered again next time.
    EXPECT_TRUE(SameBytes(Join({Downloaded(Filled(kCaller, "A.ZIP")), Filled(kCaller, "B.ZIP")}), FilledDat()));
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

TEST_F(DownloadsTest, ZmodemDownloadIsByteExactFromTheOffersToTheRecords) {
  FilledFiles({"A.ZIP", "B.ZIP"});
  const Bytes other = WithFilling(Filled("Other Caller", "A.ZIP", "03 01"), 0xEE);
  const Bytes a = WithFilling(Filled(kCaller, "A.ZIP", "03 02"), 0xEE);
  const Bytes old = WithFilling(Filled(kCaller, "DOWNLOADED", "02 11"), 0x55);
  const Bytes b = WithFilling(Filled(kCaller, "B.ZIP", "03 04"), 0x00);
  const std::string torn = "\x05Torn";  // a partial record at the end stays as it is
  home.Write("FILLED.DAT", Join({other, a, old, b}) + torn);
  PushKeys(
      "\r"
      "y"
      "z"
      "\r");

  door::DownloadFilled();

  const std::string expected =
      "\r\n" + Offer("A.ZIP", 100) + " Yes" + Offer("B.ZIP", 100) + " Yes" + "\r\n\r\n" +
      "<Y> Ymodem, <Z> Zmodem or <Q>uit:" + "Z\r\n\r\nLog-off after transfer <y/N>?  No\r\n\r\n" + "\033[2J\033[H" +
      std::string(kCyan) + "Ready to send the following files via Zmodem...\r\n" + std::string(48, '=') + "\r\n" +
      std::string(kLightCyan) + "A.ZIP    B.ZIP    \r\n" + std::string(kCyan) + std::string(48, '=') + "\r\n" +
      std::string(kWhite);
  EXPECT_TRUE(SameBytes(expected, port.sent));
  EXPECT_TRUE(SameBytes(Join({other, Downloaded(a), old, Downloaded(b)}) + torn, FilledDat()));
  EXPECT_EQ(ActivityMessages(),
            (std::vector<std::string>{"Downloaded A.ZIP with Zmodem.", "Downloaded B.ZIP with Zmodem."}));
  EXPECT_FALSE(door::HangUpOnExit());
}

TEST_F(DownloadsTest, RecordingFollowsFilledDatReplacedOrCompacted) {
  enum class When { RenamedOverDuringTheTransfer, RewrittenInPlaceDuringTheTransfer, RenamedOverWhileARecordIsLocked };
  struct Row {
    const char* name;
    When when;
  };
  const Row rows[] = {
      {"a new file renamed over it during the transfer, as the cleaning does", When::RenamedOverDuringTheTransfer},
      {"rewritten in place during the transfer", When::RewrittenInPlaceDuringTheTransfer},
      {"renamed over it after the recording opened it, while another node holds a record",
       When::RenamedOverWhileARecordIsLocked},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runs.clear();
    const Bytes gone = Filled("Other Caller", "X.ZIP");
    const Bytes a = Filled(kCaller, "A.ZIP"), b = Filled(kCaller, "B.ZIP"), c = Filled("Third", "C.ZIP");
    WriteFilledDat({gone, a, Filled(kCaller, "DOWNLOADED"), b});
    fs::remove(home.File("OLD.DAT"));
    fs::create_hard_link(home.File("FILLED.DAT"), home.File("OLD.DAT"));  // the file as it was
    const std::string before = FilledDat();
    // Compacted: the records that went are gone, the others moved, a new one at the end.
    const std::string compacted = Join({b, a, c});
    const auto rename_over = [&] {
      home.Write("FILLED.NEW", compacted);
      fs::rename(home.File("FILLED.NEW"), home.File("FILLED.DAT"));
    };

    // Another node's lock on A's record, given up once the file has been replaced.
    platform::DosHandle locker = platform::kNoHandle;
    if (row.when == When::RenamedOverWhileARecordIsLocked) {
      const auto opened =
          platform::DosOpen(home.File("FILLED.DAT"), platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
      ASSERT_TRUE(opened.ok());
      locker = opened.value;
      ASSERT_EQ(platform::DosLock(locker, 1 * door::FilledRecord::kSize, door::FilledRecord::kSize),
                platform::DosError::None);
      ticker.probe = [&] {
        if (runs.empty() || locker == platform::kNoHandle) return;  // the recording is waiting for the lock
        rename_over();
        // Only held to be in the way: closing it gives the lock back.
        (void)platform::DosClose(locker);
        locker = platform::kNoHandle;
      };
    }
    outcome = [&] {
      if (row.when == When::RenamedOverDuringTheTransfer) rename_over();
      if (row.when == When::RewrittenInPlaceDuringTheTransfer) home.Write("FILLED.DAT", compacted);
      return dos::LineTransfer{0, 0, false};
    };
    PushKeys("YYZN");

    door::DownloadFilled();

    ticker.probe = nullptr;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(locker, platform::kNoHandle) << "the recording never waited for the lock";
    EXPECT_TRUE(SameBytes(Join({Downloaded(b), Downloaded(a), c}), FilledDat()));
    if (row.when != When::RewrittenInPlaceDuringTheTransfer) {
      EXPECT_TRUE(SameBytes(before, home.Read("OLD.DAT"))) << "nothing went into the file replaced";
    }
    EXPECT_EQ(ErrorsLog(), "");
    // Only held to be in the way.
    if (locker != platform::kNoHandle) (void)platform::DosClose(locker);
  }
}

TEST_F(DownloadsTest, FilledDatGoneAtTheRecordingIsLoggedAndNotCreated) {
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  outcome = [&] {
    fs::remove(home.File("FILLED.DAT"));
    return dos::LineTransfer{0, 0, false};
  };
  PushKeys("YZN");
  door::DownloadFilled();
  EXPECT_FALSE(home.Exists("FILLED.DAT"));
  const std::string line = "Error 2 opening " + home.path() + "/FILLED.DAT. Downloads of Test Caller not recorded.\r\n";
  const std::string errors = ErrorsLog();
  EXPECT_EQ(errors.substr(errors.size() < line.size() ? 0 : errors.size() - line.size()), line);
  EXPECT_EQ(ActivityMessages(), std::vector<std::string>{"Downloaded A.ZIP with Zmodem."});
}

// A line lost during the transfer ends the call: nothing counts as sent, but
// what the caller chose to drop is recorded on the way out.
TEST_F(DownloadsTest, CarrierLostDuringTheTransferRecordsOnlyTheDropsAndEndsTheCall) {
  struct Row {
    const char* name;
    bool driver_sees_carrier;  // the port's own view once the program has reported the loss
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  for (const Row& row :
       {Row{"the port has lost the carrier too", false}, Row{"the port still shows the carrier", true}}) {
    SCOPED_TRACE(row.name);
    WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
    const std::string records = Join({Downloaded(Filled(kCaller, "A.ZIP")), Filled(kCaller, "B.ZIP")});
    bool carrier_lost_shown = false;
    ticker.probe = [&] { carrier_lost_shown = carrier_lost_shown || FindScreenRow("Carrier lost") != 0; };
    outcome = [&] {
      port.carrier = row.driver_sees_carrier;
      return dos::LineTransfer{0, -1, true};
    };
    EXPECT_EXIT(
        {
          CheckAtExit([&]() -> std::string {
            if (FilledDat() != records) return "FILLED.DAT holds " + Visible(FilledDat());
            if (!carrier_lost_shown) return "\"Carrier lost\" was not shown";
            if (port.sent.find("Download Failed.") != std::string::npos) return "a failure was reported";
            for (const std::string& message : ActivityMessages()) {
              if (message.find("ownload") != std::string::npos) return "logged: " + message;
            }
            if (ActivityMessages().empty() || ActivityMessages().front().find("exited Tolvane") == std::string::npos) {
              return "the call did not end through EndCall";
            }
            return {};
          });
          PushKeys(
              "NY"
              "YZN");  // A removed, B sent
          door::DownloadFilled();
          std::exit(3);  // the call must not go on
        },
        ExitedWithCode(0), kChecksPassed);
    ticker.probe = nullptr;
  }
}

// A name tagged from a listing is stored padded to 12 characters; the fill
// pass copies the file without the blanks. A pass stopped between its two
// writes leaves a second record of the same file: the caller is asked once,
// and every record of the caller's that names the file is marked.
TEST_F(DownloadsTest, EachFileIsOfferedOnceAndEveryRecordNamingItIsMarked) {
  FilledFiles({"ONE.ZIP", "SEVEN12.ZIP"});
  const Bytes padded = Filled(kCaller, "ONE.ZIP     ");
  const Bytes by_name = Filled(kCaller, "one.zip");
  const Bytes other_caller = Filled("Someone Else", "ONE.ZIP     ");
  const Bytes seven = Filled(kCaller, "SEVEN12.ZIP ");
  WriteFilledDat({padded, other_caller, by_name, seven, padded});
  PushKeys("YYZN");

  door::DownloadFilled();

  EXPECT_EQ(port.sent.find(Offer("ONE.ZIP     ", 100)), port.sent.rfind(Offer("ONE.ZIP     ", 100)));
  EXPECT_EQ(port.sent.find("one.zip"), std::string::npos) << "the second record of the file is not offered";
  EXPECT_EQ(port.sent.find("File not found"), std::string::npos);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].node_list, FilledHostPath("ONE.ZIP") + "\r\n" + FilledHostPath("SEVEN12.ZIP") + "\r\n");
  // The mark takes the whole of a longer name's text.
  const Bytes marked = Filled(kCaller, "DOWNLOADED");
  EXPECT_TRUE(SameBytes(Join({marked, other_caller, Downloaded(by_name), marked, marked}), FilledDat()));
  EXPECT_EQ(ActivityMessages(),
            (std::vector<std::string>{"Downloaded ONE.ZIP      with Zmodem.", "Downloaded SEVEN12.ZIP  with Zmodem."}));
  EXPECT_EQ(TakeWaitingKeys(), "");
}

// Whatever ends the call once the offers have begun, what the caller dropped
// and what was sent are in FILLED.DAT; only the protocol menu's Q gives the
// drops up.
TEST_F(DownloadsTest, WhateverEndsTheCallAfterTheOffersTheChoicesAreRecorded) {
  struct Row {
    const char* name;
    std::string keys;
    std::string_view when_sent;  // the ending comes once this has been sent
    bool time_up;                // the time runs out then (else the line drops)
    bool with_key;               // a key arrives with it
    bool a_sent;                 // A was sent before the end
  };
  const Row rows[] = {
      {"the line drops at the protocol menu", "NY" "Y", " or <Q>uit:", false, false, false},
      {"the time runs out in the log-off countdown", "NY" "Y" "ZY", "<L>og off now...", true, false, true},
      {"a key and a hang-up in the countdown", "NY" "Y" "ZY", "<L>og off now...", false, true, true},
  };
  FilledFiles({"A.ZIP", "B.ZIP"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    port.carrier = true;
    WriteFilledDat({Filled(kCaller, "B.ZIP"), Filled(kCaller, "A.ZIP")});
    const std::string expected =
        Join({Downloaded(Filled(kCaller, "B.ZIP")), row.a_sent ? Downloaded(Filled(kCaller, "A.ZIP"))
                                                               : Filled(kCaller, "A.ZIP")});
    bool ended = false;
    ticker.probe = [&] {
      if (ended || port.sent.find(row.when_sent) == std::string::npos) return;
      ended = true;
      if (row.time_up) {
        dos::StartTimerSeconds(door::CallTimer(), 0);
      } else {
        port.carrier = false;
      }
      if (row.with_key) PushKeys("x");
    };
    EXPECT_EXIT(
        {
          CheckAtExit([&]() -> std::string {
            if (FilledDat() != expected) return "FILLED.DAT holds " + Visible(FilledDat());
            const std::vector<std::string> messages = ActivityMessages();
            if (messages.empty() || messages.back() != std::string(40, '-')) return "the call did not end through EndCall";
            return {};
          });
          PushKeys(row.keys);
          door::DownloadFilled();
          std::exit(3);  // the call must not go on
        },
        ExitedWithCode(0), kChecksPassed);
    ticker.probe = nullptr;
  }
}

// The SysOp's chat at the protocol menu ends the menu without a transfer; it
// is not the caller's Q, so the files the caller dropped are recorded.
TEST_F(DownloadsTest, AChatThatEndsTheProtocolMenuStillRecordsTheDrops) {
  FilledFiles({"A.ZIP", "B.ZIP"});
  WriteFilledDat({Filled(kCaller, "A.ZIP"), Filled(kCaller, "B.ZIP")});
  PushKeys("NY" "Y");
  bool chatted = false;
  ticker.probe = [&] {
    if (chatted || port.sent.find(" or <Q>uit:") == std::string::npos) return;
    chatted = true;
    PushExtended(platform::ScanCode::AltC);  // into the chat, and out again
    PushExtended(platform::ScanCode::AltC);
  };

  door::DownloadFilled();
  ticker.probe = nullptr;

  EXPECT_TRUE(chatted);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(port.sent.find("Log-off after transfer"), std::string::npos);
  EXPECT_TRUE(SameBytes(Join({Downloaded(Filled(kCaller, "A.ZIP")), Filled(kCaller, "B.ZIP")}), FilledDat()));
  EXPECT_EQ(TakeWaitingKeys(), "");
}

TEST_F(DownloadsTest, ARecordLockedByAnotherNodeAllAlongIsLoggedAsNotRecorded) {
  FilledFiles({"A.ZIP"});
  WriteFilledDat({Filled(kCaller, "A.ZIP")});
  const std::string records = FilledDat();
  const auto opened =
      platform::DosOpen(home.File("FILLED.DAT"), platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(platform::DosLock(opened.value, 0, door::FilledRecord::kSize), platform::DosError::None);
  PushKeys("YZN");
  door::DownloadFilled();
  // Only held to be in the way.
  (void)platform::DosClose(opened.value);
  EXPECT_EQ(FilledDat(), records);
  const std::string line =
      "Error 33 writing " + home.path() + "/FILLED.DAT. Downloads of Test Caller not recorded.\r\n";
  const std::string errors = ErrorsLog();
  EXPECT_EQ(errors.substr(errors.size() < line.size() ? 0 : errors.size() - line.size()), line);
}

// --- The auto log-off ---------------------------------------------------------

TEST_F(DownloadsTest, AutoLogOffCountdown) {
  struct Row {
    const char* name;
    char key;        // 0: no key
    int after_dots;  // the key comes once this many dots are out
    bool logs_off;
    int dots;  // dots sent in all
  };
  const Row rows[] = {
      {"no key: logged off after twenty dots", 0, 0, true, 20},
      {"L logs off at once", 'L', 3, true, 3},
      {"l logs off too", 'l', 3, true, 3},
      {"another key keeps the call", 'x', 3, false, 3},
      {"a key after the twentieth dot no longer stops it", 'x', 20, true, 20},
  };
  FilledFiles({"A.ZIP"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFilledDat({Filled(kCaller, "A.ZIP")});
    ForgetPortActivity();
    const std::string prompt =
        "\r\n20 second Auto Log-off delay\r\nPress any key to stop auto log-off, <L>og off now..";
    bool pushed = false;
    ticker.probe = [&] {
      if (row.key == 0 || pushed) return;
      const std::size_t at = port.sent.find(prompt);
      if (at != std::string::npos &&
          port.sent.size() >= at + prompt.size() + static_cast<std::size_t>(row.after_dots)) {
        PushKeys(std::string(1, row.key));
        pushed = true;
      }
    };
    bool returned = false;
    EXPECT_EXIT(
        {
          PushKeys("YZY");
          CheckAtExit([&]() -> std::string {
            const std::string after = SentAfter(prompt);
            const std::string countdown = std::string(static_cast<std::size_t>(row.dots), '.') +
                                          (row.key != 0 ? std::string(1, row.key) : "") + "\r\n";
            if (after.substr(0, countdown.size()) != countdown) {
              return "expected " + Visible(countdown) + ", got " + Visible(after.substr(0, 40));
            }
            if (door::HangUpOnExit() != row.logs_off) return "HangUpOnExit is not as expected";
            if (returned == row.logs_off) return returned ? "the command returned" : "the command did not return";
            // Recorded before the call ends.
            if (FilledDat() != Join({Downloaded(Filled(kCaller, "A.ZIP"))})) return "not recorded";
            return {};
          });
          door::DownloadFilled();
          returned = true;
          std::exit(0);
        },
        ExitedWithCode(0), kChecksPassed);
  }
}

TEST_F(DownloadsTest, LogOffQuestionAfterTheMenu) {
  struct Row {
    const char* name;
    std::string answer;
    std::string echoed;
  };
  const std::vector<Row> rows = {
      {"Enter means no", "\r", " No"}, {"N", "n", " No"}, {"other keys are not answers", "q\r", " No"}};
  FilledFiles({"A.ZIP"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    WriteFilledDat({Filled(kCaller, "A.ZIP")});
    PushKeys("YZ" + row.answer);
    door::DownloadFilled();
    EXPECT_EQ(SentAfter("Log-off after transfer <y/N>? ").substr(0, row.echoed.size() + 4), row.echoed + "\r\n\r\n");
    EXPECT_EQ(port.sent.find("Auto Log-off"), std::string::npos);
    EXPECT_FALSE(door::HangUpOnExit());
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

}  // namespace
