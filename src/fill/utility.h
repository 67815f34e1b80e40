// Run-wide state and small services of the filling utility, shared by its
// menu actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/config.h"

namespace fill {

// The settings read from TOLVN.CFG at start-up.
door::FillConfig& Settings();

bool DebugMode();
void SetDebugMode(bool on);

// The fill pass's message choice; it lasts the whole run.
std::uint8_t& SendChoice();

// In debug mode, appends "Trace code: " + code to DREVIKS.LOG; otherwise nothing.
void TraceLog(std::string_view code);

// Waits for a key, giving time slices back while none is waiting, and reads
// it; an extended key comes as 0 and then its scan code.
char WaitKey();

// A wait for any key ("Press any key"): an extended key is taken whole, so its
// scan code is not left behind to be read as a key of its own (F9's is a "C").
char WaitAnyKey();

// For a menu action that runs a program of the SysOp's when this run has no
// SysOp terminal to run it on: the screen cleared, `what_runs_there` ("the
// shell runs", "logo programs run") told in yellow with how to set one, and a
// wait for any key.
void ShowNoSysOpTerminal(std::string_view what_runs_there);

// Today as the record files date it: month, a blank, day, two digits each.
std::string FillDate();

}  // namespace fill
