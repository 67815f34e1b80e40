// DISC<n>.CFG, the description of one disc: its title, the security level that
// may use it, and its area lines. The one reader of these files for the door and
// the filling utility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace door {

// "DISC" + n + ".CFG", n in decimal without leading zeros.
std::string DiscFileName(int disc);

// One area line: an optional security mark (";" level, optionally "P", then a
// space), the directory of the area's files, and the listing path.
struct AreaEntry {
  std::int32_t level = 0;
  bool view_only = false;  // the mark ended in P: everyone views, only the level may tag
  bool visible = true;     // false: callers below the level do not see the area
  std::string files_directory;
  std::string listing_path;  // the door's form: every space removed
};

// Parses an area line the door's way.
AreaEntry ParseAreaLine(std::string_view line);
// The filling utility's listing path: the rest of the line after the
// directory word, leading and trailing spaces trimmed.
std::string FillListingPath(std::string_view line);

// The caller may use the area: level not below the area's, or the area visible.
bool MayUseArea(const AreaEntry& area, std::int32_t caller_level);
// The caller may tag files in it: level not below the area's.
bool MayTagArea(const AreaEntry& area, std::int32_t caller_level);

}  // namespace door
