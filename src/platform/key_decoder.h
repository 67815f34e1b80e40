// Turns the bytes a terminal sends for its keys into PC keys. A parser driven
// by tables: each state has a list of byte ranges with an action and the next
// state, and every state either completes, drops or settles what it holds, so
// no input leaves it stuck. It knows the xterm, VT220 and Linux console forms
// of the function keys, the cursor block and Alt, tells a lone Escape from the
// start of a sequence by time, and turns UTF-8 characters into code page 437.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard.h"

namespace platform {

// An Escape with nothing after it for this long is the Escape key.
constexpr std::chrono::milliseconds kEscapeTimeout{50};

class KeyDecoder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Decodes `bytes` that arrived at `now` and returns the keys they complete.
  // A sequence left unfinished by an earlier call is settled first when its
  // time ran out before these bytes came.
  std::vector<PcKey> Feed(std::string_view bytes, TimePoint now);

  // Settles an unfinished sequence whose time has run out by `now`: a lone
  // Escape becomes the Escape key, a cut-off sequence is dropped.
  std::vector<PcKey> Settle(TimePoint now);

  // True while the decoder holds the start of something unfinished.
  bool Pending() const;
  // When the unfinished input is settled (meaningful while Pending).
  TimePoint Deadline() const { return last_byte_ + kEscapeTimeout; }

  // The parser states (public for the tables in the implementation).
  enum class State : std::uint8_t {
    Ground,
    AfterCr,    // a CR was the last byte: an LF right after it is part of it
    Escape,     // ESC
    EscEsc,     // ESC ESC: Alt with a sequence, or two Escape keys
    CsiEntry,   // ESC [
    CsiParam,   // ESC [ with parameter or intermediate bytes
    CsiIgnore,  // a sequence too long to keep: eaten up to its final byte
    Ss3,        // ESC O
    Ss3Param,   // ESC O with parameter bytes
    LinuxFkey,  // ESC [ [ (Linux console F1-F5)
    Utf8Need3,  // a UTF-8 lead byte with three continuation bytes to come
    Utf8Need2,
    Utf8Need1,
  };

 private:
  void Handle(std::uint8_t byte, std::vector<PcKey>& out);
  void Enter(State next);
  void SettleNow(std::vector<PcKey>& out);
  void DispatchCsi(std::uint8_t final_byte, std::vector<PcKey>& out) const;
  void DispatchSs3(std::uint8_t final_byte, std::vector<PcKey>& out) const;
  void DispatchLinux(std::uint8_t final_byte, std::vector<PcKey>& out) const;

  // Parameter and intermediate bytes of the sequence being read.
  static constexpr std::size_t kSequenceCap = 16;

  State state_ = State::Ground;
  std::uint8_t sequence_[kSequenceCap] = {};
  std::size_t sequence_length_ = 0;
  bool alt_ = false;  // the sequence came after ESC ESC
  std::uint32_t code_point_ = 0;
  std::uint32_t utf8_min_ = 0;  // the smallest code point the lead byte may encode
  TimePoint last_byte_{};
};

// The code page 437 character for a Unicode code point, if code page 437 has
// it among its characters 128-255.
std::optional<std::uint8_t> Cp437FromCodePoint(std::uint32_t code_point);

// UTF-8 text as code page 437: ASCII as it is, other characters that code
// page 437 has as their byte; characters it lacks and malformed bytes dropped.
std::string Utf8ToCp437(std::string_view text);

}  // namespace platform
