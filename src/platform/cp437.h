// Code page 437, the programs' character set, and its UTF-8 form at the
// display edge.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The UTF-8 text of one code page 437 character. Control characters 0-31 give
// the glyphs the PC shows for them in video memory.
std::string_view Cp437Glyph(unsigned char c);

// Converts text for a terminal: printable characters to their glyphs; CR, LF,
// BS, TAB, BEL and ESC stay control characters so escape sequences work.
std::string Cp437ToUtf8(std::string_view text);

}  // namespace platform
