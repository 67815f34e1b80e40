// The disc catalogue of the door: the first disc a caller may use, the disc
// menu, and each disc's area menu, with their screen files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace door {

std::uint8_t CurrentDisc();
void SetCurrentDisc(std::uint8_t disc);
const std::string& CurrentDiscText();

void ChooseFirstDisc();
void DiscMenu();
void ShowAreaMenu();

// Which screen files would be shown (empty: none), for the menus and tests.
struct ScreenFiles {
  std::string rip;   // host path of the RIP part, or empty
  std::string text;  // host path of the text part, or empty
};
ScreenFiles FindDiscMenuFiles();
ScreenFiles FindAreaMenuFiles(std::string_view disc_text);

// The disc number typed at the disc menu's prompt (one or two digits), or
// nothing when the caller typed Q or a SysOp interruption ended the entry.
std::optional<int> ReadDiscNumber();

// The fatal end for a missing file: the message on the local screen, the log
// text in ERRORS.LOG, the caller text and "Returning to" the board for the
// caller only, then EndCall.
[[noreturn]] void HaltForMissingFile(std::string_view local_message, std::string_view log_text,
                                     std::string_view caller_text);
// The same for DISC<n>.CFG; the log line ends in "." when `log_with_stop` (the
// browser and the searches), without it for the disc menus.
[[noreturn]] void HaltForMissingDiscFile(int disc, bool log_with_stop = false);

}  // namespace door
