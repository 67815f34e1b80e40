// An emulated 8250-family UART: the core owns its registers, receive FIFO,
// transmitter, interrupt priority and OUT2 gate; a far end (a transport, or a
// test) plugs into its other side. The driver above sees only port I/O on the
// PC bus.
//
// Models, as a driver tells them apart:
//   8250B     no scratch register (writes to +7 are lost, reads answer the
//             floating bus, 0xFF), no FIFO: FCR writes are ignored, IIR 7-6 = 00.
//   16450     the 8250A/16450: scratch register, no FIFO.
//   16550     scratch; FCR bit 0 turns on a FIFO that does not work reliably:
//             IIR 7-6 = 10 while it is on, and the receiver and the transmitter
//             keep working with their single holding registers.
//   16550A    scratch; 16-byte receive and transmit FIFOs, receive trigger
//             levels 1/4/8/14, IIR 7-6 = 11 while they are on. Data waiting
//             below the trigger level is reported at once as a character
//             time-out (IIR 0Ch), so a driver always drains it.
//
// The transmitter is a holding register (the 16-byte FIFO on the 16550A with
// its FIFO on) in front of a shift register. A THR write fills the holding
// register and nothing more; a write while it is full is lost. The line moves
// on at the bus's check points outside a handler (AdvanceLine), when LSR is
// read (a program polling LSR lets the line's time pass), before a change of
// DTR or RTS reaches the far end, and when ShiftOut is called: the shift
// register loads from the holding register whenever it is free, and hands its
// byte to the far end while the far end has room (ReadyToTransmit). With no
// far end the bytes go nowhere at the same pace. LSR's ThrEmpty is set while
// the holding register is empty, TransmitterEmpty while the shift register is
// empty too. The line has no speed of its own beyond that: through memory the
// bytes pass as fast as the driver writes them, and a far end that drops CTS
// as it takes a byte gets one more from a driver that sends a byte per
// transmitter-empty interrupt (that interrupt outranks modem status), and
// never more than the holding register or FIFO and the shift register hold.
// The divisor latch and LCR's format bits are told to the far end when the
// driver closes the latch (or changes the format), so a serial device can run
// at them; a far end may set them at connect to what its line runs at. While
// LCR's break bit is on the line is held at space: THR bytes are lost, and the
// far end is told when the break starts and ends.
//
// State when made (the line as a BBS leaves it for a door): 8 data bits, no
// parity, 1 stop bit, divisor 1 (115200 bps), DTR and RTS high, OUT2 off,
// IER 0, FIFO off, modem inputs all low.
//
// Interrupts, in priority order: line status (an error or break in LSR,
// cleared by reading LSR) > received data or character time-out (cleared by
// taking the data) > transmitter empty (pending when the holding register or
// the transmit FIFO empties, and whenever IER is written with its bit set while
// it is empty; cleared by reading IIR while it is the one reported, or by a THR
// write) > modem status (a delta
// bit in MSR, cleared by reading MSR). The IRQ line to the PIC is
// raised while an enabled interrupt is pending and OUT2 is on, as on the PC;
// after a THR write it catches up at the line's next advance, which the bus
// makes before it delivers anything.
//
// Loopback (MCR bit 4) is minimal: THR bytes go to the receiver at once
// instead of to the far end (what the transmitter still holds follows them as
// it shifts out), MSR reads DTR/RTS/OUT1/OUT2 as DSR/CTS/RI/DCD, the far end is not
// read from and keeps the DTR/RTS levels it last saw, and the IRQ line stays
// low (on the PC the OUT2 pin that gates it is forced inactive in loopback).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/pc_bus.h"

