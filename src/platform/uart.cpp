#include "platform/uart.h"

namespace platform {
namespace {

constexpr std::uint16_t kRegisterMask = UartReg::Count - 1;

// The register bits an 8250-family part keeps; the rest read as 0.
constexpr std::uint8_t kIerBits = Ier::All;
constexpr std::uint8_t kMcrBits = Mcr::All;
// LSR's transmitter bits with nothing in the holding and shift registers.
constexpr std::uint8_t kTransmitterIdle = Lsr::ThrEmpty | Lsr::TransmitterEmpty;

// The reasons in detours_ besides LCR's and MCR's own bits: a far end that
// paces, or none at all.
constexpr std::uint8_t kCarefulFarEnd = 0x01;
static_assert(((Lcr::Dlab | Lcr::Break | Mcr::Loop) & kCarefulFarEnd) == 0, "one bit for each reason");
// What sends the line's move to MoveLineInFull, and a THR write to OutThrInFull.
constexpr std::uint8_t kLineDetours = Lcr::Break | Mcr::Loop | kCarefulFarEnd;
constexpr std::uint8_t kThrDetours = Lcr::Dlab | Lcr::Break | Mcr::Loop;

static_assert(kTransmitFifoSize == kReceiveFifoSize, "Capacity() serves both FIFOs");

std::size_t TriggerLevelOf(std::uint8_t code) {
  switch (code & Fcr::TriggerMask) {
    case Fcr::Trigger4: return 4;
    case Fcr::Trigger8: return 8;
    case Fcr::Trigger14: return 14;
    default: return 1;
  }
}

}  // namespace

Uart::Uart(UartModel model, std::uint8_t irq) : model_(model), irq_(irq), irq_bit_(IrqLineBit(irq)) {
  RefreshDetours();
  AddLineDevice(this);
}

Uart::~Uart() {
  if (irq_raised_) SetIrqLine(irq_, false, this);
  if (line_busy_) SetLineBusy(false);
  RemoveLineDevice(this);
  DetachDevice(this);
}

UartModel Uart::model() const { return model_; }

std::uint8_t Uart::irq() const { return irq_; }

void Uart::Connect(UartFarEnd* far_end) {
  far_end_ = far_end;
  far_end_paces_ = far_end != nullptr && far_end->Paces();
  lines_told_ = static_cast<std::uint8_t>(mcr_ & (Mcr::Dtr | Mcr::Rts));
  RefreshDetours();
}

void Uart::RefreshDetours() {
  const bool careful = far_end_paces_ || far_end_ == nullptr;
  detours_ = static_cast<std::uint8_t>((lcr_ & (Lcr::Dlab | Lcr::Break)) | (mcr_ & Mcr::Loop) |
                                       (careful ? kCarefulFarEnd : 0));
}

void Uart::SetLineSettings(std::uint16_t divisor, std::uint8_t format) {
  dll_ = static_cast<std::uint8_t>(divisor & 0xFF);
  dlm_ = static_cast<std::uint8_t>(divisor >> 8);
  lcr_ = static_cast<std::uint8_t>((lcr_ & ~Lcr::Format) | (format & Lcr::Format));
}

bool Uart::HasScratch() const { return model_ != UartModel::Uart8250B; }

bool Uart::FifoCapable() const { return model_ == UartModel::Uart16550 || model_ == UartModel::Uart16550A; }

bool Uart::FifoBuffering() const { return model_ == UartModel::Uart16550A && fifo_on_; }

std::size_t Uart::Capacity() const { return capacity_; }

std::size_t Uart::TriggerLevel() const { return TriggerLevelOf(trigger_code_); }

bool Uart::Loopback() const { return (mcr_ & Mcr::Loop) != 0; }

// In loopback the outputs come back as inputs: RTS as CTS, DTR as DSR, OUT1 as RI, OUT2 as DCD.
std::uint8_t Uart::ModemStatusLevels() const {
  if (!Loopback()) return static_cast<std::uint8_t>(modem_inputs_ & Msr::Levels);
  std::uint8_t levels = 0;
  if ((mcr_ & Mcr::Rts) != 0) levels |= Msr::Cts;
  if ((mcr_ & Mcr::Dtr) != 0) levels |= Msr::Dsr;
  if ((mcr_ & Mcr::Out1) != 0) levels |= Msr::Ri;
  if ((mcr_ & Mcr::Out2) != 0) levels |= Msr::Dcd;
  return levels;
}

bool Uart::ReadyToReceive() const {
  return !Loopback() && (mcr_ & Mcr::Rts) != 0 && received_count_ < Capacity();
}

void Uart::Receive(std::uint8_t byte) { ReceiveWithError(byte, 0); }

void Uart::ReceiveWithError(std::uint8_t byte, std::uint8_t lsr_error_bits) {
  if (Loopback()) return;  // the receiver listens to the transmitter, not the line
  TakeIn(byte, lsr_error_bits);
  UpdateIrq();
}

inline void Uart::SetSource(std::uint8_t ier_bit, bool pending) {
  sources_ = static_cast<std::uint8_t>(pending ? sources_ | ier_bit : sources_ & ~ier_bit);
}

inline void Uart::SetTransmitterEmpty(bool pending) { SetSource(Ier::TransmitterEmpty, pending); }

void Uart::RefreshReceiveSources() {
  SetSource(Ier::LineStatus, (lsr_errors_ & Lsr::Errors) != 0);
  SetSource(Ier::ReceivedData, received_count_ != 0);
}

void Uart::TakeIn(std::uint8_t byte, std::uint8_t errors) {
  if ((errors & Lsr::Overrun) != 0) lsr_errors_ |= Lsr::Overrun;
  const auto char_errors = static_cast<std::uint8_t>(errors & Lsr::CharacterErrors);
  if (received_count_ < Capacity()) {
    ++received_count_;
    ReceivedAt(received_count_ - 1) = Received{byte, char_errors};
    if (received_count_ == 1) TopReached();
  } else if (FifoBuffering()) {
    lsr_errors_ |= Lsr::Overrun;  // the FIFO keeps what it has; the new character is lost
  } else {
    ReceivedAt(received_count_ - 1) = Received{byte, char_errors};  // the holding register is overwritten
    lsr_errors_ |= static_cast<std::uint8_t>(Lsr::Overrun | char_errors);
  }
  RefreshReceiveSources();
}

void Uart::TopReached() { lsr_errors_ |= ReceivedAt(0).errors; }

Uart::Received& Uart::ReceivedAt(std::size_t index) {
  return received_[(received_head_ + index) % kReceiveFifoSize];
}

void Uart::ClearReceived() {
  received_head_ = 0;
  received_count_ = 0;
  RefreshReceiveSources();
}

void Uart::SetModemInputs(std::uint8_t msr_levels) {
  const std::uint8_t old_levels = ModemStatusLevels();
  modem_inputs_ = static_cast<std::uint8_t>(msr_levels & Msr::Levels);
  UpdateModemDeltas(old_levels, ModemStatusLevels());
  UpdateIrq();
}

std::uint8_t Uart::ModemInputs() const { return modem_inputs_; }

bool Uart::Dtr() const { return (mcr_ & Mcr::Dtr) != 0; }

bool Uart::Rts() const { return (mcr_ & Mcr::Rts) != 0; }

bool Uart::IrqRaised() const { return irq_raised_; }

std::size_t Uart::TransmitterHolds() const { return holding_count_ + (shift_full_ ? 1 : 0); }

// The first byte of the holding register or FIFO; emptying it makes the
// transmitter-empty interrupt pending.
inline std::uint8_t Uart::TakeHolding() {
  const std::uint8_t byte = holding_[holding_head_];
  holding_head_ = (holding_head_ + 1) % kTransmitFifoSize;
  if (--holding_count_ == 0) SetTransmitterEmpty(true);
  return byte;
}

// The shift register loads from the holding register whenever it is free, and
// its byte leaves while the far end has room; emptying the holding register
// makes the transmitter-empty interrupt pending.
inline void Uart::MoveLine() {
  if ((detours_ & kLineDetours) != 0) {
    MoveLineInFull();
    return;
  }
  // A far end that never holds output back takes all the transmitter holds;
  // most often that is the one byte written since the line last moved.
  if (!shift_full_ && holding_count_ == 1) {
    far_end_->Transmit(TakeHolding());
  } else {
    if (shift_full_) {
      shift_full_ = false;
      far_end_->Transmit(shift_);
    }
    while (holding_count_ != 0) far_end_->Transmit(TakeHolding());
  }
  line_busy_ = false;
  SetLineBusy(false);
  // The IRQ line can only rise here: the move takes no source away, and the
  // one change that leaves the line up as it takes one away, a THR write
  // clearing transmitter-empty as it fills the holding register, is undone
  // by this move, which empties that register. (The far end's calls into
  // the UART set the line themselves.)
  if (!irq_raised_ && IrqLevel()) DriveIrq(true);
}

void Uart::AdvanceLine() {
  if (line_busy_) MoveLine();
}

void Uart::ShiftOut() {
  if (line_busy_) MoveLine();
}

void Uart::MoveLineInFull() {
  const bool looped = Loopback();
  const bool held = (lcr_ & Lcr::Break) != 0;  // at space: what shifts out is lost
  const bool paced = !looped && far_end_paces_;
  for (;;) {
    if (!shift_full_) {
      if (holding_count_ == 0) break;
      shift_ = TakeHolding();
      shift_full_ = true;
    }
    if (paced && !far_end_->ReadyToTransmit()) break;
    shift_full_ = false;
    if (held) continue;
    if (looped) {
      TakeIn(shift_, 0);
    } else if (far_end_ != nullptr) {
      far_end_->Transmit(shift_);
    }
  }
  if (!shift_full_ && holding_count_ == 0) {
    line_busy_ = false;  // also after a FIFO clear left nothing to shift
    SetLineBusy(false);
  }
  UpdateIrq();
}

void Uart::ClearTransmitHolding() {
  if (holding_count_ == 0) return;
  holding_head_ = 0;
  holding_count_ = 0;
  SetTransmitterEmpty(true);
}

void Uart::UpdateModemDeltas(std::uint8_t old_levels, std::uint8_t new_levels) {
  const auto changed = static_cast<std::uint8_t>(old_levels ^ new_levels);
  if ((changed & Msr::Cts) != 0) msr_deltas_ |= Msr::DeltaCts;
  if ((changed & Msr::Dsr) != 0) msr_deltas_ |= Msr::DeltaDsr;
  if ((changed & Msr::Dcd) != 0) msr_deltas_ |= Msr::DeltaDcd;
  if ((old_levels & Msr::Ri) != 0 && (new_levels & Msr::Ri) == 0) msr_deltas_ |= Msr::TrailingRi;
  SetSource(Ier::ModemStatus, (msr_deltas_ & Msr::Deltas) != 0);
}

inline std::uint8_t Uart::PendingSource() const {
  const auto enabled = static_cast<std::uint8_t>(sources_ & ier_);
  if (enabled == 0) return Iir::NonePending;
  if ((enabled & Ier::LineStatus) != 0) return Iir::LineStatus;
  if ((enabled & Ier::ReceivedData) != 0) {
    if (FifoBuffering() && received_count_ < TriggerLevel()) return Iir::CharacterTimeout;
    return Iir::ReceivedData;
  }
  if ((enabled & Ier::TransmitterEmpty) != 0) return Iir::TransmitterEmpty;
  return Iir::ModemStatus;
}

inline bool Uart::IrqLevel() const { return (sources_ & ier_ & irq_gate_) != 0; }

inline void Uart::UpdateIrq() {
  const bool level = IrqLevel();
  if (level != irq_raised_) DriveIrq(level);
}

void Uart::DriveIrqOutOfLine(bool level) { DriveIrq(level); }

inline void Uart::DriveIrq(bool level) {
  irq_raised_ = level;
  if (irq_bit_ != 0) {
    SetIrqLineBit(irq_, irq_bit_, level, this);
  } else {
    SetIrqLine(irq_, level, this);
  }
}

// A driver sending reads LSR with the line moved on and nothing received:
// only then is there nothing more to look at than the errors.
std::uint8_t Uart::ReadLsr() {
  std::uint8_t value = lsr_errors_;
  value |= line_busy_ || received_count_ != 0 ? LineAndReceiverStatus() : kTransmitterIdle;
  lsr_errors_ = 0;
  SetSource(Ier::LineStatus, false);
  return value;
}

std::uint8_t Uart::LineAndReceiverStatus() {
  std::uint8_t value = 0;
  if (!line_busy_) {
    value |= kTransmitterIdle;
  } else {
    ShiftOut();
    if (holding_count_ == 0) value |= shift_full_ ? Lsr::ThrEmpty : kTransmitterIdle;
  }
  if (received_count_ != 0) {
    value |= Lsr::DataReady;
    if (FifoBuffering()) {
      for (std::size_t i = 0; i < received_count_; ++i) {
        if (ReceivedAt(i).errors != 0) value |= Lsr::FifoError;
      }
    }
  }
  return value;
}

std::uint8_t Uart::ReadMsr() {
  const auto value = static_cast<std::uint8_t>(ModemStatusLevels() | msr_deltas_);
  msr_deltas_ = 0;
  SetSource(Ier::ModemStatus, false);
  return value;
}

// An empty receiver answers with the last character it held, as the register does.
std::uint8_t Uart::ReadRbr() {
  if (received_count_ == 0) return last_rbr_;
  last_rbr_ = ReceivedAt(0).byte;
  received_head_ = (received_head_ + 1) % kReceiveFifoSize;
  --received_count_;
  if (received_count_ != 0) TopReached();
  RefreshReceiveSources();
  return last_rbr_;
}

// The holding register or FIFO has room for `byte`; the line is busy from here.
inline void Uart::Hold(std::uint8_t byte) {
  if (!line_busy_) {
    line_busy_ = true;
    SetLineBusy(true);
  }
  holding_[(holding_head_ + holding_count_) % kTransmitFifoSize] = byte;
  ++holding_count_;
}

void Uart::WriteThr(std::uint8_t byte) {
  SetTransmitterEmpty(false);
  if ((lcr_ & Lcr::Break) != 0) {
    // The line is held at space: the character never leaves.
  } else if (Loopback()) {
    TakeIn(byte, 0);
  } else {
    if (holding_count_ == Capacity()) return;  // a full holding register or FIFO loses the byte
    Hold(byte);
    return;
  }
  SetTransmitterEmpty(holding_count_ == 0);  // nothing went in: the holding register is as it was
}

void Uart::WriteIer(std::uint8_t value) {
  ier_ = static_cast<std::uint8_t>(value & kIerBits);
  if ((ier_ & Ier::TransmitterEmpty) != 0 && holding_count_ == 0) SetTransmitterEmpty(true);
}

// Changing the enable bit clears both FIFOs; the other bits are taken only with it set.
void Uart::WriteFcr(std::uint8_t value) {
  if (!FifoCapable()) return;
  const bool enable = (value & Fcr::Enable) != 0;
  if (enable != fifo_on_) {
    ClearReceived();
    ClearTransmitHolding();
    fifo_on_ = enable;
    iir_fifo_bits_ = !enable ? 0 : model_ == UartModel::Uart16550A ? Iir::FifoEnabled : Iir::Fifo16550;
    capacity_ = FifoBuffering() ? kReceiveFifoSize : 1;
  }
  if (!enable) return;
  if ((value & Fcr::ClearReceive) != 0) ClearReceived();
  if ((value & Fcr::ClearTransmit) != 0) ClearTransmitHolding();
  trigger_code_ = static_cast<std::uint8_t>(value & Fcr::TriggerMask);
}

void Uart::WriteMcr(std::uint8_t value) {
  const std::uint8_t old_levels = ModemStatusLevels();
  const bool was_loopback = Loopback();
  mcr_ = static_cast<std::uint8_t>(value & kMcrBits);
  RefreshDetours();
  irq_gate_ = (mcr_ & (Mcr::Out2 | Mcr::Loop)) == Mcr::Out2 ? Ier::All : 0;
  if (was_loopback || Loopback()) UpdateModemDeltas(old_levels, ModemStatusLevels());
  if (Loopback()) return;
  const auto lines = static_cast<std::uint8_t>(mcr_ & (Mcr::Dtr | Mcr::Rts));
  if (lines == lines_told_) return;
  lines_told_ = lines;
  ShiftOut();  // what was written before the lines changed goes first
  if (far_end_ != nullptr) far_end_->ModemControl(Dtr(), Rts());
}

// The far end hears of a break as it starts and ends (not in loopback, where
// the line is not driven), and of the speed and format once the latch closes.
void Uart::WriteLcr(std::uint8_t value) {
  const std::uint8_t old = lcr_;
  lcr_ = value;
  RefreshDetours();
  if (far_end_ == nullptr) return;
  const auto changed = static_cast<std::uint8_t>(old ^ value);
  if ((value & Lcr::Dlab) == 0 && ((old & Lcr::Dlab) != 0 || (changed & Lcr::Format) != 0)) {
    far_end_->LineSettings(static_cast<std::uint16_t>(dll_ | (dlm_ << 8)),
                           static_cast<std::uint8_t>(value & Lcr::Format));
  }
  if ((changed & Lcr::Break) != 0 && !Loopback()) far_end_->LineBreak((value & Lcr::Break) != 0);
}

// A read that clears nothing leaves the IRQ line as it is.
std::uint8_t Uart::InRbr() {
  if ((lcr_ & Lcr::Dlab) != 0) return dll_;
  if (received_count_ == 0) return last_rbr_;
  const std::uint8_t value = ReadRbr();
  UpdateIrq();
  return value;
}

std::uint8_t Uart::InIer() const { return (lcr_ & Lcr::Dlab) != 0 ? dlm_ : ier_; }

// Reading IIR while it reports the transmitter-empty interrupt takes it.
// Most reads find that interrupt as the only one enabled and pending, or none:
// taking the only one leaves nothing to hold the IRQ line up.
std::uint8_t Uart::InIir() {
  const auto enabled = static_cast<std::uint8_t>(sources_ & ier_);
  if (enabled == Ier::TransmitterEmpty) return TakeOnlyTransmitterEmpty();
  if (enabled == 0) return static_cast<std::uint8_t>(Iir::NonePending | iir_fifo_bits_);
  return InIirInFull();
}

std::uint8_t Uart::TakeOnlyTransmitterEmpty() {
  SetTransmitterEmpty(false);
  if (irq_raised_) DriveIrq(false);
  return static_cast<std::uint8_t>(Iir::TransmitterEmpty | iir_fifo_bits_);
}

std::uint8_t Uart::InIirInFull() {
  const std::uint8_t source = PendingSource();
  if (source == Iir::TransmitterEmpty) {
    SetTransmitterEmpty(false);
    UpdateIrq();
  }
  return static_cast<std::uint8_t>(source | iir_fifo_bits_);
}

// Errors, a busy line or received data each send the read to InLsrInFull:
// one test for the three.
std::uint8_t Uart::InLsr() {
  if ((lsr_errors_ | static_cast<std::size_t>(line_busy_) | received_count_) == 0) return kTransmitterIdle;
  return InLsrInFull();
}

std::uint8_t Uart::InLsrInFull() {
  if (lsr_errors_ == 0) return ReadLsr();
  const std::uint8_t value = ReadLsr();
  UpdateIrq();
  return value;
}

std::uint8_t Uart::InMsr() {
  if (msr_deltas_ == 0) return ReadMsr();
  const std::uint8_t value = ReadMsr();
  UpdateIrq();
  return value;
}

std::uint8_t Uart::InScr() const { return HasScratch() ? scratch_ : kFloatingBus; }

// The common case: the latch closed, no break, no loopback, room for the byte.
// With bytes in the transmitter the IRQ line catches up at the line's next
// advance, which the bus makes before it delivers anything; so the lowering
// here and the raise when the byte leaves are both spared.
void Uart::OutThr(std::uint8_t value) {
  if ((detours_ & kThrDetours) != 0 || holding_count_ == Capacity()) {
    OutThrInFull(value);
    return;
  }
  SetTransmitterEmpty(false);
  Hold(value);
}

void Uart::OutThrInFull(std::uint8_t value) {
  if ((lcr_ & Lcr::Dlab) != 0) {
    dll_ = value;
    return;
  }
  WriteThr(value);
  if (!line_busy_) UpdateIrq();
}

// While a line sends, the driver's IER rewrite (two writes an interrupt)
// leaves the IRQ line as it is: a move is made out of line, so the write
// itself needs no frame.
void Uart::OutIer(std::uint8_t value) {
  if ((lcr_ & Lcr::Dlab) != 0) {
    dlm_ = value;
    return;
  }
  WriteIer(value);
  const bool level = IrqLevel();
  if (level != irq_raised_) DriveIrqOutOfLine(level);
}

void Uart::OutFcr(std::uint8_t value) {
  WriteFcr(value);
  UpdateIrq();
}

void Uart::OutMcr(std::uint8_t value) {
  WriteMcr(value);
  UpdateIrq();
}

// The divisor, the line format and the scratch register play no part in interrupts.
void Uart::OutScr(std::uint8_t value) {
  if (HasScratch()) scratch_ = value;
}

std::uint8_t Uart::In(std::uint16_t offset) {
  switch (offset & kRegisterMask) {
    case UartReg::Rbr: return InRbr();
    case UartReg::Ier: return InIer();
    case UartReg::Iir: return InIir();
    case UartReg::Lcr: return lcr_;
    case UartReg::Mcr: return mcr_;
    case UartReg::Lsr: return InLsr();
    case UartReg::Msr: return InMsr();
    default: return InScr();
  }
}

void Uart::Out(std::uint16_t offset, std::uint8_t value) {
  switch (offset & kRegisterMask) {
    case UartReg::Thr: OutThr(value); return;
    case UartReg::Ier: OutIer(value); return;
    case UartReg::Fcr: OutFcr(value); return;
    case UartReg::Lcr: WriteLcr(value); return;
    case UartReg::Mcr: OutMcr(value); return;
    case UartReg::Scr: OutScr(value); return;
    default: return;  // LSR and MSR are read-only here
  }
}

// Each register's port goes straight to what In and Out do there.
BusDevice::PortHandlers Uart::HandlersAt(std::uint16_t offset) {
  static constexpr auto of = [](BusDevice& device) -> Uart& { return static_cast<Uart&>(device); };
  using Offset = std::uint16_t;
  using Value = std::uint8_t;
  static constexpr PortOut read_only = [](BusDevice&, Offset, Value) {};
  switch (offset & kRegisterMask) {
    case UartReg::Rbr:
      return {[](BusDevice& d, Offset) { return of(d).InRbr(); },
              [](BusDevice& d, Offset, Value v) { of(d).OutThr(v); }};
    case UartReg::Ier:
      return {[](BusDevice& d, Offset) { return of(d).InIer(); },
              [](BusDevice& d, Offset, Value v) { of(d).OutIer(v); }};
    case UartReg::Iir:
      return {[](BusDevice& d, Offset) { return of(d).InIir(); },
              [](BusDevice& d, Offset, Value v) { of(d).OutFcr(v); }};
    case UartReg::Lcr:
      return {[](BusDevice& d, Offset) { return of(d).lcr_; },
              [](BusDevice& d, Offset, Value v) { of(d).WriteLcr(v); }};
    case UartReg::Mcr:
      return {[](BusDevice& d, Offset) { return of(d).mcr_; },
              [](BusDevice& d, Offset, Value v) { of(d).OutMcr(v); }};
    case UartReg::Lsr: return {[](BusDevice& d, Offset) { return of(d).InLsr(); }, read_only};
    case UartReg::Msr: return {[](BusDevice& d, Offset) { return of(d).InMsr(); }, read_only};
    default:
      return {[](BusDevice& d, Offset) { return of(d).InScr(); },
              [](BusDevice& d, Offset, Value v) { of(d).OutScr(v); }};
  }
}

}  // namespace platform
