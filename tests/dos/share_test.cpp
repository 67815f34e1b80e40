#include "dos/share.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/int86.h"
#include "support/temp_dir.h"

namespace {

using dos::DosHandle;
using dos::SharedText;
using platform::SeekMethod;
using testing_support::TempDir;

constexpr std::uint16_t kFileNotFound = 2;
constexpr std::uint16_t kPathNotFound = 3;
constexpr std::uint16_t kAccessDenied = 5;
constexpr std::uint16_t kInvalidHandle = 6;
constexpr std::uint16_t kLockViolation = 33;
constexpr char kEof = '\x1A';

// Answers the DOS version call with a chosen major version and counts the calls.
class ScriptedDos final : public platform::InterruptHost {
 public:
  explicit ScriptedDos(std::uint8_t major) : major_(major) {}
  void Interrupt(std::uint8_t number, platform::Registers& regs) override {
    if (number == platform::vec::kDos && regs.ah() == platform::dosfn::kGetVersion) {
      ++version_calls;
      regs.set_al(major_);
      regs.set_ah(0);
    }
  }
  std::uint8_t PeekByte(platform::FarPointer) override { return 0; }
  void set_major(std::uint8_t major) { major_ = major; }
  int version_calls = 0;

 private:
  std::uint8_t major_;
};

// A home mapped as drive C, a DOS 5 host, and the resting open mode at each end.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseInterruptHost(&dos_);
    platform::SetDrives({{'C', home_.path()}});
    dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
    dos::ClearShareLastError();
  }
  void TearDown() override {
    dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
    platform::SetDrives({});
    platform::UseInterruptHost(nullptr);
  }

  // Leaves ShareLastError at "file not found" through a failed open.
  void PresetError() {
    ASSERT_EQ(dos::ShareOpen("C:\\NO-SUCH.FILE", platform::OpenMode::ReadOnly), dos::kNoHandle);
    ASSERT_EQ(dos::ShareLastError(), kFileNotFound);
  }

  ScriptedDos dos_{5};
  TempDir home_;
};

TEST_F(ShareTest, ShareKindsOnDosThreeAndLater) {
  struct Row {
    std::uint8_t kind;
    std::uint8_t dos5;
    std::uint8_t dos2;
  } rows[] = {
      {0, 0x20, 0x00}, {1, 0x11, 0x01}, {2, 0x02, 0x02}, {3, 0x40, 0x00}, {4, 0x41, 0x01}, {5, 0x42, 0x02},
  };
  for (std::uint8_t major : std::vector<std::uint8_t>{3, 5, 7}) {
    dos_.set_major(major);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "DOS " << int(major) << " kind " << int(row.kind));
      dos::SetShareMode(row.kind);
      EXPECT_EQ(dos::DefaultOpenMode(), row.dos5);
    }
  }
  for (std::uint8_t major : std::vector<std::uint8_t>{0, 1, 2}) {
    dos_.set_major(major);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "DOS " << int(major) << " kind " << int(row.kind));
      dos::SetShareMode(row.kind);
      EXPECT_EQ(dos::DefaultOpenMode(), row.dos2);
    }
  }
}

TEST_F(ShareTest, UnknownKindChangesNothingAndVersionIsAskedEveryCall) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const int before = dos_.version_calls;
  for (std::uint8_t kind : std::vector<std::uint8_t>{6, 7, 0xFF}) {
    SCOPED_TRACE(int(kind));
    dos::SetShareMode(kind);
    EXPECT_EQ(dos::DefaultOpenMode(), 0x42);
  }
  EXPECT_EQ(dos_.version_calls, before + 3);
  // A version change between two calls is seen by the second.
  dos_.set_major(2);
  dos::SetShareMode(dos::ShareKind::ReadDenyNone);
  EXPECT_EQ(dos::DefaultOpenMode(), 0x00);
}

