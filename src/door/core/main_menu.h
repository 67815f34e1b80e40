// The door from its start to its main loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace door {

std::uint8_t CurrentArea();
void SetCurrentArea(std::uint8_t area);

// The part of a long description that did not fit on a listing page; emptied
// at every main-menu pass.
std::string& CarryOverText();

void MainMenu();
void ToggleColour();

// What the main menu runs for an entry.
enum class MenuCommand : std::uint8_t {
  BrowseArea,  // anything that is not a command letter, digits and Enter included
  ToggleColour,
  ChangeDisc,
  FindFile,
  Download,
  RequestFile,
  EditQueue,
  TextSearch,
  Quit,
};

// An entry as ReadCommand gave it, turned into what the menu does with it:
// the first three characters kept, three digits above 250 replaced by "0",
// the area number read from what is left (0 when it is not a number) and the
// command chosen by the first character, upper-cased.
struct MenuEntry {
  std::string text;
  std::uint8_t area = 0;
  MenuCommand command = MenuCommand::BrowseArea;
};
MenuEntry InterpretMenuEntry(std::string_view typed);

// The home directory from the program's path: everything before the first
// "TOLVN.EXE" in it (any case), or empty when it does not hold that name.
std::string HomeDirectoryFromProgramPath(std::string_view program_path);
// The program's path as invoked, made absolute against the current directory
// without resolving symbolic links.
std::string AbsoluteProgramPath(std::string_view argv0);

// The whole program: start-up, then the main loop, which ends only through
// EndCall. Returns only for a wrong command line (exit code 1).
int RunDoor(int argc, const char* const* argv);

}  // namespace door
