#include "platform/descriptor_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/pc_bus.h"
#include "platform/serial_device_transport.h"
#include "platform/telnet.h"
#include "platform/transport_internal.h"

namespace platform {
namespace {

// Input is read in blocks of this size, and only once the UART has taken the
// previous block, so at most one block waits here.
constexpr std::size_t kReadBlock = 4096;
// Gathered output is written as soon as this much waits (else at the next Idle).
constexpr std::size_t kWriteMark = 4096;
// What may wait for a slow peer. CTS drops at kCtsLowMark. A driver that
// obeys CTS sends little after it: what the UART holds when it sees CTS low
// (the UART passes bytes on only at check points and LSR reads, so that is
// one byte from a driver that sends one per transmitter-empty interrupt, and
// at most its 16-byte FIFO and shift register), each byte doubled at most by
// telnet. The rest of the room takes telnet's answers, the output a transfer
// program leaves unsent when it gives the line back, and a driver that does
// not watch CTS; anything beyond the capacity is lost, as on a line whose far
// end does not listen.
constexpr std::size_t kOutputCapacity = 16 * 1024;
constexpr std::size_t kCtsLowMark = 8 * 1024;
// How long the last output may take to leave at a hang-up or at the exit.
constexpr int kFinalDrainMs = 1000;
// The shortest wait for a device's queue to drain.
constexpr std::chrono::milliseconds kShortestDrainWait{1};

class FdTransport;
std::vector<FdTransport*>& LiveTransports() {
  static auto* const live = new std::vector<FdTransport*>;  // never destroyed: the exit step needs it
  return *live;
}
void InstallExitStep();

class FdTransport final : public Transport {
 public:
  FdTransport(Uart& uart, Endpoint endpoint, bool telnet)
      : uart_(uart),
        ep_(std::move(endpoint)),
        dtr_(uart.Dtr()),
        rts_(uart.Rts()),
        device_(ep_.device.get()),
        output_side_(*this),
        drain_timer_(*this) {
    as_is_.fill(true);
    if (telnet) {
      telnet_.emplace();
      telnet_->Start(Out());
      as_is_[TelnetCommand::Iac] = false;
      as_is_[static_cast<std::uint8_t>(Ascii::Cr)] = false;
    }
    if (device_ != nullptr) {
      if (const auto settings = device_->Settings()) uart_.SetLineSettings(settings->divisor, settings->format);
      device_->SetOutputs(dtr_, rts_);
      RefreshDeviceLines();
    }
    LiveTransports().push_back(this);
    InstallExitStep();
    uart_.Connect(this);
    AddIdleSource(this);
    if (ep_.out_fd != ep_.in_fd) AddIdleSource(&output_side_);
    if (device_ != nullptr) AddIdleSource(&drain_timer_);
    WriteOut();
    RefreshModemInputs();
  }

  ~FdTransport() override {
    Release();
    RemoveIdleSource(&drain_timer_);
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
    ShiftOutUnpaced();  // what the UART still holds goes out before the program's bytes
    if (!Active()) return nullptr;
    handed_ = true;
    if (telnet_) {
      telnet_->CloseOutputCr(Out());  // the program's bytes are not what the CR waits for
      telnet_->SetTransferData(true);
    }
    return std::make_unique<Line>(*this);
  }

  bool AskTerminalType() override {
    if (!telnet_ || !Active()) return false;
    std::string ask;
    telnet_->AskTerminalType(ask);
    if (Pending() + ask.size() <= kOutputCapacity) Out() += ask;
    return true;
  }

  std::optional<std::string> TerminalType() const override {
    return telnet_ ? telnet_->TerminalType() : std::string();
  }

  // Every byte the UART shifts out. Below the write mark nothing is written,
  // so the levels the UART was last told still hold (what changes them, a
  // write that blocks, the line going, a hang-up signal, tells it at once);
  // only a device's lines, read once a tick, are looked at for every byte.
  // A byte that goes out as it is while what waits stays below the mark, on
  // a line with no device and no hang-up signal, needs nothing but gathering;
  // quick_limit_ holds the rest of that test.
  void Transmit(std::uint8_t byte) override {
    if (gathered_ < quick_limit_ && as_is_[byte] && g_hang_up_signalled == 0) {
      gather_[gathered_++] = static_cast<char>(byte);
      return;
    }
    TransmitInFull(byte);
  }

