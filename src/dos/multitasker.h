// Which multitasking host, if any, the program runs under; giving the rest of
// a time slice back to it; and the host's version for the status display.
#pragma once

#include <cstdint>

namespace dos {

enum class MultitaskerKind : std::uint8_t {
  None = 0,              // plain DOS
  DesqView = 1,          // DESQview 2.26 or later
  TopView = 2,
  Os2 = 3,               // DOS version 20.x
  WindowsEnhanced = 4,   // Windows in enhanced mode
  DoubleDos = 5,
  WindowsStandard = 6,   // Windows in real or standard mode
  TaskSwitcher = 7,      // the DOS task switcher
  MultiDosPlus = 8,
  Vmix = 9,
  WindowsNt = 10,        // DOS version 30.x
};

// Start-up step: runs the host tests in order, the first that succeeds decides
// the kind (None if none does). Returns the kind found.
MultitaskerKind DetectMultitasker();

// The kind the last detection found.
MultitaskerKind CurrentMultitaskerKind();

// Gives up the rest of the current time slice in the host's own way.
void ReleaseTimeSlice();

// High byte major, low byte minor (0 for hosts that have no version query).
std::uint16_t MultitaskerVersion();

}  // namespace dos
