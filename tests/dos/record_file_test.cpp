#include "dos/record_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dos/share.h"
#include "platform/dos_file.h"
#include "platform/idle.h"
#include "support/temp_dir.h"

namespace {

using dos::RecordFile;
using testing_support::TempDir;

constexpr std::size_t kSize = 41;
using Record = std::array<std::uint8_t, kSize>;
constexpr std::uint16_t kLockViolation = 33;

// A record that names its writer and sequence number and fills the rest with
// bytes derived from both, so a torn or mixed-up record is seen.
Record Stamped(std::uint8_t writer, std::uint8_t sequence) {
  Record r{};
  r[0] = writer;
  r[1] = sequence;
  for (std::size_t i = 2; i < kSize; ++i) r[i] = static_cast<std::uint8_t>(writer * 31 + sequence * 7 + i);
  return r;
}

bool Intact(const Record& r) { return r == Stamped(r[0], r[1]); }

std::string Bytes(const Record& r) { return std::string(r.begin(), r.end()); }

std::vector<Record> RecordsIn(const std::string& bytes) {
  std::vector<Record> records;
  for (std::size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
    Record r{};
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + kSize),
              r.begin());
    records.push_back(r);
  }
  return records;
}

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone); }
  void TearDown() override { dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility); }

  std::string Path() const { return dir_.File("CALLERS.DAT"); }
  void AppendFromManyProcesses(bool file_there);

  TempDir dir_;
};

TEST_F(RecordFileTest, CountsWholeRecordsAndNeverReadsAPartialOne) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)) + Bytes(Stamped(1, 2)) + std::string(40, 'x'));
  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  EXPECT_EQ(file.Count(), 2u);

  Record r{};
  ASSERT_TRUE(file.Read(1, r));
  EXPECT_EQ(r, Stamped(1, 2));
  EXPECT_FALSE(file.Read(2, r)) << "the 40 bytes at the end are not a record";
  EXPECT_FALSE(file.Read(7, r));
}

TEST_F(RecordFileTest, OpenOfAMissingFileReportsTheDosError) {
  RecordFile file(kSize);
  EXPECT_EQ(file.Open(dir_.File("NONE.DAT")), 2);
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(RecordFileTest, WriteReplacesOneRecordInPlace) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)) + Bytes(Stamped(1, 2)) + Bytes(Stamped(1, 3)));
  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  ASSERT_TRUE(file.Write(1, Stamped(9, 9)));
  file.Close();
  EXPECT_EQ(dir_.Read("CALLERS.DAT"), Bytes(Stamped(1, 1)) + Bytes(Stamped(9, 9)) + Bytes(Stamped(1, 3)));
}

// Another node holding record 1's bytes stops a write of record 1 only, and
// the write gives its own lock back.
TEST_F(RecordFileTest, WriteLocksExactlyTheRecordsBytes) {
  const std::string before = Bytes(Stamped(1, 1)) + Bytes(Stamped(1, 2)) + Bytes(Stamped(1, 3));
  dir_.Write("CALLERS.DAT", before);
  RecordFile other(kSize);
  ASSERT_EQ(other.Open(Path()), 0);
  ASSERT_EQ(platform::DosLock(other.handle(), kSize, kSize), platform::DosError::None);

  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  EXPECT_FALSE(file.Write(1, Stamped(9, 9)));
  EXPECT_EQ(file.last_error(), kLockViolation);
  EXPECT_EQ(dir_.Read("CALLERS.DAT"), before) << "nothing is written when the lock is refused";

  EXPECT_TRUE(file.Write(0, Stamped(8, 8)));
  EXPECT_TRUE(file.Write(2, Stamped(7, 7)));
  ASSERT_EQ(platform::DosUnlock(other.handle(), kSize, kSize), platform::DosError::None);

  // Record 0's bytes are free again after the write.
  EXPECT_EQ(platform::DosLock(other.handle(), 0, kSize), platform::DosError::None);
}

