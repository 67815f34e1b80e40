// The built filling utility on a pseudo-terminal, as a SysOp runs it: a
// scratch home directory (a copy of the demo, or one built here with two discs
// and a message base) as the current directory, keys typed at the terminal or
// written to the key FIFO, and the screen read from its text copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drevik_process.h"
#include "e2e_support.h"
#include "record_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace caller_field = e2e_support::caller_field;
namespace filled_field = e2e_support::filled_field;
namespace request_field = e2e_support::request_field;
namespace sent_field = e2e_support::sent_field;
using e2e_support::Bytes;
using e2e_support::CallerBytes;
using e2e_support::DrevikBinary;
using e2e_support::DrevikProcess;
using e2e_support::ExpectRecords;
using e2e_support::FilledBytes;
using e2e_support::GetText;
using e2e_support::NoonZone;
using e2e_support::PutText;
using e2e_support::Request;
using e2e_support::SentBytes;
using e2e_support::Shown;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const fs::path kDemoDir = e2e_support::DemoDir();

// --- The screen copy, by rows and columns -------------------------------------

// Row `row` (1-based) of a screen copy.
std::string Row(const std::string& screen, int row) {
  std::size_t start = 0;
  for (int r = 1; r < row; ++r) {
    start = screen.find('\n', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const std::size_t end = screen.find('\n', start);
  return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Columns `left` to `right` (1-based, inclusive) of a row of UTF-8 glyphs;
// columns past the row's trimmed end are blanks.
std::string Columns(const std::string& screen, int row, int left, int right) {
  const std::string text = Row(screen, row);
  std::vector<std::string> glyphs;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
    glyphs.push_back(text.substr(i, length));
    i += length;
  }
  std::string out;
  for (int column = left; column <= right; ++column) {
    const auto at = static_cast<std::size_t>(column - 1);
    out += at < glyphs.size() ? glyphs[at] : " ";
  }
  return out;
}

std::string Repeat(std::string_view glyph, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += glyph;
  return out;
}

std::string Blanks(std::size_t count) { return std::string(count, ' '); }

// Expects the rectangle from (top, left) to hold `rows`, one per screen row.
void ExpectRectangle(const std::string& screen, int top, int left, int right, const std::vector<std::string>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int row = top + static_cast<int>(i);
    EXPECT_EQ(Columns(screen, row, left, right), rows[i]) << "row " << row << " of\n" << screen;
  }
}

std::time_t ModifiedTime(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

void SetModifiedTime(const std::string& path, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// --- Fixtures --------------------------------------------------------------------

// A drevik run in a scratch home directory, with the screen copy and key FIFO
// beside it.
class DrevikRunTest : public testing::Test {
 protected:
  explicit DrevikRunTest(rlim_t file_size_limit = RLIM_INFINITY) : drevik_(file_size_limit) {}

  void SetUp() override {
    ASSERT_FALSE(DrevikBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(DrevikBinary())) << DrevikBinary();
    home_ = scratch_.File("home");
    screen_ = scratch_.File("screen.txt");
    fifo_ = scratch_.File("keys");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  void Start(const std::vector<std::string>& args = {"drevik"}, std::vector<std::string> env = {}) {
    drevik_.StartOnConsole(args, home_, std::move(env), screen_, fifo_);
  }

  bool WaitForMenu() { return drevik_.WaitForMenu(); }

  // Q at the menu, and drevik's end with exit code 0.
  void Quit() {
    ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
    drevik_.Type("q");
    ASSERT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
  }

  std::string HomeFile(std::string_view name) const { return home_ + "/" + std::string(name); }
  std::string Read(std::string_view name) const { return ReadFile(HomeFile(name)); }
  void Write(std::string_view name, std::string_view bytes) const {
    scratch_.Write("home/" + std::string(name), bytes);
  }

  TempDir scratch_;
  std::string home_;
  std::string screen_;
  std::string fifo_;
  DrevikProcess drevik_;
};

// A scratch home directory holding a copy of demo/, with extra TOLVN.CFG
// settings before its SEC line.
class DrevikE2eTest : public DrevikRunTest {
 protected:
  void SetUp() override {
    DrevikRunTest::SetUp();
    fs::copy(kDemoDir, home_, fs::copy_options::recursive);
  }

  void AddSettings(const std::string& lines) {
    std::string config = ReadFile(home_ + "/TOLVN.CFG");
    const std::size_t sec = config.find("\nSEC LIMITS");
    ASSERT_NE(sec, std::string::npos);
    config.insert(sec + 1, lines);
    WriteFile(home_ + "/TOLVN.CFG", config);
  }
};

// Keys whose scan codes equal the codes of menu keys would show: F7's is an A
// (Add Logo runs touch on an old file), Alt+D's a space (the shell prints its
// environment to the terminal).
class DrevikIgnoredKeysTest : public DrevikE2eTest {
 protected:
  void SetUp() override {
    DrevikE2eTest::SetUp();
    AddSettings("FILEEXT TXT /usr/bin/touch\r\n");
    WriteFile(home_ + "/filled/NOTE.TXT", "x");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (home_ + "/filled/NOTE.TXT").c_str(), old_times, 0), 0);
  }
  void ExpectNothingRan() {
    struct stat st {};
    ASSERT_EQ(stat((home_ + "/filled/NOTE.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << "Add Logo ran";
    EXPECT_EQ(drevik_.TerminalOutput().find("PROMPT="), std::string::npos) << "the shell ran";
  }
  const std::vector<std::string> env_{"COMSPEC=/usr/bin/printenv"};
};

TEST_F(DrevikIgnoredKeysTest, TheMenuComesUpIgnoresOtherKeysAndQEndsWithZero) {
  Start({"drevik"}, env_);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.SendFifoLine("F7");
  drevik_.SendFifoLine("ALT-D");
  drevik_.SendFifoLine("ALT-A");
  drevik_.SendFifoLine("text:xz1");
  drevik_.SendFifoLine("ENTER");
  drevik_.SendFifoLine("text:q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
  ExpectNothingRan();
  EXPECT_FALSE(fs::exists(home_ + "/DREVIKS.LOG"));
}

TEST_F(DrevikIgnoredKeysTest, KeysTypedAtTheTerminalWorkTheSameWay) {
  Start({"drevik", "debug"}, env_);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  // F7, Alt+D, then Q: one write, so the sequences arrive whole and in order.
  drevik_.Type("\033[18~\033dxQ");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
  ExpectNothingRan();
  EXPECT_EQ(ReadFile(home_ + "/DREVIKS.LOG"), "Trace code: ----------------\r\n");
}

TEST_F(DrevikE2eTest, SpaceRunsTheShellWithTheFillRequestPromptAndTheMenuComesBack) {
  Start({"drevik"}, {"COMSPEC=/usr/bin/printenv"});
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type(" ");
  ASSERT_TRUE(drevik_.WaitFor([&] {
    return drevik_.TerminalOutput().find("PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g") !=
           std::string::npos;
  })) << drevik_.TerminalOutput();
  const std::string printed = drevik_.TerminalOutput();
  EXPECT_EQ(printed.find("Fill Requests...$_"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("COMSPEC=/usr/bin/printenv"), printed.rfind("COMSPEC=/usr/bin/printenv")) << "one shell";
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
}

TEST_F(DrevikE2eTest, AddLogoRunsTheProgramOnEachFileAndTheMenuTakesKeysAgain) {
  AddSettings("FILEEXT TXT /usr/bin/touch\r\n");
  WriteFile(home_ + "/filled/OLD.TXT", "x");
  WriteFile(home_ + "/filled/KEEP.ZIP", "x");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"/filled/OLD.TXT", "/filled/KEEP.ZIP"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (home_ + name).c_str(), old_times, 0), 0);
  }
  auto mtime = [&](const char* name) {
    struct stat st {};
    return stat((home_ + name).c_str(), &st) == 0 ? st.st_mtime : 0;
  };
  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("a");
  EXPECT_TRUE(drevik_.WaitFor([&] { return mtime("/filled/OLD.TXT") > 1000000000; }));
  EXPECT_EQ(mtime("/filled/KEEP.ZIP"), 1000000000);
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("Q");
  EXPECT_EQ(drevik_.WaitForExit(), 0) << drevik_.Screen();
}

TEST_F(DrevikE2eTest, AMissingConfigurationEndsWithItsMessageAndExitCodeOne) {
  fs::remove(home_ + "/TOLVN.CFG");
  Start();
  EXPECT_EQ(drevik_.WaitForExit(), 1) << drevik_.Screen();
  const std::string message = "TOLVN.CFG not found. Run Drevik.exe from Tolvane home dir.";
  EXPECT_NE(drevik_.Screen().find(message), std::string::npos) << drevik_.Screen();
  // The terminal keeps it once its own screen is back.
  const std::string& output = drevik_.TerminalOutput();
  const std::size_t left = output.rfind("\033[?1049l");
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(output.find(message, left), std::string::npos) << output.substr(left);
}

// --- The demo's discs ------------------------------------------------------------

// The directory (relative to the home directory, host form) and listing of
// each area line of demo/DISC<n>.CFG.
struct DemoArea {
  int disc = 0;
  int area = 0;
  std::string directory;
  std::string listing;
};

std::string HostPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<DemoArea> DemoAreas() {
  std::vector<DemoArea> areas;
  for (int disc = 1; fs::exists(kDemoDir / ("DISC" + std::to_string(disc) + ".CFG")); ++disc) {
    const std::vector<std::string> lines =
        Lines(ReadFile((kDemoDir / ("DISC" + std::to_string(disc) + ".CFG")).string()));
    if (lines.size() < 3) break;
    const int count = std::atoi(lines[2].c_str());
    for (int area = 1; area <= count && 2 + static_cast<std::size_t>(area) < lines.size(); ++area) {
      std::string line = lines[2 + static_cast<std::size_t>(area)];
      if (!line.empty() && line.front() == ';') line = line.substr(line.find(' ') + 1);
      const std::size_t blank = line.find(' ');
      std::string listing = line.substr(blank + 1);
      listing.erase(0, listing.find_first_not_of(' '));
      areas.push_back({disc, area, HostPath(line.substr(0, blank)), HostPath(listing)});
    }
  }
  return areas;
}

// The demo's discs hold a file for every file line of their listings (a line
// with the listing mark "," in column 18), so a fill pass on the demo copies
// real files whichever the caller asked for.
TEST(DrevikDemoDiscs, EveryFileLineOfTheDemoListingsHasItsFileOnItsAreasDisc) {
  const std::vector<DemoArea> areas = DemoAreas();
  ASSERT_EQ(areas.size(), 10u);
  int files = 0;
  for (const DemoArea& area : areas) {
    SCOPED_TRACE("disc " + std::to_string(area.disc) + " area " + std::to_string(area.area));
    const std::string listing = ReadFile((kDemoDir / area.listing).string());
    ASSERT_FALSE(listing.empty()) << area.listing;
    for (const std::string& line : Lines(listing)) {
      if (line.size() < 18 || line[17] != ',') continue;
      const std::string name = line.substr(0, line.find(' '));
      const fs::path file = kDemoDir / area.directory / name;
      ++files;
      ASSERT_TRUE(fs::is_regular_file(file)) << file;
      EXPECT_GT(fs::file_size(file), 0u) << file;
      EXPECT_LE(fs::file_size(file), 512u) << file;
    }
  }
  EXPECT_EQ(files, 41);
}

TEST_F(DrevikE2eTest, AFillPassOnTheDemoCopiesTheRequestedFileFromItsDisc) {
  const NoonZone zone;
  // As the door stores a name shorter than 12 characters: with the blank after it.
  const Request request{"GUEST USER", "NEWUSER.ZIP ", 1, 2, 0, "02 24"};
  Write("REQUESTS.DAT", Bytes(request));
  const std::string source = (kDemoDir / "cdrom/disc1/bbs/NEWUSER.ZIP").string();
  // The copy in the scratch home gets a date of its own, to see that it is carried over.
  SetModifiedTime(HomeFile("cdrom/disc1/bbs/NEWUSER.ZIP"), 946728000);

  Start({"drevik"}, {zone.Variable()});
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("f");
  ASSERT_TRUE(drevik_.WaitForScreen({"Insert disc Communications and BBS utilities into player."})) << drevik_.Screen();
  EXPECT_EQ(Row(drevik_.Screen(), 2), "Press enter to begin copying files or <Q>uit.");
  drevik_.Type("\r");
  // The demo sends no messages (MESSAGEAREA 0): the pass goes straight back to the menu.
  Quit();

  EXPECT_EQ(Read("filled/NEWUSER.ZIP"), ReadFile(source));
  EXPECT_EQ(ModifiedTime(HomeFile("filled/NEWUSER.ZIP")), 946728000);
  Request filled = request;
  filled.filled = 1;
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(filled), request_field::kSize);
  ExpectRecords("FILLED.DAT", Read("FILLED.DAT"), FilledBytes("GUEST USER", "NEWUSER.ZIP ", zone.FillDate()),
                filled_field::kSize);
  EXPECT_FALSE(fs::exists(HomeFile("Message.dat")));
  EXPECT_EQ(FileNames(HomeFile("filled")), (std::set<std::string>{".keep", "NEWUSER.ZIP"}));
}

// --- A home directory with two discs and a message base ---------------------------

// Bytes that a text-mode copy would change: CR, LF, the DOS end-of-file mark
// and NUL among them.
std::string SampleBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) & 0xFF);
  }
  if (size >= 4) out.replace(0, 4, "\r\n\x1a\0", 4);
  return out;
}

