// TOLVN.CFG as the door and the filling utility read it: the settings up to
// the SEC line, the security entries after it, and each line's key and value.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/config.h"
#include "dos/console.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

// The door's runtime as the reading sees it: nothing is shown or logged.
class QuietHost : public door::DoorConfigHost {
 public:
  void WriteLocal(std::string_view, bool) override {}
  void NormalLocalColours() override {}
  void LogError(std::string_view) override {}
  void LookUpTodaysRequests() override { ++lookups; }
  int lookups = 0;
};

// The utility's screen: every question is answered No, so a missing filled
// directory is never made.
class NoScreen : public door::FillScreen {
 public:
  void ClearScreen() override {}
  void Write(std::string_view) override {}
  void WriteLine(std::string_view) override {}
  void SetTextColour(std::uint8_t) override {}
  char WaitKey() override { return 'N'; }
};

constexpr std::array<std::string_view, 6> kLevels = {"10", "20", "50", "100", "999", ""};

void CheckLine(std::string_view line) {
  const door::ConfigLine parsed = door::ParseConfigLine(line);
  FUZZ_CHECK(parsed.key.size() <= 30, Visible(parsed.key));
  for (const char c : parsed.key) FUZZ_CHECK(c < 'a' || c > 'z', "key not upper-cased: " + Visible(parsed.key));
  FUZZ_CHECK(parsed.value.empty() || (parsed.value.front() != ' ' && parsed.value.back() != ' '),
             "value not trimmed: " + Visible(parsed.value));
  if (parsed.key.empty()) FUZZ_CHECK(parsed.value.empty(), "a skipped line with a value: " + Visible(line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::StartWithConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool local_mode = provider.ConsumeBool();
  const std::string_view level = kLevels[provider.ConsumeIntegralInRange<std::size_t>(0, kLevels.size() - 1)];
  const std::string text = provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  fuzz_support::WriteScratchFile("TOLVN.CFG", text);

  // The door's reading.
  door::DoorConfig config;
  door::SetDoorDefaults(config);
  door::CallerFacts caller;
  caller.security_level = level;
  caller.connect_speed = "14400";
  caller.com_port = 2;
  caller.local_mode = local_mode;
  door::CallFlags flags;
  flags.rip_caller = true;
  constexpr std::uint8_t kUntouched = 7;
  door::DailyAllowance allowance{kUntouched, kUntouched};
  QuietHost host;
  door::ReadDoorConfig(fuzz_support::ScratchDir() + "/", config, caller, flags, allowance, host);
  FUZZ_CHECK(host.lookups == 1, "today's requests looked up " + std::to_string(host.lookups) + " times");
  if (local_mode) {
    FUZZ_CHECK(allowance.daily_limit == kUntouched && allowance.requests_left == kUntouched,
               "local mode changed the allowance");
  } else {
    FUZZ_CHECK(allowance.daily_limit <= door::kMaxDailyLimit, std::to_string(allowance.daily_limit));
    FUZZ_CHECK(allowance.requests_left == allowance.daily_limit, "the allowance starts full");
  }
  FUZZ_CHECK(!flags.control_panels || flags.rip_caller, "control panels for a caller without RIP");
  FUZZ_CHECK(config.filled_dir.empty() || config.filled_dir.view().back() == '\\' ||
                 config.filled_dir.size() == config.filled_dir.kCapacity,
             "filled directory without its backslash: " + Visible(config.filled_dir.view()));

  // The utility's reading, which also looks for the filled directory.
  door::FillConfig fill;
  NoScreen screen;
  door::ReadFillConfig(fill, screen);
  fuzz_support::EnterScratchDir();

  // Every line on its own, as both readers split them.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    CheckLine(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
