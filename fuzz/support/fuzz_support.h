// What every fuzz target shares: a scratch directory for the files a parser
// reads (one per process, emptied between inputs), a clock that stands still
// by the calendar and runs ahead for waits, and checks that end the run with
// a report so libFuzzer keeps the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// The process's scratch directory, made on first use under $TMPDIR (or /tmp)
// and removed when the process ends.
const std::string& ScratchDir();
// ScratchDir() + "/" + name.
std::string ScratchPath(std::string_view name);

// One input's run in the scratch directory: emptied first, so no file of one
// input is seen by the next, and the current directory while the scope lasts
// (the programs open their files by names relative to it). The directory the
// run started in is the current one again afterwards, for libFuzzer's own
// files.
class ScratchRun {
 public:
  ScratchRun();
  ~ScratchRun();
  ScratchRun(const ScratchRun&) = delete;
  ScratchRun& operator=(const ScratchRun&) = delete;

 private:
  std::string previous_;
};

// Makes the scratch directory the current directory again, for parsers that
// change directory, and checks that it is still there.
void EnterScratchDir();
void WriteScratchFile(std::string_view name, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string ReadScratchFile(std::string_view name);
bool ScratchFileExists(std::string_view name);

// Installs the fuzzing clock: 22 December 2026 at noon whenever asked, while
// the monotonic clock moves a minute on at every reading, so every pause and
// retry deadline of the product passes at once.
void UseFuzzClock();

// The start every target that reads files and writes to the local screen
// shares: the scratch directory made, the fuzzing clock, the local console.
void StartWithConsole();

// Every line of the text file `name` (relative to the current directory),
// read whole as the programs read text; a file that cannot be opened is a
// broken property.
std::vector<std::string> ReadTextLines(std::string_view name);

// Reports a broken property and aborts, so libFuzzer saves the input.
[[noreturn]] void Fail(const char* file, int line, std::string_view what);

// A visible rendering of bytes for reports: printable ASCII as it is, every
// other byte as \xNN.
std::string Visible(std::string_view bytes);

}  // namespace fuzz_support

#define FUZZ_CHECK(condition, what)                                                     \
  do {                                                                                  \
    if (!(condition)) ::fuzz_support::Fail(__FILE__, __LINE__, std::string(#condition) + ": " + (what)); \
  } while (false)
