// The door's fixed screens: the welcome, the goodbye sequence that ends every
// call, and the built-in RIP scenes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace door {

void ShowWelcome();
void ShowRipWelcome();
// Ends the call: goodbye screens, activity log, the pending queue, today's
// caller record, the drop file rewritten, the port released; exit code 0.
// Each step runs once: called again while the call is ending, it goes on with
// the steps not yet begun.
[[noreturn]] void EndCall();
// The SysOp's log-off: the line is hung up when the port is released, and the
// closing work is done without the goodbye screens.
[[noreturn]] void EndCallHangingUp();
// True once the end of the call has begun. A wait that then meets another
// ending (the line gone, the time up, inactivity) ends the wait instead of the
// call, so the closing work goes on at once.
bool CallEnding();
// Work that must be done before the call ends, whatever ends it; it runs
// first, once. An empty function clears it.
void SetWorkBeforeCallEnd(std::function<void()> work);

void ShowRipKeyboard();
void ShowRipControlPanel();
void ShowRipNumberPad();

// The lines each scene sends, in order (tests compare them byte for byte).
std::vector<std::string> RipKeyboardLines();
std::vector<std::string> RipControlPanelLines();
std::vector<std::string> RipNumberPadLines();
std::vector<std::string> RipWelcomeLines();

// A RIP number: two base-36 digits (0-9, then A-Z), 0 to 1295; values outside
// are held at the nearest end.
std::string RipNumber(int value);

// The welcome's logo box, 79 columns wide: in colour (ANSI, bright cyan on
// blue with the name in bright white) or plain for monochrome callers.
std::vector<std::string> WelcomeLogoLines(bool colour);

}  // namespace door