// Which wrappers clear ShareLastError before the call: all but ShareOpen and ShareWrite.
TEST_F(ShareTest, SuccessfulCallsClearTheErrorExceptOpenAndWrite) {
  home_.Write("F.DAT", std::string(200, 'x'));
  struct Row {
    const char* name;
    std::uint16_t expected_after;
  } rows[] = {{"ShareOpen", kFileNotFound}, {"ShareWrite", kFileNotFound}, {"ShareCreate", 0},
              {"ShareLock", 0},             {"ShareSeek", 0},              {"ShareRead", 0},
              {"ShareClose", 0},            {"ShareClose standard", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DosHandle h = dos::ShareOpen("C:\\F.DAT", platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
    ASSERT_NE(h, dos::kNoHandle);
    PresetError();
    char buf[10];
    const std::string name = row.name;
    DosHandle other = dos::kNoHandle;
    bool closed = false;
    if (name == "ShareOpen") {
      other = dos::ShareOpen("C:\\F.DAT", platform::OpenMode::ReadOnly);
      EXPECT_NE(other, dos::kNoHandle);
    } else if (name == "ShareWrite") {
      EXPECT_EQ(dos::ShareWrite(h, "abc", 3), 3);
    } else if (name == "ShareCreate") {
      other = dos::ShareCreate("C:\\NEW.DAT");
      EXPECT_NE(other, dos::kNoHandle);
    } else if (name == "ShareLock") {
      EXPECT_EQ(dos::ShareLock(h, dos::LockFunction::Lock, 0, 10), 0);
    } else if (name == "ShareSeek") {
      EXPECT_EQ(dos::ShareSeek(h, 0, SeekMethod::FromEnd), 200u);
    } else if (name == "ShareRead") {
      EXPECT_EQ(dos::ShareRead(h, buf, sizeof buf), 10);
    } else if (name == "ShareClose") {
      dos::ShareClose(h);
      closed = true;
    } else {
      dos::ShareClose(4);
    }
    EXPECT_EQ(dos::ShareLastError(), row.expected_after);
    if (other != dos::kNoHandle) dos::ShareClose(other);
    if (!closed) dos::ShareClose(h);
  }
}

TEST_F(ShareTest, FailuresLeaveTheirDosError) {
  home_.Write("F.DAT", "abc");
  EXPECT_EQ(dos::ShareOpen("C:\\NODIR\\F.DAT", platform::OpenMode::ReadOnly), dos::kNoHandle);
  EXPECT_EQ(dos::ShareLastError(), kPathNotFound);
  EXPECT_EQ(dos::ShareCreate("C:\\NODIR\\F.DAT"), dos::kNoHandle);
  EXPECT_EQ(dos::ShareLastError(), kPathNotFound);
  EXPECT_EQ(dos::ShareRead(200, nullptr, 0), 0);
  EXPECT_EQ(dos::ShareLastError(), kInvalidHandle);
  EXPECT_EQ(dos::ShareSeek(200, 0, SeekMethod::FromStart), 0u);
  EXPECT_EQ(dos::ShareLastError(), kInvalidHandle);
  dos::ShareClose(200);
  EXPECT_EQ(dos::ShareLastError(), kInvalidHandle);

  const DosHandle a = dos::ShareOpen("C:\\F.DAT", platform::OpenMode::ReadWrite | platform::OpenMode::DenyNone);
  const DosHandle b = dos::ShareOpen("C:\\F.DAT", platform::OpenMode::ReadOnly | platform::OpenMode::DenyNone);
  ASSERT_NE(a, dos::kNoHandle);
  ASSERT_NE(b, dos::kNoHandle);
  EXPECT_EQ(dos::ShareWrite(b, "x", 1), 0);
  EXPECT_EQ(dos::ShareLastError(), kAccessDenied);
  EXPECT_EQ(dos::ShareLock(a, dos::LockFunction::Lock, 0, 2), 0);
  EXPECT_EQ(dos::ShareLock(b, dos::LockFunction::Lock, 1, 1), kLockViolation);
  EXPECT_EQ(dos::ShareLastError(), kLockViolation);
  // An unlock of a region that was not locked only sets the error.
  EXPECT_EQ(dos::ShareLock(a, dos::LockFunction::Unlock, 0, 1), kLockViolation);
  EXPECT_EQ(dos::ShareLastError(), kLockViolation);
  EXPECT_EQ(dos::ShareLock(a, dos::LockFunction::Unlock, 0, 2), 0);
  EXPECT_EQ(dos::ShareLock(b, dos::LockFunction::Lock, 1, 1), 0);
  dos::ShareClose(a);
  dos::ShareClose(b);
}

TEST_F(ShareTest, StandardHandlesAreNeverClosed) {
  for (DosHandle h = 0; h <= platform::kLastStandardHandle; ++h) {
    SCOPED_TRACE(h);
    PresetError();
    dos::ShareClose(h);
    EXPECT_EQ(dos::ShareLastError(), 0);
  }
  for (int fd : {0, 1, 2}) EXPECT_NE(fcntl(fd, F_GETFD), -1) << "fd " << fd;
}

TEST_F(ShareTest, SeekToEofMarkerStandsOnTheMarkerOfTheLastBlock) {
  struct Row {
    const char* name;
    std::string contents;
    std::uint32_t expected;
  } rows[] = {
      {"300 bytes ending in 0x1A", std::string(299, 'a') + kEof, 299},
      {"300 bytes without a marker", std::string(300, 'a'), 300},
      {"empty file", "", 0},
      {"128 bytes ending in 0x1A: the block starts at 0", std::string(127, 'a') + kEof, 127},
      {"one byte, the marker", std::string(1, kEof), 0},
      {"first marker of the last block", std::string(260, 'a') + kEof + "bc" + kEof + std::string(36, 'd'), 260},
      {"marker only in an earlier block", std::string(100, 'a') + kEof + std::string(199, 'b'), 300},
      {"256 bytes: the last block starts at 128", std::string(128, 'a') + kEof + std::string(127, 'b'), 128},
      {"129 bytes ending in 0x1A", std::string(128, 'a') + kEof, 128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("T.TXT", row.contents);
    const DosHandle h = dos::ShareOpen("C:\\T.TXT", platform::OpenMode::ReadWrite);
    ASSERT_NE(h, dos::kNoHandle);
    dos::SeekToEofMarker(h);
    EXPECT_EQ(dos::ShareSeek(h, 0, SeekMethod::FromCurrent), row.expected);
    dos::ShareClose(h);
  }
}

// A 24-bit mask of the position would send a log of 16 MiB or more back into
// its middle, where the appended text would overwrite old lines.
TEST_F(ShareTest, SeekToEofMarkerKeepsLargeFilesWhole) {
  constexpr std::uint32_t kSize = (16u << 20) + 300;
  const std::string path = home_.File("BIG.LOG");
  testing_support::WriteFile(path, "");
  ASSERT_EQ(truncate(path.c_str(), kSize), 0);
  const DosHandle h = dos::ShareOpen("C:\\BIG.LOG", platform::OpenMode::ReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  dos::SeekToEofMarker(h);
  EXPECT_EQ(dos::ShareSeek(h, 0, SeekMethod::FromCurrent), kSize);
  // With the marker as its last byte.
  ASSERT_EQ(dos::ShareSeek(h, -1, SeekMethod::FromEnd), kSize - 1);
  ASSERT_EQ(dos::ShareWrite(h, &kEof, 1), 1);
  dos::SeekToEofMarker(h);
  EXPECT_EQ(dos::ShareSeek(h, 0, SeekMethod::FromCurrent), kSize - 1);
  dos::ShareClose(h);
}

TEST_F(ShareTest, AppendReplacesTheMarkerOrAddsAtTheEnd) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  } rows[] = {
      {"trailing marker overwritten", "line 1\r\n" + std::string(1, kEof), "line 1\r\nadded\r\n"},
      {"no marker", "line 1\r\n", "line 1\r\nadded\r\n"},
      {"empty file", "", "added\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("LOG.TXT", row.before);
    SharedText log;
    log.Assign("C:\\log.txt");
    ASSERT_EQ(log.OpenAppend(), 0);
    EXPECT_EQ(log.mode(), SharedText::Mode::Writing);
    EXPECT_EQ(dos::DefaultOpenMode(), 0x02);
    log.WriteLine("added");
    log.Close();
    EXPECT_EQ(log.IoError(), 0);
    EXPECT_EQ(home_.Read("LOG.TXT"), row.after);
  }
}

TEST_F(ShareTest, AppendCreatesAMissingFile) {
  SharedText log;
  log.Assign("C:\\New.Log");
  EXPECT_EQ(log.OpenAppend(), 0);
  log.WriteLine("first");
  log.Close();
  EXPECT_EQ(home_.Read("New.Log"), "first\r\n");
  EXPECT_EQ(dos::DefaultOpenMode(), 0x02);
}

TEST_F(ShareTest, EveryOpenWorksOnDosTwo) {
  dos_.set_major(2);
  home_.Write("IN.TXT", "one\r\n");
  SharedText in, out, log;
  in.Assign("C:\\IN.TXT");
  ASSERT_EQ(in.OpenRead(), 0);
  EXPECT_EQ(in.ReadLine(), "one");
  // Read-only access, the fallback of "read, deny none".
  EXPECT_EQ(platform::DosWrite(in.handle(), "x", 1).error, platform::DosError::AccessDenied);
  in.Close();
  out.Assign("C:\\OUT.TXT");
  ASSERT_EQ(out.OpenWrite(), 0);
  out.WriteLine("two");
  out.Close();
  log.Assign("C:\\OUT.TXT");
  ASSERT_EQ(log.OpenAppend(), 0);
  log.WriteLine("three");
  log.Close();
  EXPECT_EQ(home_.Read("OUT.TXT"), "two\r\nthree\r\n");
  EXPECT_EQ(dos::DefaultOpenMode(), 0x02);
}

TEST_F(ShareTest, WrittenTextReachesTheFileIn128BytePieces) {
  SharedText out;
  out.Assign("C:\\OUT.TXT");
  ASSERT_EQ(out.OpenWrite(), 0);
  EXPECT_EQ(home_.Read("OUT.TXT"), "");
  out.Write(std::string(127, 'a'));
  EXPECT_EQ(home_.Read("OUT.TXT").size(), 0u) << "fewer than 128 bytes are held back";
  out.Write("b");
  EXPECT_EQ(home_.Read("OUT.TXT"), std::string(127, 'a') + "b");
  out.WriteLine("tail");
  EXPECT_EQ(home_.Read("OUT.TXT").size(), 128u);
  out.Write(std::string(300, 'c'));
  EXPECT_EQ(home_.Read("OUT.TXT").size(), 384u);
  out.Close();
  EXPECT_EQ(home_.Read("OUT.TXT").size(), 128u + 6 + 300);
  EXPECT_EQ(out.IoError(), 0);
}

TEST_F(ShareTest, AppendingStreamAlsoHoldsBackASmallTail) {
  home_.Write("LOG.TXT", "old\r\n");
  SharedText log;
  log.Assign("C:\\LOG.TXT");
  ASSERT_EQ(log.OpenAppend(), 0);
  log.WriteLine("new line");
  EXPECT_EQ(home_.Read("LOG.TXT"), "old\r\n");
  log.Close();
  EXPECT_EQ(home_.Read("LOG.TXT"), "old\r\nnew line\r\n");
}

TEST_F(ShareTest, DestructorDrainsAndCloses) {
  {
    SharedText out;
    out.Assign("C:\\OUT.TXT");
    ASSERT_EQ(out.OpenWrite(), 0);
    out.Write("unsaved");
  }
  EXPECT_EQ(home_.Read("OUT.TXT"), "unsaved");
}

TEST_F(ShareTest, AssignTouchesNoFile) {
  SharedText t;
  t.Assign("C:\\NEVER.TXT");
  EXPECT_EQ(t.handle(), dos::kNoHandle);
  EXPECT_EQ(t.mode(), SharedText::Mode::Closed);
  EXPECT_EQ(t.name(), "C:\\NEVER.TXT");
  EXPECT_FALSE(home_.Exists("NEVER.TXT"));
}

TEST_F(ShareTest, FailedOpenLeavesTheStreamClosed) {
  struct Row {
    const char* name;
    const char* path;
    int which;  // 0 read, 1 write, 2 append
    std::uint16_t expected;
  } rows[] = {
      {"read of a missing file", "C:\\NONE.TXT", 0, kFileNotFound},
      {"read in a missing directory", "C:\\NODIR\\NONE.TXT", 0, kPathNotFound},
      {"read of a directory", "C:\\SUB", 0, kAccessDenied},
      {"write in a missing directory", "C:\\NODIR\\NONE.TXT", 1, kPathNotFound},
      {"write over a directory", "C:\\SUB", 1, kAccessDenied},
      {"append in a missing directory", "C:\\NODIR\\NONE.TXT", 2, kPathNotFound},
      {"append on an unmapped drive", "Q:\\NONE.TXT", 2, kPathNotFound},
  };
  home_.Write("SUB/X", "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SharedText t;
    t.Assign(row.path);
    const std::uint16_t result = row.which == 0 ? t.OpenRead() : row.which == 1 ? t.OpenWrite() : t.OpenAppend();
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(t.handle(), dos::kNoHandle);
    EXPECT_EQ(t.mode(), SharedText::Mode::Closed);
    EXPECT_EQ(dos::DefaultOpenMode(), 0x02);
    EXPECT_TRUE(t.Eof());
    EXPECT_EQ(t.ReadLine(), "");
  }
}

TEST_F(ShareTest, ReadsLinesTheDosWay) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string contents;
    std::size_t max;
    V lines;
  } rows[] = {
      {"CR LF", "one\r\ntwo\r\n", 255, V{"one", "two"}},
      {"LF", "one\ntwo\n", 255, V{"one", "two"}},
      {"mixed and empty lines", "a\n\r\n\nb\r\n", 255, V{"a", "", "", "b"}},
      {"lone CR is data", "a\rb\r\nc", 255, V{"a\rb", "c"}},
      {"CR at the very end is data", "a\r", 255, V{"a\r"}},
      {"CR CR LF", "a\r\r\nb", 255, V{"a\r", "b"}},
      {"0x1A ends the input", "one\r\ntw" + std::string(1, kEof) + "o\r\nthree\r\n", 255, V{"one", "tw"}},
      {"0x1A at a line start", "one\r\n" + std::string(1, kEof) + "two\r\n", 255, V{"one"}},
      {"0x1A between CR and LF", "one\r" + std::string(1, kEof) + "\n", 255, V{"one\r"}},
      {"last line without a line end", "one\r\ntwo", 255, V{"one", "two"}},
      {"longer line cut, rest skipped", "abcdefgh\r\nxy\r\n", 3, V{"abc", "xy"}},
      {"exactly max", "abc\r\n", 3, V{"abc"}},
      {"empty file", "", 255, V{}},
      {"one empty line", "\r\n", 255, V{""}},
      {"binary bytes", std::string("\x00\xFF\x81\x1B[0m", 7) + "\r\n", 255, V{std::string("\x00\xFF\x81\x1B[0m", 7)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("IN.TXT", row.contents);
    SharedText in;
    in.Assign("C:\\IN.TXT");
    ASSERT_EQ(in.OpenRead(), 0);
    V got;
    while (!in.Eof()) got.push_back(in.ReadLine(row.max));
    EXPECT_EQ(got, row.lines);
    EXPECT_EQ(in.ReadLine(), "");
    EXPECT_EQ(in.IoError(), 0);
  }
}

TEST_F(ShareTest, ReadCharStopsAtTheLineEnd) {
  home_.Write("IN.TXT", "ab\r\nc");
  SharedText in;
  in.Assign("C:\\IN.TXT");
  ASSERT_EQ(in.OpenRead(), 0);
  char c = 0;
  EXPECT_TRUE(in.ReadChar(c));
  EXPECT_EQ(c, 'a');
  EXPECT_TRUE(in.ReadChar(c));
  EXPECT_EQ(c, 'b');
  EXPECT_TRUE(in.Eoln());
  EXPECT_FALSE(in.ReadChar(c));
  EXPECT_FALSE(in.Eof());
  EXPECT_EQ(in.ReadLine(), "");
  EXPECT_FALSE(in.Eoln());
  EXPECT_EQ(in.ReadLine(), "c");
  EXPECT_TRUE(in.Eof());
  EXPECT_TRUE(in.Eoln());
}

// Reading fills far more than 128 bytes at a time; a CR LF split across two
// fills is still one line end.
TEST_F(ShareTest, LinesAcrossBufferFillsStayWhole) {
  std::string contents(SharedText::kReadBufferSize - 1, 'x');
  contents += "\r\nnext\r\n";
  std::vector<std::string> expected = {contents.substr(0, SharedText::kReadBufferSize - 1), "next"};
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.');
    contents += line + (i % 2 ? "\n" : "\r\n");
    expected.push_back(line);
  }
  home_.Write("BIG.TXT", contents);
  SharedText in;
  in.Assign("C:\\BIG.TXT");
  ASSERT_EQ(in.OpenRead(), 0);
  std::vector<std::string> got;
  while (!in.Eof()) got.push_back(in.ReadLine(SharedText::kReadBufferSize));
  EXPECT_EQ(got, expected);
}

// The line rules hold wherever a fill boundary falls: the first line's length
// moves the CR, LF and 0x1A of the second across the end of the first fill.
TEST_F(ShareTest, LineRulesHoldAtEveryFillBoundary) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string tail;
    V lines;
  } rows[] = {
      {"CR LF", "ab\r\ncd\r\n", V{"ab", "cd"}},
      {"lone CR", "a\rb\nc", V{"a\rb", "c"}},
      {"CR CR LF", "a\r\r\nb", V{"a\r", "b"}},
      {"CR at the end", "ab\r", V{"ab\r"}},
      {"0x1A", "ab" + std::string(1, kEof) + "\r\nzz", V{"ab"}},
  };
  const std::size_t fill = SharedText::kReadBufferSize;
  for (const auto& row : rows) {
    for (std::size_t first = fill - 8; first <= fill + 2; ++first) {
      SCOPED_TRACE(std::string(row.name) + ", first line of " + std::to_string(first));
      const std::string filler(first, 'x');
      home_.Write("EDGE.TXT", filler + "\r\n" + row.tail);
      SharedText in;
      in.Assign("C:\\EDGE.TXT");
      ASSERT_EQ(in.OpenRead(), 0);
      V got;
      while (!in.Eof()) got.push_back(in.ReadLine(2 * fill));
      V expected{filler};
      expected.insert(expected.end(), row.lines.begin(), row.lines.end());
      EXPECT_EQ(got, expected);
    }
  }
}

