// The board's drop file: read into the caller, written back with the SysOp's
// time adjustment, and read again. The rewrite of a Spitfire drop file
// changes line 16 only; a DOOR32.SYS or DOOR.SYS file is read into the caller
// or refused with the line at fault, and never written back.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "dos/console.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

constexpr std::array<std::string_view, 8> kDropFiles = {"SFDOORS.DAT", "SFMAIN.DAT", "SFFILE.DAT", "SFMESS.DAT",
                                                        "DOOR32.SYS",  "door32.sys", "DOOR.SYS",   "door.sys"};
constexpr std::size_t kCreditLine = 16;

bool IsDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

door::Caller ReadCaller(std::string_view path) {
  door::TheCaller() = door::Caller{};
  door::TheCaller().drop_file_path = path;
  door::SetLocalMode(false);
  door::CallTimer() = dos::TickTimer{};
  door::Counts() = door::RequestCounts{};
  door::ReadDropFile();
  return door::TheCaller();
}

void CheckSameCaller(const door::Caller& first, const door::Caller& again) {
  FUZZ_CHECK(first.name == again.name, Visible(first.name.view()) + " read as " + Visible(again.name.view()));
  FUZZ_CHECK(first.connect_speed == again.connect_speed, Visible(again.connect_speed.view()));
  FUZZ_CHECK(first.com_port == again.com_port, std::to_string(again.com_port));
  FUZZ_CHECK(first.bbs_directory == again.bbs_directory, Visible(again.bbs_directory.view()));
  FUZZ_CHECK(first.colour == again.colour && first.display_suffix == again.display_suffix, "colour changed");
  FUZZ_CHECK(first.security_level == again.security_level, Visible(again.security_level.view()));
  FUZZ_CHECK(first.node == again.node, std::to_string(again.node));
  FUZZ_CHECK(first.detail == again.detail, Visible(again.detail.view()));
  FUZZ_CHECK(first.rip == again.rip, "RIP changed");
}

// What one reading of a DOOR32.SYS or DOOR.SYS file gave: the fault, or the
// caller and the state of the call.
std::string BoardReadingOf(std::string_view path) {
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

void CheckBoardFile(std::string_view name, std::int32_t adjustment, const std::string& text) {
  const std::string first = BoardReadingOf(name);
  door::TheCaller().minutes_adjustment = adjustment;
  door::RewriteDropFile();
  FUZZ_CHECK(fuzz_support::ReadScratchFile(name) == text, "the drop file was rewritten");
  FUZZ_CHECK(!fuzz_support::ScratchFileExists(door::DropFileWorkName(name)), "a work file was written");
  FUZZ_CHECK(!fuzz_support::ScratchFileExists("ERRORS.LOG"), fuzz_support::ReadScratchFile("ERRORS.LOG"));
  const std::string again = BoardReadingOf(name);
  FUZZ_CHECK(again == first, Visible(first) + " read again as " + Visible(again));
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
  if (door::DropFileFormatOf(name) != door::DropFileFormat::Spitfire) {
    CheckBoardFile(name, adjustment, text);
    return 0;
  }
  const std::vector<std::string> before = fuzz_support::ReadTextLines(name);

  const door::Caller first = ReadCaller(name);
  FUZZ_CHECK(first.drop_file_path == name, "the drop file's path changed");
  door::TheCaller().minutes_adjustment = adjustment;
  door::RewriteDropFile();
  FUZZ_CHECK(!fuzz_support::ScratchFileExists(door::DropFileWorkName(name)), "the work file was left");
  FUZZ_CHECK(!fuzz_support::ScratchFileExists("ERRORS.LOG"), fuzz_support::ReadScratchFile("ERRORS.LOG"));

  const std::vector<std::string> after = fuzz_support::ReadTextLines(name);
  FUZZ_CHECK(after.size() == std::max(before.size(), kCreditLine),
             std::to_string(before.size()) + " lines rewritten as " + std::to_string(after.size()));
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string old_line = i < before.size() ? before[i] : std::string();
    if (i + 1 == kCreditLine) {
      FUZZ_CHECK(after[i] == old_line || IsDecimal(after[i]), "credit line " + Visible(after[i]));
      if (adjustment != 0) FUZZ_CHECK(IsDecimal(after[i]), "an adjusted credit of " + Visible(after[i]));
      continue;
    }
    FUZZ_CHECK(after[i] == old_line,
               "line " + std::to_string(i + 1) + " " + Visible(old_line) + " rewritten as " + Visible(after[i]));
  }

  CheckSameCaller(first, ReadCaller(name));
  return 0;
}
