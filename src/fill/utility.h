// Run-wide state and small services of the filling utility, shared by its
// menu actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "door/core/config.h"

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

// Today as the record files date it: month, a blank, day, two digits each.
std::string FillDate();

}  // namespace fill
