// The SysOp's shell: the command interpreter run as a child program with a
// private copy of the environment whose PROMPT tells how to come back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dos {

enum class ShellProgram : std::uint8_t { Door, FillUtility };

struct ShellEnvironment {
  std::vector<std::string> strings;  // the child's environment, in order
  std::uint16_t paragraphs = 0;      // the size the environment block is given
};

// The environment copy: PROMPT replaced or added, and PS1 (the prompt of a
// host shell, which reads no PROMPT) by the same rule with the same reminder;
// the block size of 128 bytes a string plus one paragraph, counted for the
// DOS strings and PROMPT as DOS counts them.
ShellEnvironment BuildShellEnvironment(const std::vector<std::string>& environment, ShellProgram program);

// True when the SysOp has a terminal for the shell: the console terminal that
// shows the local screen. Only there is a shell ever started.
bool ShellTerminalPresent();

// Clears the local screen, hands the console terminal to the command
// interpreter (COMSPEC, else SHELL, else /bin/sh) with the environment copy and
// an empty command line, and takes the terminal back when it exits. Returns
// the DOS error of starting the interpreter (0 when it ran); without a console
// terminal nothing is cleared or run, and the error is 6 (invalid handle).
std::uint16_t ShellToDos(ShellProgram program);

}  // namespace dos
