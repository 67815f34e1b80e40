#include "data/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "support/temp_dir.h"

namespace door {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using namespace std::string_literals;

void AppendToFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The door's runtime as the reading sees it. Everything goes to files at once,
// so a test can read what a program that ended on a fatal path left behind.
class FileHost : public DoorConfigHost {
 public:
  explicit FileHost(const TempDir& dir) : dir_(dir) {}

  void Watch(const DailyAllowance* allowance) { watched_ = allowance; }

  void WriteLocal(std::string_view text, bool new_line) override {
    AppendToFile(dir_.File("screen.txt"), text);
    if (new_line) AppendToFile(dir_.File("screen.txt"), "\r\n");
    AppendToFile(dir_.File("events.txt"), "write;");
  }
  void NormalLocalColours() override { AppendToFile(dir_.File("events.txt"), "colours;"); }
  void LogError(std::string_view message) override {
    AppendToFile(dir_.File("ERRORS.LOG"), std::string(message) + "\r\n");
    AppendToFile(dir_.File("events.txt"), "log;");
  }
  void LookUpTodaysRequests() override {
    std::string event = "lookup";
    if (watched_ != nullptr) {
      event += "(" + std::to_string(watched_->daily_limit) + "," + std::to_string(watched_->requests_left) + ")";
    }
    AppendToFile(dir_.File("events.txt"), event + ";");
  }

  std::string Screen() const { return ReadFile(dir_.File("screen.txt")); }
  std::string Events() const { return ReadFile(dir_.File("events.txt")); }
  std::string ErrorLog() const { return ReadFile(dir_.File("ERRORS.LOG")); }

 private:
  const TempDir& dir_;
  const DailyAllowance* watched_ = nullptr;
};

class DoorConfigTest : public ::testing::Test {
 protected:
  DoorConfigTest() {
    caller_.security_level = "10";
    caller_.connect_speed = "14400";
    caller_.com_port = 2;
    flags_.rip_caller = true;
    host_.Watch(&allowance_);
  }

  std::string HomeDirectory() const { return home_.path() + "/"; }

  void Read(std::string_view text) {
    home_.Write("TOLVN.CFG", text);
    ReadDoorConfig(HomeDirectory(), config_, caller_, flags_, allowance_, host_);
  }

