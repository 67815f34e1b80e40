// Downloads of filled requests through the built door: a remote caller with
// files waiting answers the offers, picks a protocol, and the real lrzsz
// receiver on the caller's side (rz, rb, rx) gets the files from our dsz over
// the caller's line, on a stdio door's socket pair or a telnet connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door_call.h"
#include "door_texts.h"
#include "e2e_support.h"
#include "record_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace filled_field = e2e_support::filled_field;
using e2e_support::BuildDir;
using e2e_support::CallerHome;
using e2e_support::DoorBinary;
using e2e_support::DoorCall;
using e2e_support::DszBinary;
using e2e_support::FilledFile;
using e2e_support::kDiscPrompt;
using e2e_support::kWhite;
using e2e_support::Offer;
using e2e_support::RandomBytes;
using e2e_support::Received;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The end of `data` made readable for a failure message, a backslash as \x5C.
std::string Tail(std::string_view data) { return e2e_support::Tail(data, e2e_support::Backslash::Hex); }

// The FILLED.DAT record of a file filled for `caller`.
std::string FilledRecord(std::string_view caller, std::string_view file) {
  return e2e_support::FilledBytes(caller, file, "12 20");
}

// The file-name fields of FILLED.DAT's records.
std::vector<std::string> FilledFileNames(const std::string& contents) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at + filled_field::kSize <= contents.size(); at += filled_field::kSize) {
    names.push_back(e2e_support::GetText(std::string_view(contents).substr(at, filled_field::kSize),
                                         filled_field::kFileName));
  }
  return names;
}

// A call of JOHN SMITH at 57600 bps with filled files waiting: a scratch
// copy of the demo home, the files in its filled directory, FILLED.DAT, our
// dsz first on the door's PATH, and the door.
class DownloadCall : public CallerHome, public DoorCall {
 public:
  explicit DownloadCall(const std::vector<FilledFile>& files) : DoorCall(static_cast<const CallerHome&>(*this)) {
    fs::create_directories(home() + "/filled");
    std::string filled_dat = FilledRecord("SOMEONE ELSE", files.front().name);
    for (const FilledFile& file : files) {
      WriteFile(home() + "/filled/" + file.name, file.contents);
      filled_dat += FilledRecord("JOHN SMITH", file.name);
    }
    WriteFile(home() + "/FILLED.DAT", filled_dat);
  }

  // From the welcome to the protocol menu, taking every offer; the position
  // after the menu, or nullopt.
  std::optional<std::size_t> ToProtocolMenu(const std::vector<FilledFile>& files, std::string& menu) {
    auto at = ThroughWelcome();
    if (!at) return std::nullopt;
    at = caller().AnswerPrompt("Would you like to download them now <Y/n>? ", "Y", *at, " Yes");
    if (!at) return Fail("no answer to the waiting files");
    std::vector<Offer> offers;
    for (const FilledFile& file : files) offers.push_back({file.name, file.contents.size(), true});
    at = AnswerOffers(offers, *at);
    if (!at) return std::nullopt;
    const auto menu_start = caller().WaitFor("\r\n\r\n", *at);
    const auto menu_end = caller().WaitFor(" or <Q>uit:", *at);
    if (!menu_start || !menu_end) return Fail("no protocol menu");
    menu = caller().data().substr(*menu_start, *menu_end - *menu_start);
    return menu_end;
  }
};

class DownloadE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BuildDir().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DoorBinary())) << DoorBinary();
    ASSERT_TRUE(fs::exists(DszBinary())) << DszBinary();
  }
};

const std::string kRule(48, '=');

