// The listing browser: an area's listing a page at a time, with a tag letter
// in front of every file line and the page-end prompt that requests them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/config.h"

namespace door {

// The LINECOLORS slots, from 1.
namespace line_slot {
constexpr std::size_t kTag = 1;
constexpr std::size_t kName = 2;
constexpr std::size_t kColumns13 = 3;
constexpr std::size_t kColumns23 = 4;
constexpr std::size_t kDescription = 5;
}  // namespace line_slot

// "\033[" + the text of LINECOLORS slot `number` + "m".
std::string SlotColour(std::size_t number);

// A listing line's file name: its first 12 columns, the spaces padding a
// shorter name included.
constexpr std::size_t kFileNameColumns = 12;

// A file line: longer than one character, with the marker in its column.
bool IsFileLine(std::string_view line, const ListingLineMarker& marker);

// The area count of line 3 of DISC<n>.CFG; blanks after the number are not
// part of it.
std::int32_t ReadAreaCount(std::string_view line);

// One tag letter of a page; a `file_name` of " " is an empty entry.
struct TagEntry {
  char letter = ' ';
  std::string file_name = " ";
  std::uint8_t area = 0;  // used by the searches
  bool blocked = false;   // used by the searches
};

// The 24 tag letters A-P and R-Y: Q means quit, Z is not used.
class TagTable {
 public:
  static constexpr std::size_t kSize = 24;
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPRSTUVWXY";
  TagTable();
  // Every name back to " ".
  void Clear();
  TagEntry& operator[](std::size_t number);  // number 1..kSize
  // The entry of an upper-case tag letter, or nothing for any other character.
  std::optional<std::size_t> NumberOf(char letter) const;

 private:
  std::array<TagEntry, kSize> entries_;
};

enum class ListingLineMode : std::uint8_t { First, Continuation };

// Shows a file line (First) or the `CarryOverText` (Continuation) with its
// coloured columns and its description broken at each character 2; `line_count`
// is the page's screen line count before it. A page that fills up keeps the
// rest in `CarryOverText`. Returns the screen lines used.
int ShowListingLine(std::string_view text, int line_count, ListingLineMode mode);

// Pages through area `CurrentArea` of `CurrentDisc`.
void BrowseArea();

}  // namespace door
