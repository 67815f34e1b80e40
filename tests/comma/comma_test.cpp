#include "comma/comma.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

// What a terminal shows for the 32 characters 196 of the rule line.
std::string Rule() {
  std::string rule;
  for (int i = 0; i < 32; ++i) rule += "\xe2\x94\x80";
  return rule;
}

const std::string kBanner = "\033[2J\n\033[1;32mBrisval v1.0\n";
const std::string kEnd = "\033[0;37m\n";
std::string RuleLine() { return "\033[0;34m" + Rule() + "\n"; }

// The text as a regular expression that matches exactly it.
std::string RegexQuote(std::string_view text) {
  static const std::regex special(R"([\[\]\\.^$|()*+?{}])");
  return std::regex_replace(std::string(text), special, "\\$&");
}

// ---------------------------------------------------------------------------
// The move step on single lines.

struct AlignRow {
  const char* name;
  std::string line;
  std::string expected;
};

TEST(AlignSizeTest, PutsTheSizesLastDigitInColumn20) {
  const std::vector<AlignRow> rows = {
      {"size already ending in column 20 stays", "FILENAME.ZIP 1234567 01-01-95 Desc",
       "FILENAME.ZIP 1234567 01-01-95 Desc"},
      {"size after a short name moves right by the blanks inserted", "A.ZIP 1234 01-01-95 Desc",
       "A.ZIP" + Blanks(11) + "1234 01-01-95 Desc"},
      {"size ending past column 20 moves left by deleting after the name", "FILE.ZIP" + Blanks(8) + "123456 01-01-95",
       "FILE.ZIP" + Blanks(6) + "123456 01-01-95"},
      // "12" occurs first in the name (columns 2-3), so the shift is measured
      // from there: 17 blanks go in and the size itself lands far to the right.
      {"size digits also inside the name are looked up there", "V12.ZIP 12 01-01-95",
       "V12.ZIP" + Blanks(18) + "12 01-01-95"},
      {"text after the name without digits is left as it is", "README.TXT   Read this 1st",
       "README.TXT   Read this 1st"},
      {"a name followed only by blanks is left as it is", "FILE.ZIP   ", "FILE.ZIP   "},
      {"a line without a blank is left as it is", "NOBLANK12345678901234", "NOBLANK12345678901234"},
      // Deleting the two characters the size is too far right would eat its
      // first digit; only the blank between name and size can go.
      {"a too long size never loses a digit", "FILENAME.ZIP 123456789 01-01-95", "FILENAME.ZIP123456789 01-01-95"},
      {"a size of 8 digits after a 12-character name joins the name", "FILENAME.ZIP 12345678 x",
       "FILENAME.ZIP12345678 x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(comma::AlignSize(row.line), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Which lines get the comma, and where.

struct LineRow {
  const char* name;
  std::string line;
  bool move;
  std::string expected;
};

TEST(FormatListingLineTest, InsertsTheCommaOnEntryLinesOnly) {
  const std::string long_name = "LONGNAME.ZIP  1234567";  // 21 characters
  const std::vector<LineRow> rows = {
      {"first character '!' is an entry line", "!FILE.ZIP       12345 desc", false, "!FILE.ZIP       1,2345 desc"},
      {"first character 'z' is an entry line", "zfile.zip       12345 desc", false, "zfile.zip       1,2345 desc"},
      {"first character '{' is not", "{header line that is long enough", false, "{header line that is long enough"},
      {"a description line starting with a blank is not", "                  continued text", false,
       "                  continued text"},
      {"a frame character above 127 is not", "\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd",
       false, "\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd"},
      {"a control character is not", "\tFILE.ZIP       12345", false, "\tFILE.ZIP       12345"},
      {"an empty line is not", "", false, ""},
      {"18th character already a comma is not", "FILE.ZIP      123,456 desc", false, "FILE.ZIP      123,456 desc"},
      {"18 characters: the comma goes before the 18th", "ABCDEFGHIJKLMNOPQR", false, "ABCDEFGHIJKLMNOPQ,R"},
      {"17 characters: the comma becomes the 18th at the end", "ABCDEFGHIJKLMNOPQ", false, "ABCDEFGHIJKLMNOPQ,"},
      {"shorter than 17: the comma goes at the end", "FOO.ZIP", false, "FOO.ZIP,"},
      {"a single character gets the comma too", "X", false, "X,"},
      {"size in columns 14-20: comma between thousands and hundreds", "FILENAME.ZIP 1234567 01-01-95 Desc", true,
       "FILENAME.ZIP 1234,567 01-01-95 Desc"},
      {"move then comma on a short name", "A.ZIP 1234 01-01-95", true, "A.ZIP" + Blanks(11) + "1,234 01-01-95"},
      {"move leaves a line that already has its comma alone", "A.ZIP 12345678901,23", true, "A.ZIP 12345678901,23"},
      {"move leaves a description line alone", " A.ZIP 1234", true, " A.ZIP 1234"},
      {"move on a line without a size only adds the comma", "README.TXT   Read this first", true,
       "README.TXT   Read, this first"},
      {"move on a line without a blank only adds the comma", "NOBLANKATALLINTHISLINE", true,
       "NOBLANKATALLINTHI,SLINE"},
      {"size ending in column 21 with move moves left by one", long_name + " x", true, "LONGNAME.ZIP 1234,567 x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(comma::FormatListingLine(row.line, row.move), row.expected);
  }
}

TEST(FormatListingLineTest, IsEntryLineAgreesWithTheCommaRule) {
  EXPECT_TRUE(comma::IsEntryLine("!"));
  EXPECT_TRUE(comma::IsEntryLine("z"));
  EXPECT_FALSE(comma::IsEntryLine(" "));
  EXPECT_FALSE(comma::IsEntryLine("{"));
  EXPECT_FALSE(comma::IsEntryLine(""));
  EXPECT_TRUE(comma::IsEntryLine("ABCDEFGHIJKLMNOPQ"));
  EXPECT_FALSE(comma::IsEntryLine("ABCDEFGHIJKLMNOPQ,"));
}

// ---------------------------------------------------------------------------
// The program over a temporary current directory.

struct RunResult {
  int exit_code;
  std::string output;
};

RunResult RunProgram(std::vector<const char*> args) {
  args.insert(args.begin(), "comma");
  RunResult result{0, {}};
  result.exit_code = comma::RunComma(static_cast<int>(args.size()), args.data(),
                                     [&](std::string_view bytes) { result.output.append(bytes); });
  return result;
}

void Discard(std::string_view) {}

// Runs the program where it may end through the run-time error report.
void RunToTheEnd(std::vector<const char*> args) {
  args.insert(args.begin(), "comma");
  comma::RunComma(static_cast<int>(args.size()), args.data(), Discard);
}

class CommaProgramTest : public testing::Test {
 protected:
  CommaProgramTest() : cwd_(dir_.path()) {}
  TempDir dir_;
  ScopedCurrentDir cwd_;
};

TEST_F(CommaProgramTest, WithoutArgumentsShowsTheHelpAndEndsWithCode1) {
  const RunResult result = RunProgram({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, kBanner +
                               "\033[1;37mThis program will place a ',' at space 18 in a sffiles.bbs type list.\n"
                               "Command line:\033[1;35m Comma <file name> <move>\n"
                               "\033[1;37m\"*\" Wildcards can be used in the file name.\n"
                               "\033[1;37mYou can use option 'move' if file sizes need to be moved.\n");
}

TEST_F(CommaProgramTest, APatternMatchingNothingProcessesNothingAndEndsWithCode0) {
  dir_.Write("LIST.BBS", "A.ZIP 1234 x\r\n");
  const RunResult result = RunProgram({"*.LST", "move"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, kBanner + RuleLine() + kEnd);
  EXPECT_EQ(dir_.Read("LIST.BBS"), "A.ZIP 1234 x\r\n");
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

TEST_F(CommaProgramTest, ReportsEachFileInDirectoryOrderInABrightColour) {
  dir_.Write("B.BBS", "B.ZIP 1\r\n");
  dir_.Write("A.BBS", "A.ZIP 1\r\n");
  const RunResult result = RunProgram({"*.BBS"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string working = "\033\\[1;3[1-7]mWorking on file: ";
  const std::regex expected(RegexQuote(kBanner + RuleLine()) + working + "A\\.BBS\n" + working + "B\\.BBS\n" +
                            RegexQuote(kEnd));
  EXPECT_TRUE(std::regex_match(result.output, expected)) << result.output;
  EXPECT_EQ(dir_.Read("A.BBS"), "A.ZIP 1,\r\n");
  EXPECT_EQ(dir_.Read("B.BBS"), "B.ZIP 1,\r\n");
}

TEST_F(CommaProgramTest, WritesAHostFileNameAsItIs) {
  const std::string name = "\xc3\x85RET.BBS";  // "ÅRET.BBS" in UTF-8
  dir_.Write(name, "X\r\n");
  const RunResult result = RunProgram({"*.BBS"});
  EXPECT_NE(result.output.find("mWorking on file: " + name + "\n"), std::string::npos) << result.output;
  EXPECT_EQ(dir_.Read(name), "X,\r\n");
}

struct MoveRow {
  const char* name;
  std::vector<const char*> options;
  std::string expected;
};

TEST_F(CommaProgramTest, MoveIsTheFirstFourCharactersOfArgument2InCapitals) {
  const std::string moved = "A.ZIP" + Blanks(11) + "1,234 01-01-95\r\n";
  const std::string kept = "A.ZIP 1234 01-01-,95\r\n";
  const std::vector<MoveRow> rows = {
      {"move", {"move"}, moved},      {"MOVE", {"MOVE"}, moved},     {"Move", {"Move"}, moved},
      {"moveit", {"moveit"}, moved},  {"mov", {"mov"}, kept},        {"xmove", {"xmove"}, kept},
      {"no option", {}, kept},        {"empty option", {""}, kept},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.Write("LIST.BBS", "A.ZIP 1234 01-01-95\r\n");
    std::vector<const char*> args = {"LIST.BBS"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    EXPECT_EQ(RunProgram(args).exit_code, 0);
    EXPECT_EQ(dir_.Read("LIST.BBS"), row.expected);
  }
}

struct FileRow {
  const char* name;
  std::string input;
  bool move;
  std::string expected;
};

// What ANSI editors leave after a file's text: the end-of-file mark, a
// comment block and a 128-byte SAUCE record, whose binary fields hold line
// ends, NULs, further marks and bytes above 127.
std::string SauceTail() {
  const std::string comment = "COMNT" + std::string("Uploaded to the board in 1995") + std::string(35, ' ');
  std::string record = "SAUCE00";
  record += "Demo listing" + std::string(23, ' ');  // title
  record += "SysOp" + std::string(15, ' ');  // author
  record += "Tolvane" + std::string(13, ' ');  // group
  record += "19950101";  // date
  record += std::string("\x1a\x0d\x0a\x00", 4);  // file size
  record += std::string("\x01\x00\x50\x00\x19\x00\x00\x00\x00\x00", 10);  // data and file type, TInfo1-4
  record += std::string("\x01\x11", 2);  // comment lines, flags
  record += "IBM VGA" + std::string(15, '\0');  // font name
  return "\x1a" + comment + record;
}

TEST_F(CommaProgramTest, RewritesTheListingWithCrLfLineEnds) {
  ASSERT_EQ(SauceTail().size(), 1u + 5u + 64u + 128u);  // mark, comment block, record
  std::string long_sauce_tail = SauceTail();
  for (int i = 0; long_sauce_tail.size() < 40000; ++i) long_sauce_tail += static_cast<char>((i * 37) & 0xFF);
  const std::string long_tail(300 - 17, 'x');
  const std::string long_line = "LONG.ZIP    12345" + long_tail;  // 300 characters
  const std::vector<FileRow> rows = {
      {"CR LF input", "A.ZIP 1\r\n continued\r\n\r\nB.ZIP 2\r\n", false, "A.ZIP 1,\r\n continued\r\n\r\nB.ZIP 2,\r\n"},
      {"LF input", "A.ZIP 1\n continued\n\nB.ZIP 2\n", false, "A.ZIP 1,\r\n continued\r\n\r\nB.ZIP 2,\r\n"},
      {"no final line end", "A.ZIP 1\r\nB.ZIP 2", false, "A.ZIP 1,\r\nB.ZIP 2,\r\n"},
      {"0x1A ends the text; it and what follows stay as they are", "A.ZIP 1\r\n\x1a" "B.ZIP 2\r\n", false,
       "A.ZIP 1,\r\n\x1a" "B.ZIP 2\r\n"},
      {"a SAUCE record after the text is kept byte for byte", "A.ZIP 1234 01-01-95\r\n desc\r\n" + SauceTail(), true,
       "A.ZIP" + Blanks(11) + "1,234 01-01-95\r\n desc\r\n" + SauceTail()},
      {"a tail longer than a read, with more marks in it", "B.ZIP 2\r\n" + long_sauce_tail, false,
       "B.ZIP 2,\r\n" + long_sauce_tail},
      {"a mark inside a line ends the line there", "A.ZIP 1\x1a" "B.ZIP 2\r\n", false,
       "A.ZIP 1,\r\n\x1a" "B.ZIP 2\r\n"},
      {"a mark at the start: nothing is text", SauceTail(), true, SauceTail()},
      {"an empty listing stays empty", "", false, ""},
      {"a 300-character line is kept whole", long_line + "\r\n", false,
       "LONG.ZIP    12345," + long_tail + "\r\n"},
      {"a 300-character line is kept whole with move", long_line + "\r\n", true,
       "LONG.ZIP" + Blanks(7) + "12,345" + long_tail + "\r\n"},
      {"a 300-character description line is kept whole", " " + std::string(299, 'd') + "\r\n", false,
       " " + std::string(299, 'd') + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.Write("LIST.BBS", row.input);
    std::vector<const char*> args = {"LIST.BBS"};
    if (row.move) args.push_back("move");
    EXPECT_EQ(RunProgram(args).exit_code, 0);
    EXPECT_EQ(dir_.Read("LIST.BBS"), row.expected);
    EXPECT_FALSE(dir_.Exists("work.tmp"));
  }
}

TEST_F(CommaProgramTest, RunningTwiceAddsNoSecondComma) {
  dir_.Write("LIST.BBS", "A.ZIP 1234 01-01-95 Desc\r\n desc\r\nFILENAME.ZIP 1234567 01-01-95\r\n");
  ASSERT_EQ(RunProgram({"LIST.BBS", "move"}).exit_code, 0);
  const std::string once = dir_.Read("LIST.BBS");
  EXPECT_EQ(once, "A.ZIP" + Blanks(11) + "1,234 01-01-95 Desc\r\n desc\r\nFILENAME.ZIP 1234,567 01-01-95\r\n");
  ASSERT_EQ(RunProgram({"LIST.BBS", "move"}).exit_code, 0);
  EXPECT_EQ(dir_.Read("LIST.BBS"), once);
  ASSERT_EQ(RunProgram({"LIST.BBS"}).exit_code, 0);
  EXPECT_EQ(dir_.Read("LIST.BBS"), once);
}

TEST_F(CommaProgramTest, AMatchNamedLikeTheWorkFileIsPassedOver) {
  for (const char* name : {"work.tmp", "WORK.TMP", "Work.Tmp"}) {
    SCOPED_TRACE(name);
    const std::string contents = "A.ZIP 1234 01-01-95\r\nB.ZIP 5678 01-01-95\r\n";
    dir_.Write(name, contents);
    const RunResult result = RunProgram({"*.TMP", "move"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, kBanner + RuleLine() + kEnd);
    EXPECT_EQ(dir_.Read(name), contents);
    fs::remove(dir_.File(name));
  }
}

TEST_F(CommaProgramTest, APatternWithADirectoryPartProcessesTheNamesInTheCurrentDirectory) {
  dir_.Write("sub/LIST.BBS", "S.ZIP 1\r\n");
  dir_.Write("LIST.BBS", "C.ZIP 1\r\n");
  const RunResult result = RunProgram({"sub/*.BBS"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.output.find("mWorking on file: LIST.BBS\n"), std::string::npos) << result.output;
  EXPECT_EQ(dir_.Read("LIST.BBS"), "C.ZIP 1,\r\n");
  EXPECT_EQ(dir_.Read("sub/LIST.BBS"), "S.ZIP 1\r\n");
}

// ---------------------------------------------------------------------------
// Failures end with the run-time error report and lose nothing.

using CommaFailureDeathTest = CommaProgramTest;

const std::string kListing = "A.ZIP 1234 01-01-95 Desc\r\n desc\r\n";

TEST_F(CommaFailureDeathTest, AFoundNameMissingInTheCurrentDirectoryIsError2) {
  dir_.Write("sub/LIST.BBS", kListing);
  EXPECT_EXIT(RunToTheEnd({"sub/*.BBS"}), testing::ExitedWithCode(2), "^Runtime error 2 at ");
  EXPECT_EQ(dir_.Read("sub/LIST.BBS"), kListing);
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

TEST_F(CommaFailureDeathTest, AWorkFileThatCannotBeCreatedLeavesTheListing) {
  dir_.Write("LIST.BBS", kListing);
  fs::create_directory(dir_.File("work.tmp"));
  EXPECT_EXIT(RunToTheEnd({"LIST.BBS", "move"}), testing::ExitedWithCode(5), "^Runtime error 5 at ");
  EXPECT_EQ(dir_.Read("LIST.BBS"), kListing);
  EXPECT_TRUE(fs::is_directory(dir_.File("work.tmp")));  // not ours to remove
}

TEST_F(CommaFailureDeathTest, AWorkFileThatCannotBeWrittenIsRemovedAndLeavesTheListing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  dir_.Write("LIST.BBS", kListing);
  fs::create_symlink("/dev/full", dir_.File("work.tmp"));
  EXPECT_EXIT(RunToTheEnd({"LIST.BBS", "move"}), testing::ExitedWithCode(101), "^Runtime error 101 at ");
  // A listing replaced by the work file would now be the link to /dev/full.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.File("LIST.BBS"))));
  EXPECT_EQ(dir_.Read("LIST.BBS"), kListing);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.File("work.tmp"))));
}

// Makes a file immutable for the life of the object, so renaming over it fails.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFile() {
    if (set_) {
      int flags = 0;
      if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) close(fd_);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(CommaFailureDeathTest, AWorkFileThatCannotBeRenamedIsRemovedAndLeavesTheListing) {
  dir_.Write("LIST.BBS", kListing);
  const ImmutableFile immutable(dir_.File("LIST.BBS"));
  if (!immutable.set()) GTEST_SKIP() << "cannot make a file immutable here";
  EXPECT_EXIT(RunToTheEnd({"LIST.BBS", "move"}), testing::ExitedWithCode(5), "^Runtime error 5 at ");
  EXPECT_EQ(dir_.Read("LIST.BBS"), kListing);
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

TEST_F(CommaFailureDeathTest, AnUnwritableCurrentDirectoryLeavesTheListing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  dir_.Write("LIST.BBS", kListing);
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EXIT(RunToTheEnd({"LIST.BBS", "move"}), testing::ExitedWithCode(5), "^Runtime error 5 at ");
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(dir_.Read("LIST.BBS"), kListing);
  EXPECT_FALSE(dir_.Exists("work.tmp"));
}

}  // namespace
