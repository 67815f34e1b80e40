#include "platform/exit_chain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

ExitProcedure g_exit_procedure = nullptr;
int g_halt_code = 0;
bool g_runner_registered = false;

// Runs the chain: each procedure is taken off before it runs, so one that
// reinstates its predecessor hands over to it.
void RunExitChain() {
  while (g_exit_procedure != nullptr) {
    ExitProcedure procedure = g_exit_procedure;
    g_exit_procedure = nullptr;
    procedure();
  }
}

}  // namespace

ExitProcedure CurrentExitProcedure() { return g_exit_procedure; }

void SetExitProcedure(ExitProcedure procedure) {
  if (!g_runner_registered) {
    std::atexit(RunExitChain);
    g_runner_registered = true;
  }
  g_exit_procedure = procedure;
}

int HaltCode() { return g_halt_code; }

void Halt(int code) {
  g_halt_code = code;
  std::fflush(stdout);
  std::exit(code);
}

void RunError(int code, SourcePlace place) {
  const char* file = place.file_name();
  if (const char* src = std::strstr(file, "src/")) file = src + 4;
  std::fprintf(stderr, "Runtime error %d at %s:%u (%s).\n", code, file, static_cast<unsigned>(place.line()),
               place.function_name());
  Halt(code);
}

}  // namespace platform