struct DiscFile {
  std::string path;  // under cdrom/
  std::size_t size;
  std::time_t modified;  // an even second: DOS file times count in two seconds
};

const std::vector<DiscFile> kDiscFiles = {
    {"disc1/comm/TELIX322.ZIP", 3000, 1262347202},   {"disc1/comm/FOSSIL5.ZIP", 0, 1270000000},
    {"disc1/doors/BWAVE210.ZIP", 700, 1280000004},   {"disc2/action/DOOM12.ZIP", 9000, 1290000006},
    {"disc2/advent/ZORKTOOL.ZIP", 8192, 1300000008},
};

const char kCommListing[] =
    " Disc 1 - Area 1: Communications\r\n"
    "\r\n"
    "TELIX322.ZIP  335,872  05-11-93  Telix v3.22 communications program\r\n"
    "                                 |Scripts, phone book and Zmodem built in\r\n"
    "QMODEM50.ZIP 1048,576  07-15-93  Qmodem v5.0 terminal with scripting\r\n"
    "FOSSIL5.ZIP    38,814  06-06-92  FOSSIL driver for serial ports\r\n";
const char kDoorsListing[] =
    "BWAVE210.ZIP  410,766  02-25-95  Blue Wave offline mail door v2.10\r\n"
    "LORD301.ZIP   201,455  10-10-94  Legend of the Red Dragon 3.01\r\n";
