// DISC<n>.CFG: the title, the disc's security level and area count, and the
// area lines as the door and the filling utility each read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/disc_files.h"
#include "door/core/browser.h"
#include "dos/share.h"
#include "platform/text_rules.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

std::string WithoutSpaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// A security mark the files use: ";" then a level, an optional P and a space
// within the mark's six characters. The door and the utility must then agree
// on the area's directory and listing.
bool HasWellFormedMark(std::string_view line) {
  if (line.empty() || line.front() != ';') return false;
  const std::size_t space = line.find(' ');
  return space != std::string_view::npos && space <= 6;
}

void CheckAreaLine(std::string_view line) {
  const door::AreaEntry area = door::ParseAreaLine(line);
  const std::string fill_directory = door::FillFilesDirectory(line);
  const std::string fill_listing = door::FillListingPath(line);
  const std::string shown = " in line " + Visible(line);

  FUZZ_CHECK(area.listing_path.find(' ') == std::string::npos, Visible(area.listing_path) + shown);
  FUZZ_CHECK(area.files_directory.find(' ') == std::string::npos, Visible(area.files_directory) + shown);
  FUZZ_CHECK(fill_directory.find(' ') == std::string::npos, Visible(fill_directory) + shown);
  FUZZ_CHECK(fill_listing == platform::TrimSpaces(fill_listing), Visible(fill_listing) + shown);
  FUZZ_CHECK(!area.view_only || area.visible, "a view-only area that is hidden" + shown);
  for (const std::int32_t level : {0, 10, 50, 100, 999, 2147483647}) {
    FUZZ_CHECK(!door::MayTagArea(area, level) || door::MayUseArea(area, level), "tagging where use is refused" + shown);
  }
  if (line.empty() || line.front() != ';' || HasWellFormedMark(line)) {
    FUZZ_CHECK(area.files_directory == fill_directory,
               "door directory " + Visible(area.files_directory) + ", utility " + Visible(fill_directory) + shown);
    FUZZ_CHECK(area.listing_path == WithoutSpaces(fill_listing),
               "door listing " + Visible(area.listing_path) + ", utility " + Visible(fill_listing) + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::ScratchRun scratch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz_support::WriteScratchFile(door::DiscFileName(1), bytes);

  dos::SharedText disc_file;
  disc_file.Assign(door::DiscFileName(1));
  FUZZ_CHECK(disc_file.OpenRead() == 0, "cannot open the disc file");
  const std::string title = disc_file.ReadLine(door::kAreaLineLength);
  const std::string level = disc_file.ReadLine(door::kAreaLineLength);
  static_cast<void>(platform::ReadNumber(platform::TrimSpaces(level)));
  const std::int32_t area_count = door::ReadAreaCount(disc_file.ReadLine(door::kAreaLineLength));
  FUZZ_CHECK(title.size() <= door::kAreaLineLength && level.size() <= door::kAreaLineLength, "a line past its cut");

  std::string line;
  for (std::int32_t area = 1; area <= area_count && !disc_file.Eof(); ++area) {
    disc_file.ReadLine(line, door::kAreaLineLength);
    FUZZ_CHECK(line.size() <= door::kAreaLineLength, "an area line past its cut");
    CheckAreaLine(line);
  }
  disc_file.Close();
  FUZZ_CHECK(disc_file.IoError() == 0, "reading failed: " + std::to_string(disc_file.IoError()));

  // The raw text as one area line too: longer than any line the files give.
  CheckAreaLine(bytes);
  return 0;
}
