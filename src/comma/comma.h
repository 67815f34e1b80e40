// Comma, the listing formatter: puts a "," at column 18 of every entry line of
// SFFILES.BBS-style file listings (the mark by which the door knows a file
// line), optionally moving each entry's size first so that it ends in column 20.
// Every listing is rewritten through the work file work.tmp, which replaces the
// listing only once it has been written completely. The text ends at the
// listing's first end-of-file mark (0x1A); the mark and whatever follows it (a
// SAUCE record, say) are copied to the end of the rewritten listing unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace comma {

// Receives the program's screen output, already in the terminal's UTF-8.
using OutputSink = std::function<void(std::string_view)>;

// The work file every listing is rewritten through, in the current directory.
inline constexpr std::string_view kWorkFile = "work.tmp";

// A line whose first character lies between "!" and "z" and whose 18th
// character is not already ",".
bool IsEntryLine(std::string_view line);

// The move step: shifts the size of an entry line, by blanks inserted or
// deleted right after the name, so that its last digit stands in column 20.
std::string AlignSize(std::string_view line);

// Inserts "," as the 18th character, or at the end of a shorter line.
std::string InsertComma(std::string_view line);

// One listing line as Comma writes it: an entry line gets its size moved (with
// `move`) and the comma; every other line stays as it is.
std::string FormatListingLine(std::string_view line, bool move);

// Rewrites one listing in the current directory. A failure ends the program
// with the run-time error report and leaves the listing as it was.
void CommaListing(std::string_view name, bool move, const OutputSink& out);

// The program: argv[1] is the file-name pattern, argv[2] the optional option
// move. Returns the exit code: 1 after the help screen, 0 after processing.
int RunComma(int argc, const char* const* argv, const OutputSink& out);

}  // namespace comma