const char kActionListing[] =
    "DOOM12.ZIP   2301,002  02-17-95  DOOM 1.2 shareware episode\r\n"
    "                                 |The full game comes on disk from id\r\n"
    "MISSING.ZIP    12,000  01-01-95  A file the disc does not hold\r\n";
const char kAdventListing[] = "ZORKTOOL.ZIP   45,330  07-07-91  Tools for Infocom story files\r\n";

// What the pass appends to SFFILENAME: the entries of the files copied, in
// the order they were copied (not the file found already in the filled
// directory, not the one missing on its disc).
const char kAppendedListing[] =
    "TELIX322.ZIP  335,872  05-11-93  Telix v3.22 communications program\r\n"
    "                                 |Scripts, phone book and Zmodem built in\r\n"
    "FOSSIL5.ZIP    38,814  06-06-92  FOSSIL driver for serial ports\r\n"
    "BWAVE210.ZIP  410,766  02-25-95  Blue Wave offline mail door v2.10\r\n"
    "DOOM12.ZIP   2301,002  02-17-95  DOOM 1.2 shareware episode\r\n"
    "                                 |The full game comes on disk from id\r\n"
    "ZORKTOOL.ZIP   45,330  07-07-91  Tools for Infocom story files\r\n";

// REQUESTS.DAT of the fill pass, in file order. The pass takes disc 1's
// requests (0, 2, 3, 5) before disc 2's (1, 4, 6).
const std::vector<Request> kRequests = {
    {"JOHN SMITH", "TELIX322.ZIP", 1, 1, 0, "03 01"},   {"MARY JONES", "DOOM12.ZIP  ", 2, 1, 0, "03 02"},
    {"LOCAL", "FOSSIL5.ZIP ", 1, 1, 0, "03 03"},        {"JOHN SMITH", "BWAVE210.ZIP", 1, 2, 0, "03 04"},
    {"PETE O'BRIEN", "ZORKTOOL.ZIP", 2, 2, 0, "03 05"}, {"MARY JONES", "TELIX322.ZIP", 1, 1, 0, "03 06"},
    {"ANN LEE", "MISSING.ZIP ", 2, 1, 0, "03 07"},
};

constexpr std::string_view kConference = "07";

// Builds the home directory: TOLVN.CFG, DISC1.CFG and DISC2.CFG whose areas lie
// on drive D (cdrom/ beside them), the filled directory on drive C (the home
// itself), and a message base under SF/ whose node record points at SF/MSGS/.
class DrevikHomeTest : public DrevikRunTest {
 protected:
  explicit DrevikHomeTest(rlim_t file_size_limit = RLIM_INFINITY) : DrevikRunTest(file_size_limit) {}

  void SetUp() override {
    DrevikRunTest::SetUp();
    fs::create_directories(HomeFile("FILLED"));
    fs::create_directories(HomeFile("SF/MSGS"));
    Write("DISC1.CFG",
          "Communications Disc\r\n"
          "10\r\n"
          "2\r\n"
          "D:\\DISC1\\COMM D:\\LISTS\\COMM.LST\r\n"
          ";50 D:\\DISC1\\DOORS   D:\\LISTS\\DOORS.LST\r\n");
    Write("DISC2.CFG",
          "Games Disc\r\n"
          "10\r\n"
          "2 areas\r\n"
          "D:\\DISC2\\ACTION D:\\LISTS\\ACTION.LST\r\n"
          "D:\\DISC2\\ADVENT D:\\LISTS\\ADVENT.LST\r\n");
    Write("cdrom/lists/COMM.LST", kCommListing);
    Write("cdrom/lists/DOORS.LST", kDoorsListing);
    Write("cdrom/lists/ACTION.LST", kActionListing);
    Write("cdrom/lists/ADVENT.LST", kAdventListing);
    for (const DiscFile& file : kDiscFiles) {
      Write("cdrom/" + file.path, SampleBytes(file.size, static_cast<unsigned>(file.size)));
      SetModifiedTime(HomeFile("cdrom/" + file.path), file.modified);
    }
    // The node record: 256 bytes, the message base directory a text at byte 105.
    std::string node(256, '\0');
    PutText(node, 105, "C:\\SF\\MSGS\\");
    Write("SF/SFNODE.DAT", node);
    Write("SF/SFMCONF.DAT", std::string(64, '\0'));
    WriteConfig("");
  }

  // TOLVN.CFG with `extra` settings after the common ones.
  void WriteConfig(const std::string& extra) {
    Write("TOLVN.CFG",
          "NUMBEROFDISCS 2\r\n"
          "FILLEDDIR C:\\FILLED\r\n"
          "SFPATH C:\\SF\r\n"
          "MESSAGEAREA 7\r\n"
          "ADDTOSFFILES ON\r\n"
          "SFFILENAME C:\\NEWFILES.BBS\r\n"
          "KEEPOLDFILES 7\r\n" +
              extra +
              "SEC LIMITS\r\n"
              "SEC 10,5\r\n");
  }