// A scan over the buffered text ends where reading ends, at a 0x1A, and
// what it skips is read no more.
TEST_F(ShareTest, BufferedTextEndsAtTheMarker) {
  home_.Write("IN.TXT", std::string("ab\r\ncd") + kEof + "ef\r\n");
  SharedText in;
  in.Assign("C:\\IN.TXT");
  EXPECT_EQ(in.Buffered(), "");
  EXPECT_EQ(in.IoError(), dos::kFileNotOpen);
  ASSERT_EQ(in.OpenRead(), 0);
  EXPECT_EQ(in.Buffered(), "ab\r\ncd");
  in.Skip(4);
  EXPECT_EQ(in.Buffered(), "cd");
  in.Skip(100);
  EXPECT_EQ(in.Buffered(), "");
  EXPECT_TRUE(in.Eof());
  EXPECT_EQ(in.ReadLine(), "");
  EXPECT_EQ(in.IoError(), 0);
}

TEST_F(ShareTest, ReadStreamOpensForReadingOnly) {
  home_.Write("IN.TXT", "x\r\n");
  SharedText in;
  in.Assign("C:\\in.txt");
  ASSERT_EQ(in.OpenRead(), 0);
  EXPECT_EQ(in.mode(), SharedText::Mode::Reading);
  EXPECT_EQ(dos::DefaultOpenMode(), 0x02);
  EXPECT_EQ(platform::DosWrite(in.handle(), "y", 1).error, platform::DosError::AccessDenied);
  in.Write("y");
  EXPECT_EQ(in.IoError(), dos::kFileNotOpenForOutput);
  in.Close();
  EXPECT_EQ(in.handle(), dos::kNoHandle);
  EXPECT_EQ(home_.Read("IN.TXT"), "x\r\n");
}

