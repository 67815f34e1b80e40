#include "fill/filled_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace fill {
namespace {

using testing_support::TempDir;

// The descriptor this process holds on `path`, or -1.
int OpenDescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What a failing copy of SRC/DOOM.ZIP into FILLED/ does: the fixture is
// prepared by `before`, `mid_copy` runs after the first block is written.
struct FailureCase {
  const char* name;
  std::function<void(const TempDir&)> before;
  std::function<void(const TempDir&)> mid_copy;
  bool with_dos_error;  // false: every call succeeded, yet the copy is not whole
};

void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

class FilledCopyFailureTest : public testing::TestWithParam<FailureCase> {
 protected:
  TempDir home_;
};

// A copy that fails reports it and holds its work file until Discard, which
// leaves no work file, nothing new under the name, and no file open.
TEST_P(FilledCopyFailureTest, DiscardLeavesNoWorkFileNoDestinationAndNothingOpen) {
  const FailureCase& row = GetParam();
  std::filesystem::create_directories(home_.File("FILLED"));
  home_.Write("SRC/DOOM.ZIP", std::string(kCopyBlockSize * 5 / 2, 'd'));
  if (row.before) row.before(home_);
  const std::size_t open_before = OpenDescriptors();

  FilledCopy copy("DOOM.ZIP", home_.File("SRC/"), home_.File("FILLED/"));
  ASSERT_FALSE(copy.AlreadyFilled());
  int blocks = 0;
  const CopyProgress progress{.begins = {}, .wrote = [&](std::uint64_t, std::uint32_t) {
                                if (++blocks == 1 && row.mid_copy) row.mid_copy(home_);
                              }};
  const CopyResult result = copy.Run(progress);
  EXPECT_EQ(result.status, CopyStatus::Failed);
  EXPECT_EQ(result.error != platform::DosError::None, row.with_dos_error)
      << "error " << static_cast<int>(result.error);
  copy.Discard();

  EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP.$$$"));
  if (std::filesystem::is_directory(home_.File("FILLED/DOOM.ZIP"))) {
    EXPECT_EQ(home_.Read("FILLED/DOOM.ZIP/KEEP"), "keep") << "the directory in the way was touched";
  } else {
    EXPECT_FALSE(home_.Exists("FILLED/DOOM.ZIP"));
  }
  EXPECT_EQ(OpenDescriptors(), open_before) << "a file of the copy is still open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilledCopyFailureTest,
    testing::Values(
        // The descriptor of the source is made a directory's: its next read fails,
        // as a read from a disc taken out does.
        FailureCase{"a read fails mid-copy", {},
                    [](const TempDir& home) {
                      const int source = OpenDescriptorOf(home.File("SRC/DOOM.ZIP"));
                      ASSERT_GE(source, 0);
                      const int directory = open(home.File("SRC").c_str(), O_RDONLY | O_DIRECTORY);
                      ASSERT_GE(directory, 0);
                      ASSERT_EQ(dup2(directory, source), source);
                      ASSERT_EQ(::close(directory), 0);
                    },
                    true},
        FailureCase{"the source is cut short mid-copy", {},
                    [](const TempDir& home) {
                      std::filesystem::resize_file(home.File("SRC/DOOM.ZIP"), kCopyBlockSize * 3 / 2);
                    },
                    false},
        // A directory that holds the name: the whole copy cannot take it.
        FailureCase{"the rename fails",
                    [](const TempDir& home) { home.Write("FILLED/DOOM.ZIP/KEEP", "keep"); }, {}, true}));

}  // namespace
}  // namespace fill