  void Start() {
    DrevikRunTest::Start({"drevik"}, {zone_.Variable(), "TOLVN_DRIVES=C=" + home_ + ";D=" + home_ + "/cdrom"});
  }

  std::string MessageBaseFile(std::string_view extension) const {
    return HomeFile("SF/MSGS/SFMSG" + std::string(kConference) + std::string(extension));
  }

  NoonZone zone_;
};

// --- The fill pass with its send-message choices ----------------------------------

const char kAllFilledBody[] =
    "Your file requests have been filled.\x01You may download the files from the Tolvane door.\x01";
const char kNoneFilledBody[] = "Your file requests could not be filled.\x01";

std::string FileFilledBody(std::string_view name) {
  return "Your request of the file " + std::string(name) +
         " has been filled.\x01You may download it from the Tolvane door.\x01";
}
std::string FileNotFilledBody(std::string_view name) {
  return "Your request of the file " + std::string(name) + " could not be filled.\x01";
}

struct Posted {
  std::string to;
  std::string text;
};

// One fill pass over the home: the answers typed at the send-message boxes in
// the order they come up, and what must follow from them.
struct SendRun {
  const char* name;
  bool send_one_message;
  std::string answers;
  std::vector<std::string> told_already;  // "Message has already been sent to X today."
  std::vector<std::string> recorded;      // Message.dat's callers, in order
  std::vector<Posted> messages;           // the conference's messages, in order
};

std::ostream& operator<<(std::ostream& out, const SendRun& run) { return out << run.name; }

const SendRun kSendRuns[] = {
    {"YesAtEveryBox",
     true,
     "yYyYyY",
     {"JOHN SMITH", "MARY JONES"},
     {"JOHN SMITH", "MARY JONES", "PETE O'BRIEN", "ANN LEE"},
     {{"John Smith", kAllFilledBody},
      {"Mary Jones", kAllFilledBody},
      {"Pete O'brien", kAllFilledBody},
      {"Ann Lee", kNoneFilledBody}}},
    {"NoAtEveryBox", true, "nNnNnN", {}, {}, {}},
    // "Send to all": no box after the first, and the LOCAL request gets one too.
    {"AllAtTheFirstBox",
     true,
     "a",
     {"JOHN SMITH", "MARY JONES"},
     {"JOHN SMITH", "LOCAL", "MARY JONES", "PETE O'BRIEN", "ANN LEE"},
     {{"John Smith", kAllFilledBody},
      {"Local", kAllFilledBody},
      {"Mary Jones", kAllFilledBody},
      {"Pete O'brien", kAllFilledBody},
      {"Ann Lee", kNoneFilledBody}}},
    {"NoneAtTheFirstBox", true, "B", {}, {}, {}},
    // John is told on his second request; "send to none" at Mary's first ends the boxes.
    {"NoThenYesThenNone", true, "nYb", {}, {"JOHN SMITH"}, {{"John Smith", kAllFilledBody}}},
    // One message per request, no record of callers told.
    {"YesAtEveryBoxOneMessagePerFile",
     false,
     "YYYYYY",
     {},
     {},
     {{"John Smith", FileFilledBody("Telix322.zip")},
      {"John Smith", FileFilledBody("Bwave210.zip")},
      {"Mary Jones", FileFilledBody("Telix322.zip")},
      {"Mary Jones", FileFilledBody("Doom12.zip")},
      {"Pete O'brien", FileFilledBody("Zorktool.zip")},
      {"Ann Lee", FileNotFilledBody("Missing.zip")}}},
};

// What the pass shows, in order: the insert-disc prompts, the requests that
// may get a send-message box (every one but LOCAL's), and the missing file.
struct FillStep {
  enum Kind { DiscPrompt, MayAsk, FileMissing } kind;
  std::vector<std::string> texts;  // on the screen at that moment
  std::string caller;              // the name in the box, for MayAsk
};

const std::vector<FillStep> kFillSteps = {
    {FillStep::DiscPrompt, {"Insert disc Communications Disc into player."}, ""},
    {FillStep::MayAsk, {"Copying TELIX322.ZIP from D:\\DISC1\\COMM\\ to C:\\FILLED\\"}, "John Smith"},
    {FillStep::MayAsk, {"Copying BWAVE210.ZIP from D:\\DISC1\\DOORS\\ to C:\\FILLED\\"}, "John Smith"},
    {FillStep::MayAsk, {"Checking for TELIX322.ZIP in filled request directory. Found."}, "Mary Jones"},
    {FillStep::DiscPrompt, {"Insert disc Games Disc into player."}, ""},
    {FillStep::MayAsk, {"Copying DOOM12.ZIP   from D:\\DISC2\\ACTION\\ to C:\\FILLED\\"}, "Mary Jones"},
    {FillStep::MayAsk, {"Copying ZORKTOOL.ZIP from D:\\DISC2\\ADVENT\\ to C:\\FILLED\\"}, "Pete O'brien"},
    {FillStep::FileMissing, {"Copying MISSING.ZIP  from", "File not found. Press any key to continue..."}, ""},
    {FillStep::MayAsk, {"Copying MISSING.ZIP  from", "File not found. Press any key to continue..."}, "Ann Lee"},
};

// The send-message box, columns 25 to 54 of rows 8 to 16.
std::vector<std::string> SendMessageBox(const std::string& caller) {
  return {
      "╒" + Repeat("═", 7) + "[Send Message]" + Repeat("═", 7) + "╕",
      "│" + Blanks(28) + "│",
      "│   [Y].. Yes                │",
      "│   [N].. No                 │",
      "│   [A].. Send to all        │",
      "│   [B].. Send to none       │",
      "│ " + caller + Blanks(27 - caller.size()) + "│",
      "│ Send a message to caller?  │",
      "└" + Repeat("─", 28) + "┘",
  };
}

// The note box after "send to none", columns 22 to 58 of rows 8 to 14.
std::vector<std::string> NoteBox() {
  return {
      "╒" + Repeat("═", 15) + "[Note]" + Repeat("═", 14) + "╕",
      "│ You may want to use MessageArea 0 │",
      "│ in Tolvn.cfg if you never want to │",
      "│ send messages.                    │",
      "│" + Blanks(35) + "│",
      "│ Press any key to continue...      │",
      "└" + Repeat("─", 35) + "┘",
  };
}

