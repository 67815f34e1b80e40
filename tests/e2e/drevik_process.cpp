/*
 * Launches drevik on a pseudo-terminal and recognises its main menu. StartOnConsole adds its
 * settings and goes through Start, which filters the inherited environment and hands over to
 * PtyProcess::Start.
 */
#include "drevik_process.h"

#include <cstring>

namespace e2e_support {

void DrevikProcess::Start(const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& env, const std::string& screen_copy,
                          const std::string& fifo) {
  PtyProcess::Start(
      DrevikBinary(), args, dir,
      ChildEnvironmentSetting(env, [](const char* entry) { return std::strstr(entry, "PROMPT=") != nullptr; }),
      screen_copy, fifo);
}

void DrevikProcess::StartOnConsole(const std::vector<std::string>& args, const std::string& dir,
                                   std::vector<std::string> env, const std::string& screen_copy,
                                   const std::string& fifo) {
  // These survive because the TOLVN_ filter applies to inherited entries, not added ones. The
  // screen path must match the one passed to Start, since Screen() reads that file.
  env.push_back("TOLVN_CONSOLE=tty");
  env.push_back("TOLVN_SCREEN=" + screen_copy);
  env.push_back("TOLVN_KEYS=" + fifo);
  Start(args, dir, env, screen_copy, fifo);
}

bool DrevikProcess::WaitForMenu() {
  return WaitForScreen({"═══╦═══  ╔════╗", "╒═══", "│   [A].. Add Logo to Files", "[E].. Edit Requests",
                        "[F].. Fill Requests", "[C].. Clean Requests", "[Q].. Quit", "╘═══", "Enter your selection:"});
}

}  // namespace e2e_support
