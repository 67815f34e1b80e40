#include "comma/comma.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dos/share.h"
#include "platform/ascii.h"
#include "platform/cp437.h"
#include "platform/cp437_glyphs.h"
#include "platform/dos_file.h"
#include "platform/exit_chain.h"
#include "platform/random.h"
#include "platform/signal_restore.h"
#include "platform/text_rules.h"

namespace comma {
namespace {

namespace Ascii = platform::Ascii;

constexpr std::size_t kCommaColumn = 18;   // 1-based column of the inserted ","
constexpr std::size_t kSizeEndColumn = 20; // 1-based column the move step puts the size's last digit in
constexpr unsigned char kFirstEntryChar = '!';
constexpr unsigned char kLastEntryChar = 'z';
constexpr char kBlank = ' ';
constexpr std::string_view kMoveOption = "MOVE";
constexpr std::string_view kLineEnd = "\n";  // the terminal's line end

// The range Random is drawn from, and the bright ANSI foreground colours
// accepted from it.
constexpr std::uint16_t kColourDrawRange = 37;
constexpr std::uint16_t kFirstColour = 31;
constexpr std::uint16_t kLastColour = 37;

constexpr std::size_t kRuleLength = 32;

constexpr std::size_t kTailBlockSize = 16 * 1024;

// Writes a program text (code page 437) and a line end.
void WriteLine(const OutputSink& out, std::string_view cp437) {
  out(platform::Cp437ToUtf8(cp437));
  out(kLineEnd);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWorkFile(std::string_view name) { return platform::UpperCase(name) == platform::UpperCase(kWorkFile); }

bool MoveRequested(std::string_view option) { return platform::UpperCase(option.substr(0, kMoveOption.size())) == kMoveOption; }

std::uint16_t DrawColour() {
  std::uint16_t colour = 0;
  do {
    colour = platform::Random(kColourDrawRange);
  } while (colour < kFirstColour || colour > kLastColour);
  return colour;
}

// Gives up on a listing: the work file goes, the listing stays as it was.
[[noreturn]] void AbandonWorkFile(dos::SharedText& listing, dos::SharedText& work, std::uint16_t code,
                                  platform::SourcePlace place = platform::SourcePlace::current()) {
  listing.Close();
  work.Close();
  (void)platform::DosDelete(kWorkFile);
  platform::RunError(code, place);
}

// Appends the listing's bytes from its first end-of-file mark to its end, as
// they are: what follows the text (a SAUCE record, say) is not text to format.
// Nothing when the listing has no mark. 0 or the DOS error of the failure.
std::uint16_t CopyFromEndOfFileMark(std::string_view name, dos::SharedText& work) {
  const auto opened = platform::DosOpen(name, platform::OpenMode::ReadOnly | platform::OpenMode::DenyNone);
  if (!opened.ok()) return platform::Code(opened.error);
  std::vector<char> block(kTailBlockSize);
  bool in_tail = false;
  std::uint16_t error = 0;
  for (;;) {
    const auto read = platform::DosRead(opened.value, block.data(), block.size());
    if (!read.ok()) {
      error = platform::Code(read.error);
      break;
    }
    if (read.value == 0) break;
    std::string_view bytes(block.data(), read.value);
    if (!in_tail) {
      const std::size_t mark = bytes.find(Ascii::Sub);
      if (mark == std::string_view::npos) continue;
      bytes.remove_prefix(mark);
      in_tail = true;
    }
    work.Write(bytes);
  }
  // Read only: closing it cannot lose anything.
  (void)platform::DosClose(opened.value);
  return error;
}

}  // namespace

bool IsEntryLine(std::string_view line) {
  if (line.empty()) return false;
  const auto first = static_cast<unsigned char>(line.front());
  if (first < kFirstEntryChar || first > kLastEntryChar) return false;
  return !(line.size() >= kCommaColumn && line[kCommaColumn - 1] == ',');
}

// A line without a blank, or whose text after the first blank does not begin
// with digits, has no size to move and is left unchanged. A size that ends past
// column 20 is moved left only by the blanks that follow the name, never by
// deleting a digit or any other character.
std::string AlignSize(std::string_view line) {
  std::string result(line);
  const std::size_t blank = line.find(kBlank);
  if (blank == std::string_view::npos) return result;

  const std::string_view rest = platform::TrimLeadingSpaces(line.substr(blank + 1));
  std::size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  if (digits == 0) return result;

  // The size is looked up in the whole line, so digits that also occur in the
  // name are found there and the shift is measured from that place.
  const std::string_view size = rest.substr(0, digits);
  const std::size_t after_size = line.find(size) + size.size();  // 0-based index just after the size
  if (after_size < kSizeEndColumn) {
    result.insert(blank, kSizeEndColumn - after_size, kBlank);
  } else if (after_size > kSizeEndColumn) {
    std::size_t blanks = 0;
    while (blank + blanks < line.size() && line[blank + blanks] == kBlank) ++blanks;
    const std::size_t excess = after_size - kSizeEndColumn;
    result.erase(blank, excess < blanks ? excess : blanks);
  }
  return result;
}

std::string InsertComma(std::string_view line) {
  std::string result(line);
  const std::size_t at = kCommaColumn - 1;
  result.insert(result.size() < at ? result.size() : at, 1, ',');
  return result;
}

std::string FormatListingLine(std::string_view line, bool move) {
  if (!IsEntryLine(line)) return std::string(line);
  return InsertComma(move ? AlignSize(line) : std::string(line));
}

// The listing is read and written line by line, each line whole, up to its
// end-of-file mark; the mark and whatever follows it are copied unchanged.
// work.tmp is written completely, closed and checked before it is renamed
// over the listing in one atomic step, so a failure at any point, or a signal
// that ends the program, leaves the listing untouched and no work file.
void CommaListing(std::string_view name, bool move, const OutputSink& out) {
  dos::SharedText listing;
  listing.Assign(name);
  if (const std::uint16_t code = listing.OpenRead(); code != 0) platform::RunError(code);

  out(platform::Cp437ToUtf8("\033[1;" + std::to_string(DrawColour()) + "mWorking on file: "));
  out(name);  // a host file name, written as it is
  out(kLineEnd);

  dos::SharedText work;
  work.Assign(kWorkFile);
  platform::WorkFileHold held_work(kWorkFile);
  if (const std::uint16_t code = work.OpenWrite(); code != 0) {
    held_work.Release();  // not created: whatever has the name is not ours
    AbandonWorkFile(listing, work, code);
  }

  while (!listing.Eof() && work.IoError() == 0) {
    work.WriteLine(FormatListingLine(listing.ReadLine(SIZE_MAX), move));
  }
  if (const std::uint16_t code = listing.IoError(); code != 0) AbandonWorkFile(listing, work, code);
  if (work.IoError() == 0) {
    if (const std::uint16_t code = CopyFromEndOfFileMark(name, work); code != 0) AbandonWorkFile(listing, work, code);
  }

  listing.Close();
  work.Close();
  if (const std::uint16_t code = work.IoError(); code != 0) AbandonWorkFile(listing, work, code);
  if (const platform::DosError error = platform::DosRename(kWorkFile, name); error != platform::DosError::None) {
    AbandonWorkFile(listing, work, platform::Code(error));
  }
}

int RunComma(int argc, const char* const* argv, const OutputSink& out) {
  WriteLine(out, "\033[2J");
  WriteLine(out, "\033[1;32mBrisval v1.0");
  if (argc < 2) {
    WriteLine(out, "\033[1;37mThis program will place a ',' at space 18 in a sffiles.bbs type list.");
    WriteLine(out, "Command line:\033[1;35m Comma <file name> <move>");
    WriteLine(out, "\033[1;37m\"*\" Wildcards can be used in the file name.");
    WriteLine(out, "\033[1;37mYou can use option 'move' if file sizes need to be moved.");
    return 1;
  }

  const bool move = argc >= 3 && MoveRequested(argv[2]);
  WriteLine(out, "\033[0;34m" + std::string(kRuleLength, platform::Glyph::Horizontal));
  platform::Randomize();

  // The names come without their directory part, so each is opened in the
  // current directory. A match named like the work file is passed over:
  // rewriting it would truncate it while it is being read.
  platform::DosFindData found;
  for (platform::DosError error = platform::DosFindFirst(argv[1], platform::FileAttribute::Normal, found);
       error == platform::DosError::None; error = platform::DosFindNext(found)) {
    if (IsWorkFile(found.name)) continue;
    CommaListing(found.name, move, out);
  }

  WriteLine(out, "\033[0;37m");
  return 0;
}

}  // namespace comma