  TempDir home_;
  DoorConfig config_;
  CallerFacts caller_;
  CallFlags flags_;
  DailyAllowance allowance_;
  FileHost host_{home_};
};

TEST_F(DoorConfigTest, DefaultsAreRestoredAndKeptByAFileWithoutSettings) {
  config_.number_of_discs = 9;
  config_.filled_dir = "x";
  config_.line_colours[2] = "0;30";
  config_.external_protocol.defined = true;
  config_.direct_video = false;
  SetDoorDefaults(config_);
  Read("; nothing but a comment\r\n");

  EXPECT_EQ(config_.number_of_discs, 0);
  EXPECT_EQ(config_.log_file.str(), "Tolvn.log");
  EXPECT_EQ(config_.inactive, 180);
  EXPECT_EQ(config_.status_background, 1);
  EXPECT_EQ(config_.status_text, 15);
  const std::vector<std::string> colours(config_.line_colours.begin(), config_.line_colours.end());
  EXPECT_EQ(colours, (std::vector<std::string>{"1;33", "1;37", "1;33", "1;32", "1;36"}));
  EXPECT_EQ(config_.lines_per_screen, 23);
  EXPECT_EQ(config_.flag_file.str(), "NONE");
  EXPECT_EQ(config_.listing_line_marker.column, 18);
  EXPECT_EQ(config_.listing_line_marker.character, ',');
  EXPECT_FALSE(config_.check_snow);
  EXPECT_FALSE(config_.use_control_panels);
  EXPECT_FALSE(config_.debug);
  EXPECT_FALSE(config_.external_protocol.defined);
  EXPECT_TRUE(config_.direct_video);
  EXPECT_EQ(config_.filled_dir.str(), "c:\\");
  EXPECT_TRUE(flags_.rip_caller);
  EXPECT_FALSE(flags_.control_panels);
  EXPECT_EQ(host_.Screen(), "");
  EXPECT_EQ(host_.Events(), "lookup(250,250);");
}

struct DoorSettingRow {
  const char* name;
  std::string file;
  std::function<std::string(const DoorConfig&)> setting;
  std::string expected;
};

std::string Discs(const DoorConfig& c) { return std::to_string(c.number_of_discs); }
std::string Marker(const DoorConfig& c) {
  return std::to_string(c.listing_line_marker.column) + " " + c.listing_line_marker.character;
}

TEST_F(DoorConfigTest, SettingsLines) {
  const std::vector<DoorSettingRow> rows = {
      {"lower-case key", "numberofdiscs 3\r\n", Discs, "3"},
      {"key without a space is skipped", "NUMBEROFDISCS=3\r\n", Discs, "0"},
      {"tab is no separator", "NUMBEROFDISCS\t3\r\n", Discs, "0"},
      {"spaces around key and value", "    NUMBEROFDISCS    4   \r\n", Discs, "4"},
      {"LF line ends", "NUMBEROFDISCS 3\nLINESPERSCREEN 10\n",
       [](const DoorConfig& c) { return Discs(c) + " " + std::to_string(c.lines_per_screen); }, "3 10"},
      {"key twice takes the last value", "NUMBEROFDISCS 3\r\nNUMBEROFDISCS 6\r\n", Discs, "6"},
      {"number that is not a number", "NUMBEROFDISCS 3x\r\n", Discs, "0"},
      {"8-bit number above its width is held at 255", "NUMBEROFDISCS 300\r\n", Discs, "255"},
      {"number beyond 32 bits is held at 255, not read as 0", "NUMBEROFDISCS 99999999999999\r\n", Discs, "255"},
      {"LINESPERSCREEN", "LINESPERSCREEN 40\r\n", [](const DoorConfig& c) { return std::to_string(c.lines_per_screen); },
       "40"},
      {"LINESPERSCREEN above 255", "LINESPERSCREEN 1000\r\n",
       [](const DoorConfig& c) { return std::to_string(c.lines_per_screen); }, "255"},
      {"LINESPERSCREEN beyond 32 bits", "LINESPERSCREEN 4294967296\r\n",
       [](const DoorConfig& c) { return std::to_string(c.lines_per_screen); }, "255"},
      {"LOGFILE keeps its case", "logfile Logs\\Tolvn.LOG\r\n", [](const DoorConfig& c) { return c.log_file.str(); },
       "Logs\\Tolvn.LOG"},
      {"INACTIVE", "INACTIVE 600\r\n", [](const DoorConfig& c) { return std::to_string(c.inactive); }, "600"},
      {"INACTIVE beyond 32 bits", "INACTIVE 99999999999\r\n",
       [](const DoorConfig& c) { return std::to_string(c.inactive); }, "0"},
      {"status colours", "STATUSBACKGROUND 4\r\nSTATUSTEXT 14\r\n",
       [](const DoorConfig& c) { return std::to_string(c.status_background) + " " + std::to_string(c.status_text); },
       "4 14"},
      {"FLAGFILE", "FLAGFILE c:\\sf\\Work.Flg\r\n", [](const DoorConfig& c) { return c.flag_file.str(); },
       "c:\\sf\\Work.Flg"},
      {"switches on in any case", "CHECKSNOW on\r\nDEBUG On\r\nDIRECTVIDEO oN\r\n",
       [](const DoorConfig& c) {
         return std::to_string(c.check_snow) + std::to_string(c.debug) + std::to_string(c.direct_video);
       },
       "111"},
      {"anything but ON is off", "CHECKSNOW yes\r\nDEBUG 1\r\nDIRECTVIDEO maybe\r\n",
       [](const DoorConfig& c) {
         return std::to_string(c.check_snow) + std::to_string(c.debug) + std::to_string(c.direct_video);
       },
       "000"},
      {"FILLEDDIR gets its backslash", "FILLEDDIR D:\\FILLED\r\n", [](const DoorConfig& c) { return c.filled_dir.str(); },
       "D:\\FILLED\\"},
      {"FILLEDDIR with its backslash", "FILLEDDIR D:\\FILLED\\\r\n",
       [](const DoorConfig& c) { return c.filled_dir.str(); }, "D:\\FILLED\\"},
      {"empty FILLEDDIR", "FILLEDDIR    \r\n", [](const DoorConfig& c) { return c.filled_dir.str(); }, "\\"},
      {"BOARDNAME default", "NUMBEROFDISCS 1\r\n", [](const DoorConfig& c) { return c.board_name.str(); },
       "the BBS"},
      {"BOARDNAME keeps its case and inner spaces, cut to 55",
       "BOARDNAME  The Lost  Archive " + std::string(60, 'x') + "\r\n",
       [](const DoorConfig& c) { return c.board_name.str(); }, "The Lost  Archive " + std::string(37, 'x')},
      {"LINECHAR column and character", "LINECHAR 20 *\r\n", Marker, "20 *"},
      {"LINECHAR with several spaces", "LINECHAR 18    #x\r\n", Marker, "18 #"},
      {"LINECHAR without a space keeps the character", "LINECHAR 20\r\n", Marker, "20 ,"},
      {"LINECHAR bad column", "LINECHAR x1 #\r\n", Marker, "0 #"},
      {"LINECHAR column above 255", "LINECHAR 300 :\r\n", Marker, "255 :"},
      {"LINECHAR column beyond 32 bits", "LINECHAR 99999999999 :\r\n", Marker, "255 :"},
      {"bare SEC does not end the settings", "SEC\r\nNUMBEROFDISCS 5\r\n", Discs, "5"},
      {"settings after the SEC line are never seen", "SEC LIMITS\r\nSEC 10,5\r\nNUMBEROFDISCS 5\r\n", Discs, "0"},
      {"lower-case sec ends the settings", "sec limits\r\nNUMBEROFDISCS 5\r\n", Discs, "0"},
      {"0x1A ends the input", "NUMBEROFDISCS 2\r\n\x1aNUMBEROFDISCS 5\r\n", Discs, "2"},
      {"binary bytes", "\x01\x02\xff junk\r\nLOGFILE caf\x82\x00.log\r\nNUMBEROFDISCS 6\r\n"s,
       [](const DoorConfig& c) { return c.log_file.str() + "|" + Discs(c); }, "caf\x82\x00.log|6"s},
      {"line cut at 80 characters", "LOGFILE " + std::string(100, 'a') + "\r\nNUMBEROFDISCS 4\r\n",
       [](const DoorConfig& c) { return std::to_string(c.log_file.size()) + " " + Discs(c); }, "72 4"},
      {"rest of a long line is skipped", std::string(80, ' ') + "NUMBEROFDISCS 7\r\n", Discs, "0"},
      {"200 spaces before a key are past the door's line", std::string(200, ' ') + "NUMBEROFDISCS 7\r\n", Discs, "0"},
      {"keys of the utility are skipped", "KEEPOLDFILES 3\r\nMESSAGEAREA 4\r\n", Discs, "0"},
  };
  for (const DoorSettingRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetDoorDefaults(config_);
    Read(row.file);
    EXPECT_EQ(row.setting(config_), row.expected);
  }
}

// CALLERCHARSET: each value, and what a bad one leaves in ERRORS.LOG.
TEST_F(DoorConfigTest, CallerCharset) {
  const struct {
    const char* name;
    std::string file;
    CallerCharset expected;
    std::string logged;
  } rows[] = {
      {"default", "NUMBEROFDISCS 1\r\n", CallerCharset::Cp437, ""},
      {"CP437", "CALLERCHARSET CP437\r\n", CallerCharset::Cp437, ""},
      {"UTF8", "CALLERCHARSET UTF8\r\n", CallerCharset::Utf8, ""},
      {"AUTO", "CALLERCHARSET AUTO\r\n", CallerCharset::Auto, ""},
      {"any case", "callercharset utf8\r\n", CallerCharset::Utf8, ""},
      {"spaces around the value", "CALLERCHARSET    Auto   \r\n", CallerCharset::Auto, ""},
      {"an unknown value is CP437 and logged", "CALLERCHARSET latin1\r\n", CallerCharset::Cp437,
       "TOLVN.CFG: CALLERCHARSET latin1 is not CP437, UTF8 or AUTO; CP437 used.\r\n"},
      {"UTF-8 is not a value", "CALLERCHARSET UTF-8\r\n", CallerCharset::Cp437,
       "TOLVN.CFG: CALLERCHARSET UTF-8 is not CP437, UTF8 or AUTO; CP437 used.\r\n"},
      {"a bad value after a good one undoes it", "CALLERCHARSET UTF8\r\nCALLERCHARSET x\r\n",
       CallerCharset::Cp437, "TOLVN.CFG: CALLERCHARSET x is not CP437, UTF8 or AUTO; CP437 used.\r\n"},
      {"an empty value is bad", "CALLERCHARSET  \r\n", CallerCharset::Cp437,
       "TOLVN.CFG: CALLERCHARSET  is not CP437, UTF8 or AUTO; CP437 used.\r\n"},
      {"after the SEC line it is never seen", "SEC LIMITS\r\nCALLERCHARSET UTF8\r\n", CallerCharset::Cp437, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetDoorDefaults(config_);
    home_.Write("ERRORS.LOG", "");
    Read(row.file);
    EXPECT_EQ(static_cast<int>(config_.caller_charset), static_cast<int>(row.expected));
    EXPECT_EQ(host_.ErrorLog(), row.logged);
  }
}

struct LineColoursRow {
  const char* value;
  std::vector<std::string> expected;
};

TEST_F(DoorConfigTest, LineColoursSetTheSlotsTheirNumbersName) {
  const std::vector<LineColoursRow> rows = {
      {"3 5", {"0;32", "1;37", "1;33", "1;32", "0;31"}},
      {"0 17 x", {"1;33", "1;37", "1;33", "1;32", "1;36"}},
      {"1 2 3 4 5", {"0;30", "0;34", "0;32", "0;36", "0;31"}},
      {"16   9 10", {"1;37", "1;30", "1;33", "1;32", "1;34"}},
      {"1 2 3 4 5 6", {"0;30", "0;34", "0;32", "0;36", "1;36"}},
      {"00002 3", {"1;33", "1;37", "1;33", "1;32", "0;32"}},
      {"8 12 13 14 15", {"0;37", "1;36", "1;31", "1;35", "1;33"}},
      {"RANDOMLY", {"1;33", "1;37", "1;33", "1;32", "1;36"}},
  };
  for (const LineColoursRow& row : rows) {
    SCOPED_TRACE(row.value);
    SetDoorDefaults(config_);
    Read(std::string("LINECOLORS ") + row.value + "\r\n");
    const std::vector<std::string> got(config_.line_colours.begin(), config_.line_colours.end());
    EXPECT_EQ(got, row.expected);
  }
}

TEST_F(DoorConfigTest, RandomLineColoursComeFromColoursTwoToFifteen) {
  std::set<std::string> allowed;
  for (int n = 2; n <= 15; ++n) allowed.insert(std::string(LineColourText(n)));
  std::set<std::string> seen;
  for (int run = 0; run < 100; ++run) {
    SetDoorDefaults(config_);
    Read(run % 2 == 0 ? "LINECOLORS RANDOM\r\n" : "LINECOLORS random\r\n");
    for (const LineColour& slot : config_.line_colours) {
      EXPECT_TRUE(allowed.count(slot.str())) << "run " << run << ": " << slot.str();
      seen.insert(slot.str());
    }
  }
  EXPECT_GT(seen.size(), 5u);
}

struct ExternalProtocolRow {
  const char* name;
  std::string lines;
  char letter;
  std::string protocol_name;
  bool batch;
  std::string program;
  std::string arguments;
};

TEST_F(DoorConfigTest, ExternalProtocol) {
  const std::vector<ExternalProtocolRow> rows = {
      {"speed and port put in", "EXTPROT Z,Zmodem 8k,Y,c:\\gsz.exe port %2 speed %1 sz %3", 'Z', "Zmodem 8k", true,
       "c:\\gsz.exe", "port 2 speed 14400 sz %3"},
      {"neither %1 nor %2 is stored unchanged", "EXTPROT h,HS/Link,N,hslink.exe -p1 %3", 'h', "HS/Link", false,
       "hslink.exe", "-p1 %3"},
      {"only the first of each is replaced", "EXTPROT A,Name,N,p %1 %1 %2 %2", 'A', "Name", false, "p",
       "14400 %1 2 %2"},
      {"program without a following space", "EXTPROT X,Xprot,n,xprot.exe", 'X', "Xprot", false, "", "xprot.exe"},
      {"batch flag after spaces, lower case", "EXTPROT B,Batch,   yes,prog a", 'B', "Batch", true, "prog", "a"},
      {"batch flag N", "EXTPROT B,Batch,No,prog a", 'B', "Batch", false, "prog", "a"},
      {"name cut at 20", "EXTPROT L,A protocol with a long name,Y,p a", 'L', "A protocol with a lo", true, "p", "a"},
      {"a later EXTPROT replaces the earlier",
       "EXTPROT Z,Zmodem,Y,gsz.exe sz %3\r\nEXTPROT K,Kermit,N,ckermit.exe -s %3", 'K', "Kermit", false, "ckermit.exe",
       "-s %3"},
  };
  for (const ExternalProtocolRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetDoorDefaults(config_);
    Read(row.lines + "\r\n");
    const ExternalProtocol& got = config_.external_protocol;
    EXPECT_TRUE(got.defined);
    EXPECT_EQ(got.letter, row.letter);
    EXPECT_EQ(got.name.str(), row.protocol_name);
    EXPECT_EQ(got.batch, row.batch);
    EXPECT_EQ(got.program.str(), row.program);
    EXPECT_EQ(got.arguments.str(), row.arguments);
  }
}

struct RipRow {
  const char* name;
  std::string lines;
  bool rip_before;
  bool rip_after;
  bool control_panels;
};

TEST_F(DoorConfigTest, RipAndControlPanels) {
  const std::vector<RipRow> rows = {
      {"RIP OFF first", "RIP OFF\r\nUSECONTROLPANELS ON\r\n", true, false, false},
      {"RIP OFF last", "USECONTROLPANELS ON\r\nRIP OFF\r\n", true, false, false},
      {"control panels for a RIP caller", "USECONTROLPANELS on\r\n", true, true, true},
      {"no control panels without RIP", "USECONTROLPANELS ON\r\n", false, false, false},
      {"RIP cannot be turned on", "RIP ON\r\nUSECONTROLPANELS ON\r\n", false, false, false},
      {"any other RIP value changes nothing", "RIP yes\r\n", true, true, false},
      {"rip off in lower case", "rip off\r\n", true, false, false},
      {"last USECONTROLPANELS counts", "USECONTROLPANELS ON\r\nUSECONTROLPANELS OFF\r\n", true, true, false},
  };
  for (const RipRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetDoorDefaults(config_);
    flags_.rip_caller = row.rip_before;
    flags_.control_panels = false;
    Read(row.lines);
    EXPECT_EQ(flags_.rip_caller, row.rip_after);
    EXPECT_EQ(flags_.control_panels, row.control_panels);
  }
}

struct DailyLimitRow {
  const char* name;
  std::string after_settings;
  const char* level;
  int limit;
};

TEST_F(DoorConfigTest, DailyLimitFromTheSecurityEntries) {
  const std::string table = "SEC LIMITS\r\nSEC 10,5\r\nSEC 20,300\r\n";
  const std::vector<DailyLimitRow> rows = {
      {"level 10", table, "10", 5},
      {"level 20 is capped", table, "20", 250},
      {"level 30 has no entry", table, "30", 250},
      {"a single SEC line only ends the settings", "SEC 10,5\r\n", "10", 250},
      {"limit that is not a number", "SEC LIMITS\r\nSEC 10,abc\r\n", "10", 0},
      {"levels compare as text", "SEC LIMITS\r\nSEC 010,5\r\n", "10", 250},
      {"levels compare as text, matching", "SEC LIMITS\r\nSEC 010,5\r\n", "010", 5},
      {"trailing blanks after the limit", "SEC LIMITS\r\nSEC 10,5  \r\n", "10", 5},
      {"a line that is not an entry ends the entries", "SEC LIMITS\r\nREM\r\nSEC 10,5\r\n", "10", 250},
      {"an empty line ends the entries", "SEC LIMITS\r\n\r\nSEC 10,5\r\n", "10", 250},
      {"entries in lower case", "SEC LIMITS\r\nsec 10,7\r\n", "10", 7},
      {"any separator after SEC", "SEC LIMITS\r\nSEC:10,7\r\n", "10", 7},
      {"entries are searched on", "SEC LIMITS\r\nSEC 20,3\r\nSEC 10,9\r\nSEC 10,4\r\n", "10", 9},
      {"limit 0", "SEC LIMITS\r\nSEC 10,0\r\n", "10", 0},
      {"limit 250", "SEC LIMITS\r\nSEC 10,250\r\n", "10", 250},
      {"limit 251", "SEC LIMITS\r\nSEC 10,251\r\n", "10", 250},
      {"limit beyond 32 bits is capped, not 0", "SEC LIMITS\r\nSEC 10,99999999999\r\n", "10", 250},
      {"level cut at 3 characters", "SEC LIMITS\r\nSEC 1000,6\r\n", "100", 6},
      {"last entry without a line end", "SEC LIMITS\r\nSEC 10,8", "10", 8},
      {"SEC line at the end of the file", "SEC LIMITS\r\n", "10", 250},
      {"no SEC line", "", "10", 250},
      {"bare SEC is a setting line", "SEC\r\nSEC LIMITS\r\nSEC 10,5\r\n", "10", 5},
  };
  for (const DailyLimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetDoorDefaults(config_);
    caller_.security_level = row.level;
    allowance_ = DailyAllowance{};
    fs::remove(home_.File("events.txt"));
    Read("NUMBEROFDISCS 2\r\n" + row.after_settings);
    EXPECT_EQ(allowance_.daily_limit, row.limit);
    EXPECT_EQ(allowance_.requests_left, row.limit);
    const std::string limit = std::to_string(row.limit);
    EXPECT_EQ(host_.Events(), "lookup(" + limit + "," + limit + ");");
  }
}

TEST_F(DoorConfigTest, LocalModeKeepsItsAllowance) {
  caller_.local_mode = true;
  caller_.security_level = "999";
  allowance_.daily_limit = 250;
  allowance_.requests_left = 250;
  Read("NUMBEROFDISCS 2\r\nSEC LIMITS\r\nSEC 999,5\r\n");
  EXPECT_EQ(config_.number_of_discs, 2);
  EXPECT_EQ(allowance_.daily_limit, 250);
  EXPECT_EQ(allowance_.requests_left, 250);
  EXPECT_EQ(host_.Events(), "lookup(250,250);");
}

TEST(ListingLineMarkerTest, MarksFileLines) {
  struct Row {
    const char* name;
    ListingLineMarker marker;
    std::string line;
    bool marks;
  };
  const std::vector<Row> rows = {
      {"comma in column 17", {}, "FILE.ZIP    1234,01-01-95 Text", false},
      {"comma in column 18", {}, "FILE.ZIP    12345,01-01-95 Text", true},
      {"line ends at the column", {}, "FILE.ZIP    12345,", true},
      {"line shorter than the column", {}, "FILE.ZIP    12345", false},
      {"column 0 marks nothing", {0, 'F'}, "FILE.ZIP", false},
      {"column 1", {1, 'F'}, "FILE.ZIP", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.marker.Marks(row.line), row.marks);
  }
}

TEST(ConfigLineTest, SplitsKeyAndValue) {
  struct Row {
    std::string line;
    std::string key;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"  logFile  My Log.txt  ", "LOGFILE", "My Log.txt"},
      {"NOSPACE", "", ""},
      {"", "", ""},
      {"KEY ", "KEY", ""},
      {std::string(40, 'k') + " v", std::string(30, 'K'), "v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const ConfigLine got = ParseConfigLine(row.line);
    EXPECT_EQ(got.key, row.key);
    EXPECT_EQ(got.value, row.value);
  }
}

using DoorConfigDeathTest = DoorConfigTest;

TEST_F(DoorConfigDeathTest, MissingConfigurationHaltsTheDoor) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> prepare;
  };
  const std::vector<Row> rows = {
      {"no file", [](const TempDir&) {}},
      {"a directory", [](const TempDir& home) { fs::create_directory(home.File("TOLVN.CFG")); }},
      {"unreadable", [](const TempDir& home) {
         home.Write("TOLVN.CFG", "NUMBEROFDISCS 1\r\n");
         fs::permissions(home.File("TOLVN.CFG"), fs::perms::none);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "unreadable" && geteuid() == 0) continue;  // root reads anything
    TempDir home;
    FileHost host(home);
    row.prepare(home);
    const std::string dir = home.path() + "/";
    EXPECT_EXIT(ReadDoorConfig(dir, config_, caller_, flags_, allowance_, host), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(host.Screen(), "\r\nTolvn.cfg not found. Halting Tolvane!\r\n");
    EXPECT_EQ(host.ErrorLog(), "TOLVN.CFG file not found.\r\n");
    EXPECT_EQ(host.Events(), "write;write;log;colours;");
  }
}

// The utility's screen: what it shows goes to a file at once, keys come from a script.
class ScriptedScreen : public FillScreen {
 public:
  explicit ScriptedScreen(std::string transcript) : transcript_(std::move(transcript)) {}

  void ClearScreen() override { AppendToFile(transcript_, "<clear>"); }
  void Write(std::string_view text) override { AppendToFile(transcript_, text); }
  void WriteLine(std::string_view text) override { AppendToFile(transcript_, std::string(text) + "\r\n"); }
  void SetTextColour(std::uint8_t colour) override {
    AppendToFile(transcript_, "<" + std::to_string(colour) + ">");
  }
  char WaitKey() override {
    if (keys.empty()) {
      ADD_FAILURE() << "the utility waited for a key the script does not have";
      return 'N';
    }
    const char key = keys.front();
    keys.pop_front();
    return key;
  }

  std::string Transcript() const { return ReadFile(transcript_); }

  std::deque<char> keys;

 private:
  std::string transcript_;
};

class FillConfigTest : public ::testing::Test {
 protected:
  FillConfigTest() : saved_drives_(platform::Drives()), cwd_(home_.path()) {
    // The default filled directory C:\ is the home directory.
    platform::SetDrives({{'C', home_.path()}});
    fs::create_directory(home_.File("FILLED"));
  }
  ~FillConfigTest() override { platform::SetDrives(saved_drives_); }

  void Read(std::string_view text) {
    home_.Write("TOLVN.CFG", text);
    ReadFillConfig(config_, screen_);
  }

  TempDir home_;
  TempDir screens_;
  platform::DriveTable saved_drives_;
  testing_support::ScopedCurrentDir cwd_;
  FillConfig config_;
  ScriptedScreen screen_{screens_.File("screen.txt")};
};

TEST_F(FillConfigTest, DefaultsAreSetAfterTheFileIsOpened) {
  config_.number_of_discs = 9;
  config_.sf_path = "x";
  config_.file_ext[1].extension = "ZIP";
  config_.send_one_message = false;
  Read("\r\n");

  EXPECT_EQ(config_.number_of_discs, 0);
  EXPECT_EQ(config_.keep_old_files, 7);
  EXPECT_EQ(config_.flag_file.str(), "NONE");
  EXPECT_FALSE(config_.add_to_sf_files);
  EXPECT_FALSE(config_.keep_for_dl);
  EXPECT_EQ(config_.message_area.str(), "1");
  EXPECT_FALSE(config_.check_snow);
  EXPECT_TRUE(config_.send_one_message);
  EXPECT_TRUE(config_.direct_video);
  EXPECT_EQ(config_.filled_dir.str(), "C:\\");
  EXPECT_EQ(config_.sf_file_name.str(), "C:\\Sffiles.bbs");
  EXPECT_EQ(config_.sf_path.str(), "C:\\SF\\");
  for (const LogoPair& pair : config_.file_ext) {
    EXPECT_EQ(pair.extension.str(), "");
    EXPECT_EQ(pair.program.str(), "");
  }
  EXPECT_EQ(screen_.Transcript(), "<clear>");
}

struct FillSettingRow {
  const char* name;
  std::string file;
  std::function<std::string(const FillConfig&)> setting;
  std::string expected;
};

std::string FillDiscs(const FillConfig& c) { return std::to_string(c.number_of_discs); }
std::string LogoPairs(const FillConfig& c) {
  std::string out;
  for (const LogoPair& pair : c.file_ext) out += "[" + pair.extension.str() + "|" + pair.program.str() + "]";
  return out;
}

TEST_F(FillConfigTest, SettingsLines) {
  const std::vector<FillSettingRow> rows = {
      {"lower-case key", "numberofdiscs 3\r\n", FillDiscs, "3"},
      {"key without a space is skipped", "NUMBEROFDISCS=3\r\n", FillDiscs, "0"},
      {"8-bit number above its width", "NUMBEROFDISCS 256\r\n", FillDiscs, "255"},
      {"KEEPOLDFILES", "KEEPOLDFILES 30\r\n", [](const FillConfig& c) { return std::to_string(c.keep_old_files); },
       "30"},
      {"KEEPOLDFILES above 16 bits is held, not wrapped to 0", "KEEPOLDFILES 65536\r\n",
       [](const FillConfig& c) { return std::to_string(c.keep_old_files); }, "65535"},
      {"KEEPOLDFILES beyond 32 bits is held, not read as 0", "KEEPOLDFILES 99999999999\r\n",
       [](const FillConfig& c) { return std::to_string(c.keep_old_files); }, "65535"},
      {"NUMBEROFDISCS beyond 32 bits", "NUMBEROFDISCS 99999999999999\r\n", FillDiscs, "255"},
      {"FLAGFILE", "FLAGFILE C:\\Work.Flg\r\n", [](const FillConfig& c) { return c.flag_file.str(); }, "C:\\Work.Flg"},
      {"switches", "ADDTOSFFILES on\r\nKEEPFORDL ON\r\nCHECKSNOW On\r\nDIRECTVIDEO off\r\n",
       [](const FillConfig& c) {
         return std::to_string(c.add_to_sf_files) + std::to_string(c.keep_for_dl) + std::to_string(c.check_snow) +
                std::to_string(c.direct_video);
       },
       "1110"},
      {"sendonemessage off", "sendonemessage off\r\n",
       [](const FillConfig& c) { return std::to_string(c.send_one_message); }, "0"},
      {"SENDONEMESSAGE Yes is off", "SENDONEMESSAGE Yes\r\n",
       [](const FillConfig& c) { return std::to_string(c.send_one_message); }, "0"},
      {"MESSAGEAREA cut at 3", "MESSAGEAREA 12345\r\n", [](const FillConfig& c) { return c.message_area.str(); }, "123"},
      {"MESSAGEAREA 0", "MESSAGEAREA 0\r\n", [](const FillConfig& c) { return c.message_area.str(); }, "0"},
      {"FILLEDDIR leaves SFFILENAME", "FILLEDDIR C:\\FILLED\r\n",
       [](const FillConfig& c) { return c.filled_dir.str() + "|" + c.sf_file_name.str(); },
       "C:\\FILLED\\|C:\\Sffiles.bbs"},
      {"SFFILENAME", "SFFILENAME D:\\Sf\\Files.Bbs\r\n", [](const FillConfig& c) { return c.sf_file_name.str(); },
       "D:\\Sf\\Files.Bbs"},
      {"SFPATH gets its backslash", "SFPATH D:\\SPIT\r\n", [](const FillConfig& c) { return c.sf_path.str(); },
       "D:\\SPIT\\"},
      {"SFPATH keeps 80 characters after the backslash", "SFPATH " + std::string(85, 'p') + "\r\n",
       [](const FillConfig& c) { return c.sf_path.str(); }, std::string(80, 'p')},
      {"three FILEEXT lines",
       "FILEEXT ZIP,c:\\logo\\zip.exe\r\nFILEEXT ARJ c:\\logo\\arj.exe\r\nFILEEXT lzh,c:\\logo\\lzh.exe\r\n", LogoPairs,
       "[ZIP|c:\\logo\\zip.exe][lzh|c:\\logo\\lzh.exe]"},
      {"one FILEEXT line", "FILEEXT ZIP,c:\\zip.exe\r\n", LogoPairs, "[ZIP|c:\\zip.exe][|]"},
      {"FILEEXT without a command", "FILEEXT ZIP\r\n", LogoPairs, "[ZIP|][|]"},
      {"bare SEC does not stop the reading", "SEC\r\nNUMBEROFDISCS 5\r\n", FillDiscs, "5"},
      {"settings after the SEC line are never seen", "SEC LIMITS\r\nSEC 10,5\r\nNUMBEROFDISCS 5\r\n", FillDiscs, "0"},
      {"200 spaces before a key are within the utility's line", std::string(200, ' ') + "NUMBEROFDISCS 7\r\n",
       FillDiscs, "7"},
      {"rest of a line past 255 is skipped", std::string(255, ' ') + "NUMBEROFDISCS 7\r\n", FillDiscs, "0"},
      {"line cut at 255 characters", "FLAGFILE " + std::string(300, 'f') + "\r\nNUMBEROFDISCS 4\r\n",
       [](const FillConfig& c) { return std::to_string(c.flag_file.size()) + " " + FillDiscs(c); }, "246 4"},
      {"binary bytes", "\x00\x1b[0m \x01\r\nFLAGFILE \xfe\xff\r\nnumberofdiscs 8\r\n"s,
       [](const FillConfig& c) { return c.flag_file.str() + "|" + FillDiscs(c); }, "\xfe\xff|8"},
      {"keys of the door are skipped", "LINESPERSCREEN 3\r\nEXTPROT Z,Z,Y,z\r\n", FillDiscs, "0"},
  };
  for (const FillSettingRow& row : rows) {
    SCOPED_TRACE(row.name);
    Read(row.file);
    EXPECT_EQ(row.setting(config_), row.expected);
    EXPECT_EQ(screen_.Transcript().find("does not exist"), std::string::npos);
  }
}

constexpr std::string_view kMakeDirQuestion =
    "<clear>\r\n<14> The directory to place filled requests does not exist. Make dir ? <Y/N><15>";

struct FilledDirRow {
  const char* name;
  std::string filled_dir;  // under the home directory
  std::string keys;
  bool asks;
  const char* checked;  // the directory whose presence is checked afterwards
  bool exists_after;
};

TEST_F(FillConfigTest, FilledDirectoryCheck) {
  const std::vector<FilledDirRow> rows = {
      {"existing directory", "FILLED", "", false, "FILLED", true},
      {"existing directory, written with its backslash", "FILLED\\", "", false, "FILLED", true},
      {"existing directory in another case", "filled", "", false, "FILLED", true},
      {"Y makes it", "NEWDIR", "Y", true, "NEWDIR", true},
      {"y makes it", "NEWDIR", "y", true, "NEWDIR", true},
      {"N goes on without it", "NEWDIR", "N", true, "NEWDIR", false},
      {"n goes on without it", "NEWDIR", "n", true, "NEWDIR", false},
      {"other keys before Y", "NEWDIR", "x1 \rQy", true, "NEWDIR", true},
      {"an extended key's scan code is no answer", "NEWDIR", "\0Yn"s, true, "NEWDIR", false},
  };
  for (const FilledDirRow& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(home_.File("NEWDIR"));
    fs::remove(screens_.File("screen.txt"));
    screen_.keys.assign(row.keys.begin(), row.keys.end());
    const fs::path before = fs::current_path();
    Read("FILLEDDIR C:\\" + row.filled_dir + "\r\n");
    EXPECT_EQ(screen_.Transcript(), row.asks ? std::string(kMakeDirQuestion) : std::string("<clear>"));
    EXPECT_TRUE(screen_.keys.empty()) << screen_.keys.size() << " keys left";
    EXPECT_EQ(fs::is_directory(home_.File(row.checked)), row.exists_after);
    EXPECT_EQ(fs::current_path(), before);
  }
}

using FillConfigDeathTest = FillConfigTest;

TEST_F(FillConfigDeathTest, MissingConfigurationHaltsTheUtility) {
  struct Row {
    const char* name;
    bool as_directory;
  };
  for (const Row row : {Row{"no file", false}, Row{"a directory", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove(screens_.File("screen.txt"));
    fs::remove_all(home_.File("TOLVN.CFG"));
    if (row.as_directory) fs::create_directory(home_.File("TOLVN.CFG"));
    EXPECT_EXIT(ReadFillConfig(config_, screen_), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(screen_.Transcript(), "<clear>TOLVN.CFG not found. Run Drevik.exe from Tolvane home dir.\r\n");
  }
}

TEST_F(FillConfigDeathTest, FailedMakeDirHaltsTheUtility) {
  home_.Write("TOLVN.CFG", "FILLEDDIR C:\\NOPARENT\\FILLED\r\n");
  screen_.keys = {'q', 'Y'};
  EXPECT_EXIT(ReadFillConfig(config_, screen_), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(screen_.Transcript(), std::string(kMakeDirQuestion) + "\r\nError making directory. Halting Fill Requests.");
  EXPECT_FALSE(fs::exists(home_.File("NOPARENT")));
}

}  // namespace
}  // namespace door
