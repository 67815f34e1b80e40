// The shared text stream's reading: lines, characters and line ends, checked
// against a plain reading of the same bytes (LF or CR LF end a line, 0x1A ends
// the input), with the input placed where it crosses the read buffer's edge;
// and lines written by the stream read back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dos/share.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;

constexpr char kLf = '\n';
constexpr char kCr = '\r';
constexpr char kEofMarker = '\x1A';

// The reading the stream promises, over the text before the first 0x1A.
class PlainReader {
 public:
  explicit PlainReader(std::string_view bytes) : text_(bytes.substr(0, bytes.find(kEofMarker))) {}

  bool Eof() const { return at_ >= text_.size(); }
  bool Eoln() const {
    return Eof() || text_[at_] == kLf || (text_[at_] == kCr && at_ + 1 < text_.size() && text_[at_ + 1] == kLf);
  }
  bool ReadChar(char& c) {
    if (Eoln()) return false;
    c = text_[at_++];
    return true;
  }
  std::string ReadLine(std::size_t max_chars) {
    const std::size_t lf = text_.find(kLf, at_);
    std::string_view line = text_.substr(at_, lf == std::string_view::npos ? std::string_view::npos : lf - at_);
    at_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == kCr) line.remove_suffix(1);
    return std::string(line.substr(0, max_chars));
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

enum class Step : std::uint8_t { Line, LineInto, Char, Eoln, Eof };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // A run of filler lines before the input puts its bytes across the edge of
  // the first read.
  std::string bytes;
  if (provider.ConsumeBool()) {
    const std::size_t filler = dos::SharedText::kReadBufferSize - 40 + provider.ConsumeIntegralInRange<std::size_t>(0, 80);
    for (std::size_t i = 0; bytes.size() < filler; ++i) bytes += i % 61 == 60 ? kLf : 'x';
    bytes.resize(filler);
  }
  const std::string steps = provider.ConsumeRandomLengthString(64);
  bytes += provider.ConsumeRemainingBytesAsString();

  const fuzz_support::ScratchRun scratch;
  fuzz_support::WriteScratchFile("TEXT.TXT", bytes);
  dos::SharedText stream;
  stream.Assign("TEXT.TXT");
  FUZZ_CHECK(stream.OpenRead() == 0, "cannot open the text");
  PlainReader plain(bytes);

  std::string into = "left from before";
  std::size_t step_number = 0;
  const auto check_step = [&](std::uint8_t code) {
    const auto step = static_cast<Step>(code % 5);
    const std::size_t max_chars = code / 5 == 0 ? std::numeric_limits<std::size_t>::max() : code / 5;
    const std::string where = " at step " + std::to_string(step_number++);
    switch (step) {
      case Step::Line: {
        const std::string got = stream.ReadLine(max_chars);
        const std::string expected = plain.ReadLine(max_chars);
        FUZZ_CHECK(got == expected, "line " + Visible(got) + ", expected " + Visible(expected) + where);
        break;
      }
      case Step::LineInto: {
        stream.ReadLine(into, max_chars);
        const std::string expected = plain.ReadLine(max_chars);
        FUZZ_CHECK(into == expected, "line " + Visible(into) + ", expected " + Visible(expected) + where);
        break;
      }
      case Step::Char: {
        char got = 0, expected = 0;
        const bool read = stream.ReadChar(got);
        FUZZ_CHECK(read == plain.ReadChar(expected), "ReadChar" + where);
        FUZZ_CHECK(!read || got == expected, "character " + Visible({&got, 1}) + where);
        break;
      }
      case Step::Eoln:
        FUZZ_CHECK(stream.Eoln() == plain.Eoln(), "Eoln" + where);
        break;
      case Step::Eof:
        FUZZ_CHECK(stream.Eof() == plain.Eof(), "Eof" + where);
        break;
    }
  };
  for (const char code : steps) check_step(static_cast<std::uint8_t>(code));
  // Then the rest, line by line, as the programs read their files.
  while (!plain.Eof()) {
    FUZZ_CHECK(!stream.Eof(), "the stream ended early");
    check_step(static_cast<std::uint8_t>(Step::Line));
  }
  FUZZ_CHECK(stream.Eof(), "the stream goes on past the end");
  FUZZ_CHECK(stream.ReadLine().empty(), "a line past the end");
  stream.Close();
  FUZZ_CHECK(stream.IoError() == 0, "a read error " + std::to_string(stream.IoError()));

  // Lines written and read again: a line without LF or 0x1A, and not ending
  // in CR, comes back as it was.
  std::vector<std::string> lines;
  std::string line;
  for (const char c : bytes.substr(bytes.size() > 4096 ? bytes.size() - 4096 : 0)) {
    if (c == kLf || c == kEofMarker) {
      while (!line.empty() && line.back() == kCr) line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  dos::SharedText out;
  out.Assign("LINES.TXT");
  FUZZ_CHECK(out.OpenWrite() == 0, "cannot create the lines file");
  for (const std::string& l : lines) out.WriteLine(l);
  out.Close();
  FUZZ_CHECK(out.IoError() == 0, "a write error " + std::to_string(out.IoError()));
  dos::SharedText back;
  back.Assign("LINES.TXT");
  FUZZ_CHECK(back.OpenRead() == 0, "cannot open the lines file");
  for (const std::string& l : lines) {
    const std::string got = back.ReadLine(std::numeric_limits<std::size_t>::max());
    FUZZ_CHECK(got == l, "wrote " + Visible(l) + ", read " + Visible(got));
  }
  FUZZ_CHECK(back.Eof(), "more lines read than written");
  back.Close();
  return 0;
}
