// The SysOp's screen and keyboard on the host. TOLVN_CONSOLE chooses where
// the 80 x 25 screen is shown: "tty" (the terminal on standard input and
// output), "none", or the path of a tty. Without the setting the display is the
// terminal when standard input and output are one and no COM port of this call
// is on stdio, else none: a caller on stdio never sees the SysOp's screen and
// never types SysOp keys. TOLVN_SCREEN=PATH keeps a text copy of the screen
// there (25 lines of UTF-8), rewritten when it changes.
//
// On the terminal the screen is shown on the alternate screen with autowrap
// off, in raw mode (no echo, no line editing, no signals from keys: Ctrl-C is a
// key). A PC attribute becomes SGR 0;fg;bg with foreground 30-37, or 90-97 with
// the intensity bit, and background 40-47; the blink bit becomes SGR 5 (the PC
// text mode starts with blinking on, not with bright backgrounds). A terminal
// smaller than the screen shows what fits and says so (TtyRenderer); its size
// is read again on SIGWINCH, and once a second for a terminal that is not the
// program's controlling terminal (which sends no SIGWINCH).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/video.h"

namespace platform {

struct DisplaySettings {
  std::string console;      // TOLVN_CONSOLE; empty: the default rule above
  std::string screen_copy;  // TOLVN_SCREEN; empty: none
  std::string keys_fifo;    // TOLVN_KEYS; empty: none
};
DisplaySettings DisplaySettingsFromEnvironment();

enum class ConsoleKind : std::uint8_t { None, Tty, Path };
struct ConsoleChoice {
  ConsoleKind kind = ConsoleKind::None;
  std::string path;   // for ConsoleKind::Path
  std::string error;  // not empty: the setting cannot be honoured (the text says why)
};
// Where the screen goes, from TOLVN_CONSOLE and what standard input and output are.
ConsoleChoice ChooseConsole(std::string_view setting, bool stdin_is_tty, bool stdout_is_tty, bool caller_on_stdio);

// Start-up step. `caller_on_stdio`: a COM port of this call is bound to stdio.
// Opens the terminal (raw mode, restored by an exit step and on every signal
// that ends the program), starts the keyboard on it and on the key FIFO, and
// repaints from then on before every Idle wait. A console or screen copy that
// cannot be used is a fatal start-up error (message on standard error, exit 1).
void StartDisplay(const DisplaySettings& settings, bool caller_on_stdio);

// True when a terminal shows the screen.
bool DisplayOnTerminal();

// Runs a program of the SysOp's (the shell, a logo program) on the terminal
// that shows the screen, as RunChildOnTerminal runs one: the terminal is
// handed to it as SuspendDisplay hands it and taken back afterwards, whether
// or not it started. Never on anything else: without a terminal showing the
// screen nothing is run and the result is DOS error 6 (invalid handle).
ChildResult RunOnConsole(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);

// Repaints the changed cells and the cursor now, and rewrites the screen copy.
void RefreshDisplay();

// Hands the terminal to a child program that uses it itself (the SysOp's
// shell): the terminal back in its original mode on its primary screen, and
// the keyboard stopped so the child gets every key. ResumeDisplay takes it
// back and repaints everything.
void SuspendDisplay();
void ResumeDisplay();

// The bell of the local console.
void DisplayBell();

// The screen as 25 lines of UTF-8 text (what TOLVN_SCREEN holds): each line the
// glyphs of its 80 cells with trailing blanks cut off, ended by a line feed.
std::string ScreenText();
std::string ScreenTextOf(const Video& video);

// Replaces the file at `path` with `text` atomically: a reader sees the old
// copy or the new one, never a part. False when it cannot be written.
bool WriteScreenCopy(const std::string& path, std::string_view text);

// The cells a terminal was last sent, and the bytes that bring it up to date:
// cursor moves to each changed cell, SGR where the attribute changes, the
// glyphs in UTF-8, then the cursor to the screen's cursor.
//
// A terminal smaller than the screen shows what fits: the first columns of
// the top rows or, while the cursor is below those, of the rows that end at
// the cursor's row; its last row says so.
class TtyRenderer {
 public:
  // Appends to `out` what changed since the last call; everything after Invalidate().
  void Render(const Video& video, std::string& out);
  // The terminal shows something else now (start, after a child had it): repaint all.
  void Invalidate() { valid_ = false; }
  // The terminal's size as it reports it; 0 rows or columns is a size it does
  // not report, taken as the screen's. A new size is painted afresh, the
  // terminal erased first unless it is being repainted anyway.
  void SetTerminalSize(int rows, int columns);

 private:
  static constexpr int kUnknown = -1;
  void MoveTo(int row, int column, std::string& out);
  bool Fits() const;

  std::array<std::array<Cell, kScreenColumns>, kScreenRows> sent_{};
  bool valid_ = false;
  int rows_ = 0;
  int columns_ = 0;
  bool resized_ = false;
  int first_row_ = 0;  // the screen row shown on the terminal's first row
  // Where the terminal's cursor is and which attribute it writes in (kUnknown: not known).
  int terminal_row_ = kUnknown;
  int terminal_column_ = kUnknown;
  int terminal_attribute_ = kUnknown;
};

// The SGR sequence for a PC attribute ("\033[0;93;44m" for 1Eh).
std::string AttributeSgr(std::uint8_t attribute);

}  // namespace platform
