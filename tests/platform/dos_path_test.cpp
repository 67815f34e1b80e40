#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using platform::DosError;
using platform::DriveTable;
using platform::ResolveDosPath;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

TEST(ParseDriveTable, ReadsLetterEqualsDirectoryEntries) {
  struct Row {
    const char* name;
    const char* text;
    DriveTable expected;
  } rows[] = {
      {"two drives", "C=/srv/bbs;D=/media/cdrom", {{'C', "/srv/bbs"}, {'D', "/media/cdrom"}}},
      {"lower-case letter", "c=/srv/bbs", {{'C', "/srv/bbs"}}},
      {"empty", "", {}},
      {"malformed entries skipped", ";;C=/a;bad;1=/x;E=;=/y;FF=/z", {{'C', "/a"}}},
      {"later entry wins", "C=/a;c=/b", {{'C', "/b"}}},
      {"directory with spaces and equals", "D=/media/my disc=1", {{'D', "/media/my disc=1"}}},
      {"trailing separator", "C=/a;", {{'C', "/a"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::ParseDriveTable(row.text), row.expected);
  }
}

TEST(Drives, SetDrivesReplacesTheTable) {
  platform::SetDrives({{'Q', "/q"}});
  EXPECT_EQ(platform::Drives(), (DriveTable{{'Q', "/q"}}));
  platform::SetDrives({});
  EXPECT_TRUE(platform::Drives().empty());
}

class ResolveDosPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("WELCOME.RIP", "w");
    home_.Write("Dir/Sub/File.Txt", "f");
    home_.Write("BOTH.TXT", "1");
    home_.Write("Both.txt", "2");
    home_.Write("bOTH.txt", "3");
    home_.Write("\x81.TXT", "u");  // code page 437 u-umlaut
    platform::SetDrives({{'C', home_.path()}, {'D', home_.File("Dir")}});
  }
  void TearDown() override { platform::SetDrives({}); }

  TempDir home_;
};

TEST_F(ResolveDosPathTest, ResolvesDrivesAndComponentsCaseInsensitively) {
  const std::string h = home_.path();
  struct Row {
    const char* name;
    std::string dos;
    std::string expected;
  } rows[] = {
      {"exact name", "C:\\WELCOME.RIP", h + "/WELCOME.RIP"},
      {"other case finds the file", "c:\\Welcome.Rip", h + "/WELCOME.RIP"},
      {"drive without backslash is relative to its directory", "C:welcome.rip", h + "/WELCOME.RIP"},
      {"every component folded", "C:\\dir\\SUB\\file.txt", h + "/Dir/Sub/File.Txt"},
      {"second drive", "d:\\sub\\FILE.TXT", h + "/Dir/Sub/File.Txt"},
      {"missing file keeps the program's name", "C:\\dir\\New.Dat", h + "/Dir/New.Dat"},
      {"missing directory and below kept as written", "C:\\Missing\\sub\\x.dat", h + "/Missing/sub/x.dat"},
      {"exact match preferred", "C:\\Both.txt", h + "/Both.txt"},
      {"smallest of several folded matches", "C:\\both.TXT", h + "/BOTH.TXT"},
      {"dot and dot-dot kept and walked through", "C:\\dir\\.\\..\\welcome.rip", h + "/Dir/./../WELCOME.RIP"},
      {"drive alone", "C:", h},
      {"drive root", "C:\\", h},
      {"absolute host path resolved too", h + "/DIR/sub/FILE.TXT", h + "/Dir/Sub/File.Txt"},
      {"absolute path with backslashes", "\\" + h.substr(1) + "\\welcome.rip", h + "/WELCOME.RIP"},
      {"doubled separators collapse", "C:\\\\dir\\\\sub\\file.txt", h + "/Dir/Sub/File.Txt"},
      {"trailing separator kept", "C:\\dir\\sub\\", h + "/Dir/Sub/"},
      {"only ASCII letters fold", "C:\\\x9A.TXT", h + "/\x9A.TXT"},
      {"same code page 437 byte matches", "C:\\\x81.txt", h + "/\x81.TXT"},
      {"blanks padding a name to 12 are not part of it", "C:\\welcome.rip     ", h + "/WELCOME.RIP"},
      {"blanks before the dot are not part of it", "C:\\WELCOME .RIP", h + "/WELCOME.RIP"},
      {"padded directory and missing padded file", "C:\\dir  \\NEW.DAT   ", h + "/Dir/NEW.DAT"},
      {"blanks inside a name stay", "C:\\dir\\my file.txt ", h + "/Dir/my file.txt"},
      {"a name of blanks only stays as written", "C:\\dir\\   ", h + "/Dir/   "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = ResolveDosPath(row.dos);
    EXPECT_EQ(got.error, DosError::None);
    EXPECT_EQ(got.path, row.expected);
  }
}

TEST_F(ResolveDosPathTest, RelativePathsStayRelativeToTheCurrentDirectory) {
  ScopedCurrentDir here(home_.path());
  struct Row {
    const char* dos;
    const char* expected;
  } rows[] = {
      {"welcome.rip", "WELCOME.RIP"},
      {"dir\\sub\\file.txt", "Dir/Sub/File.Txt"},
      {"Dir/Sub/../SUB/file.txt", "Dir/Sub/../Sub/File.Txt"},
      {"new.dat", "new.dat"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dos);
    const auto got = ResolveDosPath(row.dos);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.path, row.expected);
  }
}

TEST_F(ResolveDosPathTest, UnmappedDriveIsPathNotFound) {
  for (const char* dos : {"E:\\FILE.DAT", "e:file.dat", "Z:"}) {
    SCOPED_TRACE(dos);
    EXPECT_EQ(ResolveDosPath(dos).error, DosError::PathNotFound);
  }
}

TEST(DosWildcardMatch, MatchesDosPatternsOnLongNames) {
  struct Row {
    const char* pattern;
    const char* name;
    bool expected;
  } rows[] = {
      {"*.*", "README", true},
      {"*.*", "a.b", true},
      {"*.*", "archive.tar.gz", true},
      {"*", "README.TXT", true},
      {"*.DAT", "callers.dat", true},
      {"*.DAT", "CALLERS.DATX", false},
      {"*.DAT", "DAT", false},
      {"*.", "README", true},
      {"*.", "readme.txt", false},
      {"README.", "readme", true},
      {"README.", "readme.1", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"A?", "A", false},
      {"DISC?.CFG", "disc1.cfg", true},
      {"DISC?.CFG", "DISC10.CFG", false},
      {"A*B", "AxxB", true},
      {"A*B", "AxxBc", false},
      {"*B*", "abc", true},
      {"*.txt", "my.file.txt", true},
      {"FILE*.*", "FILE", true},
      {"FILE*.*", "filex.zip", true},
      {"FILE*.*", "FIL", false},
      {"F?LE.*", "FILE", true},
      {"*.ZIP", "zip", false},
      {"exact.txt", "EXACT.TXT", true},
      {"exact.txt", "exact.txt2", false},
      {"**x", "abx", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::DosWildcardMatch(row.pattern, row.name), row.expected)
        << "pattern \"" << row.pattern << "\" name \"" << row.name << "\"";
  }
}

}  // namespace
