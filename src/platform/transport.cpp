#include "platform/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exit_chain.h"
#include "platform/pc_bus.h"
#include "platform/signal_restore.h"
#include "platform/telnet.h"
#include "platform/terminal_mode.h"

namespace platform {
namespace {

using Kind = TransportSpec::Kind;

// Input is read in blocks of this size, and only once the UART has taken the
// previous block, so at most one block waits here.
constexpr std::size_t kReadBlock = 4096;
// Gathered output is written as soon as this much waits (else at the next Idle).
constexpr std::size_t kWriteMark = 4096;
// What may wait for a slow peer. CTS drops at kCtsLowMark, leaving room for
// what the driver still sends before it sees CTS low (a whole transmit ring:
// the UART hands bytes over at once, and its modem-status interrupt ranks
// below transmitter empty); anything beyond the capacity is lost, as on a
// line whose far end does not listen.
constexpr std::size_t kOutputCapacity = 16 * 1024;
constexpr std::size_t kCtsLowMark = 8 * 1024;
// How long the last output may take to leave at a hang-up or at the exit.
constexpr int kFinalDrainMs = 1000;
constexpr int kConnectTimeoutMs = 30000;
constexpr int kListenBacklog = 1;
constexpr int kDecimalBase = 10;
constexpr unsigned kHighestPort = 65535;

constexpr std::string_view kSettingPrefix = "TOLVN_COM";
constexpr std::string_view kDefaultSetting = "stdio";

// ---------------------------------------------------------------------------
// Binding texts

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool TakePrefix(std::string_view& text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size() || !SameWord(text.substr(0, lower_prefix.size()), lower_prefix)) return false;
  text.remove_prefix(lower_prefix.size());
  return true;
}

// Decimal digits only (no sign, no blanks), at most `limit`.
std::optional<unsigned long> DecimalNumber(std::string_view text, unsigned long limit) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * kDecimalBase + static_cast<unsigned long>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

bool ParseHostPort(std::string_view text, TransportSpec& bound) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = DecimalNumber(text.substr(colon + 1), kHighestPort);
  if (!port || *port == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
  bound.host = std::string(host);
  bound.port = static_cast<std::uint16_t>(*port);
  return true;
}

bool ParseBinding(std::string_view text, TransportSpec& bound) {
  if (SameWord(text, "stdio")) {
    bound.kind = Kind::Stdio;
    return true;
  }
  if (SameWord(text, "none")) {
    bound.kind = Kind::None;
    return true;
  }
  if (TakePrefix(text, "fd:")) {
    const auto fd = DecimalNumber(text, INT_MAX);
    if (!fd) return false;
    bound.kind = Kind::Fd;
    bound.fd = static_cast<int>(*fd);
    return true;
  }
  if (TakePrefix(text, "tcp:")) {
    bound.kind = Kind::Tcp;
    return ParseHostPort(text, bound);
  }
  if (TakePrefix(text, "listen:")) {
    bound.kind = Kind::Listen;
    return ParseHostPort(text, bound);
  }
  if (text.size() > 1 && text.front() == '/') {
    bound.kind = Kind::Device;
    bound.device = std::string(text);
    return true;
  }
  return false;
}

std::optional<UartModel> ModelNamed(std::string_view name) {
  if (SameWord(name, "8250b")) return UartModel::Uart8250B;
  if (SameWord(name, "16450")) return UartModel::Uart16450;
  if (SameWord(name, "16550")) return UartModel::Uart16550;
  if (SameWord(name, "16550a")) return UartModel::Uart16550A;
  return std::nullopt;
}

bool CanCarryTelnet(Kind kind) {
  return kind == Kind::Stdio || kind == Kind::Fd || kind == Kind::Tcp || kind == Kind::Listen;
}

// ---------------------------------------------------------------------------
// Descriptors as they were found: put back when the transport goes, at the
// exit chain and from a signal that ends the program.

// Saves what `fd` is now; -1 when no more can be held.
int SaveDescriptor(int fd, const termios* mode, const int* flags) {
  return HoldTerminal({.fd = fd, .mode = mode, .flags = flags, .output_fd = -1, .leave = {}});
}

void RestoreDescriptor(int slot) { RestoreTerminal(slot); }

// ---------------------------------------------------------------------------
// SIGHUP and SIGTERM: a flag, and a byte in a pipe that Idle polls, so a wait
// ends at once.

volatile sig_atomic_t g_hang_up_signalled = 0;
int g_wake_read = -1;
int g_wake_write = -1;

void OnHangUpSignal(int) {
  const int saved_errno = errno;
  g_hang_up_signalled = 1;
  if (g_wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_write, &byte, 1);
  }
  errno = saved_errno;
}

