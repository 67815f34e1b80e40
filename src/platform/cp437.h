// Code page 437, the programs' character set, and its UTF-8 form at the
// display edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The UTF-8 text of one code page 437 character. Control characters 0-31 give
// the glyphs the PC shows for them in video memory.
std::string_view Cp437Glyph(unsigned char c);

// Converts text for a terminal: printable characters to their glyphs; CR, LF,
// BS, TAB, BEL and ESC stay control characters so escape sequences work.
std::string Cp437ToUtf8(std::string_view text);

// The code page 437 character 128-255 that shows `code_point`; ASCII stands
// for itself. Nothing for what code page 437 cannot show.
std::optional<char> Cp437FromCodePoint(char32_t code_point);

// Reads UTF-8 one byte at a time (so a character split across reads is
// understood) into code page 437 characters. Nothing is kept but the
// character being read: a malformed byte (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF) is dropped, a sequence cut
// short is dropped and the byte that cut it is read afresh, and characters
// code page 437 cannot show are dropped.
class Utf8ToCp437 {
 public:
  // The states: at a character's start, or how many continuation bytes are
  // still due, with the narrower range some lead bytes allow the first one.
  enum class State : std::uint8_t { Start, Tail1, Tail2, Tail3, E0Tail, EdTail, F0Tail, F4Tail };
  // What a transition does with its byte (Reprocess reads it afresh at Start).
  enum class Action : std::uint8_t { Ascii, Lead2, Lead3, Lead4, Tail, Last, Drop, Reprocess };

  // One byte: the character it completes, if any.
  std::optional<char> Feed(std::uint8_t byte);
  // Forgets a character half read.
  void Reset() { state_ = State::Start; }
  State state() const { return state_; }

 private:
  std::optional<char> Run(State state, std::uint8_t byte);

  State state_ = State::Start;
  char32_t code_point_ = 0;
};

}  // namespace platform
