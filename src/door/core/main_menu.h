// The door from its start to its main loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace door {

std::uint8_t CurrentArea();
void SetCurrentArea(std::uint8_t area);

void MainMenu();
void ToggleColour();

// The home directory from the program's path: everything before the first
// "TOLVN.EXE" in it (any case), or empty when it does not hold that name.
std::string HomeDirectoryFromProgramPath(std::string_view program_path);

// The whole program: start-up, then the main loop, which ends only through
// EndCall. Returns only for a wrong command line (exit code 1).
int RunDoor(int argc, const char* const* argv);

}  // namespace door