class WakeSource final : public IdleSource {
 public:
  int PollFd() const override { return g_wake_read; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short revents) override {
    if ((revents & POLLIN) == 0) return;
    char sink[64];
    while (::read(g_wake_read, sink, sizeof sink) > 0) {
    }
  }
};

// ---------------------------------------------------------------------------
// The transport over one or two descriptors.

struct Endpoint {
  int in_fd = -1;
  int out_fd = -1;
  bool in_socket = false;
  bool out_socket = false;
  bool owned = false;   // closed with the transport (tcp, listen, device)
  bool device = false;  // a serial line: modem lines through ioctl
  std::vector<int> saved_slots;
};

class FdTransport;
std::vector<FdTransport*>& LiveTransports() {
  static auto* const live = new std::vector<FdTransport*>;  // never destroyed: the exit step needs it
  return *live;
}
void InstallExitStep();

class FdTransport final : public Transport {
 public:
  FdTransport(Uart& uart, Endpoint endpoint, bool telnet)
      : uart_(uart), ep_(std::move(endpoint)), dtr_(uart.Dtr()), rts_(uart.Rts()), output_side_(*this) {
    if (telnet) {
      telnet_.emplace();
      telnet_->Start(out_);
    }
    if (ep_.device) {
      int bits = 0;
      lines_supported_ = ::ioctl(ep_.in_fd, TIOCMGET, &bits) == 0;
      RefreshDeviceLines();
    }
    LiveTransports().push_back(this);
    InstallExitStep();
    uart_.Connect(this);
    AddIdleSource(this);
    if (ep_.out_fd != ep_.in_fd) AddIdleSource(&output_side_);
    WriteOut();
    RefreshModemInputs();
  }

  ~FdTransport() override {
    Release();
    RemoveIdleSource(&output_side_);
    RemoveIdleSource(this);
    uart_.Connect(nullptr);
    if (ep_.owned) {
      ::close(ep_.in_fd);
      if (ep_.out_fd != ep_.in_fd) ::close(ep_.out_fd);
    }
    auto& live = LiveTransports();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }

  FdTransport(const FdTransport&) = delete;
  FdTransport& operator=(const FdTransport&) = delete;

  bool Connected() const override { return connected_; }

  std::unique_ptr<HandedLine> HandOver() override {
    CheckHangUpSignal();
    if (!Active() || handed_) return nullptr;
    handed_ = true;
    if (telnet_) telnet_->SetTransferData(true);
    return std::make_unique<Line>(*this);
  }

  void Transmit(std::uint8_t byte) override {
    if (!Active()) return;
    const std::size_t size = (telnet_ && byte == TelnetCommand::Iac) ? 2 : 1;
    if (Pending() + size <= kOutputCapacity) {
      if (telnet_) {
        TelnetSession::AppendEscaped(byte, out_);
      } else {
        out_.push_back(static_cast<char>(byte));
      }
    }
    if (!handed_ && !write_blocked_ && Pending() >= kWriteMark) WriteOut();
    RefreshModemInputs();
  }

  void ModemControl(bool dtr, bool rts) override {
    const bool was_up = dtr_;
    dtr_ = dtr;
    rts_ = rts;
    if (was_up && !dtr) {
      HangUp();
    } else if (dtr != was_up && Active()) {
      SetDeviceDtr(dtr);
    }
  }

