// The SysOp's screen and keyboard on the host. TOLVN_CONSOLE chooses where
// the 80 x 25 screen is shown: "tty" (the terminal on standard input and
// output), "none", or the path of a tty. Without the setting the display is the
// terminal when standard input and output are one and no COM port of this call
// is on stdio, else none: a caller on stdio never sees the SysOp's screen and
// never types SysOp keys. TOLVN_SCREEN=PATH keeps a text copy of the screen
// there (25 lines of UTF-8), rewritten when it changes.
#pragma once

#include <string>

namespace platform {

struct DisplaySettings {
  std::string console;      // TOLVN_CONSOLE; empty: the default rule above
  std::string screen_copy;  // TOLVN_SCREEN; empty: none
  std::string keys_fifo;    // TOLVN_KEYS; empty: none
};
DisplaySettings DisplaySettingsFromEnvironment();

// Start-up step. `caller_on_stdio`: a COM port of this call is bound to stdio.
// Opens the terminal (raw mode, restored by an exit step and on every signal
// that ends the program), starts the keyboard on it and on the key FIFO, and
// repaints from then on before every Idle wait.
void StartDisplay(const DisplaySettings& settings, bool caller_on_stdio);

// True when a terminal shows the screen.
bool DisplayOnTerminal();

// Repaints the changed cells and the cursor now, and rewrites the screen copy.
void RefreshDisplay();

// Hands the terminal to a child program that uses it itself (the SysOp's
// shell): the terminal back in its original mode, cleared. ResumeDisplay takes
// it back and repaints everything.
void SuspendDisplay();
void ResumeDisplay();

// The bell of the local console.
void DisplayBell();

// The screen as 25 lines of UTF-8 text (what TOLVN_SCREEN holds).
std::string ScreenText();

}  // namespace platform
