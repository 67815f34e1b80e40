// The caller's end of a program's line in the end-to-end tests, raw or
// telnet: what the program sends, the keys the caller presses, and file
// transfers run by a real receiver program on the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// How long one step of a test may take before it counts as failed: a bound
// on a hang only, far beyond what a step takes on a loaded machine.
constexpr auto kStepTimeout = std::chrono::seconds(60);

// A key the program may have thrown away as type-ahead is sent again after
// this long without the answer it should bring. A key sent again while the
// answer is still on its way is a second key, so this stays well beyond the
// slowest answer of a loaded machine.
constexpr auto kResendInterval = std::chrono::seconds(2);

// How long one transfer may take before the receiver is killed.
constexpr auto kTransferTimeout = std::chrono::seconds(90);

namespace telnet {
constexpr unsigned char Se = 240, Sb = 250, Will = 251, Wont = 252, Do = 253, Dont = 254, Iac = 255;
constexpr unsigned char Binary = 0, Echo = 1, SuppressGoAhead = 3, TerminalType = 24;
}  // namespace telnet

// Sends `key` on `line` until its data from `from` on holds `answer`, sending
// it again after every `resend_interval`: only for a key the program may throw
// away by design (one that goes with type-ahead it flushes), where a second
// key does no harm. The position after the answer, or nullopt at the time-out
// or the end of the line. `line` has Send(bytes), Pump(ms), data() and Ended().
template <class Line>
std::optional<std::size_t> PressUntilAnswered(Line& line, std::string_view key, std::string_view answer,
                                              std::size_t from,
                                              std::chrono::milliseconds resend_interval = kResendInterval) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline && !line.Ended()) {
    line.Send(key);
    const auto resend = std::chrono::steady_clock::now() + resend_interval;
    while (std::chrono::steady_clock::now() < resend && !line.Ended()) {
      line.Pump(20);
      const std::size_t at = line.data().find(answer, from);
      if (at != std::string::npos) return at + answer.size();
    }
  }
  return std::nullopt;
}

// What a receiver run on the caller's side came to.
struct Received {
  bool finished = false;  // it exited by itself in time
  int exit_code = -1;
  std::size_t bytes_in = 0;  // bytes of the line it was given
  std::string messages;      // its standard error
};

// The caller's end of the line (a socket, written with MSG_NOSIGNAL so a peer
// that has gone is an error, not a signal, or a pty's master): reads what the
// program sends (with telnet: the data apart from the commands, which it
// keeps as texts and answers taking BINARY, unless told to refuse it, ECHO and
// SUPPRESS-GO-AHEAD) and,
// during a transfer, pumps the line to and from a receiver program instead.
class CallerLine {
 public:
  CallerLine() = default;
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;
  ~CallerLine() { HangUp(); }

  void Attach(int fd, bool telnet);
  // Offers the telnet option `option` (IAC WILL option).
  void Offer(unsigned char option);
  // Refuses BINARY both ways from now on, as a client that knows only the
  // network virtual terminal: the program's data then comes with every CR not
  // followed by LF sent as CR NUL, and is kept here as it came.
  void RefuseBinary() { refuse_binary_ = true; }
  // Names the terminal when the program asks (DO TERMINAL-TYPE is taken and
  // SEND answered with IS `name`); unnamed, TERMINAL-TYPE is refused.
  void NameTerminal(std::string name) { terminal_type_ = std::move(name); }

  // Sends `bytes` as typed; with telnet 0xFF is doubled.
  void Send(std::string_view bytes) { WriteLine(Escaped(bytes)); }

  // Waits until the data from `from` on holds `text`; the position just after
  // it, or nullopt at the time-out or the end of the line.
  std::optional<std::size_t> WaitFor(std::string_view text, std::size_t from = 0);

  // Reads until the program closes its end or `done` holds; false at the time-out.
  bool Until(const std::function<bool()>& done);

  // Waits for `prompt` in the data from `from` on (a copy before `from` does
  // not count), then types `keys` once; with an `answer`, waits for it after
  // the prompt. The position after the answer, or after the prompt without
  // one; a prompt or answer that does not come fails the test with what
  // arrived, and gives nullopt. The program keeps one key of what arrives
  // together, so `keys` is one key, or a sequence it reads as one.
  std::optional<std::size_t> AnswerPrompt(std::string_view prompt, std::string_view keys, std::size_t from,
                                          std::string_view answer = {});

  // Types `keys` once where the program's prompt (or the echo of the key
  // before) has arrived by `from`, and waits for `answer` after it; as
  // AnswerPrompt does.
  std::optional<std::size_t> Type(std::string_view keys, std::string_view answer, std::size_t from) {
    return AnswerPrompt({}, keys, from, answer);
  }

  // Sends `key` until the data from `from` on holds `answer` (PressUntilAnswered);
  // the position after it.
  std::optional<std::size_t> Press(std::string_view key, std::string_view answer, std::size_t from,
                                   std::chrono::milliseconds resend_interval = kResendInterval) {
    return PressUntilAnswered(*this, key, answer, from, resend_interval);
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
  // The telnet commands the program sent, as "WILL 1", "DO 0", "SB ..." texts.
  const std::vector<std::string>& commands() const { return commands_; }
  // The first data byte came after this many commands.
  std::size_t commands_before_data() const { return commands_before_data_; }

 private:
  void ReadLineInput();
  std::string Escaped(std::string_view bytes) const;
  void WriteLine(std::string_view bytes);
  void Take(unsigned char c);
  void Data(unsigned char c);
  void Negotiate(unsigned char verb, unsigned char option);
  void Reply(unsigned char verb, unsigned char option);

  enum class State { Data, Iac, Option, Sub, SubIac };
  int fd_ = -1;
  bool socket_ = true;
  bool telnet_ = false;
  bool refuse_binary_ = false;
  std::string terminal_type_;
  bool ended_ = false;
  State state_ = State::Data;
  unsigned char verb_ = 0;
  std::string sub_;
  std::string data_;
  std::string* sink_ = &data_;
  std::vector<std::string> commands_;
  std::size_t commands_before_data_ = 0;
  bool door_will_[256] = {};
  bool we_will_[256] = {};
};

}  // namespace testing_support