  int PollFd() const override { return PollEvents() != 0 ? ep_.in_fd : -1; }

  short PollEvents() const override {
    short events = 0;
    if (WantsInput()) events |= POLLIN;
    if (ep_.out_fd == ep_.in_fd && WantsOutput()) events |= POLLOUT;
    return events;
  }

  bool HasPendingWork() const override {
    return Active() && !handed_ && !in_.empty() && rts_ && uart_.ReadyToReceive();
  }

  void BeforeWait() override {
    if (handed_) return;
    CheckHangUpSignal();
    RefreshDeviceLines();
    FeedUart();
    if (!write_blocked_) WriteOut();
    RefreshModemInputs();
  }

  void OnPoll(short revents) override {
    if (handed_) return;
    CheckHangUpSignal();
    constexpr short kInputEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if ((revents & kInputEvents) != 0 && WantsInput()) ReadIn();
    if (ep_.out_fd == ep_.in_fd) OnOutputPoll(revents);
    FeedUart();
    RefreshModemInputs();
  }

  // The exit step: the last output goes out, the descriptors are as they were
  // found; nothing is read or written after it.
  void Release() {
    if (released_) return;
    if (Active() && !handed_) FinalDrain();
    released_ = true;
    for (auto it = ep_.saved_slots.rbegin(); it != ep_.saved_slots.rend(); ++it) RestoreDescriptor(*it);
  }

 private:
  // Polls the output descriptor when it is not the input one (stdio).
  class OutputSide final : public IdleSource {
   public:
    explicit OutputSide(FdTransport& owner) : owner_(owner) {}
    int PollFd() const override { return owner_.WantsOutput() ? owner_.ep_.out_fd : -1; }
    short PollEvents() const override { return POLLOUT; }
    void OnPoll(short revents) override {
      if (owner_.handed_) return;
      owner_.CheckHangUpSignal();
      owner_.OnOutputPoll(revents);
      owner_.RefreshModemInputs();
    }

   private:
    FdTransport& owner_;
  };

