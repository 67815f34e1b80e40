#include "data/disc_files.h"

#include <algorithm>

#include "platform/text_rules.h"

namespace door {
namespace {

constexpr char kMarkStart = ';';
constexpr std::size_t kMarkLength = 6;  // the mark after ";", its space included

bool IsViewOnlyLetter(char c) { return c == 'P' || c == 'p'; }

// Splits `text` at its first space: the word before it, and what follows the
// space. Without a space the whole text is the word.
struct Split {
  std::string_view word;
  std::string_view rest;
};
Split SplitFirstWord(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// The line after a leading ";" word and the space that ends it.
std::string_view WithoutMarkWord(std::string_view line) {
  if (line.empty() || line.front() != kMarkStart) return line;
  return SplitFirstWord(line).rest;
}

}  // namespace

std::string DiscFileName(int disc) { return "DISC" + std::to_string(disc) + ".CFG"; }

AreaEntry ParseAreaLine(std::string_view line) {
  AreaEntry area;
  if (!line.empty() && line.front() == kMarkStart) {
    line.remove_prefix(1);
    const auto space = line.find(' ');
    const std::size_t mark_length = space == std::string_view::npos ? 0 : std::min(space + 1, kMarkLength);
    const std::string_view mark = line.substr(0, mark_length);
    if (mark.size() >= 2 && IsViewOnlyLetter(mark[mark.size() - 2])) {
      area.view_only = true;
      area.visible = true;
      area.level = platform::ReadNumber(mark.substr(0, mark.size() - 2));
    } else {
      area.visible = false;
      area.level = platform::ReadNumber(mark.substr(0, mark.empty() ? 0 : mark.size() - 1));
    }
    line.remove_prefix(mark_length);
  }

  const Split directory = SplitFirstWord(line);
  area.files_directory = std::string(directory.word);
  const std::string_view path = platform::TrimLeadingSpaces(directory.rest);
  area.listing_path.reserve(path.size());
  for (const char c : path) {
    if (c != ' ') area.listing_path.push_back(c);
  }
  return area;
}

std::string FillListingPath(std::string_view line) {
  return std::string(platform::TrimSpaces(SplitFirstWord(WithoutMarkWord(line)).rest));
}

std::string FillFilesDirectory(std::string_view line) {
  return std::string(SplitFirstWord(WithoutMarkWord(line)).word);
}

bool MayUseArea(const AreaEntry& area, std::int32_t caller_level) {
  return caller_level >= area.level || area.visible;
}

bool MayTagArea(const AreaEntry& area, std::int32_t caller_level) { return caller_level >= area.level; }

}  // namespace door