// The progress box, columns 20 to 59 of rows 11 to 13.
std::vector<std::string> ProgressBox(int number, int count) {
  const std::string working = "    Working on request #" + std::to_string(number) + " of " + std::to_string(count);
  return {
      "╒══[Requests Processed for this Disc]══╕",
      "│" + working + Blanks(38 - working.size()) + "│",
      "└" + Repeat("─", 38) + "┘",
  };
}

// A message of the conference as its three files hold it.
struct ConferenceMessage {
  std::string date_time;
  std::string from;
  std::string to;
  std::string subject;
  std::string status;
  unsigned first_text_record = 0;
  unsigned text_record_count = 0;
  unsigned conference = 0;
  std::int32_t number = 0;
  std::string text;
  std::int32_t index_number = 0;
  std::string index_tail;
};

unsigned Get16(std::string_view bytes, std::size_t offset) {
  return static_cast<unsigned char>(bytes[offset]) |
         (static_cast<unsigned>(static_cast<unsigned char>(bytes[offset + 1])) << 8);
}

std::int32_t Get32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return static_cast<std::int32_t>(value);
}

// The messages of SFMSGnn.PTR with their text from .DAT and their index
// entries from .IDX; empty when a file is not whole.
std::vector<ConferenceMessage> ReadConference(const std::string& headers, const std::string& texts,
                                              const std::string& index) {
  constexpr std::size_t kHeaderSize = 256, kTextSize = 128, kIndexSize = 16;
  std::vector<ConferenceMessage> messages;
  if (headers.size() % kHeaderSize != 0 || texts.size() % kTextSize != 0 ||
      index.size() != headers.size() / kHeaderSize * kIndexSize) {
    ADD_FAILURE() << "conference files of " << headers.size() << ", " << texts.size() << " and " << index.size()
                  << " bytes";
    return messages;
  }
  for (std::size_t at = 0; at < headers.size(); at += kHeaderSize) {
    const std::string_view h = std::string_view(headers).substr(at, kHeaderSize);
    ConferenceMessage m;
    m.date_time = GetText(h, 0);
    m.from = GetText(h, 18);
    m.to = GetText(h, 49);
    m.subject = GetText(h, 111);
    m.status = std::string(h.substr(152, 8));
    m.first_text_record = Get16(h, 160);
    m.text_record_count = Get16(h, 162);
    m.conference = Get16(h, 164);
    m.number = Get32(h, 166);
    for (unsigned r = m.first_text_record; r < m.first_text_record + m.text_record_count; ++r) {
      if ((r + 1) * kTextSize > texts.size()) break;
      m.text += GetText(std::string_view(texts).substr(r * kTextSize, kTextSize), 0);
    }
    const std::string_view entry = std::string_view(index).substr(at / kHeaderSize * kIndexSize, kIndexSize);
    m.index_number = Get32(entry, 8);
    m.index_tail = std::string(entry.substr(12, 4));
    messages.push_back(m);
  }
  return messages;
}

class DrevikSendChoiceTest : public DrevikHomeTest, public testing::WithParamInterface<SendRun> {};

TEST_P(DrevikSendChoiceTest, AFillPassOverTwoDiscsCopiesFilesAndSendsTheChosenMessages) {
  const SendRun& run = GetParam();
  SCOPED_TRACE(run.name);
  WriteConfig(run.send_one_message ? "" : "SENDONEMESSAGE OFF\r\n");
  Write("REQUESTS.DAT", Bytes(kRequests));

  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("f");
  std::size_t box = 0;
  for (const FillStep& step : kFillSteps) {
    if (step.kind == FillStep::MayAsk && box >= run.answers.size()) continue;
    std::vector<std::string> texts = step.texts;
    if (step.kind == FillStep::MayAsk) texts.push_back("│ " + step.caller + " ");
    ASSERT_TRUE(drevik_.WaitForScreen(texts)) << "waiting for " << texts.front() << "\n" << drevik_.Screen();
    const std::string screen = drevik_.Screen();
    switch (step.kind) {
      case FillStep::DiscPrompt:
        EXPECT_EQ(Row(screen, 1), step.texts.front()) << screen;
        EXPECT_EQ(Row(screen, 2), "Press enter to begin copying files or <Q>uit.") << screen;
        drevik_.Type("\r");
        break;
      case FillStep::FileMissing:
        // The box of the request at hand, the last of the seven.
        ExpectRectangle(screen, 11, 20, 59, ProgressBox(7, 7));
        drevik_.Type("x");
        break;
      case FillStep::MayAsk: {
        ExpectRectangle(screen, 8, 25, 54, SendMessageBox(step.caller));
        if (box == 0) {
          // The first copy's bar, full, over its scale, and the size.
          EXPECT_EQ(Row(screen, 4), Blanks(9) + Repeat("▓", 20)) << screen;
          EXPECT_EQ(Row(screen, 5), Blanks(7) + "0├" + Repeat("─", 20) + "┤100%") << screen;
          EXPECT_EQ(Row(screen, 6), Blanks(13) + "(3000 bytes)") << screen;
        }
        const char answer = run.answers[box++];
        drevik_.Type(std::string(1, answer));
        if (answer == 'b' || answer == 'B') {
          ASSERT_TRUE(drevik_.WaitForScreen({"[Note]", "│ Press any key to continue...      │"})) << drevik_.Screen();
          ExpectRectangle(drevik_.Screen(), 8, 22, 58, NoteBox());
          drevik_.Type(" ");
        }
        break;
      }
    }
  }
  Quit();
  EXPECT_EQ(box, run.answers.size());

  for (const char* caller : {"JOHN SMITH", "MARY JONES", "PETE O'BRIEN", "ANN LEE", "LOCAL"}) {
    const bool told = std::find(run.told_already.begin(), run.told_already.end(), caller) != run.told_already.end();
    EXPECT_EQ(drevik_.SawOnScreen("Message has already been sent to " + std::string(caller) + " today."), told)
        << caller;
  }

  // The copies: byte for byte, with the disc file's date; no work file left.
  for (const DiscFile& file : kDiscFiles) {
    const std::string name = fs::path(file.path).filename().string();
    SCOPED_TRACE(name);
    EXPECT_TRUE(Read("FILLED/" + name) == Read("cdrom/" + file.path)) << "the copy differs";
    EXPECT_EQ(fs::file_size(HomeFile("FILLED/" + name)), file.size);
    EXPECT_EQ(ModifiedTime(HomeFile("FILLED/" + name)), file.modified);
  }
  EXPECT_EQ(FileNames(HomeFile("FILLED")),
            (std::set<std::string>{"TELIX322.ZIP", "FOSSIL5.ZIP", "BWAVE210.ZIP", "DOOM12.ZIP", "ZORKTOOL.ZIP"}));

  // Every request but the missing file's is filled; only that byte changed.
  std::vector<Request> requests = kRequests;
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) requests[i].filled = 1;
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(requests), request_field::kSize);
  // A FilledRecord per filled request but LOCAL's, in the order filled, with
  // the file name as stored.
  const std::string today = zone_.FillDate();
  ExpectRecords("FILLED.DAT", Read("FILLED.DAT"),
                FilledBytes("JOHN SMITH", "TELIX322.ZIP", today) + FilledBytes("JOHN SMITH", "BWAVE210.ZIP", today) +
                    FilledBytes("MARY JONES", "TELIX322.ZIP", today) +
                    FilledBytes("MARY JONES", "DOOM12.ZIP  ", today) +
                    FilledBytes("PETE O'BRIEN", "ZORKTOOL.ZIP", today),
                filled_field::kSize);
  EXPECT_EQ(Read("NEWFILES.BBS"), kAppendedListing);

  // Message.dat exactly when callers were recorded as told.
  std::string recorded;
  for (const std::string& caller : run.recorded) recorded += SentBytes(caller, today);
  EXPECT_EQ(fs::exists(HomeFile("Message.dat")), !run.recorded.empty());
  ExpectRecords("Message.dat", Read("Message.dat"), recorded, sent_field::kSize);

  // The conference files exactly when a message was posted.
  const std::set<std::string> base_files = FileNames(HomeFile("SF/MSGS"));
  if (run.messages.empty()) {
    EXPECT_TRUE(base_files.empty()) << *base_files.begin();
    return;
  }
  EXPECT_EQ(base_files, (std::set<std::string>{"SFMSG07.DAT", "SFMSG07.PTR", "SFMSG07.IDX"}));
  const std::vector<ConferenceMessage> posted = ReadConference(
      ReadFile(MessageBaseFile(".PTR")), ReadFile(MessageBaseFile(".DAT")), ReadFile(MessageBaseFile(".IDX")));
  ASSERT_EQ(posted.size(), run.messages.size());
  unsigned next_text_record = 0;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const ConferenceMessage& m = posted[i];
    EXPECT_EQ(m.to, run.messages[i].to);
    EXPECT_EQ(Shown(m.text), Shown(run.messages[i].text));
    EXPECT_EQ(m.from, "Tolvane");
    EXPECT_EQ(m.subject, "Requested Files");
    EXPECT_EQ(m.date_time.size(), 17u);
    EXPECT_EQ(m.date_time.substr(0, 9), zone_.HeaderDate() + " ");
    EXPECT_EQ(Shown(m.status), Shown(std::string("\0\0\0\0\0\x01\0\0", 8)));
    EXPECT_EQ(m.conference, 7u);
    EXPECT_EQ(m.number, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(m.first_text_record, next_text_record);
    EXPECT_EQ(m.text_record_count, 1u);
    next_text_record += m.text_record_count;
    EXPECT_EQ(m.index_number, m.number);
    EXPECT_EQ(Shown(m.index_tail), Shown(std::string(4, '\0')));
  }
  EXPECT_EQ(fs::file_size(MessageBaseFile(".DAT")), 128u * next_text_record);
}

