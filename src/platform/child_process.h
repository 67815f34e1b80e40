// Child programs: always started with an argv, never through a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_error.h"

namespace platform {

struct ChildResult {
  DosError error = DosError::None;  // the program could not be started (2 not found, 5, ...)
  int exit_code = 0;                // its exit code (128 + signal when a signal ended it)
};

// Splits a command tail into arguments at blanks; double quotes group.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Finds a program as a DOS program search would: a name with a directory part
// is resolved as a DOS path; a bare name is looked for along PATH, trying the
// name as given, then lower-cased, then without a .COM/.EXE extension.
std::string FindProgram(std::string_view name);

// Runs `program` with `args` (argv[1..]) and the environment `env`
// ("NAME=value" strings), on this process's standard input and output, and
// waits for it.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

// Runs `program` with its standard output and error on a pseudo-terminal and
// hands every byte it writes to `output` as it comes; waits through Idle, so
// the program's devices keep being serviced.
ChildResult RunChildOnPty(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::function<void(std::uint8_t)>& output);

// This process's environment as "NAME=value" strings, in order.
std::vector<std::string> CurrentEnvironment();

}  // namespace platform