namespace platform {

enum class UartModel : std::uint8_t { Uart8250B, Uart16450, Uart16550, Uart16550A };

// Register offsets from the base address.
namespace UartReg {
constexpr std::uint16_t Rbr = 0, Thr = 0, Dll = 0;
constexpr std::uint16_t Ier = 1, Dlm = 1;
constexpr std::uint16_t Iir = 2, Fcr = 2;
constexpr std::uint16_t Lcr = 3, Mcr = 4, Lsr = 5, Msr = 6, Scr = 7;
constexpr std::uint16_t Count = 8;
}  // namespace UartReg
namespace Ier {
constexpr std::uint8_t ReceivedData = 0x01, TransmitterEmpty = 0x02, LineStatus = 0x04, ModemStatus = 0x08;
constexpr std::uint8_t All = 0x0F;
}  // namespace Ier
namespace Iir {
constexpr std::uint8_t NonePending = 0x01, ModemStatus = 0x00, TransmitterEmpty = 0x02, ReceivedData = 0x04,
                       LineStatus = 0x06, CharacterTimeout = 0x0C, FifoEnabled = 0xC0, Fifo16550 = 0x80;
constexpr std::uint8_t SourceMask = 0x0E;
}  // namespace Iir
namespace Fcr {
constexpr std::uint8_t Enable = 0x01, ClearReceive = 0x02, ClearTransmit = 0x04, TriggerMask = 0xC0;
// Trigger level codes (bits 7-6) and the levels they stand for.
constexpr std::uint8_t Trigger1 = 0x00, Trigger4 = 0x40, Trigger8 = 0x80, Trigger14 = 0xC0;
}  // namespace Fcr
namespace Lcr {
constexpr std::uint8_t Dlab = 0x80, Break = 0x40;
constexpr std::uint8_t EightDataBits = 0x03;
// The character format: word length (5 + bits 1-0), two stop bits (1.5 with
// five data bits), parity on, even (else odd), stick (mark when odd, space when even).
constexpr std::uint8_t WordLength = 0x03, TwoStopBits = 0x04, ParityEnable = 0x08, EvenParity = 0x10,
                       StickParity = 0x20;
constexpr std::uint8_t Format = 0x3F;
}  // namespace Lcr
namespace Mcr {
constexpr std::uint8_t Dtr = 0x01, Rts = 0x02, Out1 = 0x04, Out2 = 0x08, Loop = 0x10;
constexpr std::uint8_t All = 0x1F;
}  // namespace Mcr
namespace Lsr {
constexpr std::uint8_t DataReady = 0x01, Overrun = 0x02, Parity = 0x04, Framing = 0x08, Break = 0x10,
                       ThrEmpty = 0x20, TransmitterEmpty = 0x40, FifoError = 0x80;
// What a received character can carry, and what raises the line-status interrupt.
constexpr std::uint8_t CharacterErrors = Parity | Framing | Break;
constexpr std::uint8_t Errors = Overrun | CharacterErrors;
}  // namespace Lsr
namespace Msr {
constexpr std::uint8_t DeltaCts = 0x01, DeltaDsr = 0x02, TrailingRi = 0x04, DeltaDcd = 0x08, Cts = 0x10,
                       Dsr = 0x20, Ri = 0x40, Dcd = 0x80;
constexpr std::uint8_t Deltas = 0x0F, Levels = 0xF0;
}  // namespace Msr

constexpr std::size_t kReceiveFifoSize = 16;
constexpr std::size_t kTransmitFifoSize = 16;
constexpr std::uint16_t kPowerOnDivisor = 1;
// The divisor latch divides this to the line's speed in bps.
constexpr std::uint32_t kBaudClock = 115200;

// The far side of the line.
class UartFarEnd {
 public:
  virtual ~UartFarEnd() = default;
  // A byte the UART shifted out.
  virtual void Transmit(std::uint8_t byte) = 0;
  // Whether it takes a byte now; while it has no room the byte waits in the
  // UART's shift register and the transmitter fills up behind it.
  virtual bool ReadyToTransmit() const { return true; }
  // Whether ReadyToTransmit can ever answer no; asked once, at Connect. A far
  // end that says no is never asked, and takes every byte as it comes.
  virtual bool Paces() const { return true; }
  // The UART's modem control outputs changed.
  virtual void ModemControl(bool dtr, bool rts) = 0;
  // The driver set the speed (kBaudClock / divisor bps) and the character
  // format (Lcr::Format bits).
  virtual void LineSettings(std::uint16_t /*divisor*/, std::uint8_t /*format*/) {}
  // LCR's break bit turned on or off.
  virtual void LineBreak(bool /*on*/) {}
};

class Uart : public BusDevice {
 public:
  Uart(UartModel model, std::uint8_t irq);
  // Lowers its IRQ line and leaves the bus.
  ~Uart() override;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  UartModel model() const;
  std::uint8_t irq() const;
  // The far end gets every byte shifted out and every later change of DTR/RTS
  // (the levels at connect are Dtr()/Rts()); nullptr: bytes go nowhere.
  void Connect(UartFarEnd* far_end);
  // The divisor latch and LCR's format bits as the far end's line has them
  // (at connect, before the driver looks); the far end is not told of it.
  void SetLineSettings(std::uint16_t divisor, std::uint8_t format);