TEST_F(DownloadE2eTest, CallerReceivesEveryFileByteForByteAndTheRecordsHoldDownloaded) {
  struct Row {
    const char* name;
    bool telnet;
    std::vector<FilledFile> files;
    char key;
    std::string menu;
    std::string last_line;  // the door's last text before the transfer
    std::vector<std::string> receiver;
    std::string protocol;
    const char* caller_charset = nullptr;  // CALLERCHARSET, when set
  };
  const std::string batch_end = kRule + "\r\n" + std::string(kWhite);
  const std::vector<Row> rows = {
      {"Zmodem, three files, on a stdio socket pair",
       false,
       {{"FIRST.BIN", RandomBytes(300000, 1)}, {"ONE.TXT", "x"}, {"THIRD.ZIP", RandomBytes(70001, 3)}},
       'Z',
       "<Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Zmodem...\r\n" + kRule +
           "\r\n\033[1;36mFIRST.BIN    ONE.TXT    THIRD.ZIP    \r\n\033[0m\033[36m" + batch_end,
       {"rz", "-b"},
       "Zmodem"},
      {"Ymodem, two files",
       false,
       {{"YFIRST.BIN", RandomBytes(100000, 4)}, {"YSECOND.BIN", RandomBytes(4097, 5)}},
       'Y',
       "<Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Ymodem...\r\n" + kRule +
           "\r\n\033[1;36mYFIRST.BIN    YSECOND.BIN    \r\n\033[0m\033[36m" + batch_end,
       {"rb", "-b"},
       "Ymodem"},
      {"Xmodem, one file (a whole number of blocks: Xmodem pads the last)",
       false,
       {{"XONLY.BIN", RandomBytes(128 * 100, 6)}},
       'X',
       "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send XONLY.BIN via Xmodem...\r\n",
       {"rx", "-b", "-c", "XONLY.BIN"},
       "Xmodem"},
      {"Zmodem on telnet, a file full of 0xFF",
       true,
       {{"ALLFF.BIN", std::string(200000, '\xFF')}},
       'Z',
       "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Zmodem...\r\n" + kRule +
           "\r\n\033[1;36mALLFF.BIN    \r\n\033[0m\033[36m" + batch_end,
       {"rz", "-b"},
       "Zmodem"},
      {"Zmodem on telnet to a UTF8 caller: the transfer's bytes are not translated",
       true,
       {{"ALLBYTES.BIN", RandomBytes(100000, 8)}},
       'Z',
       "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:",
       "Ready to send the following files via Zmodem...\r\n" + kRule +
           "\r\n\033[1;36mALLBYTES.BIN    \r\n\033[0m\033[36m" + batch_end,
       {"rz", "-b"},
       "Zmodem",
       "UTF8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadCall call(row.files);
    if (row.caller_charset != nullptr) {  // the last setting, before the SEC line
      const std::string path = call.home() + "/TOLVN.CFG";
      std::string config = ReadFile(path);
      const std::size_t sec = config.find("\r\nSEC ");
      ASSERT_NE(sec, std::string::npos);
      config.insert(sec + 2, "CALLERCHARSET " + std::string(row.caller_charset) + "\r\n");
      WriteFile(path, config);
    }
    ASSERT_NO_FATAL_FAILURE(call.Start(row.telnet));
    std::string menu;
    const auto at_menu = call.ToProtocolMenu(row.files, menu);
    ASSERT_TRUE(at_menu);
    EXPECT_EQ(menu, row.menu);
    const auto transfer_at = call.ChooseProtocol(row.key, *at_menu, row.last_line);
    ASSERT_TRUE(transfer_at);
    if (row.caller_charset != nullptr) {
      EXPECT_NE(call.caller().data().substr(0, *transfer_at).find("\xe2\x95\x90"), std::string::npos)
          << "the screens before the transfer came in UTF-8";
    }

    const Received received = call.caller().Receive(row.receiver, call.received(), *transfer_at);
    EXPECT_TRUE(received.finished) << received.messages;
    EXPECT_EQ(received.exit_code, 0) << received.messages;
    for (const FilledFile& file : row.files) {
      SCOPED_TRACE(file.name);
      const std::string got = ReadFile(call.received() + "/" + file.name);
      EXPECT_EQ(got.size(), file.contents.size());
      EXPECT_TRUE(got == file.contents) << "the received file differs";
    }

    // Back at the disc menu after the recording; then the caller hangs up.
    const auto back = call.caller().WaitFor(kDiscPrompt, *transfer_at);
    EXPECT_TRUE(back) << Tail(call.caller().data());
    call.caller().HangUp();
    EXPECT_EQ(call.WaitForExit(), 0) << ReadFile(call.stderr_path());

    std::vector<std::string> expected_names = {row.files.front().name};  // the other caller's record
    for (std::size_t i = 0; i < row.files.size(); ++i) expected_names.push_back("DOWNLOADED");
    EXPECT_EQ(FilledFileNames(ReadFile(call.home() + "/FILLED.DAT")), expected_names);
    const std::string log = ReadFile(call.home() + "/TOLVN.LOG");
    for (const FilledFile& file : row.files) {
      EXPECT_NE(log.find("Downloaded " + file.name + " with " + row.protocol + "."), std::string::npos) << log;
    }
    std::string node_list;
    for (const FilledFile& file : row.files) node_list += call.home() + "/filled/" + file.name + "\r\n";
    EXPECT_EQ(ReadFile(call.home() + "/NODE1.LST"), node_list) << "host paths, left in place";
    EXPECT_FALSE(fs::exists(call.home() + "/ERRORS.LOG")) << ReadFile(call.home() + "/ERRORS.LOG");
  }
}

TEST_F(DownloadE2eTest, CallerWhoDropsDuringTheTransferLeavesTheRecordsUnchanged) {
  const std::vector<FilledFile> files = {{"BIG.BIN", RandomBytes(4 * 1024 * 1024, 7)}, {"SMALL.BIN", "small"}};
  DownloadCall call(files);
  ASSERT_NO_FATAL_FAILURE(call.Start(false));
  const std::string records = ReadFile(call.home() + "/FILLED.DAT");
  std::string menu;
  const auto at_menu = call.ToProtocolMenu(files, menu);
  ASSERT_TRUE(at_menu);
  // The second rule of the screen is the one followed by white: the transfer starts after it.
  const auto transfer_at = call.ChooseProtocol('Z', *at_menu, kRule + "\r\n" + std::string(kWhite));
  ASSERT_TRUE(transfer_at);

  const Received received = call.caller().Receive({"rz", "-b"}, call.received(), *transfer_at, 256 * 1024);
  EXPECT_FALSE(received.finished) << "the caller hung up in the middle";
  EXPECT_GE(received.bytes_in, 256u * 1024u);

  EXPECT_EQ(call.WaitForExit(), 0) << ReadFile(call.stderr_path());
  EXPECT_EQ(ReadFile(call.home() + "/FILLED.DAT"), records) << "nothing marked downloaded";
  const std::string log = ReadFile(call.home() + "/TOLVN.LOG");
  EXPECT_EQ(log.find("Downloaded"), std::string::npos) << log;
  EXPECT_NE(log.find("JOHN SMITH exited Tolvane"), std::string::npos) << "the call ended through EndCall: " << log;
}

}  // namespace