  // The line while a transfer program has it.
  class Line final : public HandedLine {
   public:
    explicit Line(FdTransport& owner) : owner_(owner) {}
    ~Line() override { owner_.TakeLineBack(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int InputFd() const override { return owner_.ep_.in_fd; }
    int OutputFd() const override { return owner_.ep_.out_fd; }

    std::string TakeUnreadInput() override {
      std::string unread = owner_.in_.substr(owner_.in_pos_);
      owner_.in_.clear();
      owner_.in_pos_ = 0;
      return unread;
    }

    std::string TakeUnsentOutput() override {
      std::string unsent = owner_.out_.substr(owner_.out_pos_);
      owner_.out_.clear();
      owner_.out_pos_ = 0;
      owner_.write_blocked_ = false;
      return unsent;
    }

    Io Read(std::size_t limit, std::string& data, std::string& line_out) override {
      if (!owner_.Active()) return Io::Lost;
      if (scratch_.size() < limit) scratch_.resize(limit);
      const Endpoint& ep = owner_.ep_;
      ssize_t n = 0;
      do {
        n = ep.in_socket ? ::recv(ep.in_fd, scratch_.data(), limit, MSG_DONTWAIT)
                         : ::read(ep.in_fd, scratch_.data(), limit);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::WouldBlock;
      if (n <= 0) {
        owner_.Lose();
        return Io::Lost;
      }
      const std::string_view block(scratch_.data(), static_cast<std::size_t>(n));
      if (owner_.telnet_) {
        owner_.telnet_->FeedBlock(block, data, line_out);
      } else {
        data.append(block);
      }
      return Io::Done;
    }

    void Encode(std::string_view data, std::string& line_out) const override {
      if (owner_.telnet_) {
        TelnetSession::AppendEscapedBlock(data, line_out);
      } else {
        line_out.append(data);
      }
    }

    Io Write(std::string_view line, std::size_t& written) override {
      written = 0;
      if (!owner_.Active()) return Io::Lost;
      const Endpoint& ep = owner_.ep_;
      while (written < line.size()) {
        const char* data = line.data() + written;
        const std::size_t size = line.size() - written;
        const ssize_t n = ep.out_socket ? ::send(ep.out_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::write(ep.out_fd, data, size);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Io::WouldBlock;
        owner_.Lose();
        return Io::Lost;
      }
      return Io::Done;
    }

    bool CarrierUp() override {
      if (!owner_.Active() || g_hang_up_signalled != 0) return false;
      if (!owner_.ep_.device) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_line_check_) {
        next_line_check_ = now + kOneTick;
        owner_.RefreshDeviceLines();
      }
      return (owner_.device_lines_ & Msr::Dcd) != 0;
    }

    void GiveBack(std::string_view unread_input, std::string_view unsent_output) override {
      if (!owner_.Active()) return;
      owner_.in_.insert(owner_.in_pos_, unread_input);
      owner_.out_.insert(owner_.out_pos_, unsent_output);
    }

   private:
    FdTransport& owner_;
    std::vector<char> scratch_;
    std::chrono::steady_clock::time_point next_line_check_{};
  };

  // The line comes back from a transfer program: the UART sees its lines as
  // they are now, and the next Idle feeds and writes as before.
  void TakeLineBack() {
    handed_ = false;
    if (telnet_) telnet_->SetTransferData(false);
    CheckHangUpSignal();
    RefreshDeviceLines();
    RefreshModemInputs();
  }

  bool Active() const { return connected_ && !released_; }
  std::size_t Pending() const { return out_.size() - out_pos_; }
  bool WantsInput() const { return Active() && !handed_ && rts_ && in_.empty(); }
  bool WantsOutput() const { return Active() && !handed_ && Pending() > 0; }

  void OnOutputPoll(short revents) {
    constexpr short kOutputEvents = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
    if ((revents & kOutputEvents) != 0 && WantsOutput()) WriteOut();
  }

  void ReadIn() {
    char block[kReadBlock];
    const ssize_t n =
        ep_.in_socket ? ::recv(ep_.in_fd, block, sizeof block, MSG_DONTWAIT) : ::read(ep_.in_fd, block, sizeof block);
    if (n == 0) {
      Lose();
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Lose();
      return;
    }
    const auto count = static_cast<std::size_t>(n);
    if (!telnet_) {
      in_.assign(block, count);
      return;
    }
    std::string replies;
    for (std::size_t i = 0; i < count; ++i) telnet_->Feed(static_cast<std::uint8_t>(block[i]), in_, replies);
    // Answers are few and short; one that finds no room is dropped like output would be.
    if (Pending() + replies.size() <= kOutputCapacity) out_ += replies;
  }

  // Hands waiting input to the UART while it takes it. A full receiver gets
  // one chance to interrupt the driver, which empties it, so a block passes
  // in one go even through a UART without FIFO.
  void FeedUart() {
    if (feeding_) return;
    feeding_ = true;
    while (Active() && in_pos_ < in_.size() && rts_) {
      if (!uart_.ReadyToReceive()) {
        DeliverPendingInterrupts();
        if (!Active() || in_pos_ >= in_.size() || !rts_ || !uart_.ReadyToReceive()) break;
      }
      uart_.Receive(static_cast<std::uint8_t>(in_[in_pos_++]));
    }
    if (in_pos_ >= in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    feeding_ = false;
  }

  void WriteOut() {
    while (Active() && out_pos_ < out_.size()) {
      const char* data = out_.data() + out_pos_;
      const std::size_t size = out_.size() - out_pos_;
      const ssize_t n = ep_.out_socket ? ::send(ep_.out_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::write(ep_.out_fd, data, size);
      if (n > 0) {
        out_pos_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        write_blocked_ = true;
        break;
      }
      Lose();
      return;
    }
    if (out_pos_ >= out_.size()) {
      out_.clear();
      out_pos_ = 0;
      write_blocked_ = false;
    } else if (out_pos_ >= kWriteMark) {
      out_.erase(0, out_pos_);
      out_pos_ = 0;
    }
  }

  // Gives a slow peer a moment for the last output.
  void FinalDrain() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalDrainMs);
    for (;;) {
      WriteOut();
      if (!Active() || Pending() == 0) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{ep_.out_fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    }
  }

  // DTR dropped: what was sent goes out, then the line is hung up.
  // While the line is handed over, what waits is the door's and stays unsent.
  void HangUp() {
    if (!connected_) return;
    if (!released_ && !handed_) FinalDrain();
    if (ep_.in_socket) ::shutdown(ep_.in_fd, SHUT_RDWR);
    if (ep_.out_socket && ep_.out_fd != ep_.in_fd) ::shutdown(ep_.out_fd, SHUT_RDWR);
    SetDeviceDtr(false);
    Lose();
  }

  // Carrier lost: nothing is read or written any more.
  void Disconnect() {
    connected_ = false;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    out_pos_ = 0;
    write_blocked_ = false;
  }

  void Lose() {
    Disconnect();
    RefreshModemInputs();
  }

  void CheckHangUpSignal() {
    if (g_hang_up_signalled != 0 && connected_) Disconnect();
  }

  void SetDeviceDtr(bool on) {
    if (!ep_.device || !lines_supported_) return;
    int bits = 0;
    if (::ioctl(ep_.in_fd, TIOCMGET, &bits) != 0) return;
    bits = on ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
    ::ioctl(ep_.in_fd, TIOCMSET, &bits);
  }

  void RefreshDeviceLines() {
    if (!ep_.device || !lines_supported_ || !Active()) return;
    int bits = 0;
    if (::ioctl(ep_.in_fd, TIOCMGET, &bits) != 0) return;
    std::uint8_t lines = 0;
    if ((bits & TIOCM_CAR) != 0) lines |= Msr::Dcd;
    if ((bits & TIOCM_DSR) != 0) lines |= Msr::Dsr;
    if ((bits & TIOCM_CTS) != 0) lines |= Msr::Cts;
    if ((bits & TIOCM_RNG) != 0) lines |= Msr::Ri;
    device_lines_ = lines;
  }

  // The levels the UART sees; it is told only of a change.
  void RefreshModemInputs() {
    CheckHangUpSignal();
    const bool takes_output = !connected_ || (!write_blocked_ && Pending() < kCtsLowMark);
    std::uint8_t levels = takes_output ? Msr::Cts : 0;
    if (connected_) levels |= Msr::Dcd | Msr::Dsr;
    if (ep_.device && connected_) {
      levels = static_cast<std::uint8_t>((levels & device_lines_) | (device_lines_ & Msr::Ri));
    }
    if (levels == told_levels_) return;
    told_levels_ = levels;
    uart_.SetModemInputs(levels);
  }

  Uart& uart_;
  Endpoint ep_;
  std::optional<TelnetSession> telnet_;
  std::string in_;  // data waiting for the UART
  std::size_t in_pos_ = 0;
  std::string out_;  // bytes on their way to the peer
  std::size_t out_pos_ = 0;
  bool connected_ = true;
  bool released_ = false;
  bool handed_ = false;  // a transfer program has the line
  bool write_blocked_ = false;
  bool feeding_ = false;
  bool dtr_;
  bool rts_;
  bool lines_supported_ = false;
  std::uint8_t device_lines_ = Msr::Dcd | Msr::Dsr | Msr::Cts;
  int told_levels_ = -1;
  OutputSide output_side_;
};

ExitProcedure g_previous_exit = nullptr;
bool g_exit_step_installed = false;

void TransportExitStep() {
  SetExitProcedure(g_previous_exit);
  for (FdTransport* transport : LiveTransports()) transport->Release();
}

void InstallExitStep() {
  if (g_exit_step_installed) return;
  g_exit_step_installed = true;
  g_previous_exit = CurrentExitProcedure();
  SetExitProcedure(TransportExitStep);
}

// ---------------------------------------------------------------------------
// Opening

std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

// A descriptor the transport does not own: a socket is used as it is (every
// call says MSG_DONTWAIT); anything else is made non-blocking, and a tty is
// put in raw mode; both are recorded to be put back.
bool PrepareDescriptor(int fd, bool set_raw, Endpoint& ep, std::string& error) {
  if (IsSocket(fd)) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    error = ErrnoText("descriptor " + std::to_string(fd));
    return false;
  }
  termios mode{};
  const bool raw = set_raw && ::isatty(fd) != 0 && ::tcgetattr(fd, &mode) == 0;
  const int slot = SaveDescriptor(fd, raw ? &mode : nullptr, &flags);
  if (slot < 0) {
    error = "too many descriptors bound";
    return false;
  }
  ep.saved_slots.push_back(slot);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = ErrnoText("descriptor " + std::to_string(fd));
    return false;
  }
  if (raw) {
    const termios raw_mode = RawTerminalMode(mode);
    ::tcsetattr(fd, TCSANOW, &raw_mode);
  }
  return true;
}

std::unique_ptr<Transport> OpenDescriptors(int in_fd, int out_fd, const TransportSpec& bound, Uart& uart,
                                           std::string& error) {
  for (int fd : {in_fd, out_fd}) {
    if (::fcntl(fd, F_GETFD) < 0) {
      error = ErrnoText("descriptor " + std::to_string(fd));
      return nullptr;
    }
  }
  Endpoint ep;
  ep.in_fd = in_fd;
  ep.out_fd = out_fd;
  ep.in_socket = IsSocket(in_fd);
  ep.out_socket = IsSocket(out_fd);
  if (bound.telnet && !(ep.in_socket && ep.out_socket)) {
    error = "telnet needs a socket";
    return nullptr;
  }
  const bool ok = PrepareDescriptor(in_fd, true, ep, error) &&
                  (out_fd == in_fd || PrepareDescriptor(out_fd, !SameTerminal(in_fd, out_fd), ep, error));
  if (!ok) {
    for (auto it = ep.saved_slots.rbegin(); it != ep.saved_slots.rend(); ++it) RestoreDescriptor(*it);
    return nullptr;
  }
  return std::make_unique<FdTransport>(uart, std::move(ep), bound.telnet);
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

bool Resolve(const TransportSpec& bound, bool passive, AddressList& list, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string port = std::to_string(bound.port);
  const int rc = ::getaddrinfo(bound.host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) {
    error = bound.host + ": " + ::gai_strerror(rc);
    return false;
  }
  return true;
}

std::string AddressText(const TransportSpec& bound) { return bound.host + ":" + std::to_string(bound.port); }

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits for `fd` to report `events`, or for a hang-up signal; false with
// errno set (ETIMEDOUT, EINTR) when it does not come.
bool WaitFor(int fd, short events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (g_hang_up_signalled != 0) {
      errno = EINTR;
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {g_wake_read, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, g_wake_read >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

int ConnectTo(const TransportSpec& bound, std::string& error) {
  AddressList list;
  if (!Resolve(bound, false, list, error)) return -1;
  error = "cannot connect to " + AddressText(bound);
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, kConnectTimeoutMs)) {
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0) errno = so_error;
      connected = so_error == 0;
    }
    if (connected) {
      NoDelay(fd);
      return fd;
    }
    error = ErrnoText("cannot connect to " + AddressText(bound));
    ::close(fd);
  }
  return -1;
}

// Listens at the address, takes the first caller and stops listening.
int AcceptOne(const TransportSpec& bound, std::string& error) {
  AddressList list;
  if (!Resolve(bound, true, list, error)) return -1;
  int listener = -1;
  error = "cannot listen at " + AddressText(bound);
  for (const addrinfo* a = list.head; a != nullptr && listener < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
      listener = fd;
    } else {
      error = ErrnoText("cannot listen at " + AddressText(bound));
      ::close(fd);
    }
  }
  if (listener < 0) return -1;
  int caller = -1;
  while (caller < 0) {
    if (!WaitFor(listener, POLLIN, -1)) {
      error = ErrnoText("no caller at " + AddressText(bound));
      break;
    }
    caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      error = ErrnoText("no caller at " + AddressText(bound));
      break;
    }
  }
  ::close(listener);
  if (caller >= 0) NoDelay(caller);
  return caller;
}

