// The whole request loop as a caller and the SysOp live it, every step a run
// of a built program on one home directory: the caller tags files in an
// area's listing and in a search and requests one by name; drevik fills the
// requests from the disc; the caller comes back twice, on a stdio line and on
// telnet, and downloads every file with real lrzsz receivers; drevik cleans
// up. Each program's files are checked byte for byte after its run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "door_call.h"
#include "door_texts.h"
#include "drevik_process.h"
#include "e2e_support.h"
#include "record_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace filled_field = e2e_support::filled_field;
namespace request_field = e2e_support::request_field;
namespace sent_field = e2e_support::sent_field;
using e2e_support::Bytes;
using e2e_support::CallerHome;
using e2e_support::CallerLine;
using e2e_support::DoorCall;
using e2e_support::DrevikProcess;
using e2e_support::ExpectRecords;
using e2e_support::FilledBytes;
using e2e_support::kLightBlue;
using e2e_support::kLightGreen;
using e2e_support::kMenuPromptText;
using e2e_support::kPagePrompt;
using e2e_support::kPressAnyKey;
using e2e_support::kWhite;
using e2e_support::NoonZone;
using e2e_support::Offer;
using e2e_support::PutText;
using e2e_support::RandomBytes;
using e2e_support::Received;
using e2e_support::Request;
using e2e_support::RequestBannerText;
using e2e_support::SentBytes;
using e2e_support::Shown;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr std::size_t kXmodemBlock = 128;
constexpr char kXmodemPad = '\x1A';
constexpr std::string_view kDiscTitle = "Loop test disc";
constexpr std::string_view kCaller = "JOHN SMITH";
const std::string kRule(48, '=');

// One file line of the area's listing, in listing order (so its tag letter
// is A, B, C...), and the file the disc holds for it.
struct DiscFile {
  std::string name;
  std::string contents;
  bool on_disc = true;
  std::string description;
};

enum FileIndex : std::size_t { kOne, kSeven12, kAbcdefgh, kMissing, kSevens, kByName };

// Names of 7, 11, 12, 11, 10 and 10 characters. Every file holds bytes
// telnet must escape; the Xmodem ones do not fill their last block.
const std::vector<DiscFile>& DiscFiles() {
  static const std::vector<DiscFile> files = {
      {"ONE.ZIP", RandomBytes(7001, 21), true, "A seven-character name"},
      {"SEVEN12.ZIP", RandomBytes(5000, 22), true, "An eleven-character name"},
      {"ABCDEFGH.ZIP", RandomBytes(130000, 23), true, "A full eight-and-three name"},
      {"MISSING.ZIP", RandomBytes(2000, 24), false, "Listed, but the disc lacks it"},
      {"SEVENS.TXT", std::string(300, '\xFF') + RandomBytes(2701, 25), true, "Found by a search too"},
      {"BYNAME.BIN", RandomBytes(40000, 26), true, "Requested by its name"},
  };
  return files;
}

const DiscFile& File(FileIndex index) { return DiscFiles()[index]; }

// A name as a tag stores it: the listing's first 12 characters.
std::string Tagged(std::string_view name) { return std::string(name) + std::string(12 - name.size(), ' '); }

// The name each request holds, in queue order: three tags in the listing,
// two in the search, two typed at R (the second names a file tagged before,
// so two requests and two filled records name ONE.ZIP).
struct Requested {
  FileIndex file;
  std::string stored;
};
const std::vector<Requested>& Requests() {
  static const std::vector<Requested> requests = {
      {kOne, Tagged("ONE.ZIP")},
      {kAbcdefgh, Tagged("ABCDEFGH.ZIP")},
      {kMissing, Tagged("MISSING.ZIP")},
      {kSeven12, Tagged("SEVEN12.ZIP")},
      {kSevens, Tagged("SEVENS.TXT")},
      {kByName, "BYNAME.BIN"},
      {kOne, "ONE.ZIP"},
  };
  return requests;
}

// The name the first request of `file` holds: the door offers the file by it.
std::string StoredName(FileIndex file) {
  for (const Requested& r : Requests()) {
    if (r.file == file) return r.stored;
  }
  return {};
}

