/*
 * Runs the DOS-style file calls against real files in a temporary directory that stands in for
 * drive C, and checks each result twice where it can: by the DOS error and value, and by what the
 * host sees in that directory. The base fixture maps the drive before a test and afterwards closes
 * the recorded handles and clears the mapping; a derived fixture adds a fixed set of names for the
 * search tests. The tests share no files, but the drive map, the handle table and the current
 * directory belong to the process, so each test has to leave them as it found them. Locks are
 * tried between two handles of one process and between a forked child and its parent.
 */
#include "platform/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "support/temp_dir.h"

namespace {

using platform::DosClose;
using platform::DosCreate;
using platform::DosError;
using platform::DosHandle;
using platform::DosLock;
using platform::DosOpen;
using platform::DosRead;
using platform::DosSeek;
using platform::DosUnlock;
using platform::DosWrite;
using platform::SeekMethod;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;
namespace OpenMode = platform::OpenMode;
namespace FileAttribute = platform::FileAttribute;

// A temporary home mapped as drive C, with every handle a test opened closed at the end.
class DosFileTest : public ::testing::Test {
 protected:
  // Must come before the first "C:\\" path of a test, since an unmapped drive answers
  // PathNotFound.
  void SetUp() override { platform::SetDrives({{'C', home_.path()}}); }
  void TearDown() override {
    // A test may have closed its handles already.
    for (DosHandle h : opened_) (void)DosClose(h);
    // The map is not part of the fixture object, so without this it would still point at this
    // test's directory when the next test starts.
    platform::SetDrives({});
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the caller goes on with kNoHandle, which the later calls refuse; only a
  // successful handle is recorded for closing.
  DosHandle Open(const std::string& path, std::uint8_t mode) {
    const auto r = DosOpen(path, mode);
    EXPECT_EQ(r.error, DosError::None) << "opening " << path;
    if (r.ok()) opened_.push_back(r.value);
    return r.value;
  }
  // Follows the same rules as Open. An existing file of that name, in whatever case, is emptied,
  // so a test that wants its contents must not come through here.
  DosHandle Create(const std::string& path) {
    const auto r = DosCreate(path);
    EXPECT_EQ(r.error, DosError::None) << "creating " << path;
    if (r.ok()) opened_.push_back(r.value);
    return r.value;
  }
  // Reads from the current position, not from the start, and leaves the position at the end. A
  // read error ends the loop just as a count of 0 does, so the caller sees a shorter string and no
  // error.
  std::string ReadAll(DosHandle h) {
    std::string out;
    char buf[64];
    for (;;) {
      const auto r = DosRead(h, buf, sizeof buf);
      if (!r.ok() || r.value == 0) break;
      out.append(buf, r.value);
    }
    return out;
  }

  TempDir home_;
  // Kept in the order of opening; a test that closes a handle itself and then gets the same number
  // again has to take the old entry out.
  std::vector<DosHandle> opened_;
};

TEST_F(DosFileTest, CreateWriteSeekReadRoundTrip) {
  const DosHandle h = Create("C:\\DATA.BIN");
  ASSERT_NE(h, platform::kNoHandle);
  const auto w = DosWrite(h, "hello world", 11);
  EXPECT_EQ(w.error, DosError::None);
  EXPECT_EQ(w.value, 11u);
  EXPECT_EQ(DosSeek(h, 6, SeekMethod::FromStart).value, 6u);
  EXPECT_EQ(ReadAll(h), "world");
  // ReadAll has left the position at 11. The end gives 11 - 5 = 6, and the seek after it starts
  // from there: 6 + 2 = 8.
  EXPECT_EQ(DosSeek(h, -5, SeekMethod::FromEnd).value, 6u);
  EXPECT_EQ(DosSeek(h, 2, SeekMethod::FromCurrent).value, 8u);
  // Looks through the host while the handle is still open, so written bytes must reach the file
  // without waiting for a close.
  EXPECT_EQ(home_.Read("DATA.BIN"), "hello world");
}

TEST_F(DosFileTest, CommitNeedsAnOpenHandle) {
  const DosHandle h = Create("C:\\DATA.BIN");
  ASSERT_NE(h, platform::kNoHandle);
  ASSERT_EQ(DosWrite(h, "kept", 4).error, DosError::None);
  EXPECT_EQ(platform::DosCommit(h), DosError::None);
  EXPECT_EQ(home_.Read("DATA.BIN"), "kept");
  EXPECT_EQ(platform::DosCommit(platform::kNoHandle), DosError::InvalidHandle);
}

TEST_F(DosFileTest, AHandleNamesItsFileUntilAnotherIsRenamedOverIt) {
  const DosHandle h = Create("C:\\DATA.BIN");
  ASSERT_NE(h, platform::kNoHandle);
  // Taken before the rename. The string stays the same afterwards; what changes is the file it
  // leads to, while the handle keeps the one it was opened on.
  const std::string path = platform::DosHandlePath(h);
  EXPECT_TRUE(platform::DosHandleNamesFile(h, path));
  home_.Write("NEW.BIN", "replacement");
  ASSERT_EQ(platform::DosRename("C:\\NEW.BIN", "C:\\DATA.BIN"), DosError::None);
  EXPECT_FALSE(platform::DosHandleNamesFile(h, path)) << "a file renamed over the name";
  // The second way to lose a name: nothing replaces the file, its name is just gone. The handle
  // stays open and can still be asked for its path.
  const DosHandle again = Create("C:\\OTHER.BIN");
  ASSERT_EQ(platform::DosDelete("C:\\OTHER.BIN"), DosError::None);
  EXPECT_FALSE(platform::DosHandleNamesFile(again, platform::DosHandlePath(again))) << "a removed file";
}

TEST_F(DosFileTest, CreateNewRefusesATakenNameAndKeepsItsFile) {
  home_.Write("OLD.TXT", "old contents");
  // The lower-case spelling matters: a case-sensitive check on the host would find no old.txt and
  // create a second file beside OLD.TXT.
  const auto refused = platform::DosCreateNew("C:\\old.txt");
  EXPECT_EQ(refused.error, DosError::FileExists);
  EXPECT_EQ(home_.Read("OLD.TXT"), "old contents");
  const auto created = platform::DosCreateNew("C:\\NEW.TXT");
  ASSERT_TRUE(created.ok());
  // DosCreateNew is called without the fixture's helpers, so its handle has to be recorded by
  // hand.
  opened_.push_back(created.value);
  EXPECT_TRUE(home_.Exists("NEW.TXT"));
}

TEST_F(DosFileTest, CreateTruncatesAnExistingFile) {
  home_.Write("OLD.TXT", "old contents");
  const DosHandle h = Create("C:\\old.txt");
  // The handle carries the spelling on disk, not the one asked for, which shows that the existing
  // file was found and emptied instead of a new old.txt being made.
  EXPECT_EQ(platform::DosHandlePath(h), home_.File("OLD.TXT"));
  EXPECT_EQ(home_.Read("OLD.TXT"), "");
}

TEST_F(DosFileTest, AccessBitsAreHonoured) {
  home_.Write("F.DAT", "abc");
  char c;
  const DosHandle ro = Open("C:\\F.DAT", OpenMode::ReadOnly | OpenMode::DenyNone);
  EXPECT_EQ(DosWrite(ro, "x", 1).error, DosError::AccessDenied);
  EXPECT_EQ(DosRead(ro, &c, 1).value, 1u);
  // Opens while ro is still open on the same file, and rw below opens while this DenyAll handle
  // is. The sharing bits are accepted but must not refuse another handle here.
  const DosHandle wo = Open("C:\\F.DAT", OpenMode::WriteOnly | OpenMode::DenyAll);
  EXPECT_EQ(DosRead(wo, &c, 1).error, DosError::AccessDenied);
  EXPECT_EQ(DosWrite(wo, "x", 1).value, 1u);
  const DosHandle rw = Open("C:\\F.DAT", OpenMode::ReadWrite | OpenMode::DenyWrite);
  EXPECT_EQ(DosRead(rw, &c, 1).value, 1u);
  EXPECT_EQ(DosWrite(rw, "y", 1).value, 1u);
  // Starting from "abc", wo puts x at offset 0. Then rw reads one byte, which moves it to offset
  // 1, and puts y there, giving "xyc". Each handle has its own position.
  EXPECT_EQ(home_.Read("F.DAT"), "xyc");
  // DOS knows the access codes 0, 1 and 2. The file exists and can be opened, so the refusal comes
  // from the code alone.
  for (int access : {3, 4, 7}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(DosOpen("C:\\F.DAT", static_cast<std::uint8_t>(access)).error, DosError::InvalidAccessCode);
  }
}

// A descriptor without the flag would stay open in a program started by exec, which would then
// hold the file and its locks. Opening and creating are checked separately.
TEST_F(DosFileTest, EveryDescriptorIsCloseOnExec) {
  home_.Write("F.DAT", "abc");
  const int fd_open = platform::DosHandleFd(Open("C:\\F.DAT", OpenMode::ReadOnly));
  const int fd_create = platform::DosHandleFd(Create("C:\\G.DAT"));
  // These guards are needed: fcntl on a bad descriptor returns -1, which has all bits set, so the
  // FD_CLOEXEC tests below would pass without a real descriptor.
  ASSERT_GE(fd_open, 0);
  ASSERT_GE(fd_create, 0);
  EXPECT_NE(fcntl(fd_open, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd_create, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(DosFileTest, OpenErrorsMapToDosCodes) {
  home_.Write("PLAIN.TXT", "x");
  // The directory is "Sub" on disk and "SUB" in the rows, so they also need a lookup that ignores
  // case. The rule in the table: a missing last part is FileNotFound, anything wrong before it is
  // PathNotFound.
  home_.Write("Sub/INNER.TXT", "x");
  struct Row {
    const char* name;
    std::string path;
    std::uint8_t mode;
    DosError expected;
  } rows[] = {
      {"missing file", "C:\\NOFILE.TXT", OpenMode::ReadOnly, DosError::FileNotFound},
      {"missing file in a subdirectory", "C:\\SUB\\NOFILE.TXT", OpenMode::ReadOnly, DosError::FileNotFound},
      {"missing directory", "C:\\NODIR\\FILE.TXT", OpenMode::ReadOnly, DosError::PathNotFound},
      {"file used as a directory", "C:\\PLAIN.TXT\\X", OpenMode::ReadOnly, DosError::PathNotFound},
      {"unmapped drive", "Q:\\FILE.TXT", OpenMode::ReadOnly, DosError::PathNotFound},
      {"directory opened for reading", "C:\\SUB", OpenMode::ReadOnly, DosError::AccessDenied},
      {"directory opened for writing", "C:\\SUB", OpenMode::ReadWrite, DosError::AccessDenied},
      {"missing host path", home_.File("nothing/here"), OpenMode::ReadOnly, DosError::PathNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = DosOpen(row.path, row.mode);
    EXPECT_EQ(r.error, row.expected);
    // A failed open must give kNoHandle and not 0, because 0 is a valid handle, the standard
    // input.
    EXPECT_EQ(r.value, platform::kNoHandle);
  }
  EXPECT_EQ(DosCreate("C:\\NODIR\\NEW.TXT").error, DosError::PathNotFound);
  // Create on an existing directory is refused just as an open is; it neither truncates nor
  // replaces it.
  EXPECT_EQ(DosCreate("C:\\SUB").error, DosError::AccessDenied);
}

TEST_F(DosFileTest, UnreadableFileIsAccessDenied) {
  // Permission bits do not stop root, so the refusal cannot be produced there.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: file permissions are not enforced";
  home_.Write("SECRET.DAT", "x");
  ASSERT_EQ(chmod(home_.File("SECRET.DAT").c_str(), 0), 0);
  EXPECT_EQ(DosOpen("C:\\SECRET.DAT", OpenMode::ReadOnly).error, DosError::AccessDenied);
}

TEST_F(DosFileTest, BadHandlesAreInvalidHandle) {
  char c;
  // 200 and 254 are numbers the table can hold but with nothing open on them; 255 lies just past
  // its last handle.
  for (DosHandle h : {DosHandle{200}, DosHandle{254}, DosHandle{255}, platform::kNoHandle}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(DosRead(h, &c, 1).error, DosError::InvalidHandle);
    EXPECT_EQ(DosWrite(h, "x", 1).error, DosError::InvalidHandle);
    EXPECT_EQ(DosSeek(h, 0, SeekMethod::FromStart).error, DosError::InvalidHandle);
    EXPECT_EQ(DosClose(h), DosError::InvalidHandle);
    EXPECT_EQ(DosLock(h, 0, 1), DosError::InvalidHandle);
  }
  const auto h = DosCreate("C:\\ONCE.DAT");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(DosClose(h.value), DosError::None);
  // The first close frees the number, so a second one is an error and not a quiet success.
  EXPECT_EQ(DosClose(h.value), DosError::InvalidHandle);
}

TEST_F(DosFileTest, StandardDevicesAreHandlesZeroToFour) {
  EXPECT_EQ(platform::DosHandleFd(0), 0);
  EXPECT_EQ(platform::DosHandleFd(1), 1);
  EXPECT_EQ(platform::DosHandleFd(2), 2);
  char buf[4];
  // Handles 3 and 4 swallow output and have no input: a write reports its full count, and a read
  // reports 0 bytes without an error, which callers take as end of file.
  for (DosHandle h : {DosHandle{3}, DosHandle{4}}) {
    SCOPED_TRACE(h);
    const auto w = DosWrite(h, "abc", 3);
    EXPECT_EQ(w.error, DosError::None);
    EXPECT_EQ(w.value, 3u);
    const auto r = DosRead(h, buf, sizeof buf);
    EXPECT_EQ(r.error, DosError::None);
    EXPECT_EQ(r.value, 0u);
  }
  // Closing a standard device leaves it in place: the terminal or the caller is on it.
  EXPECT_EQ(DosClose(1), DosError::None);
  EXPECT_EQ(platform::DosHandleFd(1), 1);
  // Asks the host as well: descriptor 1 itself must still be open, not just its entry in the
  // table.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST_F(DosFileTest, NewHandlesAreTheLowestFreeFromFive) {
  const DosHandle a = Create("C:\\A.DAT");
  const DosHandle b = Create("C:\\B.DAT");
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  ASSERT_EQ(DosClose(a), DosError::None);
  // The first entry is a, which is closed by now. Dropping it keeps one entry for each open handle
  // when Create gives out 5 again.
  opened_.erase(opened_.begin());
  EXPECT_EQ(Create("C:\\C.DAT"), 5);
}

TEST_F(DosFileTest, TheTableHoldsTwoHundredFiftyFiveHandles) {
  home_.Write("F.DAT", "x");
  DosHandle last = 0;
  // Opens 250 handles, 5 to 254; with the five standard devices that makes the 255 the table
  // holds.
  for (int i = 5; i < 255; ++i) last = Open("C:\\F.DAT", OpenMode::ReadOnly);
  EXPECT_EQ(last, 254);
  EXPECT_EQ(DosOpen("C:\\F.DAT", OpenMode::ReadOnly).error, DosError::TooManyOpenFiles);
  EXPECT_EQ(DosCreate("C:\\G.DAT").error, DosError::TooManyOpenFiles);
  // A refused create must leave no empty file behind, so the full table has to be noticed before
  // the host file is made.
  EXPECT_FALSE(home_.Exists("G.DAT"));
}

TEST_F(DosFileTest, WriteOfZeroBytesTruncatesAtThePosition) {
  const DosHandle h = Create("C:\\T.DAT");
  ASSERT_TRUE(DosWrite(h, "0123456789", 10).ok());
  ASSERT_TRUE(DosSeek(h, 4, SeekMethod::FromStart).ok());
  // In DOS a write of no bytes sets the file's length to the current position. With the position
  // at 4, "0123456789" is cut to "0123", so a caller must not pass on an empty buffer expecting
  // nothing to happen.
  const auto w = DosWrite(h, "", 0);
  EXPECT_EQ(w.error, DosError::None);
  EXPECT_EQ(w.value, 0u);
  EXPECT_EQ(home_.Read("T.DAT"), "0123");
}

TEST_F(DosFileTest, FullDiskGivesAShortCountWithoutAnError) {
  // On Linux each write to /dev/full fails for lack of space. DOS reports that as a count below
  // the one asked for, here 0 of 6, so callers have to compare the count and not just look at the
  // error.
  const auto h = DosOpen("/dev/full", OpenMode::WriteOnly);
  ASSERT_TRUE(h.ok());
  opened_.push_back(h.value);
  const auto w = DosWrite(h.value, "abcdef", 6);
  EXPECT_EQ(w.error, DosError::None);
  EXPECT_EQ(w.value, 0u);
}

TEST_F(DosFileTest, SeekBeforeTheStartIsAnErrorAndKeepsThePosition) {
  const DosHandle h = Create("C:\\S.DAT");
  ASSERT_TRUE(DosWrite(h, "abcdef", 6).ok());
  ASSERT_TRUE(DosSeek(h, 3, SeekMethod::FromStart).ok());
  // The three refused seeks would each land on -1: directly, as 6 - 7 from the end, and as 3 - 4
  // from the current position.
  EXPECT_FALSE(DosSeek(h, -1, SeekMethod::FromStart).ok());
  EXPECT_FALSE(DosSeek(h, -7, SeekMethod::FromEnd).ok());
  EXPECT_FALSE(DosSeek(h, -4, SeekMethod::FromCurrent).ok());
  // A seek of 0 from the current position moves nothing and reports where the handle is, so it
  // shows that the failures left it at 3.
  EXPECT_EQ(DosSeek(h, 0, SeekMethod::FromCurrent).value, 3u);
  // Past the end is allowed, as on DOS.
  EXPECT_EQ(DosSeek(h, 100, SeekMethod::FromStart).value, 100u);
}

// Two handles of one file are two open file descriptions: their locks conflict
// even inside one process, as two DOS handles' locks do.
TEST_F(DosFileTest, LocksConflictBetweenHandlesAndFollowDosRules) {
  home_.Write("L.DAT", std::string(1000, 'x'));
  const DosHandle h1 = Open("C:\\L.DAT", OpenMode::ReadWrite | OpenMode::DenyNone);
  const DosHandle h2 = Open("C:\\L.DAT", OpenMode::ReadWrite | OpenMode::DenyNone);
  // The steps run in order on the same two handles, and each expected result depends on the locks
  // left by the earlier ones. After the fourth step h1 holds bytes 0 to 99 and h2 holds 100 to
  // 109; moving or adding a step changes what the later ones should return.
  struct Step {
    const char* name;
    DosHandle handle;
    bool lock;  // false: unlock
    // An unlock must repeat the offset and length of one lock of the same handle exactly; parts
    // and larger regions are refused. In the last step 0xFFFFFF00 + 0xFF is 0xFFFFFFFF, so the
    // region's end still fits in 32 bits.
    std::uint32_t offset, length;
    DosError expected;
  } steps[] = {
      {"first lock", h1, true, 0, 100, DosError::None},
      {"overlap from another handle refused", h2, true, 50, 10, DosError::LockViolation},
      {"region spanning the lock refused", h2, true, 99, 2, DosError::LockViolation},
      {"adjacent region allowed", h2, true, 100, 10, DosError::None},
      {"overlap with own lock refused", h1, true, 90, 20, DosError::LockViolation},
      {"same region again refused", h1, true, 0, 100, DosError::LockViolation},
      {"unlock of a part refused", h1, false, 0, 50, DosError::LockViolation},
      {"unlock of a larger region refused", h1, false, 0, 200, DosError::LockViolation},
      {"unlock of another handle's lock refused", h1, false, 100, 10, DosError::LockViolation},
      {"unlock exactly", h1, false, 0, 100, DosError::None},
      {"unlock twice refused", h1, false, 0, 100, DosError::LockViolation},
      {"region free again", h2, true, 50, 10, DosError::None},
      {"lock far past the end", h1, true, 0xFFFFFF00u, 0xFFu, DosError::None},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const DosError got = s.lock ? DosLock(s.handle, s.offset, s.length) : DosUnlock(s.handle, s.offset, s.length);
    EXPECT_EQ(got, s.expected);
  }
}

TEST_F(DosFileTest, ClosingReleasesTheHandlesLocks) {
  home_.Write("L.DAT", std::string(100, 'x'));
  // Opened without the helper because the test closes this handle itself.
  const auto h1 = DosOpen("C:\\L.DAT", OpenMode::ReadWrite);
  ASSERT_TRUE(h1.ok());
  const DosHandle h2 = Open("C:\\L.DAT", OpenMode::ReadWrite);
  ASSERT_EQ(DosLock(h1.value, 10, 10), DosError::None);
  ASSERT_EQ(DosLock(h1.value, 40, 10), DosError::None);
  EXPECT_EQ(DosLock(h2, 10, 1), DosError::LockViolation);
  ASSERT_EQ(DosClose(h1.value), DosError::None);
  EXPECT_EQ(DosLock(h2, 10, 1), DosError::None);
  // Byte 45 lies in the second region, 40 to 49. Checking it as well shows that the close drops
  // each lock of the handle and not just the first.
  EXPECT_EQ(DosLock(h2, 45, 1), DosError::None);
}

// A zero-length region holds no byte: it never reaches to the end of the file.
TEST_F(DosFileTest, ZeroLengthRegionPairsUpButLocksNothing) {
  home_.Write("L.DAT", std::string(100, 'x'));
  const DosHandle h1 = Open("C:\\L.DAT", OpenMode::ReadWrite);
  const DosHandle h2 = Open("C:\\L.DAT", OpenMode::ReadWrite);
  EXPECT_EQ(DosLock(h1, 10, 0), DosError::None);
  // Covers offset 10, where h1 has its empty region. Host record locks take a length of 0 as "to
  // the end of the file and beyond"; passed on like that, h1's lock would refuse this call and the
  // next one at 500.
  EXPECT_EQ(DosLock(h2, 0, 100), DosError::None);
  EXPECT_EQ(DosLock(h2, 500, 10), DosError::None);
  // The empty region is still remembered for its handle: it can be unlocked once, and a second
  // unlock finds nothing to match.
  EXPECT_EQ(DosUnlock(h1, 10, 0), DosError::None);
  EXPECT_EQ(DosUnlock(h1, 10, 0), DosError::LockViolation);
}

TEST_F(DosFileTest, ReadOnlyHandleLockKeepsWritersOut) {
  home_.Write("L.DAT", std::string(100, 'x'));
  const DosHandle ro = Open("C:\\L.DAT", OpenMode::ReadOnly | OpenMode::DenyNone);
  const DosHandle rw = Open("C:\\L.DAT", OpenMode::ReadWrite | OpenMode::DenyNone);
  // The host grants an exclusive fcntl lock only on a descriptor open for writing, so a read-only
  // handle is a case of its own. Its lock must still refuse rw, as bytes 5 to 9 are in both
  // regions.
  EXPECT_EQ(DosLock(ro, 0, 10), DosError::None);
  EXPECT_EQ(DosLock(rw, 5, 10), DosError::LockViolation);
  EXPECT_EQ(DosUnlock(ro, 0, 10), DosError::None);
  EXPECT_EQ(DosLock(rw, 5, 10), DosError::None);
}

// Another process holding a region: what another node of the board sees.
TEST_F(DosFileTest, LockHeldByAnotherProcessIsRefused) {
  home_.Write("SHARED.DAT", std::string(1000, 'x'));
  // One pipe for each direction: the child reports its state on to_parent and waits on to_child.
  // The exchange fixes the order of events, so no sleeps are needed.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  // The child starts with a copy of the parent's memory, drive map included, so "C:\\" works there
  // without another SetUp.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    const auto h = DosOpen("C:\\SHARED.DAT", OpenMode::ReadWrite | OpenMode::DenyNone);
    // Status letters: L for locked, C for closed, E for a failed step.
    char status = h.ok() && DosLock(h.value, 100, 50) == DosError::None ? 'L' : 'E';
    if (write(to_parent[1], &status, 1) != 1) _exit(2);
    // Blocks here with the lock held until the parent has made its attempts.
    if (read(to_child[0], &go, 1) != 1) _exit(2);
    status = DosClose(h.value) == DosError::None ? 'C' : 'E';
    if (write(to_parent[1], &status, 1) != 1) _exit(2);
    // Leaves by _exit, so that the child neither goes on into the rest of the test program nor
    // runs the fixture's cleanup on the directory the parent is still using.
    _exit(0);
  }
  // With its own copy of the write end closed, the parent's read returns 0 if the child dies
  // early; otherwise it would wait forever.
  close(to_parent[1]);
  close(to_child[0]);
  char status = 0;
  ASSERT_EQ(read(to_parent[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  const DosHandle mine = Open("C:\\shared.dat", OpenMode::ReadWrite | OpenMode::DenyNone);
  // The child holds bytes 100 to 149. 120 to 129 lies inside, and 0 to 100 touches its first byte;
  // 0 to 99 and 150 to 159 just border on it and are granted.
  EXPECT_EQ(DosLock(mine, 120, 10), DosError::LockViolation);
  EXPECT_EQ(DosLock(mine, 0, 101), DosError::LockViolation);
  EXPECT_EQ(DosLock(mine, 0, 100), DosError::None);
  EXPECT_EQ(DosLock(mine, 150, 10), DosError::None);

  const char go = 'g';
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  // Waits for the child's word that it has closed the handle, so the last lock attempt cannot come
  // too early.
  ASSERT_EQ(read(to_parent[0], &status, 1), 1);
  EXPECT_EQ(status, 'C');
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(DosLock(mine, 120, 10), DosError::None);
  close(to_parent[0]);
  close(to_child[1]);
}

// Fills the drive with names that differ in case, a dot name, two directories and a FIFO. The
// tests below list exact results, so a name added here has to be added to each expected list whose
// pattern and attributes it meets.
class DosFindTest : public DosFileTest {
 protected:
  void SetUp() override {
    // The base fixture's SetUp has to be called explicitly, since this one replaces it; without it
    // drive C would not be mapped.
    DosFileTest::SetUp();
    home_.Write("B.DAT", "12345");
    home_.Write("a.dat", "");
    home_.Write("C.TXT", "c");
    home_.Write(".hidden.dat", "h");
    home_.Write("SUB.DAT/inner.dat", "i");
    home_.Write("Listing/FILES.BBS", "f");
    // Matches *.DAT but is neither a file nor a directory, so it must not turn up in any of the
    // lists.
    ASSERT_EQ(mkfifo(home_.File("PIPE.DAT").c_str(), 0600), 0);
  }

  // The found record carries the search from one call to the next, so it has to be the same object
  // throughout. The loop ends on the first error of any kind: an unknown directory gives an empty
  // list just like a pattern without matches.
  std::vector<std::string> FindAll(const std::string& pattern, std::uint8_t attributes) {
    std::vector<std::string> names;
    platform::DosFindData found;
    for (DosError e = platform::DosFindFirst(pattern, attributes, found); e == DosError::None;
         e = platform::DosFindNext(found)) {
      names.push_back(found.name);
    }
    return names;
  }
};

TEST_F(DosFindTest, FindsMatchingNamesInAscendingOrder) {
  using V = std::vector<std::string>;
  // The order is by character code, so upper case comes before lower case: B.DAT before a.dat, and
  // .hidden.dat before both. The attributes add to the search and do not narrow it: asking for
  // directories or hidden names still returns the normal files.
  struct Row {
    const char* name;
    std::string pattern;
    std::uint8_t attributes;
    V expected;
  } rows[] = {
      {"normal files only", "C:\\*.dat", FileAttribute::Normal, V{"B.DAT", "a.dat"}},
      {"every name", "C:\\*.*", FileAttribute::Normal, V{"B.DAT", "C.TXT", "a.dat"}},
      {"directories on request", "C:\\*.DAT", FileAttribute::Directory, V{"B.DAT", "SUB.DAT", "a.dat"}},
      {"dot names on request", "C:\\*.DAT", FileAttribute::Hidden, V{".hidden.dat", "B.DAT", "a.dat"}},
      {"a name without wildcards in another case", "C:\\b.dat", FileAttribute::Normal, V{"B.DAT"}},
      {"directory part resolved case-insensitively", "C:\\listing\\*.bbs", FileAttribute::Normal, V{"FILES.BBS"}},
      {"drive without a backslash", "C:*.TXT", FileAttribute::Normal, V{"C.TXT"}},
      {"host path", home_.path() + "/SUB.DAT/*", FileAttribute::Normal, V{"inner.dat"}},
      {"names without a dot", "C:\\*.", FileAttribute::Directory, V{"Listing"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindAll(row.pattern, row.attributes), row.expected);
  }
}

TEST_F(DosFindTest, RelativePatternSearchesTheCurrentDirectory) {
  ScopedCurrentDir here(home_.path());
  EXPECT_EQ(FindAll("*.TXT", FileAttribute::Normal), std::vector<std::string>{"C.TXT"});
}

TEST_F(DosFindTest, ReportsSizeAttributeAndStamp) {
  const std::time_t when = 1700000000;  // November 2023
  // The first entry is the access time and the second the modification time.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, home_.File("B.DAT").c_str(), times, 0), 0);
  platform::DosFindData found;
  ASSERT_EQ(platform::DosFindFirst("C:\\B.*", FileAttribute::Directory, found), DosError::None);
  EXPECT_EQ(found.name, "B.DAT");
  EXPECT_EQ(found.size, 5u);
  EXPECT_EQ(found.attribute, FileAttribute::Archive);
  std::tm tm {};
  localtime_r(&when, &tm);
  // The date word holds the years since 1980 from bit 9, the month from bit 5 and the day below.
  // As tm_year counts from 1900, 2023 is 123 - 80 = 43; in November that gives 43 * 512 + 11 * 32
  // = 22368 plus the day.
  EXPECT_EQ(found.stamp.date, ((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Five bits are left for the seconds, so they are stored halved and an odd second is lost.
  EXPECT_EQ(found.stamp.time, (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  ASSERT_EQ(platform::DosFindFirst("C:\\SUB.*", FileAttribute::Directory, found), DosError::None);
  EXPECT_EQ(found.attribute, FileAttribute::Directory);
}

TEST_F(DosFindTest, SearchIsASnapshotTakenAtTheStart) {
  platform::DosFindData found;
  ASSERT_EQ(platform::DosFindFirst("C:\\*.DAT", FileAttribute::Normal, found), DosError::None);
  EXPECT_EQ(found.name, "B.DAT");
  // AA.DAT sorts ahead of B.DAT, so a search that read the directory anew and went on to the
  // second name would give B.DAT again. The deleted a.dat is still returned: a caller may be
  // handed the name of a file that is gone.
  home_.Write("AA.DAT", "new");
  ASSERT_EQ(platform::DosDelete("C:\\a.dat"), DosError::None);
  ASSERT_EQ(platform::DosFindNext(found), DosError::None);
  EXPECT_EQ(found.name, "a.dat");
  EXPECT_EQ(platform::DosFindNext(found), DosError::NoMoreFiles);
  // The end of a search is lasting; asking again gives the same answer and does not start over.
  EXPECT_EQ(platform::DosFindNext(found), DosError::NoMoreFiles);
}

TEST_F(DosFindTest, NoMatchAndMissingDirectory) {
  platform::DosFindData found;
  EXPECT_EQ(platform::DosFindFirst("C:\\*.ZIP", FileAttribute::Normal, found), DosError::NoMoreFiles);
  EXPECT_EQ(platform::DosFindFirst("C:\\NODIR\\*.*", FileAttribute::Normal, found), DosError::PathNotFound);
  // C.TXT exists but is a file, and as the directory part of a pattern it counts as a missing
  // path.
  EXPECT_EQ(platform::DosFindFirst("C:\\C.TXT\\*.*", FileAttribute::Normal, found), DosError::PathNotFound);
  EXPECT_EQ(platform::DosFindFirst("Q:\\*.*", FileAttribute::Normal, found), DosError::PathNotFound);
  // The FIFO matches the pattern but is not a file.
  EXPECT_EQ(platform::DosFindFirst("C:\\PIPE.*", FileAttribute::Directory, found), DosError::NoMoreFiles);
}

TEST_F(DosFileTest, DeleteAndItsErrors) {
  home_.Write("GONE.TXT", "x");
  home_.Write("Dir/KEEP.TXT", "x");
  EXPECT_EQ(platform::DosDelete("C:\\gone.txt"), DosError::None);
  EXPECT_FALSE(home_.Exists("GONE.TXT"));
  EXPECT_EQ(platform::DosDelete("C:\\gone.txt"), DosError::FileNotFound);
  EXPECT_EQ(platform::DosDelete("C:\\NODIR\\X.TXT"), DosError::PathNotFound);
  // Delete is for files; a directory is refused whether or not it is empty, and what it holds
  // stays.
  EXPECT_EQ(platform::DosDelete("C:\\DIR"), DosError::AccessDenied);
  EXPECT_TRUE(home_.Exists("Dir/KEEP.TXT"));
}

// A name padded with blanks, as a record stores a listing's name, is the
// host file without them for every call that takes a name.
TEST_F(DosFileTest, APaddedNameIsTheFileWithoutItsBlanks) {
  Create("C:\\ONE.ZIP     ");
  EXPECT_TRUE(home_.Exists("ONE.ZIP"));
  platform::DosFindData found;
  ASSERT_EQ(platform::DosFindFirst("C:\\one.zip     ", FileAttribute::Normal, found), DosError::None);
  EXPECT_EQ(found.name, "ONE.ZIP");
  // Blanks before the dot are dropped too, so this reaches ONE.ZIP. Open itself fails the test if
  // it does not.
  Open("C:\\ONE    .ZIP", platform::OpenMode::ReadOnly);
  EXPECT_EQ(platform::DosRename("C:\\ONE.ZIP     ", "C:\\TWO.ZIP     "), DosError::None);
  EXPECT_TRUE(home_.Exists("TWO.ZIP"));
  EXPECT_EQ(platform::DosDelete("C:\\TWO.ZIP     "), DosError::None);
  EXPECT_FALSE(home_.Exists("TWO.ZIP"));
}

TEST_F(DosFileTest, RenameReplacesAnExistingFile) {
  home_.Write("REQUESTS.NEW", "new records");
  home_.Write("REQUESTS.DAT", "old records");
  EXPECT_EQ(platform::DosRename("C:\\requests.new", "C:\\Requests.Dat"), DosError::None);
  EXPECT_FALSE(home_.Exists("REQUESTS.NEW"));
  // The target keeps the spelling it has on disk. Had the new spelling been used, Requests.Dat
  // would now lie beside an untouched REQUESTS.DAT.
  EXPECT_FALSE(home_.Exists("Requests.Dat"));
  EXPECT_EQ(home_.Read("REQUESTS.DAT"), "new records");
  EXPECT_EQ(platform::DosRename("C:\\REQUESTS.NEW", "C:\\X.DAT"), DosError::FileNotFound);
  // A failed rename must leave the source where it was, which the check after it confirms.
  EXPECT_EQ(platform::DosRename("C:\\REQUESTS.DAT", "C:\\NODIR\\X.DAT"), DosError::PathNotFound);
  EXPECT_TRUE(home_.Exists("REQUESTS.DAT"));
}

TEST_F(DosFileTest, DirectoryCalls) {
  // DosChangeDir moves the whole process, so the directory has to be put back even if the test
  // fails half way.
  ScopedCurrentDir restore(home_.path());
  EXPECT_EQ(platform::DosMakeDir("C:\\Filled"), DosError::None);
  EXPECT_EQ(platform::DosMakeDir("C:\\FILLED"), DosError::AccessDenied);
  EXPECT_EQ(platform::DosMakeDir("C:\\NODIR\\NEW"), DosError::PathNotFound);
  EXPECT_EQ(platform::DosChangeDir("C:\\NODIR"), DosError::PathNotFound);
  home_.Write("Filled/F.ZIP", "z");
  EXPECT_EQ(platform::DosChangeDir("c:\\filled"), DosError::None);
  EXPECT_EQ(platform::DosCurrentDir(), home_.File("Filled"));
  // The directory is both current and not empty; being current is reported first. Once the test
  // has moved out, the same call gives AccessDenied for the file inside.
  EXPECT_EQ(platform::DosRemoveDir("C:\\FILLED"), DosError::CurrentDirectory);
  EXPECT_EQ(platform::DosChangeDir(".."), DosError::None);
  EXPECT_EQ(platform::DosCurrentDir(), home_.path());
  EXPECT_EQ(platform::DosRemoveDir("C:\\FILLED"), DosError::AccessDenied);  // not empty
  EXPECT_EQ(platform::DosDelete("filled\\f.zip"), DosError::None);
  EXPECT_EQ(platform::DosRemoveDir("C:\\FILLED"), DosError::None);
  // For a directory call the missing directory itself is a PathNotFound, where a file call would
  // say FileNotFound.
  EXPECT_EQ(platform::DosRemoveDir("C:\\FILLED"), DosError::PathNotFound);
}

TEST_F(DosFileTest, FreeSpaceAndAttributes) {
  const auto free_space = platform::DosFreeSpace("C:\\");
  EXPECT_EQ(free_space.error, DosError::None);
  EXPECT_GT(free_space.value, 0u);
  EXPECT_EQ(platform::DosFreeSpace("Q:\\").error, DosError::PathNotFound);
  EXPECT_EQ(platform::DosFreeSpace("C:\\NODIR").error, DosError::PathNotFound);

  home_.Write("F.TXT", "x");
  home_.Write("Dir/G.TXT", "x");
  EXPECT_EQ(platform::DosGetAttributes("C:\\f.txt").value, FileAttribute::Archive);
  EXPECT_EQ(platform::DosGetAttributes("C:\\dir").value, FileAttribute::Directory);
  EXPECT_EQ(platform::DosGetAttributes("C:\\NONE.TXT").error, DosError::FileNotFound);
  EXPECT_EQ(platform::DosGetAttributes("C:\\NODIR\\NONE.TXT").error, DosError::PathNotFound);
}

// One file or directory however it is named, and a normal file only when the
// name is the file itself.
TEST_F(DosFileTest, SameFileAndNormalFileLookAtWhatTheNamesReach) {
  ScopedCurrentDir restore(home_.path());
  home_.Write("Filled/F.ZIP", "z");
  home_.Write("G.ZIP", "g");
  ASSERT_EQ(symlink(home_.path().c_str(), home_.File("LINK").c_str()), 0);
  // A relative link target is resolved from the link's own directory, so from inside Filled this
  // reaches the G.ZIP above it.
  ASSERT_EQ(symlink("../G.ZIP", home_.File("Filled/G.LNK").c_str()), 0);
  ASSERT_EQ(mkfifo(home_.File("PIPE").c_str(), 0600), 0);
  // The comparison follows links and looks at the file reached, not at the spelling. A name that
  // reaches nothing, such as NODIR or an unmapped drive, is the same as no other and gives false,
  // not an error.
  struct Same {
    const char* first;
    std::string second;
    bool same;
  } same_rows[] = {
      {".", ".\\", true},
      {".", "./", true},
      {".", "C:\\", true},
      {".", home_.path(), true},
      {".", "filled\\..", true},
      {".", "LINK\\", true},
      {"C:\\FILLED\\F.ZIP", "filled/f.zip", true},
      {"FILLED\\G.LNK", "G.ZIP", true},
      {".", "FILLED\\", false},
      {"G.ZIP", "FILLED\\F.ZIP", false},
      {".", "NODIR\\", false},
      {".", "Q:\\", false},
  };
  for (const Same& row : same_rows) {
    EXPECT_EQ(platform::DosSameFile(row.first, row.second), row.same) << row.first << " and " << row.second;
  }
  // Here links are not followed: a link to a normal file is not normal. False with no error means
  // that the name exists but is something else, so callers need the error to tell that from a
  // missing name.
  struct Normal {
    const char* path;
    bool normal;
    DosError error;
  } normal_rows[] = {
      {"filled\\f.zip", true, DosError::None},
      {"FILLED\\G.LNK", false, DosError::None},  // a link to a normal file
      {"FILLED", false, DosError::None},
      {"PIPE", false, DosError::None},
      {"LINK", false, DosError::None},  // a link to a directory
      {"FILLED\\NONE.ZIP", false, DosError::FileNotFound},
      {"NODIR\\X.ZIP", false, DosError::PathNotFound},
  };
  for (const Normal& row : normal_rows) {
    const auto normal = platform::DosIsNormalFile(row.path);
    EXPECT_EQ(normal.error, row.error) << row.path;
    EXPECT_EQ(normal.value, row.normal) << row.path;
  }
}

TEST_F(DosFileTest, ReadOnlyAttributeFollowsWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every file is writable";
  home_.Write("RO.TXT", "x");
  // Mode 0444 leaves no write permission, which is where the ReadOnly bit comes from; Archive
  // stays set as for other files.
  ASSERT_EQ(chmod(home_.File("RO.TXT").c_str(), 0444), 0);
  EXPECT_EQ(platform::DosGetAttributes("C:\\RO.TXT").value, FileAttribute::Archive | FileAttribute::ReadOnly);
}

TEST_F(DosFileTest, FileStampSetAndGetInLocalTime) {
  const DosHandle h = Create("C:\\STAMP.DAT");
  // 2023-06-15 13:45:30
  const platform::DosFileStamp stamp{static_cast<std::uint16_t>(((2023 - 1980) << 9) | (6 << 5) | 15),
                                     static_cast<std::uint16_t>((13 << 11) | (45 << 5) | (30 / 2))};
  // The packed values are 43 * 512 + 6 * 32 + 15 = 22223 for the date and 13 * 2048 + 45 * 32 + 15
  // = 28079 for the time. The 30 seconds are even, so halving them loses nothing.
  ASSERT_EQ(platform::DosSetFileStamp(h, stamp), DosError::None);
  const auto got = platform::DosGetFileStamp(h);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.date, stamp.date);
  EXPECT_EQ(got.value.time, stamp.time);

  // Reads the time through the host as well: a mistake made alike in setting and getting would
  // cancel out in the round trip above.
  struct stat st {};
  ASSERT_EQ(stat(home_.File("STAMP.DAT").c_str(), &st), 0);
  std::tm tm {};
  localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2023);
  EXPECT_EQ(tm.tm_mon + 1, 6);
  EXPECT_EQ(tm.tm_mday, 15);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_min, 45);
  EXPECT_EQ(tm.tm_sec, 30);
}

TEST_F(DosFileTest, StampBeforeNineteenEightyIsClampedToItsStart) {
  home_.Write("OLD.DAT", "x");
  // Two days past the start of 1970 keep the date within that year in any time zone.
  struct timespec times[2] = {{0, 0}, {86400 * 2, 0}};  // early January 1970
  ASSERT_EQ(utimensat(AT_FDCWD, home_.File("OLD.DAT").c_str(), times, 0), 0);
  const auto got = platform::DosGetFileStamp(Open("C:\\OLD.DAT", OpenMode::ReadOnly));
  ASSERT_TRUE(got.ok());
  // The year field counts up from 1980 and cannot hold an earlier one, so the stamp becomes year
  // 0, month 1, day 1, that is 33, with the time at midnight.
  EXPECT_EQ(got.value.date, (1 << 5) | 1);  // 1980-01-01
  EXPECT_EQ(got.value.time, 0);
}

}  // namespace
