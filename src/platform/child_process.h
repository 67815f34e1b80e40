// Child programs: always started with an argv, never through a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_error.h"

namespace platform {

struct [[nodiscard]] ChildResult {
  DosError error = DosError::None;  // the program could not be started (2 not found or not startable, 5 not executable)
  int exit_code = 0;                // its exit code (128 + signal when a signal ended it)
};

// Splits a command tail into arguments at blanks (spaces and tabs); double
// quotes group blanks into an argument and are removed ("" is an empty
// argument). Nothing else is special: no variables, wildcards, redirection or
// escapes, so a backslash stays a backslash.
std::vector<std::string> SplitCommandLine(std::string_view command_line);
// One argument for a command tail that SplitCommandLine gives back whole: in
// double quotes when it holds a blank (a host path such as "/srv/my bbs/x").
std::string QuoteArgument(std::string_view argument);

// Finds a program as a DOS program search would. A name with a directory part
// (a '/' or '\\', or a drive letter) is resolved as a DOS path, then without a
// .COM/.EXE extension. A bare name is looked for along PATH, trying the name
// as given, then lower-cased, then without a .COM/.EXE extension (so DSZ.EXE
// finds dsz). Only executable regular files count; empty when none is found.
std::string FindProgram(std::string_view name);

// The terminal a SysOp's child program runs on: where its standard input
// comes from and where its standard output and error go.
struct ChildTerminal {
  int input_fd = -1;
  int output_fd = -1;
};

// Runs `program` (found with FindProgram) with `args` (argv[1..]) and the
// environment `env` ("NAME=value" strings) as a program of the SysOp's on
// `terminal`, and waits for it. Its standard input is the terminal's input,
// its standard output and error the terminal's output, and no other
// descriptor of this process is open in it: no caller's line, no socket. When
// the terminal is this process's controlling terminal the child shares this
// session, as system(3) runs one, and this process ignores the terminal's
// interrupt and quit signals meanwhile, so a Ctrl+C typed to the child does
// not end the caller; otherwise the child runs in a session of its own without
// a controlling terminal, so /dev/tty cannot lead it to a terminal of this
// process's (a caller's pty). The child gets every signal at its default. The
// wait goes through Idle, so this process's devices (a caller's line) keep
// being serviced while it runs.
ChildResult RunChildOnTerminal(const ChildTerminal& terminal, const std::string& program,
                               const std::vector<std::string>& args, const std::vector<std::string>& env);

// The size a child's pseudo-terminal reports (the window it writes into).
struct PtySize {
  std::uint16_t rows = 12;
  std::uint16_t columns = 80;
};

// Runs `program` with its standard output and error on a pseudo-terminal and
// hands every byte it writes to `output` as it comes (the terminal turns "\n"
// into "\r\n", as on a console). Its standard input is /dev/null: nobody types
// to it, and the local keyboard stays with this program. It runs in a session
// of its own, so it cannot reach this program's terminal. The wait goes through
// Idle, so this program's devices keep being serviced. It ends when the
// program has exited and its output is drained; output still coming from a
// process the program left behind is read for a short while only.
ChildResult RunChildOnPty(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::function<void(std::uint8_t)>& output,
                          PtySize size = {});

// This process's environment as "NAME=value" strings, in order.
std::vector<std::string> CurrentEnvironment();

// The lower steps of starting a child, for callers that wire its standard
// descriptors themselves.
//
// The host path of `program` as FindProgram finds it, or why it cannot be run:
// not there (2) or there but not an executable file (5).
[[nodiscard]] DosError LocateProgram(const std::string& program, std::string& path);
// Starts the located program at `path` with `args` and `env`, its standard
// input, output and error duplicated from `in_fd`, `out_fd` and `err_fd`, every
// signal at its default and none blocked, in a session of its own when
// `new_session`. Returns the spawn error (0 when it started) and sets `pid`.
int SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd, bool new_session,
                         int& pid);
// The DOS error for a spawn or open errno.
[[nodiscard]] DosError DosErrorForErrno(int error);
// The exit code of a wait status (128 + signal when a signal ended it).
int ExitCodeOf(int status);

}  // namespace platform