// A listing line with the file-line mark "," in column 18 and the
// description from column 34.
std::string ListingLine(const DiscFile& file) {
  std::string size = std::to_string(file.contents.size());
  size.insert(size.size() - 3, ",");
  return Tagged(file.name) + std::string(9 - size.size(), ' ') + size + "  01-02-95  " + file.description + "\r\n";
}

std::string Listing() {
  std::string text = " Disc 1 - Area 1: The request loop\r\n\r\n";
  for (const DiscFile& file : DiscFiles()) {
    text += ListingLine(file);
    if (file.name == "SEVEN12.ZIP") text += std::string(33, ' ') + "|and a second line of description\r\n";
  }
  return text;
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The requests whose file the disc holds (the fill pass gives each a
// FILLED.DAT record, in this order), or the others.
std::vector<Requested> RequestsOnDisc(bool on_disc) {
  std::vector<Requested> requests;
  for (const Requested& r : Requests()) {
    if (File(r.file).on_disc == on_disc) requests.push_back(r);
  }
  return requests;
}

// FILLED.DAT's `records` with the file name of each record of a `downloaded`
// file made "DOWNLOADED", every other byte as it was.
std::string MarkedDownloaded(std::string records, const std::set<FileIndex>& downloaded) {
  const std::vector<Requested> filled = RequestsOnDisc(true);
  for (std::size_t index = 0; index < filled.size(); ++index) {
    if (downloaded.count(filled[index].file) == 0) continue;
    const std::size_t at = index * filled_field::kSize;
    std::string record = records.substr(at, filled_field::kSize);
    std::fill(record.begin() + filled_field::kFileName, record.begin() + filled_field::kDate, '\0');
    PutText(record, filled_field::kFileName, "DOWNLOADED");
    records.replace(at, filled_field::kSize, record);
  }
  return records;
}

// The home of the loop: the demo home with disc 1 made the loop's disc (one
// area, its menu, listing and files), an empty filled directory, and a message
// base for the fill pass to tell the caller through.
class LoopHome : public CallerHome {
 public:
  LoopHome() {
    fs::remove(Path("filled/.keep"));
    WriteFile(Path("DISC1.CFG"), std::string(kDiscTitle) + "\r\n0\r\n1\r\ncdrom\\loop listings\\LOOP.LST\r\n");
    for (const char* menu : {"MENU1.CLR", "MENU1.BBS"}) {
      WriteFile(Path(menu), "Disc 1: " + std::string(kDiscTitle) + "\r\n\r\n  1   The request loop\r\n");
    }
    WriteFile(Path("listings/LOOP.LST"), Listing());
    fs::create_directories(Path("cdrom/loop"));
    for (const DiscFile& file : DiscFiles()) {
      if (file.on_disc) WriteFile(Path("cdrom/loop/" + file.name), file.contents);
    }
    std::string config = ReadFile(Path("TOLVN.CFG"));
    Replace(config, "MESSAGEAREA 0\r\n", "MESSAGEAREA 7\r\nSFPATH C:\\SF\r\n");
    WriteFile(Path("TOLVN.CFG"), config);
    // The node record: 256 bytes, the message base directory a text at byte 105.
    fs::create_directories(Path("SF/MSGS"));
    std::string node(256, '\0');
    PutText(node, 105, "C:\\SF\\MSGS\\");
    WriteFile(Path("SF/SFNODE.DAT"), node);
    WriteFile(Path("SF/SFMCONF.DAT"), std::string(64, '\0'));
  }

  std::string Path(std::string_view name) const { return home() + "/" + std::string(name); }
  std::string Read(std::string_view name) const { return ReadFile(Path(name)); }

 private:
  static void Replace(std::string& text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
};

class RequestLoopE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::BuildDir().empty()) << "TOLVANE_BUILD_DIR is not set";
    for (const std::string& program :
         {e2e_support::DoorBinary(), e2e_support::DszBinary(), e2e_support::DrevikBinary()}) {
      ASSERT_TRUE(fs::exists(program)) << program;
    }
    fifo_ = scratch_.File("keys");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  // --- The caller -----------------------------------------------------------------

  // Types `keys` where the door reads from `at` on (its prompt and colour
  // sent), one key at a time as the door drops type-ahead, each once after the
  // echo of the one before; then Enter, once, for `answer`. The position after it.
  static std::optional<std::size_t> Enter(DoorCall& call, std::size_t at, std::string_view keys,
                                          std::string_view answer) {
    CallerLine& caller = call.caller();
    std::optional<std::size_t> found = at;
    for (std::size_t i = 0; i < keys.size() && found; ++i) {
      found = caller.Type(keys.substr(i, 1), keys.substr(i, 1), *found);
    }
    if (!found) return call.Fail("no echo of " + std::string(keys));
    found = caller.Type("\r", answer, *found);
    if (!found) return call.Fail("no answer to " + std::string(keys));
    return found;
  }

  // The main menu drawn from `at` on; the position after its prompt, where
  // the door reads the command.
  static std::optional<std::size_t> WaitForMainMenu(DoorCall& call, std::size_t at) {
    auto found = call.caller().WaitFor(kMenuPromptText, at);
    if (found) found = call.caller().WaitFor("\033[0m\033[36m", *found);
    if (!found) return call.Fail("no main menu");
    return found;
  }

  // At the disc menu: disc 1, and the main menu of its area menu.
  static std::optional<std::size_t> ToMainMenu(DoorCall& call, std::size_t at) {
    auto found = call.caller().WaitFor(e2e_support::kDiscPrompt, at);
    if (!found) return call.Fail("no disc menu");
    found = Enter(call, *found, "1", "Disc 1: " + std::string(kDiscTitle));
    if (!found) return std::nullopt;
    return WaitForMainMenu(call, *found);
  }

  // Q at the main menu, a key at the goodbye file, and the door's end.
  static void Quit(DoorCall& call, std::size_t at) {
    auto found = Enter(call, at, "Q", e2e_support::kGoodbyeThanks);
    ASSERT_TRUE(found);
    found = call.caller().AnswerPrompt(kPressAnyKey, " ", *found);
    ASSERT_TRUE(found) << "no key prompt at the goodbye: " << call.Context();
    found = call.caller().WaitFor(e2e_support::kReturning, *found);
    ASSERT_TRUE(found) << "no return to the board: " << call.Context();
    EXPECT_EQ(call.WaitForExit(), 0) << ReadFile(call.stderr_path());
  }

  // The offers of the files at `taken` (taken) and the rest of `waiting`
  // (declined and kept), in FILLED.DAT's order.
  static std::vector<Offer> Offers(const std::vector<FileIndex>& waiting, const std::set<FileIndex>& taken) {
    std::vector<Offer> offers;
    for (const FileIndex file : waiting) {
      offers.push_back({StoredName(file), File(file).contents.size(), taken.count(file) != 0});
    }
    return offers;
  }

  // What the door shows before a Ymodem or Zmodem batch starts.
  static std::string BatchScreen(std::string_view protocol, const std::vector<FileIndex>& files) {
    std::string names;
    for (const FileIndex file : files) names += StoredName(file) + "    ";
    return "Ready to send the following files via " + std::string(protocol) + "...\r\n" + kRule + "\r\n" +
           std::string(e2e_support::kLightCyan) + names + "\r\n\033[0m\033[36m" + kRule + "\r\n" + std::string(kWhite);
  }

  // Runs `receiver` on the line from `at` on and expects it to end well.
  void ReceiveOn(DoorCall& call, std::size_t at, const std::vector<std::string>& receiver) {
    const Received received = call.caller().Receive(receiver, home_.received(), at);
    EXPECT_TRUE(received.finished) << receiver.front() << ": " << received.messages;
    EXPECT_EQ(received.exit_code, 0) << receiver.front() << ": " << received.messages;
  }

  // The files received so far are the disc's files byte for byte; an Xmodem
  // file is followed by the Ctrl+Z that fills its last block.
  void ExpectReceived(const std::vector<FileIndex>& files, const std::set<FileIndex>& by_xmodem) {
    std::set<std::string> names;
    for (const FileIndex index : files) {
      const DiscFile& file = File(index);
      SCOPED_TRACE(file.name);
      names.insert(file.name);
      const std::string got = ReadFile(home_.received() + "/" + file.name);
      std::size_t size = file.contents.size();
      if (by_xmodem.count(index) != 0) {
        size = (size + kXmodemBlock - 1) / kXmodemBlock * kXmodemBlock;
        EXPECT_EQ(got.substr(std::min(got.size(), file.contents.size())),
                  std::string(size - file.contents.size(), kXmodemPad));
      }
      ASSERT_EQ(got.size(), size);
      EXPECT_TRUE(got.compare(0, file.contents.size(), file.contents) == 0) << "the received file differs";
    }
    EXPECT_EQ(FileNames(home_.received()), names);
  }

  // --- drevik -----------------------------------------------------------------------

  void StartDrevik(DrevikProcess& drevik) {
    drevik.StartOnConsole({"drevik"}, home_.home(), {zone_.Variable(), "TOLVN_DRIVES=C=" + home_.home()},
                          scratch_.File("screen.txt"), fifo_);
    ASSERT_TRUE(drevik.WaitForMenu()) << drevik.Screen();
  }

  void QuitDrevik(DrevikProcess& drevik) {
    ASSERT_TRUE(drevik.WaitForMenu()) << drevik.Screen();
    drevik.SendFifoLine("text:q");
    EXPECT_EQ(drevik.WaitForExit(), 0) << drevik.Screen();
  }

  std::string Today() const { return zone_.FillDate(); }

  // REQUESTS.DAT as the door writes it, with the filled flags given.
  std::string RequestsDat(const std::vector<Requested>& requests, bool filled) const {
    std::vector<Request> records;
    for (const Requested& r : requests) {
      const bool copied = filled && File(r.file).on_disc;
      records.push_back({std::string(kCaller), r.stored, 1, 1, static_cast<std::uint8_t>(copied ? 1 : 0), Today()});
    }
    return Bytes(records);
  }

  TempDir scratch_;
  std::string fifo_;
  const NoonZone zone_;
  LoopHome home_;
};

TEST_F(RequestLoopE2eTest, RequestsAreFilledDownloadedAndCleanedAway) {
  const std::string green(kLightGreen), white(kWhite);

  // 1. The first call: three tags in the listing (the third file is not on
  // the disc), two in a search for SEVEN, BYNAME.BIN and ONE.ZIP by their
  // names, and Q.
  {
    SCOPED_TRACE("the call with the requests");
    DoorCall call(home_, {zone_.Variable()});
    ASSERT_NO_FATAL_FAILURE(call.Start(false));
    auto at = call.ThroughWelcome();
    ASSERT_TRUE(at);
    at = call.caller().WaitFor("The filled request data file was not found.", *at);
    if (at) at = call.caller().AnswerPrompt(kPressAnyKey, " ", *at);
    ASSERT_TRUE(at) << "no check for waiting files: " << call.Context();
    at = ToMainMenu(call, *at);
    ASSERT_TRUE(at);

    at = Enter(call, *at, "1", std::string(kPagePrompt) + green);
    ASSERT_TRUE(at);
    // Each file line has its letter, A for the first: the tags below name them.
    const std::string page = call.caller().data().substr(0, *at);
    for (std::size_t i = 0; i < DiscFiles().size(); ++i) {
      const std::string tagged = std::string(1, static_cast<char>('A' + i)) + " " + white + Tagged(DiscFiles()[i].name);
      EXPECT_NE(page.find(tagged), std::string::npos) << Shown(tagged);
    }
    at = Enter(call, *at, "acd", RequestBannerText(3, 7));
    ASSERT_TRUE(at);
    at = WaitForMainMenu(call, *at);
    ASSERT_TRUE(at);

    at = Enter(call, *at, "F", "Enter file name to search for (*'s ok): " + green);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "seven", "Search which areas, <ENTER> for all, <A>ll Discs, or <Q>uit: " + green);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "1", std::string(kPagePrompt) + green);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "ab", RequestBannerText(5, 5));
    ASSERT_TRUE(at);
    at = WaitForMainMenu(call, *at);
    ASSERT_TRUE(at);

    at = Enter(call, *at, "R", "Enter file name to request: " + green);
    ASSERT_TRUE(at);
    at = Enter(
        call, *at, "byname.bin",
        "File " + std::string(kLightBlue) + "BYNAME.BIN" + white + " added to queue.\r\n" + RequestBannerText(6, 4));
    ASSERT_TRUE(at);
    at = WaitForMainMenu(call, *at);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "R", "Enter file name to request: " + green);
    ASSERT_TRUE(at);
    at =
        Enter(call, *at, "one.zip",
              "File " + std::string(kLightBlue) + "ONE.ZIP" + white + " added to queue.\r\n" + RequestBannerText(7, 3));
    ASSERT_TRUE(at);
    at = WaitForMainMenu(call, *at);
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(Quit(call, *at));
  }
  ExpectRecords("REQUESTS.DAT", home_.Read("REQUESTS.DAT"), RequestsDat(Requests(), false), request_field::kSize);

  // 2. drevik fills them: the disc, each request in turn (the missing file's
  // notice), the caller told once.
  {
    SCOPED_TRACE("the fill pass");
    DrevikProcess drevik;
    ASSERT_NO_FATAL_FAILURE(StartDrevik(drevik));
    drevik.SendFifoLine("text:f");
    ASSERT_TRUE(drevik.WaitForScreen(
        {"Insert disc " + std::string(kDiscTitle) + " into player.", "Press enter to begin copying files or <Q>uit."}))
        << drevik.Screen();
    drevik.SendFifoLine("ENTER");
    bool first = true;
    std::set<FileIndex> copied;
    for (const Requested& r : Requests()) {
      SCOPED_TRACE(r.stored);
      // A file copied for an earlier request is found in the filled directory.
      const std::string shown = copied.insert(r.file).second
                                    ? "Copying " + r.stored + " from "
                                    : "Checking for " + r.stored + " in filled request directory. Found.";
      if (!File(r.file).on_disc) {
        ASSERT_TRUE(drevik.WaitForScreen({shown, "File not found. Press any key to continue..."})) << drevik.Screen();
        drevik.SendFifoLine("text:x");
      }
      ASSERT_TRUE(drevik.WaitForScreen({shown, "│ John Smith ", "Send a message to caller?"})) << drevik.Screen();
      drevik.SendFifoLine(first ? "text:y" : "text:n");
      first = false;
    }
    ASSERT_NO_FATAL_FAILURE(QuitDrevik(drevik));
  }
  ExpectRecords("REQUESTS.DAT", home_.Read("REQUESTS.DAT"), RequestsDat(Requests(), true), request_field::kSize);
  std::string expected_filled;
  std::set<std::string> filled_names;
  for (const Requested& r : RequestsOnDisc(true)) {
    expected_filled += FilledBytes(kCaller, r.stored, Today());
    filled_names.insert(File(r.file).name);
    EXPECT_TRUE(home_.Read("filled/" + File(r.file).name) == File(r.file).contents) << r.stored << " differs";
  }
  const std::string filled_dat = home_.Read("FILLED.DAT");
  ExpectRecords("FILLED.DAT", filled_dat, expected_filled, filled_field::kSize);
  EXPECT_EQ(FileNames(home_.Path("filled")), filled_names);
  ExpectRecords("Message.dat", home_.Read("Message.dat"), SentBytes(kCaller, Today()), sent_field::kSize);

  // 3. The second call, on the stdio line: two files by Zmodem at the offer
  // when the door starts, one by Xmodem with CRC through D. ONE.ZIP is
  // offered once and both its records are marked.
  {
    SCOPED_TRACE("the stdio call");
    DoorCall call(home_, {zone_.Variable()});
    ASSERT_NO_FATAL_FAILURE(call.Start(false));
    auto at = call.ThroughWelcome();
    ASSERT_TRUE(at);
    at = call.caller().AnswerPrompt("Would you like to download them now <Y/n>? ", "Y", *at, " Yes");
    ASSERT_TRUE(at) << "no waiting files: " << call.Context();
    at = call.AnswerOffers(Offers({kOne, kAbcdefgh, kSeven12, kSevens, kByName}, {kOne, kAbcdefgh}), *at);
    ASSERT_TRUE(at);
    at = call.caller().WaitFor("<Y> Ymodem, <Z> Zmodem or <Q>uit:", *at);
    ASSERT_TRUE(at) << "no batch protocol menu: " << call.Context();
    at = call.ChooseProtocol('Z', *at, BatchScreen("Zmodem", {kOne, kAbcdefgh}));
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(ReceiveOn(call, *at, {"rz", "-b"}));

    at = ToMainMenu(call, *at);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "D", "\r\n");
    ASSERT_TRUE(at);
    at = call.AnswerOffers(Offers({kSeven12, kSevens, kByName}, {kSeven12}), *at);
    ASSERT_TRUE(at);
    at = call.caller().WaitFor("<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:", *at);
    ASSERT_TRUE(at) << "no protocol menu: " << call.Context();
    at = call.ChooseProtocol('X', *at, "Ready to send " + StoredName(kSeven12) + " via Xmodem...\r\n");
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(ReceiveOn(call, *at, {"rx", "-b", "-c", File(kSeven12).name}));
    at = WaitForMainMenu(call, *at);
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(Quit(call, *at));
  }
  ExpectReceived({kOne, kAbcdefgh, kSeven12}, {kSeven12});
  ExpectRecords("FILLED.DAT", home_.Read("FILLED.DAT"), MarkedDownloaded(filled_dat, {kOne, kAbcdefgh, kSeven12}),
                filled_field::kSize);

  // 4. The third call, on telnet: one file by Xmodem with checksums at the
  // offer, the last by Ymodem through D with the log-off after it. The
  // downloads are recorded before the countdown; L logs off at once.
  {
    SCOPED_TRACE("the telnet call");
    DoorCall call(home_, {zone_.Variable()});
    ASSERT_NO_FATAL_FAILURE(call.Start(true));
    auto at = call.ThroughWelcome();
    ASSERT_TRUE(at);
    at = call.caller().AnswerPrompt("Would you like to download them now <Y/n>? ", "Y", *at, " Yes");
    ASSERT_TRUE(at) << "no waiting files: " << call.Context();
    at = call.AnswerOffers(Offers({kSevens, kByName}, {kSevens}), *at);
    ASSERT_TRUE(at);
    at = call.caller().WaitFor("<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:", *at);
    ASSERT_TRUE(at) << "no protocol menu: " << call.Context();
    at = call.ChooseProtocol('X', *at, "Ready to send " + StoredName(kSevens) + " via Xmodem...\r\n");
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(ReceiveOn(call, *at, {"rx", "-b", File(kSevens).name}));

    at = ToMainMenu(call, *at);
    ASSERT_TRUE(at);
    at = Enter(call, *at, "D", "\r\n");
    ASSERT_TRUE(at);
    at = call.AnswerOffers(Offers({kByName}, {kByName}), *at);
    ASSERT_TRUE(at);
    at = call.caller().WaitFor("<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:", *at);
    ASSERT_TRUE(at) << "no protocol menu: " << call.Context();
    at = call.ChooseProtocol('Y', *at, BatchScreen("Ymodem", {kByName}), /*log_off=*/true);
    ASSERT_TRUE(at);
    ASSERT_NO_FATAL_FAILURE(ReceiveOn(call, *at, {"rb", "-b"}));
    at = call.caller().WaitFor("20 second Auto Log-off delay\r\nPress any key to stop auto log-off, <L>og off now..",
                               *at);
    ASSERT_TRUE(at) << "no log-off countdown: " << call.Context();
    ExpectRecords("FILLED.DAT during the countdown", home_.Read("FILLED.DAT"),
                  MarkedDownloaded(filled_dat, {kOne, kAbcdefgh, kSeven12, kSevens, kByName}), filled_field::kSize);
    at = call.caller().WaitFor(".", *at);
    ASSERT_TRUE(at) << "no countdown: " << call.Context();
    at = call.caller().Type("L", e2e_support::kGoodbyeThanks, *at);
    if (at) at = call.caller().AnswerPrompt(kPressAnyKey, " ", *at);
    ASSERT_TRUE(at) << "no goodbye after L: " << call.Context();
    EXPECT_EQ(call.WaitForExit(), 0) << call.Context();
  }
  ExpectReceived({kOne, kAbcdefgh, kSeven12, kSevens, kByName}, {kSeven12, kSevens});
  ExpectRecords("FILLED.DAT", home_.Read("FILLED.DAT"),
                MarkedDownloaded(filled_dat, {kOne, kAbcdefgh, kSeven12, kSevens, kByName}), filled_field::kSize);

  // The activity log of the three calls, line by line, the times as HH:MM.
  {
    const std::string mark = "          \xFE ";
    const auto call_lines = [&](const std::vector<std::string>& notices) {
      std::vector<std::string> lines = {mark + std::string(40, '-'), mark + "JOHN SMITH entered Tolvane at HH:MM"};
      for (const std::string& notice : notices) lines.push_back(mark + notice);
      lines.push_back(mark + "JOHN SMITH exited Tolvane at HH:MM");
      lines.push_back(mark + std::string(40, '-'));
      return lines;
    };
    const auto downloaded = [](FileIndex file, const char* protocol) {
      return "Downloaded " + StoredName(file) + " with " + protocol + ".";
    };
    std::vector<std::string> requested;
    for (const Requested& r : Requests()) requested.push_back(r.stored + " requested.");
    std::vector<std::string> expected;
    for (const std::vector<std::string>& call :
         {call_lines(requested),
          call_lines({downloaded(kOne, "Zmodem"), downloaded(kAbcdefgh, "Zmodem"), downloaded(kSeven12, "Xmodem")}),
          call_lines({downloaded(kSevens, "Xmodem"), downloaded(kByName, "Ymodem")})}) {
      expected.insert(expected.end(), call.begin(), call.end());
    }
    const std::string log = home_.Read("TOLVN.LOG");
    std::vector<std::string> lines = e2e_support::SplitCrLfLines(log);
    for (std::string& line : lines) line = std::regex_replace(line, std::regex(R"(at \d\d:\d\d$)"), "at HH:MM");
    EXPECT_EQ(lines.size(), expected.size()) << Shown(log);
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
      EXPECT_EQ(i < lines.size() ? Shown(lines[i]) : "(none)", i < expected.size() ? Shown(expected[i]) : "(none)")
          << "TOLVN.LOG line " << i + 1;
    }
  }

  // 5. drevik cleans: the downloaded entries go, and their files; the request
  // for the missing file still waits.
  {
    SCOPED_TRACE("the cleaning");
    DrevikProcess drevik;
    ASSERT_NO_FATAL_FAILURE(StartDrevik(drevik));
    drevik.SendFifoLine("text:c");
    ASSERT_TRUE(drevik.WaitForScreen({"Do you want to continue <Y/N>?"})) << drevik.Screen();
    drevik.SendFifoLine("text:y");
    ASSERT_TRUE(drevik.WaitForScreen({"Cleaning out old dates from Callers.dat", "Press any key to continue..."}))
        << drevik.Screen();
    drevik.SendFifoLine("text:x");
    ASSERT_NO_FATAL_FAILURE(QuitDrevik(drevik));
  }
  ExpectRecords("REQUESTS.DAT", home_.Read("REQUESTS.DAT"), RequestsDat(RequestsOnDisc(false), false),
                request_field::kSize);
  ExpectRecords("FILLED.DAT", home_.Read("FILLED.DAT"), "", filled_field::kSize);
  EXPECT_EQ(FileNames(home_.Path("filled")), std::set<std::string>{});
  ExpectRecords("Message.dat", home_.Read("Message.dat"), SentBytes(kCaller, Today()), sent_field::kSize);
}

}  // namespace
