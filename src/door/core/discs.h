// The disc catalogue of the door: the first disc a caller may use, the disc
// menu, and each disc's area menu, with their screen files.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace door
