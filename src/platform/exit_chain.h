// The program's exit chain and its fatal ends.
//
// Modules that must put something back when the program ends (the port core
// closing every open port, the display restoring the terminal) insert an exit
// procedure: they remember the current one, install their own, and their
// procedure first reinstates the one it replaced. The chain runs once, at
// std::exit, whatever ended the program.
#pragma once

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace platform {

// Where a call was written. The standard library's source_location where the
// compiler provides it; otherwise the same three facts from the builtins that
// GCC and Clang both have (Clang before 15 cannot build std::source_location).
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) noexcept {
    return SourcePlace(file, line, function);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourcePlace(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}
  const char* file_;
  unsigned line_;
  const char* function_;
};
#endif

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
[[noreturn]] void RunError(int code, SourcePlace place = SourcePlace::current());

}  // namespace platform
