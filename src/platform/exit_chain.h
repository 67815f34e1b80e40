// The program's exit chain and its fatal ends.
//
// Modules that must put something back when the program ends (the port core
// closing every open port, the display restoring the terminal) insert an exit
// procedure: they remember the current one, install their own, and their
// procedure first reinstates the one it replaced. The chain runs once, at
// std::exit, whatever ended the program.
#pragma once

#include <source_location>

namespace platform {

using ExitProcedure = void (*)();

ExitProcedure CurrentExitProcedure();
void SetExitProcedure(ExitProcedure procedure);

// Ends the program with `code`; the exit chain runs.
[[noreturn]] void Halt(int code);

// The code given to Halt or RunError while the exit chain runs; 0 when the
// program ended otherwise (a return from main, std::exit).
int HaltCode();

// An I/O failure that nothing handles: "Runtime error N at PLACE" on standard
// error, then Halt(N).
[[noreturn]] void RunError(int code, std::source_location place = std::source_location::current());

}  // namespace platform
