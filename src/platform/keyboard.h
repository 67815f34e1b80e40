// The PC keyboard: a BIOS key buffer fed by the display's terminal (its
// sequences decoded into PC keys) and by the key FIFO (TOLVN_KEYS: lines F1..F10,
// ALT-F1, ALT-A..ALT-Z, HOME, END, ENTER, ESC, BACKSPACE, or text:abc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A key as the BIOS gives it: an ASCII code, or 0 and a scan code for an
// extended key (F1-F10 59-68, Home 71, End 79, Alt+letter 16-50, Alt+F1 104).
struct PcKey {
  std::uint8_t ascii = 0;
  std::uint8_t scan = 0;
  friend bool operator==(const PcKey&, const PcKey&) = default;
};

namespace ScanCode {
constexpr std::uint8_t F1 = 59;
constexpr std::uint8_t F6 = 64;
constexpr std::uint8_t F7 = 65;
constexpr std::uint8_t F10 = 68;
constexpr std::uint8_t Home = 71;
constexpr std::uint8_t End = 79;
constexpr std::uint8_t AltF1 = 104;
constexpr std::uint8_t AltC = 46;
constexpr std::uint8_t AltD = 32;
constexpr std::uint8_t AltW = 17;
}  // namespace ScanCode

// int 16h AH=01h: a key is waiting. A check point: it takes in what the
// terminal and the FIFO have without waiting.
bool KeyAvailable();
// int 16h AH=00h: takes the next key, waiting through Idle until there is one.
PcKey TakeKey();
// Puts a key at the end of the buffer (the decoders, and tests).
void PushKey(PcKey key);
void ClearKeyBuffer();

// The keys one line of the key FIFO stands for; empty for a line it does not know.
std::vector<PcKey> KeysForFifoLine(std::string_view line);

// Starts reading keys from `tty_fd` (a terminal in raw mode; -1 for none) and
// from the FIFO at `fifo_path` (empty for none). Both become Idle sources.
void StartKeyboard(int tty_fd, const std::string& fifo_path);
void StopKeyboard();

}  // namespace platform
