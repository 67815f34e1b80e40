// Editing requests by hand.
//
// EditRequests lists REQUESTS.DAT page by page (23 requests a page, lettered
// A to W, numbered on across pages) and lets the SysOp change one request per
// pass through the edit box: toggle its filled flag, remove it (its caller
// becomes "DELETED"), or give it another disc or area number. The change is
// written into the record's own place at once, with its bytes locked.
//
// A disc or area answer is a line of digits (blanks around it allowed); a
// number above 255 keeps its low 8 bits, and it is not compared with
// NUMBEROFDISCS or the disc's areas. An answer that is not a number leaves the
// request as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fill {

// Menu action E.
void EditRequests();

// The value of a disc or area answer, or nothing when it is not a number.
std::optional<std::uint8_t> ReadRecordNumber(std::string_view answer);

}  // namespace fill