INSTANTIATE_TEST_SUITE_P(DrevikFill, DrevikSendChoiceTest, testing::ValuesIn(kSendRuns),
                         [](const testing::TestParamInfo<SendRun>& row) { return std::string(row.param.name); });

// --- Editing ------------------------------------------------------------------------

// One change made in the edit box: the request's letter on the list, the
// choice, what is typed after it, and the request as it is written back.
struct EditStep {
  const char* name;
  char letter;
  char choice;
  std::string typed;
  std::size_t record;
  Request after;
  std::string shown;  // on the screen after the change
};

TEST_F(DrevikHomeTest, EditingWritesEachChangeIntoItsRecordAtOnce) {
  std::vector<Request> requests(kRequests.begin(), kRequests.begin() + 4);
  Write("REQUESTS.DAT", Bytes(requests));
  auto changed = [&](std::size_t record, const std::function<void(Request&)>& change) {
    Request r = requests[record];
    change(r);
    return r;
  };
  const std::vector<EditStep> steps = {
      {"toggle filled", 'b', 'f', "", 1, changed(1, [](Request& r) { r.filled = 1; }), ""},
      {"disc above 255 keeps its low 8 bits", 'C', 'd', "300\r", 2, changed(2, [](Request& r) { r.disc = 44; }),
       "Enter new disc number:[1..2]300"},
      {"area that is not a number", 'd', 'A', "x2\r", 3, requests[3], "Not a number. Request not changed."},
      {"new area", 'd', 'a', "9\r", 3, changed(3, [](Request& r) { r.area = 9; }), "Enter new area number:9"},
      {"remove", 'a', 'R', "", 0, changed(0, [](Request& r) { r.caller = "DELETED"; }), ""},
      {"filled toggled back", 'B', 'F', "", 1, requests[1], ""},
  };

  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("e");
  for (const EditStep& step : steps) {
    SCOPED_TRACE(step.name);
    // The list anew, from the first request, the question of the last pass gone.
    ASSERT_TRUE(drevik_.WaitForScreen({"Press enter to continue or choose request to edit, e<X>it:"},
                                      {"Do you want to edit another <Y/N>?"}))
        << drevik_.Screen();
    const std::string list = drevik_.Screen();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Request& r = requests[i];
      const int row = static_cast<int>(i) + 1;
      EXPECT_EQ(Columns(list, row, 1, 22),
                std::string(1, static_cast<char>('A' + i)) + " " + r.caller + Blanks(20 - r.caller.size()));
      EXPECT_EQ(Columns(list, row, 23, 40), "File: " + r.file);
      EXPECT_EQ(Columns(list, row, 41, 55), std::string("  Filled: ") + (r.filled != 0 ? "TRUE " : "FALSE"));
      EXPECT_EQ(Columns(list, row, 57, 80),
                " Disc #: " + std::to_string(r.disc) + Blanks(2 - std::to_string(r.disc).size()) +
                    " Area #: " + std::to_string(r.area) + Blanks(4 - std::to_string(r.area).size()));
    }
    drevik_.Type(std::string(1, step.letter));
    ASSERT_TRUE(drevik_.WaitForScreen({"[Request Edit Menu]", "Choose which to edit:"})) << drevik_.Screen();
    const Request& before = requests[step.record];
    const std::string box = drevik_.Screen();
    const std::string request_line = " " + before.caller + " requested " + before.file + " on " +
                                     before.date.substr(0, 2) + "/" + before.date.substr(3, 2);
    EXPECT_EQ(Columns(box, 8, 14, 14 + static_cast<int>(request_line.size())), "│" + request_line) << box;
    EXPECT_NE(Row(box, 9).find("│ Filled: " + std::string(before.filled != 0 ? "TRUE" : "FALSE") + "    Disc #: " +
                               std::to_string(before.disc) + "    Area#: " + std::to_string(before.area)),
              std::string::npos)
        << box;
    drevik_.Type(std::string(1, step.choice));
    if (!step.typed.empty()) {
      ASSERT_TRUE(drevik_.WaitForScreen(
          {step.choice == 'd' || step.choice == 'D' ? "Enter new disc number:[1..2]" : "Enter new area number:"}))
          << drevik_.Screen();
      drevik_.Type(step.typed);
    }
    ASSERT_TRUE(drevik_.WaitForScreen({"Do you want to edit another <Y/N>?"})) << drevik_.Screen();
    if (!step.shown.empty()) {
      EXPECT_NE(drevik_.Screen().find(step.shown), std::string::npos) << drevik_.Screen();
    }
    // Written before the question: the file holds the change now.
    requests[step.record] = step.after;
    ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(requests), request_field::kSize);
    drevik_.Type("y");
  }
  // Q in the edit box writes nothing and goes back to the menu.
  ASSERT_TRUE(drevik_.WaitForScreen({"Press enter to continue or choose request to edit, e<X>it:"},
                                    {"Do you want to edit another <Y/N>?"}))
      << drevik_.Screen();
  drevik_.Type("c");
  ASSERT_TRUE(drevik_.WaitForScreen({"[Request Edit Menu]"})) << drevik_.Screen();
  drevik_.Type("q");
  Quit();
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(requests), request_field::kSize);
}

