// The text-mode console layer of the local screen: a window with
// window-relative cursor positions, the current text attribute, clearing, and
// character output that acts on bell, backspace, line feed and carriage return.
// It writes the cells of platform::Screen() directly (DIRECTVIDEO on, the
// default) or through the video BIOS services (off). Keys come from the BIOS
// keyboard; an extended key reads as 0 followed by its scan code.
#pragma once

#include <cstdint>
#include <string_view>

namespace dos {

// Start-up step: whole-screen window, attribute 07h, cursor at the top left.
void StartConsole();

void SetDirectVideo(bool on);
void SetCheckSnow(bool on);  // accepted; there is no CGA to wait for

// Screen coordinates are 1-based, columns 1..80, rows 1..25, as on the PC.
struct ConsoleWindow {
  int left = 1, top = 1, right = 80, bottom = 25;
};
// Sets the window (ignored when the rectangle is invalid) and puts the cursor at its top left.
void Window(int left, int top, int right, int bottom);
ConsoleWindow CurrentWindow();

// Window-relative cursor, 1-based. The cursor is the screen's own (so the
// display and the video BIOS see it), read back clamped into the window.
// GotoXY outside the window is ignored.
void GotoXY(int column, int row);
int WhereX();
int WhereY();

std::uint8_t TextAttr();
void SetTextAttr(std::uint8_t attribute);
void TextColor(std::uint8_t colour);       // 0..15 foreground (blink bit kept clear)
void TextBackground(std::uint8_t colour);  // 0..7
// The attribute the screen had at start-up ("normal local colours").
void NormVideo();

void ClrScr();  // clears the window in the current attribute, cursor to its top left
void ClrEol();  // clears from the cursor to the right edge of the window
// One character: BEL sounds the bell, BS moves left (not past the window's
// left edge), LF moves down (scrolling the window at its bottom), CR goes to
// the left edge; every other byte is written and the cursor advances,
// wrapping and scrolling.
void PutCh(char c);
void WriteText(std::string_view text);
void WriteLine(std::string_view text = {});  // the text, then CR LF

// A tone of `hz` for `ms` milliseconds (the terminal's bell on this host).
void Tone(unsigned hz, unsigned ms);

bool KeyPressed();
char ReadKey();  // waits; an extended key gives 0, and the next call its scan code

}  // namespace dos
