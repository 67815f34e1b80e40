// dsz: reads the DSZ command it is given and becomes the lrzsz program that
// does the transfer, on the same standard input and output (the caller's
// line), so lrzsz's exit code is the exit code the door sees: 0 when every
// file was sent. Messages go to standard error only; standard output is the
// line and carries nothing but the transfer.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tools/dsz/dsz_command.h"

namespace {

// Exit codes of our own failures, apart from lrzsz's 0, 1 and 128 up.
constexpr int kExitNotUnderstood = 2;
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const dsz::Interpretation interpretation = dsz::InterpretCommand(args, dsz::ReadListFile);
  if (!interpretation.ok()) {
    std::fprintf(stderr, "dsz: %s\n", interpretation.error.c_str());
    return kExitNotUnderstood;
  }
  const dsz::LrzszRun& run = interpretation.run;
  const std::string path = platform::FindProgram(run.program);
  if (path.empty()) {
    std::fprintf(stderr, "dsz: %s (lrzsz) not found along PATH\n", run.program.c_str());
    return kExitNotFound;
  }

  std::vector<char*> lrzsz_argv;
  lrzsz_argv.reserve(run.argv.size() + 1);
  for (const std::string& arg : run.argv) lrzsz_argv.push_back(const_cast<char*>(arg.c_str()));
  lrzsz_argv.push_back(nullptr);
  std::fflush(stderr);
  ::execv(path.c_str(), lrzsz_argv.data());

  const int error = errno;
  std::fprintf(stderr, "dsz: %s cannot be started: %s\n", path.c_str(), std::strerror(error));
  return error == ENOENT ? kExitNotFound : kExitNotExecutable;
}
