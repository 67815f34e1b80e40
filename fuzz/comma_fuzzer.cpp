// Comma over a listing: every entry line gets its "," in column 18, moving
// its size only by blanks; every other line stays as it is; the listing is
// replaced whole and the work file goes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "comma/comma.h"
#include "dos/share.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

constexpr std::size_t kCommaIndex = 17;  // column 18

std::string NonBlank(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

void CheckLine(const std::string& before, const std::string& after, bool move) {
  const std::string shown = Visible(before) + " became " + Visible(after);
  if (!comma::IsEntryLine(before)) {
    FUZZ_CHECK(after == before, "a line that is no entry changed: " + shown);
    return;
  }
  FUZZ_CHECK(!after.empty(), shown);
  const std::size_t mark = std::min(after.size() - 1, kCommaIndex);
  FUZZ_CHECK(after[mark] == ',', "no comma in column 18: " + shown);
  std::string without = after;
  without.erase(mark, 1);
  if (!move) {
    FUZZ_CHECK(without == before, "more than the comma changed: " + shown);
  } else {
    FUZZ_CHECK(NonBlank(without) == NonBlank(before), "more than blanks moved: " + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::ScratchDir();
  fuzz_support::UseFuzzClock();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool move = provider.ConsumeBool();
  const bool whole_program = provider.ConsumeBool();
  const std::string text = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  fuzz_support::WriteScratchFile("SFFILES.BBS", text);
  const std::vector<std::string> before = fuzz_support::ReadTextLines("SFFILES.BBS");
  const auto quiet = [](std::string_view) {};
  if (whole_program) {
    const char* const argv[] = {"comma", "sffiles.*", move ? "move" : "keep"};
    FUZZ_CHECK(comma::RunComma(3, argv, quiet) == 0, "comma did not end with 0");
  } else {
    comma::CommaListing("SFFILES.BBS", move, quiet);
  }
  FUZZ_CHECK(!fuzz_support::ScratchFileExists(comma::kWorkFile), "the work file was left");

  const std::vector<std::string> after = fuzz_support::ReadTextLines("SFFILES.BBS");
  FUZZ_CHECK(after.size() == before.size(),
             std::to_string(before.size()) + " lines became " + std::to_string(after.size()));
  for (std::size_t i = 0; i < after.size(); ++i) CheckLine(before[i], after[i], move);
  return 0;
}