TEST_F(RecordFileTest, AppendOverwritesAPartialLastRecordSoRecordsStayAligned) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)) + std::string(17, 'x'));
  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  std::uint32_t index = 99;
  ASSERT_TRUE(file.Append(Stamped(2, 1), index));
  EXPECT_EQ(index, 1u);
  file.Close();
  EXPECT_EQ(dir_.Read("CALLERS.DAT"), Bytes(Stamped(1, 1)) + Bytes(Stamped(2, 1)));
}

TEST_F(RecordFileTest, AppendToAnEmptyFileTakesRecordZero) {
  RecordFile file(kSize);
  ASSERT_EQ(file.Create(Path()), 0);
  std::uint32_t index = 99;
  ASSERT_TRUE(file.Append(Stamped(3, 1), index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(file.Append(Stamped(3, 2), index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(file.Count(), 2u);
}

TEST_F(RecordFileTest, AppendWaitsForAnAppendLockHeldForAMoment) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    RecordFile file(kSize);
    if (file.Open(Path()) != 0) _exit(2);
    if (platform::DosLock(file.handle(), RecordFile::kAppendLockOffset, RecordFile::kAppendLockLength) !=
        platform::DosError::None) {
      _exit(3);
    }
    if (write(ready[1], "x", 1) != 1) _exit(4);
    usleep(300'000);
    _exit(0);  // the lock goes with the process
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  std::uint32_t index = 99;
  EXPECT_TRUE(file.Append(Stamped(2, 1), index)) << file.last_error();
  EXPECT_EQ(index, 1u);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another node that holds the append lock and appends a record of its own at
// every retry of the appender waiting for it, so the file keeps growing while
// the lock stays taken, as when many nodes take turns with it; it lets the
// lock go only once the appender has waited well past RecordFile::kAppendWait.
class BusyAppender : public platform::IdleSource {
 public:
  explicit BusyAppender(const std::string& path) : holder_(kSize) {
    opened_ = holder_.Open(path) == 0 && holder_.LockAppends();
    platform::AddIdleSource(this);
  }
  ~BusyAppender() override { platform::RemoveIdleSource(this); }
  BusyAppender(const BusyAppender&) = delete;
  BusyAppender& operator=(const BusyAppender&) = delete;

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  void OnPoll(short) override {
    if (!opened_ || released_) return;
    const auto now = std::chrono::steady_clock::now();
    if (appended_ == 0) first_retry_ = now;
    if (now - first_retry_ > RecordFile::kAppendWait + kBeyondTheWait) {
      holder_.UnlockAppends();
      released_ = true;
      return;
    }
    std::uint32_t index = 0;
    if (holder_.Append(Stamped(1, static_cast<std::uint8_t>(appended_)), index)) ++appended_;
  }

  bool opened() const { return opened_; }
  bool released() const { return released_; }
  std::size_t appended() const { return appended_; }

 private:
  static constexpr std::chrono::milliseconds kBeyondTheWait{500};
  RecordFile holder_;
  bool opened_ = false;
  bool released_ = false;
  std::size_t appended_ = 0;
  std::chrono::steady_clock::time_point first_retry_;
};

// The lock changes hands among many nodes for longer than one holder keeps
// it: the appender goes on waiting while their records arrive, and its record
// follows theirs.
TEST_F(RecordFileTest, AppendWaitsWhileOtherNodesKeepAppending) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 0)));
  BusyAppender others(Path());
  ASSERT_TRUE(others.opened());

  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  std::uint32_t index = 0;
  EXPECT_TRUE(file.Append(Stamped(2, 1), index)) << "DOS error " << file.last_error();
  EXPECT_TRUE(others.released()) << "the append ended while the lock was still held";
  file.Close();
  const std::vector<Record> records = RecordsIn(dir_.Read("CALLERS.DAT"));
  ASSERT_EQ(records.size(), others.appended() + 2);
  EXPECT_EQ(index, others.appended() + 1);
  EXPECT_EQ(records.back(), Stamped(2, 1));
  for (const Record& r : records) EXPECT_TRUE(Intact(r));
}

TEST_F(RecordFileTest, AppendReportsALockViolationWhenTheAppendLockNeverComes) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)));
  RecordFile holder(kSize);
  ASSERT_EQ(holder.Open(Path()), 0);
  ASSERT_EQ(platform::DosLock(holder.handle(), RecordFile::kAppendLockOffset, RecordFile::kAppendLockLength),
            platform::DosError::None);

  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);
  std::uint32_t index = 99;
  EXPECT_FALSE(file.Append(Stamped(2, 1), index));
  EXPECT_EQ(file.last_error(), kLockViolation);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(dir_.Read("CALLERS.DAT"), Bytes(Stamped(1, 1)));
}