  // A device takes bytes at the line's pace: no room while its modem holds
  // CTS low or while what it has queued and what waits here reach its mark,
  // so the rest waits in the UART and the driver's ring.
  bool ReadyToTransmit() const override { return device_ == nullptr || DeviceReadyToTransmit(); }

  bool Paces() const override { return device_ != nullptr; }

  void ModemControl(bool dtr, bool rts) override {
    const bool was_up = dtr_;
    dtr_ = dtr;
    rts_ = rts;
    if (was_up && !dtr) {
      HangUp();
    } else if (device_ != nullptr && Active()) {
      device_->SetOutputs(dtr, rts);
    }
  }

  void LineSettings(std::uint16_t divisor, std::uint8_t format) override {
    if (device_ != nullptr && Active()) device_->Apply({.divisor = divisor, .format = format});
  }

  // A break goes out after what was sent before it: on a device as a break
  // on the line, on telnet as IAC BRK.
  void LineBreak(bool on) override {
    if (!on || !Active()) return;
    if (telnet_ && Pending() + 3 <= kOutputCapacity) {
      telnet_->CloseOutputCr(Out());  // a command is not the byte an open CR waits for
      Out().push_back(static_cast<char>(TelnetCommand::Iac));
      Out().push_back(static_cast<char>(TelnetCommand::Break));
    }
    if (device_ != nullptr) {
      if (!handed_ && !write_blocked_) WriteOut();
      device_->SendBreak();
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

  // A device's modem lines announce no change: they are read once a tick.
  IdleDeadline NextDeadline() const override {
    if (device_ == nullptr || !Active() || handed_) return std::nullopt;
    return MonotonicNow() + kOneTick;
  }

  void BeforeWait() override {
    if (handed_) return;
    CheckHangUpSignal();
    RefreshDeviceLines();
    uart_.ShiftOut();  // the line moves on before every wait
    FeedUart();
    if (!write_blocked_) WriteOut();
    ArmDrainTimer();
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
    if (!handed_) ShiftOutUnpaced();
    if (Active() && !handed_) FinalDrain();
    released_ = true;
    quick_limit_ = 0;  // nothing is taken after it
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

  // Wakes the wait when a device's queue should have drained to half its
  // mark, so the UART's bytes follow at the line's pace; a queue that does
  // not drain is looked at once a tick.
  class DrainTimer final : public IdleSource {
   public:
    explicit DrainTimer(FdTransport& owner)
        : owner_(owner),
          fd_(owner.device_ != nullptr ? ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC) : -1) {}
    ~DrainTimer() override {
      if (fd_ >= 0) ::close(fd_);
    }
    DrainTimer(const DrainTimer&) = delete;
    DrainTimer& operator=(const DrainTimer&) = delete;

    void Arm(std::chrono::microseconds wait) {
      if (fd_ < 0) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      itimerspec due{};  // one expiry after `wait`, no repeat
      due.it_value.tv_sec = seconds.count();
      due.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - seconds).count());
      armed_ = ::timerfd_settime(fd_, 0, &due, nullptr) == 0;
    }
    int PollFd() const override { return armed_ ? fd_ : -1; }
    short PollEvents() const override { return POLLIN; }
    void OnPoll(short revents) override {
      if ((revents & POLLIN) == 0) return;
      std::uint64_t expirations = 0;
      static_cast<void>(::read(fd_, &expirations, sizeof expirations));
      armed_ = false;
      owner_.OnDrainTime();
    }

   private:
    FdTransport& owner_;
    int fd_;
    bool armed_ = false;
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
      std::string unsent = owner_.Out().substr(owner_.out_pos_);
      owner_.Out().clear();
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
      if (owner_.device_ == nullptr) return true;
      owner_.RefreshDeviceLinesEveryTick();
      return owner_.Active() && (owner_.device_->Levels() & Msr::Dcd) != 0;
    }

    void GiveBack(std::string_view unread_input, std::string_view unsent_output) override {
      if (!owner_.Active()) return;
      owner_.in_.insert(owner_.in_pos_, unread_input);
      owner_.Out().insert(owner_.out_pos_, unsent_output);
    }

    bool PlainSocket() const override {
      const Endpoint& ep = owner_.ep_;
      return !owner_.telnet_ && owner_.device_ == nullptr && ep.in_socket && ep.in_fd == ep.out_fd;
    }

   private:
    FdTransport& owner_;
    std::vector<char> scratch_;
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

  // A byte as Transmit takes it, with every case looked at; out of line, so
  // that the quick path needs no frame.
  [[gnu::noinline]] void TransmitInFull(std::uint8_t byte) {
    TakeByte(byte);
    UpdateQuickLimit();
  }