  // The far end's side.
  bool ReadyToReceive() const;        // RTS high and room in the receive FIFO (or holding register)
  void Receive(std::uint8_t byte);    // a byte arrives; overrun when there is no room
  // A byte with line errors (Lsr::Parity, Framing, Break; Overrun too).
  void ReceiveWithError(std::uint8_t byte, std::uint8_t lsr_error_bits);
  void SetModemInputs(std::uint8_t msr_levels);  // Cts | Dsr | Dcd | Ri; delta bits follow
  std::uint8_t ModemInputs() const;              // the levels last set
  bool Dtr() const;                              // the modem control outputs as they are now
  bool Rts() const;
  bool IrqRaised() const;                        // the level this UART drives on its IRQ line
  // The line moves on now: what the transmitter holds goes to the far end, as
  // much as it takes (at a hang-up, at the exit, before the line is handed on).
  void ShiftOut();
  std::size_t TransmitterHolds() const;  // bytes in the holding register or FIFO and the shift register

  // BusDevice: the register file.
  std::uint8_t In(std::uint16_t offset) override;
  void Out(std::uint16_t offset, std::uint8_t value) override;
  void AdvanceLine() final;
  PortHandlers HandlersAt(std::uint16_t offset) override;

 private:
  struct Received {
    std::uint8_t byte;
    std::uint8_t errors;  // Lsr::CharacterErrors of this character
  };

  bool HasScratch() const;
  bool FifoCapable() const;   // FCR is a register at all (16550, 16550A)
  bool FifoBuffering() const; // the 16550A with its FIFO on: 16 bytes deep
  std::size_t Capacity() const;  // of the receive FIFO or holding register, and of the transmit one
  std::size_t TriggerLevel() const;
  bool Loopback() const;
  void RefreshDetours();  // after lcr_, mcr_ or the far end changed
  std::uint8_t ModemStatusLevels() const;

  std::uint8_t PendingSource() const;  // an Iir source, or Iir::NonePending
  void SetSource(std::uint8_t ier_bit, bool pending);
  void SetTransmitterEmpty(bool pending);
  void RefreshReceiveSources();  // after lsr_errors_ or received_count_ changed
  // The registers as their ports answer them.
  std::uint8_t InRbr();
  std::uint8_t InIer() const;
  std::uint8_t InIir();  // the common cases: transmitter empty the only source, or none
  [[gnu::noinline]] std::uint8_t InIirInFull();
  // IIR's answer when the transmitter-empty interrupt is the only one enabled
  // and pending; out of line, so a read that finds none needs no frame.
  [[gnu::noinline]] std::uint8_t TakeOnlyTransmitterEmpty();
  std::uint8_t InLsr();  // the common case: no errors, the line moved on, nothing received
  [[gnu::noinline]] std::uint8_t InLsrInFull();
  std::uint8_t InMsr();
  std::uint8_t InScr() const;
  void OutThr(std::uint8_t value);  // the common case: the byte goes into the holding register or FIFO
  [[gnu::noinline]] void OutThrInFull(std::uint8_t value);
  void OutIer(std::uint8_t value);
  void OutFcr(std::uint8_t value);
  void OutMcr(std::uint8_t value);
  void OutScr(std::uint8_t value);
  std::uint8_t ReadLsr();
  // LSR's transmitter and receiver bits, the line moved on first.
  [[gnu::noinline]] std::uint8_t LineAndReceiverStatus();
  std::uint8_t ReadMsr();
  std::uint8_t ReadRbr();
  void Hold(std::uint8_t byte);
  void WriteThr(std::uint8_t byte);
  void WriteFcr(std::uint8_t value);
  void WriteMcr(std::uint8_t value);
  void WriteIer(std::uint8_t value);
  void WriteLcr(std::uint8_t value);
  void TakeIn(std::uint8_t byte, std::uint8_t errors);
  void TopReached();  // the character now first in line shows its errors in LSR
  Received& ReceivedAt(std::size_t index);  // 0 is the first in line
  void ClearReceived();
  void ClearTransmitHolding();
  void UpdateModemDeltas(std::uint8_t old_levels, std::uint8_t new_levels);
  bool IrqLevel() const;  // what the IRQ line should be: an enabled source pending, OUT2 on
  void UpdateIrq();
  void DriveIrq(bool level);  // the IRQ line to `level`, which it is not at
  [[gnu::noinline]] void DriveIrqOutOfLine(bool level);  // for a caller that seldom moves the line
  std::uint8_t TakeHolding();  // the holding register or FIFO is not empty
  void MoveLine();  // ShiftOut's work once the line is busy
  [[gnu::noinline]] void MoveLineInFull();  // ...to a far end that paces, in loopback or at a break

