// REQUESTS.PND: requests kept when REQUESTS.DAT refused them, moved to
// REQUESTS.DAT at the next start, all or nothing.
#include "data/pending_requests.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace door {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr std::uint16_t kAccessDenied = 5;
constexpr std::uint16_t kDiskFull = 39;

RequestRecord Request(std::string_view caller, std::string_view file) {
  RequestRecord r;
  r.caller_name = caller;
  r.file_name = file;
  r.disc = 2;
  r.area = 3;
  r.filled = 0;
  r.date = "03 07";
  return r;
}

std::string Bytes(const RequestRecord& r) {
  const auto bytes = Encode(r);
  return std::string(bytes.begin(), bytes.end());
}

class PendingRequestsTest : public testing::Test {
 protected:
  std::string Home() const { return home_.path() + "/"; }
  std::string Requests() const { return home_.Read("REQUESTS.DAT"); }
  std::string Pending() const { return home_.Read("REQUESTS.PND"); }

  TempDir home_;
};

TEST_F(PendingRequestsTest, KeptRequestsAreAppendedToRequestsDatInOrderAndTheFileGoes) {
  const std::string old_request = Bytes(Request("OTHER CALLER", "OLD.ZIP"));
  home_.Write("REQUESTS.DAT", old_request);
  const std::vector<RequestRecord> first = {Request("ANNA BERG", "A.ZIP"), Request("ANNA BERG", "B.ZIP")};
  const std::vector<RequestRecord> second = {Request("JOHN DOE", "C.ZIP")};

  const PendingRequestsResult kept_first = KeepPendingRequests(Home(), first);
  EXPECT_EQ(kept_first.error, 0);
  EXPECT_EQ(kept_first.records, 2u);
  const PendingRequestsResult kept_second = KeepPendingRequests(Home(), second);
  EXPECT_EQ(kept_second.records, 1u);
  EXPECT_EQ(Pending(), Bytes(first[0]) + Bytes(first[1]) + Bytes(second[0])) << "a second call appends";
  EXPECT_EQ(Requests(), old_request) << "keeping touches no REQUESTS.DAT";

  const PendingRequestsResult moved = MovePendingRequests(Home());
  EXPECT_EQ(moved.error, 0);
  EXPECT_EQ(moved.records, 3u);
  EXPECT_EQ(Requests(), old_request + Bytes(first[0]) + Bytes(first[1]) + Bytes(second[0]));
  EXPECT_FALSE(home_.Exists("REQUESTS.PND"));

  const PendingRequestsResult again = MovePendingRequests(Home());
  EXPECT_EQ(again.error, 0);
  EXPECT_EQ(again.records, 0u);
  EXPECT_EQ(Requests(), old_request + Bytes(first[0]) + Bytes(first[1]) + Bytes(second[0])) << "nothing moved twice";
}

TEST_F(PendingRequestsTest, MovingCreatesAMissingRequestsDatAndSkipsATornLastRecord) {
  const RequestRecord whole = Request("ANNA BERG", "A.ZIP");
  home_.Write("REQUESTS.PND", Bytes(whole) + Bytes(Request("ANNA BERG", "B.ZIP")).substr(0, 20));
  const PendingRequestsResult moved = MovePendingRequests(Home());
  EXPECT_EQ(moved.error, 0);
  EXPECT_EQ(moved.records, 1u);
  EXPECT_EQ(Requests(), Bytes(whole));
  EXPECT_FALSE(home_.Exists("REQUESTS.PND"));
}

TEST_F(PendingRequestsTest, WithoutAPendingFileNothingIsTouched) {
  const PendingRequestsResult moved = MovePendingRequests(Home());
  EXPECT_EQ(moved.error, 0);
  EXPECT_EQ(moved.records, 0u);
  EXPECT_FALSE(home_.Exists("REQUESTS.DAT"));
}

TEST_F(PendingRequestsTest, ARequestsDatThatCannotBeOpenedLeavesThePendingFile) {
  const std::string pending = Bytes(Request("ANNA BERG", "A.ZIP"));
  home_.Write("REQUESTS.PND", pending);
  fs::create_directory(home_.File("REQUESTS.DAT"));
  const PendingRequestsResult moved = MovePendingRequests(Home());
  EXPECT_EQ(moved.error, kAccessDenied);
  EXPECT_EQ(moved.doing, "opening");
  EXPECT_EQ(moved.path, Home() + "REQUESTS.DAT");
  EXPECT_EQ(moved.records, 0u);
  EXPECT_EQ(Pending(), pending);
}

// The disk fills up after the first moved record: REQUESTS.DAT is cut back to
// what it held, and every request stays in REQUESTS.PND for the next start.
TEST_F(PendingRequestsTest, AMoveTheDiskRefusesHalfWayIsTakenBackWhole) {
  const std::string old_requests = Bytes(Request("OTHER", "OLD1.ZIP")) + Bytes(Request("OTHER", "OLD2.ZIP"));
  const std::string pending = Bytes(Request("ANNA BERG", "A.ZIP")) + Bytes(Request("ANNA BERG", "B.ZIP")) +
                              Bytes(Request("ANNA BERG", "C.ZIP"));
  home_.Write("REQUESTS.DAT", old_requests);
  home_.Write("REQUESTS.PND", pending);
  // Room for one more record in REQUESTS.DAT; REQUESTS.PND is smaller than the limit.
  const rlim_t limit = old_requests.size() + RequestRecord::kSize + RequestRecord::kSize / 2;
  ASSERT_LT(pending.size(), limit);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(2);
    const PendingRequestsResult moved = MovePendingRequests(Home());
    _exit(moved.error == kDiskFull && moved.doing == "writing" && moved.records == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the move reports the full disk";
  EXPECT_EQ(Requests(), old_requests);
  EXPECT_EQ(Pending(), pending);

  // With room again the next start moves them all.
  const PendingRequestsResult moved = MovePendingRequests(Home());
  EXPECT_EQ(moved.records, 3u);
  EXPECT_EQ(Requests(), old_requests + pending);
}

TEST_F(PendingRequestsTest, KeepingOnAFullDiskReportsIt) {
  fs::create_symlink("/dev/full", home_.File("REQUESTS.PND"));
  const std::vector<RequestRecord> records = {Request("ANNA BERG", "A.ZIP"), Request("ANNA BERG", "B.ZIP")};
  const PendingRequestsResult kept = KeepPendingRequests(Home(), records);
  EXPECT_EQ(kept.error, kDiskFull);
  EXPECT_EQ(kept.doing, "writing");
  EXPECT_EQ(kept.path, Home() + "REQUESTS.PND");
  EXPECT_EQ(kept.records, 0u);
}

}  // namespace
}  // namespace door