  void TakeByte(std::uint8_t byte) {
    if (!Active()) return;
    if (telnet_) {
      if (Pending() + telnet_->OutputSize(byte) <= kOutputCapacity) telnet_->AppendOutput(byte, Out());
    } else if (Pending() < kOutputCapacity) {
      Out().push_back(static_cast<char>(byte));
    }
    const std::size_t pending = Pending();
    if (pending < kWriteMark && device_ == nullptr && g_hang_up_signalled == 0) return;
    if (!handed_ && !write_blocked_ && pending >= kWriteMark) WriteOut();
    if (device_ != nullptr) {
      if (!handed_ && !unpaced_ && !write_blocked_ && device_queued_ + Pending() >= device_->PaceMark()) {
        RefreshDeviceLines();  // a CTS fall is seen before each batch goes to the device
        WriteOut();
      }
      RefreshDeviceLinesEveryTick();
    }
    RefreshModemInputs();
  }

  // ReadyToTransmit for a device; out of line, so that a line with no device
  // needs no frame.
  [[gnu::noinline]] bool DeviceReadyToTransmit() const {
    if (!Active() || handed_ || unpaced_) return true;
    if (OutputHeld()) return false;
    if (device_queued_ + Pending() < device_->PaceMark()) return true;
    device_queued_ = device_->Queued();
    return device_queued_ + Pending() < device_->PaceMark();
  }

  // How many bytes may be gathered before Transmit looks at every case
  // again: while what waits stays below the write mark, on a line with no
  // device whose telnet (if any) has no CR waiting for the byte after it.
  // Out() sets it to 0, so nothing that follows a look at out_ (a write, the
  // line going, a telnet answer, a hand-over) can leave it too high; the exit
  // step, which may look at none, sets it to 0 as well.
  void UpdateQuickLimit() {
    const bool quick = Active() && device_ == nullptr && !(telnet_ && telnet_->OutputCrOpen());
    const std::size_t pending = Pending();
    quick_limit_ = quick && pending + 1 < kWriteMark ? gathered_ + (kWriteMark - 1 - pending) : 0;
  }

  // What waits for the peer, the gathered bytes at its end.
  std::string& Out() {
    if (gathered_ != 0) {
      out_.append(gather_.data(), gathered_);
      gathered_ = 0;
    }
    quick_limit_ = 0;
    return out_;
  }