// --- Cleaning -------------------------------------------------------------------------

TEST_F(DrevikHomeTest, CleaningKeepsWhatIsStillWaitingAndRemovesTheRest) {
  WriteConfig("FLAGFILE C:\\NEWREQ.FLG\r\nKEEPFORDL OFF\r\n");
  const std::string today = zone_.FillDate();
  const std::vector<Request> requests = {
      {"JOHN SMITH", "TELIX322.ZIP", 1, 1, 1, "03 01"},    // filled
      {"MARY JONES", "DOOM12.ZIP  ", 2, 1, 0, "03 02"},    // pending
      {"DELETED", "BWAVE210.ZIP", 1, 2, 0, "03 03"},       // removed by the SysOp
      {"PETE O'BRIEN", "ZORKTOOL.ZIP", 2, 2, 0, "03 04"},  // pending
      {"ANN LEE", "FOSSIL5.ZIP ", 1, 1, 1, "03 05"},       // filled
  };
  Write("REQUESTS.DAT", Bytes(requests));
  Write("FILLED.DAT", FilledBytes("JOHN SMITH", "TELIX322.ZIP", today) +
                          FilledBytes("MARY JONES", "DOWNLOADED", zone_.FillDate(1)) +
                          FilledBytes("PETE O'BRIEN", "DOOM12.ZIP  ", zone_.FillDate(2)) +
                          FilledBytes("ANN LEE", "OLD.ZIP", zone_.FillDateMonthBefore()));
  Write("CALLERS.DAT", CallerBytes("JOHN SMITH", 3, zone_.CallerDate()) +
                           CallerBytes("MARY JONES", 2, zone_.CallerDate(1)) +
                           CallerBytes("PETE O'BRIEN", 1, zone_.CallerDate(365)));
  Write("Message.dat", SentBytes("JOHN SMITH", today) + SentBytes("MARY JONES", zone_.FillDate(1)));
  Write("NEWREQ.FLG", "");
  for (const char* name : {"TELIX322.ZIP", "DOOM12.ZIP", "OLD.ZIP", "UNWANTED.TXT"}) {
    Write("FILLED/" + std::string(name), name);
  }
  const std::vector<std::string> record_files = {"REQUESTS.DAT", "FILLED.DAT", "CALLERS.DAT", "Message.dat"};
  std::vector<std::string> before;
  for (const std::string& name : record_files) before.push_back(Read(name));

  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  // N at the warning changes nothing.
  drevik_.Type("c");
  ASSERT_TRUE(drevik_.WaitForScreen({"Do you want to continue <Y/N>?"})) << drevik_.Screen();
  EXPECT_EQ(Row(drevik_.Screen(), 1), "Do not continue if there is someone currently using Tolvane!");
  EXPECT_EQ(Row(drevik_.Screen(), 2), "Do you want to continue <Y/N>?");
  drevik_.Type("n");
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  for (std::size_t i = 0; i < record_files.size(); ++i) EXPECT_EQ(Read(record_files[i]), before[i]) << record_files[i];
  EXPECT_TRUE(fs::exists(HomeFile("NEWREQ.FLG")));
  EXPECT_EQ(FileNames(HomeFile("FILLED")).size(), 4u);

  drevik_.Type("C");
  ASSERT_TRUE(drevik_.WaitForScreen({"Do you want to continue <Y/N>?"}, {"Enter your selection:"})) << drevik_.Screen();
  drevik_.Type("y");
  ASSERT_TRUE(drevik_.WaitForScreen({"Cleaning out old dates from Callers.dat", "Press any key to continue..."}))
      << drevik_.Screen();
  const std::string screen = drevik_.Screen();
  for (const char* text :
       {"Removing old files from filled request dir.", "Erasing old file: C:\\FILLED\\OLD.ZIP",
        "Cleaning out filled requests from Request.dat", "Cleaning out downloaded requests from Filled.dat",
        "Erasing filled requests that have been downloaded.", "Erasing C:\\FILLED\\UNWANTED.TXT"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
  EXPECT_EQ(screen.find("Error"), std::string::npos) << screen;

  // Everything is done before the last key.
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(requests[1]) + Bytes(requests[3]), request_field::kSize);
  ExpectRecords(
      "FILLED.DAT", Read("FILLED.DAT"),
      FilledBytes("JOHN SMITH", "TELIX322.ZIP", today) + FilledBytes("PETE O'BRIEN", "DOOM12.ZIP  ", zone_.FillDate(2)),
      filled_field::kSize);
  ExpectRecords("CALLERS.DAT", Read("CALLERS.DAT"), CallerBytes("JOHN SMITH", 3, zone_.CallerDate()),
                caller_field::kSize);
  ExpectRecords("Message.dat", Read("Message.dat"), SentBytes("JOHN SMITH", today), sent_field::kSize);
  EXPECT_FALSE(fs::exists(HomeFile("NEWREQ.FLG")));
  EXPECT_EQ(FileNames(HomeFile("FILLED")), (std::set<std::string>{"TELIX322.ZIP", "DOOM12.ZIP"}));
  for (const char* work : {"REQUESTS.NEW", "FILLED.NEW", "CALLERS.NEW", "Message.tmp"}) {
    EXPECT_FALSE(fs::exists(HomeFile(work))) << work;
  }
  drevik_.Type(" ");
  Quit();
}

// --- Signals and limits -----------------------------------------------------------

const std::string kEnterAlternateScreen = "\033[?1049h";
const std::string kLeaveSequence = "\033[0m\033[?7h\033[?1049l";

struct EndingSignal {
  const char* name;
  int number;
};

std::ostream& operator<<(std::ostream& out, const EndingSignal& row) { return out << row.name; }

const EndingSignal kEndingSignals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};

