// The searches: listings scanned by file name or by a word of the
// descriptions, over one area, the current disc or every disc, with the
// matches shown a page at a time and tagged as in the listing browser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/config.h"

namespace dos {
class SharedText;
}

namespace door {

enum class SearchMode : std::uint8_t { FileName, Text };

// The main menu's F: a search by file name, "*" ending the name.
void FindFile();
// The main menu's T: a search for a text in the descriptions.
void TextSearch();
// Every area of every disc; `shown` is the text the not-found messages show.
void SearchAllDiscs(std::string_view pattern, SearchMode mode, std::string_view shown);

// One area or every area of the current disc, or every disc.
enum class SearchScope : std::uint8_t { OneDisc, AllDiscs };

// The search pattern of an answer: for a file name the first 12 characters
// cut before the first "*", for a text the whole answer; upper-cased.
std::string SearchPattern(std::string_view answer, SearchMode mode);

// The line test of one search, fed every listing line in the order the search
// reads them. It keeps the remembered file line: the first 32 characters of the
// last file line read, which stands for the file a matching description line
// belongs to. The test is case-insensitive and allocation-free; a text is
// looked for eight places at a time.
class SearchLineTest {
 public:
  static constexpr std::size_t kRememberedColumns = 32;
  static constexpr std::size_t kMaxPattern = 255;

  // `pattern` is upper-cased already (SearchPattern); a longer one is cut to
  // 255 characters.
  SearchLineTest(std::string_view pattern, SearchMode mode, SearchScope scope, ListingLineMarker marker);

  // Tests the next line: a file name search of one disc tests file lines only,
  // whose start must equal the pattern (an empty pattern matches each one); a
  // text search looks for the pattern from column 34 on; the all-disc file
  // name search takes every line that begins with the pattern (an empty
  // pattern matches nothing).
  bool Matches(std::string_view line);

  // A text search's pass over listing text ahead of its next line: the length
  // of the whole lines at the start of `text` that cannot match, as though
  // each had gone through Matches (the remembered file line follows them).
  // The line after them holds a candidate place for the pattern or is not
  // whole in `text`; it goes to Matches. Any other search passes nothing.
  std::size_t PassUnmatched(std::string_view text);

  // For the line that matched last: the tag's file name (the first 12
  // columns of the line if it is a file line, else of the remembered file
  // line; " " while the search has read no file line), and the line as shown
  // (a line that is not a file line gets the remembered file line, padded to
  // 32 columns, in place of its first 32 columns).
  std::string TagName(std::string_view line) const;
  std::string ShownLine(std::string_view line) const;

  std::string_view Remembered() const { return {remembered_.data(), remembered_size_}; }

 private:
  static constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
  static constexpr std::uint8_t kCaseBit = 0x20;  // the bit between a letter's two cases

  bool StartsWithPattern(std::string_view line) const;
  bool HoldsPattern(std::string_view text) const;
  bool EqualsPatternAt(const unsigned char* text) const;
  std::uint64_t Candidates(const unsigned char* word) const;
  std::size_t FirstPairAt(std::string_view text) const;
  void PassLines(std::string_view lines);

  std::string pattern_;
  SearchMode mode_;
  SearchScope scope_;
  ListingLineMarker marker_;
  // Where in the pattern the two bytes the scan looks for stand; those bytes
  // as every byte of a word, and the case bit set in every byte for a letter.
  std::size_t filter_offset_ = 0;
  std::uint64_t fold_first_ = 0;
  std::uint64_t want_first_ = 0;
  std::uint64_t fold_second_ = 0;
  std::uint64_t want_second_ = 0;
  std::array<char, kRememberedColumns> remembered_{};
  std::size_t remembered_size_ = 0;
  bool has_remembered_ = false;
  bool last_was_file_line_ = false;
};

// Reads lines of `listing` until one matches `test`, leaving it in `line`;
// false when the listing ends first. Every line is read as ReadLine reads it,
// at most the length of an area line; a text search passes over buffered
// lines that cannot match without reading them one at a time.
bool ReadToMatch(dos::SharedText& listing, SearchLineTest& test, std::string& line);

}  // namespace door
