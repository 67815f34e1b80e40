#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "comma/comma.h"
#include "platform/signal_restore.h"

namespace {

// The colours a run leaves on the terminal, taken back should a signal end it.
constexpr std::string_view kResetColours = "\033[0m";

}  // namespace

int main(int argc, char* argv[]) {
  platform::InstallEndingSignals();
  if (::isatty(STDOUT_FILENO) != 0) {
    platform::HoldTerminal(
        {.fd = -1, .mode = nullptr, .flags = nullptr, .output_fd = STDOUT_FILENO, .leave = kResetColours});
  }
  return comma::RunComma(argc, argv, [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); });
}