  UartModel model_;
  std::uint8_t irq_;
  std::uint16_t irq_bit_;  // IrqLineBit(irq_)
  UartFarEnd* far_end_ = nullptr;
  bool far_end_paces_ = false;  // far_end_->Paces()
  // Why the line's move or a THR write leaves its common path: LCR's Dlab and
  // Break bits and MCR's Loop bit as they are, and a far end that paces or is
  // missing; one test on each access instead of one for each reason.
  std::uint8_t detours_ = 0;

  // The receive FIFO (or the single holding register) as a ring.
  std::array<Received, kReceiveFifoSize> received_{};
  std::size_t received_head_ = 0;
  std::size_t received_count_ = 0;
  std::uint8_t last_rbr_ = 0;
  // The transmit FIFO (or the single holding register) as a ring, and the shift register.
  std::array<std::uint8_t, kTransmitFifoSize> holding_{};
  std::size_t holding_head_ = 0;
  std::size_t holding_count_ = 0;
  std::uint8_t shift_ = 0;
  bool shift_full_ = false;
  bool line_busy_ = false;  // as the bus last heard it
  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = Lcr::EightDataBits;
  std::uint8_t mcr_ = Mcr::Dtr | Mcr::Rts;
  std::uint8_t lsr_errors_ = 0;  // Lsr::Errors, sticky until LSR is read
  std::uint8_t msr_deltas_ = 0;  // Msr::Deltas, sticky until MSR is read
  std::uint8_t modem_inputs_ = 0;
  std::uint8_t scratch_ = 0;
  std::uint8_t dll_ = static_cast<std::uint8_t>(kPowerOnDivisor & 0xFF);
  std::uint8_t dlm_ = static_cast<std::uint8_t>(kPowerOnDivisor >> 8);
  bool fifo_on_ = false;
  std::uint8_t iir_fifo_bits_ = 0;  // what IIR's bits 7-6 read while the FIFO is as it is
  std::size_t capacity_ = 1;        // of each FIFO or holding register: 16 while the 16550A's FIFO is on
  std::uint8_t trigger_code_ = Fcr::Trigger1;
  // The Ier bits of the conditions that are there, enabled or not: an error
  // in LSR, received data, the transmitter-empty interrupt, a delta in MSR.
  // Kept in step with what they stand for, so a check of the IRQ line is one AND.
  std::uint8_t sources_ = 0;
  bool irq_raised_ = false;
  // Ier::All while OUT2 is on outside loopback (the IRQ pin is driven), else 0.
  std::uint8_t irq_gate_ = 0;
  std::uint8_t lines_told_ = Mcr::Dtr | Mcr::Rts;  // DTR/RTS as the far end last heard them
};

}  // namespace platform
