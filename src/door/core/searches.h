// The searches: listings scanned by file name or by a word of the
// descriptions, over one area, the current disc or every disc, with the
// matches shown a page at a time and tagged as in the listing browser.
#pragma once

#include <cstdint>
#include <string_view>

namespace door {

enum class SearchMode : std::uint8_t { FileName, Text };

// The main menu's F: a search by file name, "*" ending the name.
void FindFile();
// The main menu's T: a search for a text in the descriptions.
void TextSearch();
// Every area of every disc; `shown` is the text the not-found messages show.
void SearchAllDiscs(std::string_view pattern, SearchMode mode, std::string_view shown);

}  // namespace door