TEST_F(ShareTest, WriteLineEndsWithCrLf) {
  SharedText out;
  out.Assign("C:\\OUT.TXT");
  ASSERT_EQ(out.OpenWrite(), 0);
  out.WriteLine("abc");
  out.WriteLine();
  out.Write("x");
  out.WriteLine(std::string("\x00\xFE", 2));
  out.Close();
  EXPECT_EQ(home_.Read("OUT.TXT"), std::string("abc\r\n\r\nx\x00\xFE\r\n", 12));
  // Reading from a writing stream is refused and noted.
  ASSERT_EQ(out.OpenWrite(), 0);
  EXPECT_EQ(out.ReadLine(), "");
  EXPECT_EQ(out.IoError(), dos::kFileNotOpenForInput);
}

TEST_F(ShareTest, OpenWriteTruncates) {
  home_.Write("OUT.TXT", "old contents\r\n");
  SharedText out;
  out.Assign("C:\\OUT.TXT");
  ASSERT_EQ(out.OpenWrite(), 0);
  out.WriteLine("new");
  out.Close();
  EXPECT_EQ(home_.Read("OUT.TXT"), "new\r\n");
}

// The full disk shows only in IoError: ShareLastError is cleared by the close.
TEST_F(ShareTest, FullDiskIsIoError101) {
  SharedText out;
  out.Assign("/dev/full");
  ASSERT_EQ(out.OpenWrite(), 0);
  out.Write(std::string(100, 'a'));
  EXPECT_EQ(out.IoError(), 0);
  out.Write(std::string(100, 'a'));
  EXPECT_EQ(out.IoError(), dos::kDiskWriteError);
  out.Close();
  EXPECT_EQ(out.IoError(), dos::kDiskWriteError);
  EXPECT_EQ(dos::ShareLastError(), 0);
  EXPECT_EQ(out.handle(), dos::kNoHandle);
  // A fresh open starts with no error.
  ASSERT_EQ(out.OpenWrite(), 0);
  EXPECT_EQ(out.IoError(), 0);
  out.Write("a");
  out.Close();
  EXPECT_EQ(out.IoError(), dos::kDiskWriteError);
}

