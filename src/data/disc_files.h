// DISC<n>.CFG, the description of one disc: its title, the security level that
// may use it, and its area lines. The one reader of these files for the door and
// the filling utility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace door {

// "DISC" + n + ".CFG", n in decimal without leading zeros.
std::string DiscFileName(int disc);

// Lines 1-3 of DISC<n>.CFG; the area lines follow from line 4 on.
namespace disc_line {
constexpr int kTitle = 1;
constexpr int kSecurityLevel = 2;
constexpr int kAreaCount = 3;
}  // namespace disc_line

// The longest area line and listing line read (a longer line is cut there).
constexpr std::size_t kAreaLineLength = 255;

// One area line: an optional security mark (";" level, optionally "P", then a
// space), the directory of the area's files, and the listing path.
struct AreaEntry {
  std::int32_t level = 0;
  bool view_only = false;  // the mark ended in P: everyone views, only the level may tag
  bool visible = true;     // false: callers below the level do not see the area
  std::string files_directory;
  std::string listing_path;  // the door's form: every space removed
};

// Parses an area line the door's way. The mark after ";" is the text up to and
// including its first space, cut to 6 characters; the character before the
// mark's last one decides P (view only) or not (hidden), and the rest before
// it is the level. A mark without a space (";50D:\GAMES ...") is not a form
// the files use: it is read by the same rule, so its level reads as 0 and the
// wrong words become the directory; the line is never read past its end. A
// line of one word after the mark names the directory and no listing.
AreaEntry ParseAreaLine(std::string_view line);
// The filling utility's listing path: the rest of the line after the
// directory word, leading and trailing spaces trimmed. A leading ";" word (the
// door's security mark) is removed first, with the space after it; a line of
// one word has no listing path.
std::string FillListingPath(std::string_view line);
// The filling utility's directory of the area's files: after a leading ";"
// word and its space, the text before the first space.
std::string FillFilesDirectory(std::string_view line);

// The caller may use the area: level not below the area's, or the area visible.
bool MayUseArea(const AreaEntry& area, std::int32_t caller_level);
// The caller may tag files in it: level not below the area's.
bool MayTagArea(const AreaEntry& area, std::int32_t caller_level);

}  // namespace door
