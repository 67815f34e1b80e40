// The PC keyboard: a BIOS key buffer fed by the display's terminal (its
// sequences decoded into PC keys) and by the key FIFO (TOLVN_KEYS: lines F1..F10,
// ALT-F1, ALT-A..ALT-Z, HOME, END, ENTER, ESC, BACKSPACE, or text:abc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace platform {

// A key as the BIOS gives it: an ASCII code (scan 0), or 0 and a scan code for
// an extended key (F1-F10 59-68, Home 71, End 79, Alt+letter 16-50, Alt+F1 104).
struct PcKey {
  std::uint8_t ascii = 0;
  std::uint8_t scan = 0;
  friend bool operator==(const PcKey&, const PcKey&) = default;
};

namespace AsciiKey {
constexpr std::uint8_t Backspace = Ascii::Bs;
constexpr std::uint8_t Tab = Ascii::Tab;
constexpr std::uint8_t Enter = Ascii::Cr;
constexpr std::uint8_t Escape = Ascii::Esc;
}  // namespace AsciiKey

namespace ScanCode {
constexpr std::uint8_t ShiftTab = 15;
constexpr std::uint8_t F1 = 59;
constexpr std::uint8_t F2 = 60;
constexpr std::uint8_t F3 = 61;
constexpr std::uint8_t F4 = 62;
constexpr std::uint8_t F5 = 63;
constexpr std::uint8_t F6 = 64;
constexpr std::uint8_t F7 = 65;
constexpr std::uint8_t F8 = 66;
constexpr std::uint8_t F9 = 67;
constexpr std::uint8_t F10 = 68;
constexpr std::uint8_t Home = 71;
constexpr std::uint8_t Up = 72;
constexpr std::uint8_t PageUp = 73;
constexpr std::uint8_t Left = 75;
constexpr std::uint8_t Right = 77;
constexpr std::uint8_t End = 79;
constexpr std::uint8_t Down = 80;
constexpr std::uint8_t PageDown = 81;
constexpr std::uint8_t Insert = 82;
constexpr std::uint8_t Delete = 83;
constexpr std::uint8_t AltF1 = 104;
constexpr std::uint8_t F11 = 133;
constexpr std::uint8_t F12 = 134;
constexpr std::uint8_t AltC = 46;
constexpr std::uint8_t AltD = 32;
constexpr std::uint8_t AltW = 17;
}  // namespace ScanCode

// The scan code of Alt with a letter (either case), from the key rows of the
// PC keyboard: Q..P 16-25, A..L 30-38, Z..M 44-50. 0 for anything else.
constexpr std::uint8_t AltLetterScan(char letter) {
  constexpr struct {
    std::string_view letters;
    std::uint8_t first_scan;
  } kRows[] = {{"QWERTYUIOP", 16}, {"ASDFGHJKL", 30}, {"ZXCVBNM", 44}};
  const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  for (const auto& row : kRows) {
    const std::size_t at = row.letters.find(upper);
    if (at != std::string_view::npos) return static_cast<std::uint8_t>(row.first_scan + at);
  }
  return 0;
}

constexpr PcKey ExtendedKey(std::uint8_t scan) { return PcKey{0, scan}; }
constexpr PcKey AsciiKeyOf(std::uint8_t ascii) { return PcKey{ascii, 0}; }

// The key buffer holds this many keys; keys beyond are dropped. Room for a
// whole input line (255 characters and Enter) pasted into the terminal.
constexpr std::size_t kKeyBufferSize = 512;

// int 16h AH=01h: a key is waiting. A check point: it takes in what the
// terminal and the FIFO have without waiting, and settles a lone Escape whose
// time has passed.
bool KeyAvailable();
// int 16h AH=00h: takes the next key, waiting through Idle until there is one.
PcKey TakeKey();
// Puts a key at the end of the buffer (the decoders, and tests); dropped when
// the buffer is full.
void PushKey(PcKey key);
void ClearKeyBuffer();

// The keys one line of the key FIFO stands for; empty for a line it does not
// know. Names are case-insensitive and may have blanks around them; the text
// of "text:" is taken as it stands, UTF-8 converted to code page 437.
std::vector<PcKey> KeysForFifoLine(std::string_view line);

// Starts reading keys from `tty_fd` (a terminal in raw mode; -1 for none) and
// from the FIFO at `fifo_path` (empty for none; created when missing). Both
// become Idle sources, so a wait ends when a key comes. The tty stays the
// caller's; the FIFO is held open for reading across writers that come and go.
void StartKeyboard(int tty_fd, const std::string& fifo_path);
void StopKeyboard();

}  // namespace platform