// The filling utility replaces the file by renaming a new one over it while an
// appender has the old one open: the record goes into the file the name
// points to, after its records.
TEST_F(RecordFileTest, AppendAfterTheFileWasReplacedLandsInTheNewFile) {
  dir_.Write("CALLERS.DAT", Bytes(Stamped(1, 1)) + Bytes(Stamped(1, 2)) + Bytes(Stamped(1, 3)));
  RecordFile file(kSize);
  ASSERT_EQ(file.Open(Path()), 0);

  // Keep the old file reachable to see that it is left alone.
  std::filesystem::create_hard_link(Path(), dir_.File("OLD.DAT"));
  dir_.Write("CALLERS.NEW", Bytes(Stamped(5, 1)));
  std::filesystem::rename(dir_.File("CALLERS.NEW"), Path());

  std::uint32_t index = 99;
  ASSERT_TRUE(file.Append(Stamped(6, 1), index)) << file.last_error();
  EXPECT_EQ(index, 1u);
  file.Close();
  EXPECT_EQ(dir_.Read("CALLERS.DAT"), Bytes(Stamped(5, 1)) + Bytes(Stamped(6, 1)));
  EXPECT_EQ(dir_.Read("OLD.DAT"), Bytes(Stamped(1, 1)) + Bytes(Stamped(1, 2)) + Bytes(Stamped(1, 3)));

  // The handle now is the new file: the next append follows the last.
  ASSERT_EQ(file.Open(Path()), 0);
  ASSERT_TRUE(file.Append(Stamped(6, 2), index));
  EXPECT_EQ(index, 2u);
}

// Sixteen nodes append fifty records each at the same moment: every record
// arrives once, whole, and no two share a record number.
// Sixteen processes appending at once: to a file that is there, and to one
// that is not, which each creates when its open finds nothing (a node that
// creates it late must not empty what the others have appended).
TEST_F(RecordFileTest, ConcurrentAppendersFromManyProcessesLoseNothing) {
  for (const bool file_there : {true, false}) {
    SCOPED_TRACE(file_there ? "the file is there" : "every writer creates the file when it is missing");
    std::remove(Path().c_str());
    if (file_there) dir_.Write("CALLERS.DAT", "");
    AppendFromManyProcesses(file_there);
  }
}

void RecordFileTest::AppendFromManyProcesses(bool file_there) {
  constexpr int kWriters = 16;
  constexpr int kRecordsEach = 50;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      RecordFile file(kSize);
      if (file_there && file.Open(Path()) != 0) _exit(2);
      char c = 0;
      if (read(start[0], &c, 1) != 0) _exit(3);  // all start when the pipe closes
      if (!file_there && file.OpenOrCreate(Path()) != 0) _exit(2);
      for (int s = 0; s < kRecordsEach; ++s) {
        std::uint32_t index = 0;
        if (!file.Append(Stamped(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(s)), index)) _exit(4);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer exit status " << status;
  }

  const std::string bytes = dir_.Read("CALLERS.DAT");
  ASSERT_EQ(bytes.size(), std::size_t{kWriters * kRecordsEach} * kSize);
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(kWriters, 0);
  for (const Record& r : RecordsIn(bytes)) {
    ASSERT_TRUE(Intact(r)) << "record of writer " << int{r[0]} << " torn";
    ASSERT_LT(r[0], kWriters);
    EXPECT_TRUE(seen.insert({r[0], r[1]}).second) << "writer " << int{r[0]} << " record " << int{r[1]} << " twice";
    EXPECT_EQ(r[1], next[r[0]]) << "each writer's records stay in its order";
    ++next[r[0]];
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kRecordsEach});
}

}  // namespace