// How a signal ends a run: by that signal, with the terminal's own screen
// and line mode given back.
void ExpectEndedBySignalWithTheTerminalBack(e2e_support::PtyProcess& process, int number) {
  const std::optional<int> status = process.WaitForEnd();
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << "wait status " << *status;
  const std::string& output = process.TerminalOutput();
  const std::size_t entered = output.rfind(kEnterAlternateScreen);
  ASSERT_NE(entered, std::string::npos);
  EXPECT_NE(output.find(kLeaveSequence, entered), std::string::npos)
      << "no way back from the alternate screen in: " << e2e_support::Tail(output, e2e_support::Backslash::Hex);
  constexpr tcflag_t kLineMode = ICANON | ECHO | ISIG;
  EXPECT_EQ(process.TerminalMode().c_lflag & kLineMode, kLineMode) << "the terminal is left raw";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// drevik under `ulimit -f 1024`, asked for a file half as big again: its copy
// reaches the limit in its second block, with the first under the work name.
constexpr rlim_t kFileSizeLimit = 1024 * 1024;
const Request kHugeRequest{"JOHN SMITH", "HUGE.ZIP    ", 1, 1, 0, "03 01"};

class DrevikFileSizeLimitTest : public DrevikHomeTest {
 protected:
  DrevikFileSizeLimitTest() : DrevikHomeTest(kFileSizeLimit) {}

  void SetUp() override {
    DrevikHomeTest::SetUp();
    Write("cdrom/disc1/comm/HUGE.ZIP", SampleBytes(kFileSizeLimit * 3 / 2, 11));
    Write("REQUESTS.DAT", Bytes(kHugeRequest));
  }

  // F, and Enter at the disc's prompt, up to the copy's error.
  void FillUpToTheCopyError() {
    Start();
    ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
    drevik_.Type("f");
    ASSERT_TRUE(drevik_.WaitForScreen({"Insert disc Communications Disc into player."})) << drevik_.Screen();
    drevik_.Type("\r");
    ASSERT_TRUE(drevik_.WaitForScreen({"Error copying file. Press any key to continue..."})) << drevik_.Screen();
    ASSERT_TRUE(Exists(HomeFile("FILLED/HUGE.ZIP.$$$"))) << "the part copied";
  }
};

TEST_F(DrevikFileSizeLimitTest, AFileBeyondTheLimitTakesTheCopyErrorAndStaysPending) {
  FillUpToTheCopyError();
  drevik_.Type(" ");
  ASSERT_TRUE(drevik_.WaitForScreen({"Send a message to caller?"})) << drevik_.Screen();
  drevik_.Type("n");
  Quit();
  EXPECT_EQ(FileNames(HomeFile("FILLED")), std::set<std::string>{}) << "no part of the file is left";
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(kHugeRequest), request_field::kSize);
  EXPECT_EQ(Read("FILLED.DAT"), "");
}

class DrevikSignalAtCopyErrorTest : public DrevikFileSizeLimitTest,
                                    public testing::WithParamInterface<EndingSignal> {};

TEST_P(DrevikSignalAtCopyErrorTest, GivesTheTerminalBackAndRemovesThePartCopied) {
  FillUpToTheCopyError();
  ASSERT_EQ(kill(drevik_.pid(), GetParam().number), 0);
  ExpectEndedBySignalWithTheTerminalBack(drevik_, GetParam().number);
  EXPECT_EQ(FileNames(HomeFile("FILLED")), std::set<std::string>{}) << "no part of the file is left";
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(kHugeRequest), request_field::kSize);
}

INSTANTIATE_TEST_SUITE_P(DrevikSignals, DrevikSignalAtCopyErrorTest, testing::ValuesIn(kEndingSignals),
                         [](const testing::TestParamInfo<EndingSignal>& row) { return std::string(row.param.name); });

// A clean stopped by a signal while it rewrites REQUESTS.DAT: the work file is
// a pipe nobody reads, so the rewrite stops partway, as on a disk that does
// not take the data. The old file stays whole and the work file goes.
class DrevikSignalWhileCleaningTest : public DrevikHomeTest, public testing::WithParamInterface<EndingSignal> {};

TEST_P(DrevikSignalWhileCleaningTest, LeavesTheRecordFileWholeAndNoWorkFile) {
  // More records than a pipe holds, all pending, so all are kept.
  std::vector<Request> requests;
  for (int i = 0; i < 5000; ++i) requests.push_back({"CALLER " + std::to_string(i), "FILE.ZIP", 1, 1, 0, "03 01"});
  Write("REQUESTS.DAT", Bytes(requests));
  Write("FILLED.DAT", "");
  const std::string work = HomeFile("REQUESTS.NEW");
  ASSERT_EQ(mkfifo(work.c_str(), 0600), 0);
  const int reader = open(work.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  Start();
  ASSERT_TRUE(WaitForMenu()) << drevik_.Screen();
  drevik_.Type("c");
  ASSERT_TRUE(drevik_.WaitForScreen({"Do you want to continue <Y/N>?"})) << drevik_.Screen();
  drevik_.Type("y");
  ASSERT_TRUE(drevik_.WaitFor([&] {
    int waiting = 0;
    return ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0;
  })) << "the rewrite never began: " << drevik_.Screen();
  ASSERT_EQ(kill(drevik_.pid(), GetParam().number), 0);
  ExpectEndedBySignalWithTheTerminalBack(drevik_, GetParam().number);
  close(reader);
  EXPECT_FALSE(Exists(work)) << "the work file is left";
  ExpectRecords("REQUESTS.DAT", Read("REQUESTS.DAT"), Bytes(requests), request_field::kSize);
}

INSTANTIATE_TEST_SUITE_P(DrevikSignals, DrevikSignalWhileCleaningTest, testing::ValuesIn(kEndingSignals),
                         [](const testing::TestParamInfo<EndingSignal>& row) { return std::string(row.param.name); });

}  // namespace