// Address 0 of this process is not mapped, so reading its memory file fails.
TEST_F(ShareTest, FailedFillEndsTheInputAndKeepsTheDosError) {
  SharedText in;
  in.Assign("/proc/self/mem");
  ASSERT_EQ(in.OpenRead(), 0);
  EXPECT_TRUE(in.Eof());
  EXPECT_EQ(in.ReadLine(), "");
  EXPECT_EQ(in.IoError(), platform::Code(platform::DosError::ReadFault));
  EXPECT_EQ(dos::ShareLastError(), platform::Code(platform::DosError::ReadFault));
}

TEST_F(ShareTest, TwoStreamsShareOneFile) {
  home_.Write("LOG.TXT", "");
  SharedText writer, reader;
  writer.Assign("C:\\LOG.TXT");
  reader.Assign("C:\\LOG.TXT");
  ASSERT_EQ(writer.OpenAppend(), 0);
  ASSERT_EQ(reader.OpenRead(), 0);
  writer.WriteLine(std::string(126, 'w'));  // exactly one 128-byte piece
  EXPECT_EQ(reader.ReadLine(), std::string(126, 'w'));
  EXPECT_TRUE(reader.Eof());
}

// Two nodes logging at once: each stream opened before the other wrote, each
// line lands after the other's instead of over it. With a trailing 0x1A the
// first line still replaces the marker.
TEST_F(ShareTest, AppendingStreamsNeverOverwriteEachOther) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  } rows[] = {
      {"no marker", "old\r\n", "old\r\nfirst\r\nsecond\r\n"},
      {"empty file", "", "first\r\nsecond\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("NODES.LOG", row.before);
    SharedText late, early;
    late.Assign("C:\\NODES.LOG");
    early.Assign("C:\\NODES.LOG");
    ASSERT_EQ(late.OpenAppend(), 0);
    ASSERT_EQ(early.OpenAppend(), 0);
    early.WriteLine("first");
    early.Close();
    late.WriteLine("second");
    late.Close();
    EXPECT_EQ(home_.Read("NODES.LOG"), row.after);
  }
  home_.Write("NODES.LOG", "old\r\n" + std::string(1, kEof));
  SharedText one;
  one.Assign("C:\\NODES.LOG");
  ASSERT_EQ(one.OpenAppend(), 0);
  one.WriteLine("new");
  one.Close();
  EXPECT_EQ(home_.Read("NODES.LOG"), "old\r\nnew\r\n");
}

}  // namespace