std::unique_ptr<Transport> AdoptSocket(int fd, const TransportSpec& bound, Uart& uart) {
  Endpoint ep;
  ep.in_fd = ep.out_fd = fd;
  ep.in_socket = ep.out_socket = true;
  ep.owned = true;
  return std::make_unique<FdTransport>(uart, std::move(ep), bound.telnet);
}

// A serial line: raw mode at the speed it has, the modem lines read by us
// (CLOCAL, so the kernel never hangs the descriptor up behind our back).
std::unique_ptr<Transport> OpenDevice(const TransportSpec& bound, Uart& uart, std::string& error) {
  const int fd = ::open(bound.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(bound.device);
    return nullptr;
  }
  termios mode{};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &mode) != 0) {
    error = bound.device + ": not a terminal";
    ::close(fd);
    return nullptr;
  }
  const int slot = SaveDescriptor(fd, &mode, nullptr);
  if (slot < 0) {
    error = "too many descriptors bound";
    ::close(fd);
    return nullptr;
  }
  termios raw = RawTerminalMode(mode);
  raw.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &raw);
  Endpoint ep;
  ep.in_fd = ep.out_fd = fd;
  ep.owned = true;
  ep.device = true;
  ep.saved_slots.push_back(slot);
  return std::make_unique<FdTransport>(uart, std::move(ep), false);
}

}  // namespace