  bool Active() const { return connected_ && !released_; }
  std::size_t Pending() const { return out_.size() + gathered_ - out_pos_; }
  bool WantsInput() const { return Active() && !handed_ && rts_ && in_.empty(); }
  bool WantsOutput() const { return Active() && !handed_ && Pending() > 0 && !OutputHeld(); }
  // A device's modem holds what waits while its CTS is low.
  bool OutputHeld() const { return device_ != nullptr && (device_->Levels() & Msr::Cts) == 0; }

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
    if (Pending() + replies.size() <= kOutputCapacity) Out() += replies;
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
    std::string& out = Out();
    while (Active() && out_pos_ < out.size() && !OutputHeld()) {
      const char* data = out.data() + out_pos_;
      const std::size_t size = out.size() - out_pos_;
      const ssize_t n = ep_.out_socket ? ::send(ep_.out_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::write(ep_.out_fd, data, size);
      if (n > 0) {
        out_pos_ += static_cast<std::size_t>(n);
        if (device_ != nullptr) device_queued_ += static_cast<std::size_t>(n);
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
    if (out_pos_ >= out.size()) {
      out.clear();
      out_pos_ = 0;
      write_blocked_ = false;
    } else if (out_pos_ >= kWriteMark) {
      out.erase(0, out_pos_);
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
      if (OutputHeld()) {
        ::poll(nullptr, 0, static_cast<int>(std::min(left, kOneTick).count()));
        RefreshDeviceLines();
        continue;
      }
      pollfd p{ep_.out_fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    }
  }

  // DTR dropped: what was sent goes out, then the line is hung up.
  // While the line is handed over, what waits is the door's and stays unsent.
  void HangUp() {
    if (!connected_) return;
    if (!released_ && !handed_) {
      ShiftOutUnpaced();
      FinalDrain();
    }
    if (ep_.in_socket) ::shutdown(ep_.in_fd, SHUT_RDWR);
    if (ep_.out_socket && ep_.out_fd != ep_.in_fd) ::shutdown(ep_.out_fd, SHUT_RDWR);
    if (device_ != nullptr) device_->SetOutputs(false, rts_);
    Lose();
  }

  // Carrier lost: nothing is read or written any more.
  void Disconnect() {
    connected_ = false;
    in_.clear();
    in_pos_ = 0;
    Out().clear();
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

  // A device's DCD falling is the carrier lost; one never up leaves that to the driver.
  void RefreshDeviceLines() {
    if (device_ == nullptr || !Active()) return;
    device_->Refresh();
    RefreshDeviceQueue();
    next_line_read_ = std::chrono::steady_clock::now() + kOneTick;
    const bool carrier = (device_->Levels() & Msr::Dcd) != 0;
    if (device_carrier_ && !carrier) {
      Lose();
      return;
    }
    device_carrier_ = carrier;
  }

  void RefreshDeviceQueue() {
    if (device_ != nullptr) device_queued_ = device_->Queued();
  }

  // What the UART holds goes to the far end now, whatever the device's pace
  // (before a hand-over, a hang-up or the exit: it must not stay behind).
  void ShiftOutUnpaced() {
    unpaced_ = true;
    uart_.ShiftOut();
    unpaced_ = false;
  }

  // While the UART waits for a device's queue to drain, the wait ends when
  // it should have drained to half the mark; after a time when it did not
  // drain at all (a line that no longer sends), a tick later.
  void ArmDrainTimer() {
    if (device_ == nullptr || !Active() || handed_ || OutputHeld() || uart_.TransmitterHolds() == 0) return;
    const std::size_t low = device_->PaceMark() / 2;
    if (device_queued_ <= low) return;
    queued_when_armed_ = device_queued_;
    const auto wait = std::max<std::chrono::microseconds>(device_->SendTime(device_queued_ - low), kShortestDrainWait);
    drain_timer_.Arm(drain_stalled_ ? std::chrono::microseconds(kOneTick) : wait);
  }

  // The device should have drained: the line moves on as at a wait.
  void OnDrainTime() {
    if (handed_) return;
    CheckHangUpSignal();
    RefreshDeviceLines();
    drain_stalled_ = device_queued_ >= queued_when_armed_;
    uart_.ShiftOut();
    if (!write_blocked_) WriteOut();
    RefreshModemInputs();
  }

  // While the door sends or a transfer program has the line, Idle may not
  // come for a while: the lines are read when a tick has passed.
  void RefreshDeviceLinesEveryTick() {
    if (std::chrono::steady_clock::now() >= next_line_read_) RefreshDeviceLines();
  }

  // The levels the UART sees; it is told only of a change.
  void RefreshModemInputs() {
    CheckHangUpSignal();
    const bool takes_output = !connected_ || (!write_blocked_ && Pending() < kCtsLowMark);
    std::uint8_t levels = takes_output ? Msr::Cts : 0;
    if (connected_) levels |= Msr::Dcd | Msr::Dsr;
    if (device_ != nullptr && connected_) {
      const std::uint8_t lines = device_->Levels();
      levels = static_cast<std::uint8_t>((levels & lines) | (lines & Msr::Ri));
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
  // Bytes of the quick path, waiting behind out_ until the next look at it.
  std::array<char, kWriteMark> gather_{};
  std::size_t gathered_ = 0;
  std::size_t quick_limit_ = 0;  // see UpdateQuickLimit
  std::array<bool, 256> as_is_{};  // the bytes that go out as they are
  bool connected_ = true;
  bool released_ = false;
  bool handed_ = false;  // a transfer program has the line
  bool write_blocked_ = false;
  bool feeding_ = false;
  bool dtr_;
  bool rts_;
  SerialDeviceLine* device_;  // a serial device's own lines and mode, or nullptr
  bool device_carrier_ = false;  // its DCD was up when last read
  std::chrono::steady_clock::time_point next_line_read_{};
  int told_levels_ = -1;
  mutable std::size_t device_queued_ = 0;  // the device's output queue as last read, and written since
  bool unpaced_ = false;  // the UART empties into the transport whatever the device's pace
  std::size_t queued_when_armed_ = 0;  // the device's queue when the drain timer was set
  bool drain_stalled_ = false;  // it ran out with the queue no smaller
  OutputSide output_side_;
  DrainTimer drain_timer_;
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

}  // namespace

std::unique_ptr<Transport> MakeDescriptorTransport(Uart& uart, Endpoint endpoint, bool telnet) {
  return std::make_unique<FdTransport>(uart, std::move(endpoint), telnet);
}

}  // namespace platform
