// drevik, the SysOp's utility, run on a pseudo-terminal by the end-to-end
// tests: its screen read from its text copy, its keys typed at the terminal
// or written to its key FIFO.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e_support {

// One run of drevik with its terminal on a pty. Everything it writes to the
// terminal is kept, so what a child program printed there can be read, and so
// is every screen seen while waiting, so a notice shown for a moment can be
// looked for afterwards.
class DrevikProcess : public PtyProcess {
 public:
  // `file_size_limit` is the RLIMIT_FSIZE drevik runs under.
  explicit DrevikProcess(rlim_t file_size_limit = RLIM_INFINITY)
      : PtyProcess({.name = "drevik",
                    .keep_output = true,
                    .stop_waits_at_exit = false,
                    .file_size_limit = file_size_limit}) {}

  // Starts drevik with `args` in `dir`, with the inherited environment less
  // every TOLVN_ setting, every string holding "PROMPT=" and every variable
  // that `env` sets, plus `env`.
  void Start(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env,
             const std::string& screen_copy, const std::string& fifo);

  // Starts drevik as Start does, its screen shown on the terminal and kept in
  // `screen_copy`, its keys also read from the FIFO `fifo`.
  void StartOnConsole(const std::vector<std::string>& args, const std::string& dir, std::vector<std::string> env,
                      const std::string& screen_copy, const std::string& fifo);

  // Waits until the main menu is on the screen; false at the time-out.
  bool WaitForMenu();
};

}  // namespace e2e_support