std::optional<TransportSpec> ParseTransportSpec(std::string_view text) {
  TransportSpec bound;
  const std::size_t comma = text.find(',');
  if (!ParseBinding(text.substr(0, comma), bound)) return std::nullopt;
  if (comma == std::string_view::npos) return bound;
  if (bound.kind == Kind::None) return std::nullopt;  // no UART to choose, no line to talk telnet on
  bool model_given = false;
  std::string_view rest = text.substr(comma + 1);
  for (;;) {
    const std::size_t next = rest.find(',');
    const std::string_view option = rest.substr(0, next);
    if (SameWord(option, "telnet")) {
      if (bound.telnet || !CanCarryTelnet(bound.kind)) return std::nullopt;
      bound.telnet = true;
    } else if (const auto model = ModelNamed(option)) {
      if (model_given) return std::nullopt;
      model_given = true;
      bound.model = *model;
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) return bound;
    rest.remove_prefix(next + 1);
  }
}

std::string TransportSettingFor(int com_number) {
  const std::string name = std::string(kSettingPrefix) + std::to_string(com_number);
  const char* value = std::getenv(name.c_str());
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(kDefaultSetting);
}

std::unique_ptr<Transport> OpenTransport(const TransportSpec& bound, Uart& uart, std::string& error) {
  switch (bound.kind) {
    case Kind::Stdio:
      return OpenDescriptors(STDIN_FILENO, STDOUT_FILENO, bound, uart, error);
    case Kind::Fd:
      return OpenDescriptors(bound.fd, bound.fd, bound, uart, error);
    case Kind::Tcp: {
      const int fd = ConnectTo(bound, error);
      return fd >= 0 ? AdoptSocket(fd, bound, uart) : nullptr;
    }
    case Kind::Listen: {
      const int fd = AcceptOne(bound, error);
      return fd >= 0 ? AdoptSocket(fd, bound, uart) : nullptr;
    }
    case Kind::Device:
      return OpenDevice(bound, uart, error);
    case Kind::None:
      break;
  }
  error = "no line";
  return nullptr;
}

void InstallHangUpSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read = fds[0];
    g_wake_write = fds[1];
    static auto* const wake = new WakeSource;  // never destroyed: the pipe outlives every wait
    AddIdleSource(wake);
  }
  struct sigaction action {};
  action.sa_handler = OnHangUpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool HangUpSignalled() { return g_hang_up_signalled != 0; }

}  // namespace platform
