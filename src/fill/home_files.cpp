#include "fill/home_files.h"

#include <algorithm>
#include <array>

#include "data/pending_requests.h"
#include "platform/dos_error.h"
#include "platform/dos_file.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

// The configuration, the record files and their work files.
constexpr auto kHomeNames = std::to_array<std::string_view>({
    "TOLVN.CFG", "REQUESTS.DAT", "FILLED.DAT", "CALLERS.DAT", "MESSAGE.DAT", "REQUESTS.NEW", "FILLED.NEW",
    "CALLERS.NEW", "MESSAGE.TMP",
});
// The files the programs write or run from.
constexpr auto kOtherOwnNames = std::to_array<std::string_view>({
    "ERRORS.LOG", "DREVIKS.LOG", "TOLVN.LOG", "TOLVN.EXE", "DREVIK.EXE", "COMMA.EXE", "TOLVN", "DREVIK", "COMMA",
});

template <std::size_t N>
bool Holds(const std::array<std::string_view, N>& names, const std::string& key) {
  return std::find(names.begin(), names.end(), std::string_view(key)) != names.end();
}

// DISC<n>.CFG, in capitals.
bool IsDiscFileKey(std::string_view upper) {
  constexpr std::string_view kPrefix = "DISC";
  constexpr std::string_view kSuffix = ".CFG";
  if (upper.size() <= kPrefix.size() + kSuffix.size() || !upper.starts_with(kPrefix) || !upper.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view number = upper.substr(kPrefix.size(), upper.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsHomeFileName(std::string_view name) {
  const std::string key = platform::UpperCase(name);
  return Holds(kHomeNames, key) || key == platform::UpperCase(door::kPendingRequestsFileName) || IsDiscFileKey(key);
}

bool IsOwnFileName(std::string_view name) {
  return IsHomeFileName(name) || Holds(kOtherOwnNames, platform::UpperCase(name));
}

std::string HomeLikeFilledDir(const std::string& filled_directory) {
  if (platform::DosSameFile(filled_directory, ".")) return "Filled request dir is the Tolvane home dir.";
  platform::DosFindData found;
  for (platform::DosError error =
           platform::DosFindFirst(filled_directory + "*.*", platform::FileAttribute::Normal, found);
       error == platform::DosError::None; error = platform::DosFindNext(found)) {
    if (IsHomeFileName(found.name)) return "Filled request dir holds " + found.name + ".";
  }
  return {};
}

}  // namespace fill
