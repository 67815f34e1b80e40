// The caller's end of a door's line in the end-to-end tests: what the door
// sends, the keys the caller presses, and file transfers run by a real
// receiver program on the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.h"

namespace e2e_support {

// How long one transfer may take before the receiver is killed.
constexpr auto kTransferTimeout = std::chrono::seconds(90);

// What a receiver run on the caller's side came to.
struct Received {
  bool finished = false;  // it exited by itself in time
  int exit_code = -1;
  std::size_t bytes_in = 0;  // bytes of the line it was given
  std::string messages;      // its standard error
};

// The caller's end of the line (a socket, written with MSG_NOSIGNAL so a peer
// that has gone is an error, not a signal, or a pty's master): reads
// what the door sends (with telnet: the
// data apart from the commands, which it answers taking BINARY, ECHO and
// SUPPRESS-GO-AHEAD) and, during a transfer, pumps the line to and from a
// receiver program instead.
class CallerLine {
 public:
  CallerLine() = default;
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;
  ~CallerLine() { HangUp(); }

  void Attach(int fd, bool telnet);

  void Send(std::string_view bytes) { WriteLine(Escaped(bytes)); }

  // Waits until the data from `from` on holds `text`; the position after it.
  std::optional<std::size_t> WaitFor(std::string_view text, std::size_t from = 0);

  // Sends `key` until the data from `from` on holds `answer`; the position after it.
  std::optional<std::size_t> Press(std::string_view key, std::string_view answer, std::size_t from) {
    return PressUntilAnswered(*this, key, answer, from);
  }

  // Runs `argv` in `dir` with its standard input and output on the line: the
  // data from `from` on is the start of the transfer and goes to it first. Ends
  // when it exits; with `hang_up_after`, the caller hangs up instead once that
  // many bytes have reached it (the receiver is killed, the line closed).
  Received Receive(const std::vector<std::string>& argv, const std::string& dir, std::size_t from,
                   std::optional<std::size_t> hang_up_after = std::nullopt);

  void Pump(int timeout_ms);

  void HangUp();

  bool Ended() const { return ended_; }
  const std::string& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  void ReadLineInput();
  std::string Escaped(std::string_view bytes) const;
  void WriteLine(std::string_view bytes);
  void Take(unsigned char c);
  void Negotiate(unsigned char verb, unsigned char option);

  enum class State { Data, Iac, Option, Sub, SubIac };
  int fd_ = -1;
  bool socket_ = true;
  bool telnet_ = false;
  bool ended_ = false;
  State state_ = State::Data;
  unsigned char verb_ = 0;
  std::string data_;
  std::string* sink_ = &data_;
  bool door_will_[256] = {};
  bool we_will_[256] = {};
};

}  // namespace e2e_support
