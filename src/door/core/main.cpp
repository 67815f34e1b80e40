// The door. This build brings up the modules the door stands on — the port
// core with its exit step, multitasker detection — and reads TOLVN.CFG from the
// current directory as a local call would; the call itself (menus, browser,
// requests) is not part of this build yet, so it reports what it read and ends.
#include <cstdio>
#include <string>
#include <string_view>

#include "door/core/config.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "platform/cp437.h"

namespace {

// The local screen of this build is standard output.
class StdoutHost : public door::DoorConfigHost {
 public:
  void WriteLocal(std::string_view text, bool new_line) override {
    std::fputs(platform::Cp437ToUtf8(text).c_str(), stdout);
    if (new_line) std::fputc('\n', stdout);
  }
  void NormalLocalColours() override {}
  void LogError(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  void LookUpTodaysRequests() override {}
};

}  // namespace

int main() {
  dos::StartPortCore();
  dos::DetectMultitasker();

  door::DoorConfig config;
  door::SetDoorDefaults(config);
  door::CallerFacts caller;
  caller.security_level = "999";
  caller.connect_speed = "0";
  caller.local_mode = true;
  door::CallFlags flags;
  door::DailyAllowance allowance;
  StdoutHost host;
  door::ReadDoorConfig("", config, caller, flags, allowance, host);

  std::printf("Tolvane v.99a\n");
  std::printf("TOLVN.CFG read: %u discs, filled directory %s, %u lines per screen.\n",
              static_cast<unsigned>(config.number_of_discs), config.filled_dir.str().c_str(),
              static_cast<unsigned>(config.lines_per_screen));
  std::printf("This build of the door does not take calls yet.\n");
  return 0;
}
