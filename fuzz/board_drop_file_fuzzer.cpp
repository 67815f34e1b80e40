// The drop files of today's boards, DOOR32.SYS and DOOR.SYS: read into the
// caller or refused with the line at fault, never written back, and read the
// same way again.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "dos/timers.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

constexpr std::array<std::string_view, 4> kDropFiles = {"DOOR32.SYS", "door32.sys", "DOOR.SYS", "door.sys"};

// What one reading gave: the fault, or the caller and the state of the call.
std::string ReadingOf(std::string_view path) {
  door::TheCaller() = door::Caller{};
  door::TheCaller().drop_file_path = path;
  door::SetLocalMode(false);
  door::CallTimer() = dos::TickTimer{};
  door::Counts() = door::RequestCounts{};
  const std::optional<door::DropFileFault> fault = door::LoadDropFile();
  if (fault) {
    FUZZ_CHECK(fault->line >= 1, "a fault of line " + std::to_string(fault->line) + " in a file that opened");
    FUZZ_CHECK(door::TheCaller().name.empty(), "a refused file named " + Visible(door::TheCaller().name.view()));
    return "line " + std::to_string(fault->line) + ": " + fault->what;
  }
  const door::Caller& c = door::TheCaller();
  const std::string& line = c.board_line;
  FUZZ_CHECK(line.empty() || line.starts_with("fd:"), "board line " + Visible(line));
  FUZZ_CHECK(!door::LocalMode() || line.empty(), "a local call with the line " + Visible(line));
  FUZZ_CHECK(c.display_suffix == (c.colour ? "CLR" : "BBS"), "suffix " + c.display_suffix.str());
  return c.name.str() + "|" + c.connect_speed.str() + "|" + std::to_string(c.com_port) + "|" + line + "|" +
         c.security_level.str() + "|" + std::to_string(c.node) + "|" + std::to_string(c.colour) +
         std::to_string(c.rip) + std::to_string(door::LocalMode()) + "|" + c.bbs_directory.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::StartWithConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string_view name = kDropFiles[provider.ConsumeIntegralInRange<std::size_t>(0, kDropFiles.size() - 1)];
  const auto adjustment = provider.ConsumeIntegralInRange<std::int32_t>(-600, 600);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  door::SetHomeDirectory(fuzz_support::ScratchDir() + "/");
  fuzz_support::WriteScratchFile(name, text);

  const std::string first = ReadingOf(name);
  door::TheCaller().minutes_adjustment = adjustment;
  door::RewriteDropFile();
  FUZZ_CHECK(fuzz_support::ReadScratchFile(name) == text, "the drop file was rewritten");
  FUZZ_CHECK(!fuzz_support::ScratchFileExists(door::DropFileWorkName(name)), "a work file was written");
  FUZZ_CHECK(!fuzz_support::ScratchFileExists("ERRORS.LOG"), fuzz_support::ReadScratchFile("ERRORS.LOG"));
  const std::string again = ReadingOf(name);
  FUZZ_CHECK(again == first, Visible(first) + " read again as " + Visible(again));
  return 0;
}
