#include "dos/serial_driver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/exit_chain.h"
#include "platform/interrupt_flag.h"
#include "platform/pc_bus.h"
#include "platform/uart.h"

namespace dos {
namespace {

namespace UartReg = platform::UartReg;
namespace Ier = platform::Ier;
namespace Iir = platform::Iir;
namespace Fcr = platform::Fcr;
namespace Lcr = platform::Lcr;
namespace Mcr = platform::Mcr;
namespace Lsr = platform::Lsr;
namespace Msr = platform::Msr;
namespace PicPort = platform::PicPort;

// Interrupts the driver keeps enabled: received data, line status, modem
// status; the transmitter-empty interrupt only while a transmission runs.
constexpr std::uint8_t kIerIdle = Ier::ReceivedData | Ier::LineStatus | Ier::ModemStatus;
constexpr std::uint8_t kIerSending = kIerIdle | Ier::TransmitterEmpty;

// The interrupt cause in IIR (a 16550's character time-out reads as received data).
constexpr std::uint8_t kIirCauseMask = 0x06;

// Bits that read 0 on every 8250-family UART: the presence test.
constexpr std::uint8_t kIerUnusedBits = 0xF0;
constexpr std::uint8_t kIirUnusedBits = 0x30;
constexpr std::uint8_t kMcrUnusedBits = 0xE0;
constexpr std::uint8_t kScratchProbe = 0xF0;

// The FIFO comes back at close with this trigger level, whatever it had.
constexpr std::uint8_t kRestoreTrigger = 8;

// Line control: data bits in bits 0-1, stop bits in bit 2, parity in bits 3-5.
constexpr std::uint8_t kLcrDataBits = 0x03;
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr int kLcrParityShift = 3;
constexpr std::uint8_t kLcrParityField = 0x07;
constexpr std::uint8_t kLcrParityOdd = 1, kLcrParityEven = 3, kLcrParityMark = 5, kLcrParitySpace = 7;
constexpr std::uint8_t kMinDataBits = 5, kMaxDataBits = 8;
constexpr std::uint8_t kOneStopBit = 1, kTwoStopBits = 2;

// Line status bits a TakeChar reports, in order of precedence.
constexpr std::uint8_t kLsrReportedErrors = Lsr::Overrun | Lsr::Parity | Lsr::Framing;

// Delta bits of the modem status shadow that stay until a caller clears them.
constexpr std::uint8_t kStickyDeltas = Msr::DeltaCts | Msr::DeltaDsr | Msr::DeltaDcd;

constexpr std::uint32_t kBaudClock = 115200;  // the UART clock divided by 16
constexpr std::uint32_t kMinBaud = 110;
constexpr std::uint32_t kMaxBaud = 115200;

// How long ReadLineSettings lets the transmitter finish before it reads the divisor.
constexpr int kLineSettlePolls = 30000;
// How long a direct send or a break waits for the transmitter. On a real UART
// this is far longer than a character takes even at 110 baud; the emulated
// UART moves its line on at every LSR read, so one poll does unless the far
// end has no room. The bound only keeps a wedged UART from hanging the door:
// the character is then written anyway.
constexpr int kTransmitterPolls = 65535;

constexpr std::uint8_t kEmptyChar = 0xFF;  // what TakeChar and LookAhead give when nothing waits

// BIOS: int 15h AH=C0h returns ES:BX pointing at the system configuration
// table, whose model byte is at +2 and sub-model byte at +3.
constexpr std::uint8_t kBiosSystemConfiguration = 0xC0;
constexpr std::uint16_t kConfigModelOffset = 2;
constexpr std::uint16_t kConfigSubModelOffset = 3;
constexpr std::uint8_t kSubModelReserved = 0x80;
constexpr std::uint8_t kLastAtSubModel = 3;

constexpr std::uint8_t kCom3 = 2, kCom4 = 3;
constexpr std::uint8_t kCom34AtSet = 1, kCom34Ps2Set = 0, kCom34ByMachine = 2;

constexpr std::array<PortResources, kComPorts> kDefaultResources{{
    {0x3F8, 4, 0x0C},
    {0x2F8, 3, 0x0B},
    {0x3E8, 4, 0x0C},
    {0x2E8, 3, 0x0B},
    {0x4220, 3, 0x0B},
    {0x4228, 3, 0x0B},
    {0x5220, 3, 0x0B},
    {0x5228, 3, 0x0B},
}};
constexpr PortResources kPs2Com3{0x3220, 3, 0x0B};
constexpr PortResources kPs2Com4{0x3228, 3, 0x0B};
constexpr PortResources kAtCom3{0x3E8, 4, 0x0C};
constexpr PortResources kAtCom4{0x2E8, 3, 0x0B};

constexpr std::uint8_t kMasterIrqs = 8;
constexpr std::uint8_t kLastIrq = 15;

struct DriverState {
  std::array<PortResources, kComPorts> resources = kDefaultResources;
  std::array<platform::FarPointer, kInterruptEntries> entry_address{};
  std::array<bool, kInterruptEntries> entry_free{};
  // Counts the closes of each OpenPortTable entry 1..4, so an operation can
  // tell whether the error handler it called closed its port.
  std::array<std::uint32_t, kInterruptEntries + 1> entry_closes{};
  bool started = false;
  platform::ExitProcedure previous_exit = nullptr;
};

DriverState& State() {
  static DriverState state;
  return state;
}

std::uint8_t Read(std::uint16_t base, std::uint16_t reg) {
  return platform::inb(static_cast<std::uint16_t>(base + reg));
}
void Write(std::uint16_t base, std::uint16_t reg, std::uint8_t value) {
  platform::outb(static_cast<std::uint16_t>(base + reg), value);
}
void Discard(std::uint16_t base, std::uint16_t reg) { static_cast<void>(Read(base, reg)); }

// Reads LSR, MSR, RBR and IIR so that nothing stays pending.
void ClearPending(std::uint16_t base) {
  Discard(base, UartReg::Lsr);
  Discard(base, UartReg::Msr);
  Discard(base, UartReg::Rbr);
  Discard(base, UartReg::Iir);
}

void RefreshShadows(SerialPort* port) {
  port->line_status_shadow = Read(port->base_address, UartReg::Lsr);
  port->modem_status_shadow = Read(port->base_address, UartReg::Msr);
  Discard(port->base_address, UartReg::Rbr);
  Discard(port->base_address, UartReg::Iir);
}

// Waits, within the bound, for a line status bit; false when it never came.
bool WaitForLineStatus(std::uint16_t base, std::uint8_t bit, int polls) {
  for (int i = 0; i < polls; ++i) {
    if ((Read(base, UartReg::Lsr) & bit) != 0) return true;
  }
  return false;
}

bool UartPresent(std::uint16_t base) {
  if ((Read(base, UartReg::Ier) & kIerUnusedBits) != 0 || (Read(base, UartReg::Iir) & kIirUnusedBits) != 0 ||
      (Read(base, UartReg::Mcr) & kMcrUnusedBits) != 0) {
    return false;
  }
  const std::uint8_t saved = Read(base, UartReg::Ier);
  Write(base, UartReg::Ier, 0);
  const bool cleared = Read(base, UartReg::Ier) == 0;
  Write(base, UartReg::Ier, saved);
  return cleared;
}

// The controller serving an IRQ; an IRQ above 15 has none (bit 0).
struct PicLine {
  std::uint16_t mask_port = PicPort::MasterMask;
  std::uint8_t bit = 0;
  bool slave = false;
};

PicLine PicFor(std::uint8_t irq) {
  PicLine line;
  if (irq < kMasterIrqs) {
    line.bit = static_cast<std::uint8_t>(1U << irq);
  } else if (irq <= kLastIrq) {
    line.mask_port = PicPort::SlaveMask;
    line.bit = static_cast<std::uint8_t>(1U << (irq - kMasterIrqs));
    line.slave = true;
  }
  return line;
}

std::uint8_t* Advance(std::uint8_t* position, std::uint8_t* start, std::uint8_t* end) {
  ++position;
  return position == end ? start : position;
}

bool EntryInRange(int entry) { return entry >= 1 && entry <= kInterruptEntries; }

// ---- RaiseError -----------------------------------------------------------

// Sets CommStatus and hands the code to the port's own handler. Returns false
// when the handler closed the port (the door's handler does), so the caller
// must not touch it again.
bool Raise(SerialPort* port, std::uint16_t code) {
  SetCommStatus(code);
  if (port->error_handler == nullptr || port->error_handler == &DefaultErrorHandler) return true;
  const int entry = port->table_entry;
  const bool tracked = EntryInRange(entry);
  const std::uint32_t closes = tracked ? State().entry_closes[static_cast<std::size_t>(entry)] : 0;
  std::uint16_t argument = code;
  port->error_handler(port->handler_data, argument);
  SetCommStatus(code);
  return !tracked || State().entry_closes[static_cast<std::size_t>(entry)] == closes;
}

// ---- Sending ----------------------------------------------------------------

// Writes one character straight to the holding register, bypassing the
// buffer; `base` is the port's own. It waits, within the bound, for room in
// the holding register, and writes even when the room never came. Inline: the
// transmit step runs it once a byte.
[[gnu::always_inline]] inline void DirectSend(SerialPort* port, std::uint16_t base, std::uint8_t c) {
  if (port->transmit_interrupt_on) port->transmitter_idle = false;
  static_cast<void>(WaitForLineStatus(base, Lsr::ThrEmpty, kTransmitterPolls));
  Write(base, UartReg::Thr, c);
}

// Sends the next queued character unless the modem lines or a received XOFF
// hold it. Runs with interrupts off (inside the interrupt routine or under a
// guard); an empty buffer sends nothing. Inlined into the interrupt routine's
// transmitter-empty path, where it runs once a byte; `base` is the port's own,
// which the caller holds already.
[[gnu::always_inline]] inline void TransmitStep(SerialPort* port, std::uint16_t base) {
  if (port->transmit_count == 0) return;
  if (((port->modem_status_shadow ^ port->send_allowed_levels) & port->send_allowed_mask) != 0) {
    port->hold_reason = HoldReason::HardwareFlow;
    return;
  }
  if ((port->software_flow_options & software_flow::kObeyRemote) != 0 && port->xoff_received) {
    port->hold_reason = HoldReason::Xoff;
    return;
  }
  // While a transmission runs IER already holds the transmitter-empty bit;
  // writing it again would only raise an interrupt the THR write below takes
  // back, so the write is made when the interrupt is turned on.
  if (!port->transmit_interrupt_on || port->interrupt_enable_shadow != kIerSending) {
    port->interrupt_enable_shadow = kIerSending;
    Write(base, UartReg::Ier, kIerSending);
    port->transmit_interrupt_on = true;
  }
  DirectSend(port, base, *port->transmit_read);
  port->hold_reason = HoldReason::None;
  --port->transmit_count;
  port->transmit_read = Advance(port->transmit_read, port->transmit_buffer.get(), port->transmit_end);
}

void Kick(SerialPort* port) {
  if (port->transmitter_idle) TransmitStep(port, port->base_address);
}

// Stores one character in the transmit ring; the caller made sure it fits.
void Store(SerialPort* port, std::uint8_t c) {
  *port->transmit_write = c;
  ++port->transmit_count;
  port->transmit_write = Advance(port->transmit_write, port->transmit_buffer.get(), port->transmit_end);
}

// Queues one character and starts the transmitter if it is idle; a full
// buffer drops the character with kBufferOverflow.
void QueueOne(SerialPort* port, std::uint8_t c) {
  if (port->transmit_count >= port->transmit_size) {
    static_cast<void>(Raise(port, comm_code::kBufferOverflow));
    return;
  }
  platform::InterruptsOff off;
  Store(port, c);
  Kick(port);
}

// Copies `size` characters into the transmit ring in at most two pieces; the
// caller made sure they fit. The write position wraps as Store's does.
void StoreRun(SerialPort* port, const std::uint8_t* text, std::size_t size) {
  std::uint8_t* const start = port->transmit_buffer.get();
  const std::size_t before_end = std::min(size, static_cast<std::size_t>(port->transmit_end - port->transmit_write));
  std::memcpy(port->transmit_write, text, before_end);
  std::uint8_t* position = port->transmit_write + before_end;
  if (position == port->transmit_end) position = start;
  std::memcpy(position, text + before_end, size - before_end);
  port->transmit_write = position + (size - before_end);
  port->transmit_count = static_cast<std::uint16_t>(port->transmit_count + size);
}

void WriteModemControl(SerialPort* port, std::uint8_t value) {
  platform::InterruptsOff off;
  port->modem_control_shadow = value;
  Write(port->base_address, UartReg::Mcr, value);
}

void Drive(SerialPort* port, bool dtr, bool rts) {
  WriteModemControl(port, static_cast<std::uint8_t>(Mcr::Out2 | (dtr ? Mcr::Dtr : 0) | (rts ? Mcr::Rts : 0)));
}

// ---- The interrupt routine --------------------------------------------------

// Takes received characters: one per pass without a FIFO, the whole FIFO with one.
void ReceiveCharacters(SerialPort* port, std::uint8_t iir) {
  const std::uint16_t base = port->base_address;
  for (;;) {
    const std::uint8_t c = Read(base, UartReg::Rbr);
    bool flow_character = false;
    if ((port->software_flow_options & software_flow::kObeyRemote) != 0) {
      if (c == port->xoff_char) {
        port->xoff_received = true;
        flow_character = true;
      } else if (c == port->xon_char) {
        port->xoff_received = false;
        flow_character = true;
        if (port->transmit_count != 0) TransmitStep(port, base);
      }
    }
    if (!flow_character) {
      if ((port->software_flow_options & software_flow::kSendXoff) != 0 &&
          port->receive_count >= port->software_stop_mark && !port->xoff_sent) {
        port->xoff_sent = true;
        DirectSend(port, base, port->xoff_char);
      }
      if (port->receive_flow_mask != 0 && port->receive_count >= port->hardware_stop_mark && !port->receive_stopped) {
        port->modem_control_shadow ^= port->receive_flow_mask;
        port->receive_stopped = true;
        Write(base, UartReg::Mcr, port->modem_control_shadow);
      }
      if (port->receive_count < port->receive_size) {
        *port->receive_write = c;
        port->receive_write = Advance(port->receive_write, port->receive_buffer.get(), port->receive_end);
        ++port->receive_count;
      } else {
        if (port->overflow_count != UINT16_MAX) ++port->overflow_count;
        return;
      }
    }
    if ((iir & Iir::FifoEnabled) == 0) return;
    const std::uint8_t lsr = Read(base, UartReg::Lsr);
    port->line_status_shadow |= lsr;
    if ((lsr & Lsr::DataReady) == 0) return;
  }
}

// Every cause but transmitter-empty, which a sending line raises far more
// often: kept out of the routine's own path, so that path stays short.
[[gnu::noinline]] void ServiceOtherCause(SerialPort* port, std::uint8_t iir) {
  const std::uint16_t base = port->base_address;
  switch (iir & kIirCauseMask) {
    case Iir::ModemStatus: {
      const std::uint8_t msr = Read(base, UartReg::Msr);
      port->modem_status_shadow = static_cast<std::uint8_t>(msr | (port->modem_status_shadow & kStickyDeltas));
      if (port->transmit_count != 0) TransmitStep(port, base);
      break;
    }
    case Iir::ReceivedData: ReceiveCharacters(port, iir); break;
    case Iir::LineStatus: port->line_status_shadow |= Read(base, UartReg::Lsr); break;
    default: break;
  }
}

// One pass serves every pending condition, then EOI (the slave first) and the
// IER re-write that gives a new edge for anything that became pending meanwhile.
void ServiceInterrupt(SerialPort* port) {
  const std::uint16_t base = port->base_address;
  for (std::uint8_t iir = Read(base, UartReg::Iir); (iir & Iir::NonePending) == 0; iir = Read(base, UartReg::Iir)) {
    if ((iir & kIirCauseMask) != Iir::TransmitterEmpty) {
      ServiceOtherCause(port, iir);
      continue;
    }
    port->transmitter_idle = true;
    port->line_status_shadow |= Read(base, UartReg::Lsr);
    if (port->transmit_count != 0 && port->hold_reason == HoldReason::None) {
      TransmitStep(port, base);
    } else {
      port->interrupt_enable_shadow = kIerIdle;
      Write(base, UartReg::Ier, kIerIdle);
      port->transmit_interrupt_on = false;
    }
  }
  if ((port->options & port_option::kSlaveController) != 0) {
    platform::outb(PicPort::SlaveCommand, platform::kNonSpecificEoi);
  }
  platform::outb(PicPort::MasterCommand, platform::kNonSpecificEoi);
  if (!port->is_8250b) {
    const std::uint8_t ier = Read(base, UartReg::Ier);
    Write(base, UartReg::Ier, 0);
    Write(base, UartReg::Ier, ier);
  }
}

template <int Entry>
void InterruptEntry() {
  SerialPort* port = OpenPortTable().At<Entry>();
  if (port != nullptr) {
    ServiceInterrupt(port);
  } else {
    platform::outb(PicPort::MasterCommand, platform::kNonSpecificEoi);
  }
}

constexpr std::array<platform::InterruptHandler, kInterruptEntries> kEntryHandlers{
    InterruptEntry<1>, InterruptEntry<2>, InterruptEntry<3>, InterruptEntry<4>};

// ---- Interrupt set-up -------------------------------------------------------

void EnableInterrupts(SerialPort* port, bool install_vector) {
  platform::InterruptsOff off;
  const std::uint16_t base = port->base_address;
  port->interrupt_enable_shadow = kIerIdle;
  Write(base, UartReg::Ier, 0);
  Write(base, UartReg::Ier, kIerIdle);
  RefreshShadows(port);
  port->irq = State().resources[port->com_index].irq;
  const PicLine pic = PicFor(port->irq);
  if (pic.slave) {
    port->options |= port_option::kSlaveController;
  } else {
    port->options = static_cast<PortOptions>(port->options & ~port_option::kSlaveController);
  }
  if (install_vector && EntryInRange(port->interrupt_entry)) {
    platform::SetVector(port->vector, State().entry_address[static_cast<std::size_t>(port->interrupt_entry - 1)]);
  }
  platform::outb(pic.mask_port, static_cast<std::uint8_t>(platform::inb(pic.mask_port) & ~pic.bit));
  if (pic.slave) {
    constexpr std::uint8_t kCascadeBit = 1U << platform::kCascadeIrq;
    platform::outb(PicPort::MasterMask,
                   static_cast<std::uint8_t>(platform::inb(PicPort::MasterMask) & ~kCascadeBit));
  }
  const std::uint8_t mcr = static_cast<std::uint8_t>(Read(base, UartReg::Mcr) | Mcr::Out2);
  port->modem_control_shadow = mcr;
  Write(base, UartReg::Mcr, mcr);
  port->transmitter_idle = true;
  port->transmit_interrupt_on = false;
}

void DisableInterrupts(SerialPort* port, bool restore_vector) {
  platform::InterruptsOff off;
  const std::uint16_t base = port->base_address;
  port->modem_control_shadow = static_cast<std::uint8_t>(port->modem_control_shadow & ~Mcr::Out2);
  Write(base, UartReg::Mcr, port->modem_control_shadow);
  port->interrupt_enable_shadow = 0;
  Write(base, UartReg::Ier, 0);
  ClearPending(base);
  const PicLine pic = PicFor(port->irq);
  platform::outb(pic.mask_port, static_cast<std::uint8_t>(platform::inb(pic.mask_port) | pic.bit));
  if (restore_vector) platform::SetVector(port->vector, port->saved_uart.vector);
}

// Reads speed and framing back from the UART into the record.
void ReadLineFromHardware(SerialPort* port) {
  const std::uint16_t base = port->base_address;
  std::uint8_t lcr = 0;
  std::uint16_t divisor = 0;
  {
    platform::InterruptsOff off;
    static_cast<void>(WaitForLineStatus(base, Lsr::TransmitterEmpty, kLineSettlePolls));
    lcr = Read(base, UartReg::Lcr);
    Write(base, UartReg::Lcr, static_cast<std::uint8_t>(lcr | Lcr::Dlab));
    const std::uint8_t low = Read(base, UartReg::Dll);
    const std::uint8_t high = Read(base, UartReg::Dlm);
    divisor = static_cast<std::uint16_t>(low | (high << 8));
    Write(base, UartReg::Lcr, lcr);
  }
  port->baud = divisor == 0 ? kBaudClock : kBaudClock / divisor;
  port->data_bits = static_cast<std::uint8_t>((lcr & kLcrDataBits) + kMinDataBits);
  port->stop_bits = (lcr & kLcrTwoStopBits) != 0 ? kTwoStopBits : kOneStopBit;
  switch ((lcr >> kLcrParityShift) & kLcrParityField) {
    case kLcrParityOdd: port->parity = Parity::Odd; break;
    case kLcrParityEven: port->parity = Parity::Even; break;
    case kLcrParityMark: port->parity = Parity::Mark; break;
    case kLcrParitySpace: port->parity = Parity::Space; break;
    default: port->parity = Parity::None; break;
  }
}

void ApplyCom34Resources(std::uint8_t com_index, std::uint8_t mode) {
  bool ps2 = false;
  switch (mode) {
    case kCom34Ps2Set: ps2 = true; break;
    case kCom34AtSet: ps2 = false; break;
    case kCom34ByMachine: ps2 = IsPs2Class(); break;
    default: return;
  }
  if (com_index == kCom3) State().resources[kCom3] = ps2 ? kPs2Com3 : kAtCom3;
  if (com_index == kCom4) State().resources[kCom4] = ps2 ? kPs2Com4 : kAtCom4;
}

// Takes a port out of its table entry and frees it with its buffers.
void ReleaseRecord(SerialPort* port) {
  const int entry = port->table_entry;
  if (EntryInRange(entry)) {
    OpenPortTable()[entry] = nullptr;
    State().entry_free[static_cast<std::size_t>(entry - 1)] = true;
    ++State().entry_closes[static_cast<std::size_t>(entry)];
  }
  delete port;
}

bool ValidLineArguments(Parity parity, std::uint8_t data_bits, std::uint8_t stop_bits) {
  return static_cast<std::uint8_t>(parity) <= static_cast<std::uint8_t>(Parity::Space) && data_bits >= kMinDataBits &&
         data_bits <= kMaxDataBits && (stop_bits == kOneStopBit || stop_bits == kTwoStopBits);
}

// ---- The 29 operations ------------------------------------------------------

void ShutPort(SerialPort*& port_variable);

void OpenAsFound(SerialPort*& port_variable, std::uint8_t com_index, std::uint16_t receive_size,
                 std::uint16_t transmit_size) {
  SetCommStatus(comm_code::kSuccess);
  port_variable = nullptr;
  if (receive_size < kMinBufferSize || receive_size > kMaxBufferSize || transmit_size < kMinBufferSize ||
      transmit_size > kMaxBufferSize) {
    SetCommStatus(comm_code::kBadBufferSize);
    return;
  }
  std::unique_ptr<SerialPort> port(new (std::nothrow) SerialPort);
  if (port == nullptr) {
    SetCommStatus(comm_code::kNoMemory);
    return;
  }
  port->receive_buffer.reset(new (std::nothrow) std::uint8_t[receive_size]);
  if (port->receive_buffer == nullptr) {
    SetCommStatus(comm_code::kNoMemory);
    return;
  }
  port->transmit_buffer.reset(new (std::nothrow) std::uint8_t[transmit_size]);
  if (port->transmit_buffer == nullptr) {
    SetCommStatus(comm_code::kNoMemory);
    return;
  }
  // There is no such COM port: as for a port whose UART does not answer.
  if (com_index >= kComPorts) {
    SetCommStatus(comm_code::kNoUart);
    return;
  }
  if (com_index == kCom3 || com_index == kCom4) ApplyCom34Resources(com_index, kCom34AddressMode);
  DriverState& state = State();
  const PortResources& resources = state.resources[com_index];
  port->base_address = resources.base;
  port->vector = resources.vector;
  port->com_index = com_index;
  if (!UartPresent(port->base_address)) {
    SetCommStatus(comm_code::kNoUart);
    return;
  }
  SaveUart(port->base_address, port->saved_uart);

  int entry = 0;
  for (int e = 1; e <= kOpenPortEntries; ++e) {
    if (OpenPortTable()[e] == nullptr) {
      entry = e;
      break;
    }
  }
  if (!EntryInRange(entry) || !state.entry_free[static_cast<std::size_t>(entry - 1)]) {
    SetCommStatus(comm_code::kNoFreeEntry);
    return;
  }
  port->table_entry = static_cast<std::uint8_t>(entry);
  port->interrupt_entry = static_cast<std::uint8_t>(entry);

  port->software_flow_options = 0;
  port->xoff_received = false;
  port->xoff_sent = false;
  port->receive_flow_mask = 0;
  port->receive_flow_levels = 0;
  port->send_allowed_mask = 0;
  port->send_allowed_levels = 0;
  port->receive_stopped = false;
  port->hold_reason = HoldReason::None;
  port->xon_char = kDefaultXon;
  port->xoff_char = kDefaultXoff;
  port->receive_size = receive_size;
  port->transmit_size = transmit_size;
  port->receive_count = 0;
  port->transmit_count = 0;
  port->overflow_count = 0;
  port->receive_read = port->receive_write = port->receive_buffer.get();
  port->receive_end = port->receive_buffer.get() + receive_size;
  port->transmit_read = port->transmit_write = port->transmit_buffer.get();
  port->transmit_end = port->transmit_buffer.get() + transmit_size;
  port->options = port_option::kDefault;
  port->transmitter_idle = true;
  port->transmit_interrupt_on = false;
  port->close_procedure = ShutPort;
  port->error_handler = DefaultErrorHandler;
  port->handler_data = nullptr;
  port->is_8250b = ClassifyUart(port->base_address, /*probe=*/false) == UartKind::Uart8250B;

  ReadLineFromHardware(port.get());
  port->line_control_shadow = 0;
  port->modem_control_shadow = Read(port->base_address, UartReg::Mcr);
  port->irq = resources.irq;

  SerialPort* open = port.release();
  OpenPortTable()[entry] = open;
  state.entry_free[static_cast<std::size_t>(entry - 1)] = false;
  DisableInterrupts(open, /*restore_vector=*/false);
  EnableInterrupts(open, /*install_vector=*/true);
  port_variable = open;
}

void ShutPort(SerialPort*& port_variable) {
  SetCommStatus(comm_code::kSuccess);
  SerialPort* port = port_variable;
  if (port == nullptr) return;
  const std::uint16_t base = port->base_address;
  DisableInterrupts(port, /*restore_vector=*/false);
  if ((port->options & port_option::kRestoreUartOnClose) != 0) {
    RestoreUart(base, port->saved_uart);
  } else {
    platform::SetVector(port->vector, port->saved_uart.vector);
    port->modem_control_shadow = static_cast<std::uint8_t>(port->modem_control_shadow & ~Mcr::Out2);
    Write(base, UartReg::Mcr, port->modem_control_shadow);
  }
  if ((port->options & port_option::kDropLinesOnClose) != 0) Write(base, UartReg::Mcr, 0);
  ClearPending(base);
  port_variable = nullptr;
  ReleaseRecord(port);
}

void ProgramLine(SerialPort* port, std::uint32_t baud, Parity parity, std::uint8_t data_bits,
                 std::uint8_t stop_bits) {
  SetCommStatus(comm_code::kSuccess);
  // Framing outside its ranges would program a line nobody asked for.
  if (!ValidLineArguments(parity, data_bits, stop_bits)) {
    static_cast<void>(Raise(port, comm_code::kInvalidArgument));
    return;
  }
  const std::uint16_t base = port->base_address;
  if (baud != 0) {
    if (baud < kMinBaud || baud > kMaxBaud) {
      static_cast<void>(Raise(port, comm_code::kBadBaud));
      return;
    }
    const auto divisor = static_cast<std::uint16_t>(kBaudClock / baud);
    {
      platform::InterruptsOff off;
      Write(base, UartReg::Lcr, Lcr::Dlab);
      Write(base, UartReg::Dll, static_cast<std::uint8_t>(divisor & 0xFF));
      Write(base, UartReg::Dlm, static_cast<std::uint8_t>(divisor >> 8));
      Write(base, UartReg::Lcr, port->line_control_shadow);
    }
    port->baud = baud;
  }
  port->line_control_shadow =
      static_cast<std::uint8_t>(ParityBits(parity) | DataBitsCode(data_bits) | StopBitsCode(stop_bits));
  Write(base, UartReg::Lcr, port->line_control_shadow);
  port->parity = parity;
  port->data_bits = data_bits;
  port->stop_bits = stop_bits;
  if (baud != 0) RefreshShadows(port);
}

void OpenConfigured(SerialPort*& port_variable, std::uint8_t com_index, std::uint32_t baud, Parity parity,
                    std::uint8_t data_bits, std::uint8_t stop_bits, std::uint16_t receive_size,
                    std::uint16_t transmit_size, PortOptions options) {
  OpenAsFound(port_variable, com_index, receive_size, transmit_size);
  if (CommStatus() != comm_code::kSuccess) return;
  SerialPort* port = port_variable;
  ProgramLine(port, baud, parity, data_bits, stop_bits);
  if (CommStatus() != comm_code::kSuccess) {
    DisableInterrupts(port, /*restore_vector=*/true);
    port_variable = nullptr;
    ReleaseRecord(port);
    return;
  }
  // The slave-controller bit belongs to the driver, whatever the caller passes.
  port->options = static_cast<PortOptions>((options & ~port_option::kSlaveController) |
                                           (port->options & port_option::kSlaveController));
  const bool raise = (options & port_option::kRaiseLinesOnOpen) != 0;
  Drive(port, raise, raise);
}

void ReadLineSettings(SerialPort* port, std::uint32_t& baud, Parity& parity, std::uint8_t& data_bits,
                      std::uint8_t& stop_bits, bool from_hardware) {
  SetCommStatus(comm_code::kSuccess);
  if (from_hardware) ReadLineFromHardware(port);
  baud = port->baud;
  parity = port->parity;
  data_bits = port->data_bits;
  stop_bits = port->stop_bits;
}

void DriveModemLines(SerialPort* port, bool dtr_on, bool rts_on) {
  SetCommStatus(comm_code::kSuccess);
  Drive(port, dtr_on, rts_on);
}

void ReadModemLines(SerialPort* port, bool& dtr_on, bool& rts_on) {
  SetCommStatus(comm_code::kSuccess);
  const std::uint8_t mcr = Read(port->base_address, UartReg::Mcr);
  dtr_on = (mcr & Mcr::Dtr) != 0;
  rts_on = (mcr & Mcr::Rts) != 0;
  port->modem_control_shadow = mcr;
}

void TakeChar(SerialPort* port, std::uint8_t& c) {
  SetCommStatus(comm_code::kSuccess);
  if (port->receive_count == 0) {
    c = kEmptyChar;
    static_cast<void>(Raise(port, comm_code::kFewerWaitingRaised));
    SetCommStatus(comm_code::kFewerWaiting);
    return;
  }
  {
    platform::InterruptsOff off;
    c = *port->receive_read;
    port->receive_read = Advance(port->receive_read, port->receive_buffer.get(), port->receive_end);
    --port->receive_count;
  }
  std::uint16_t code = comm_code::kSuccess;
  if ((port->line_status_shadow & Lsr::Overrun) != 0) {
    code = comm_code::kOverrunSeen;
  } else if ((port->line_status_shadow & Lsr::Parity) != 0) {
    code = comm_code::kParitySeen;
  } else if ((port->line_status_shadow & Lsr::Framing) != 0) {
    code = comm_code::kFramingSeen;
  }
  if (code != comm_code::kSuccess) {
    port->line_status_shadow = static_cast<std::uint8_t>(port->line_status_shadow & ~kLsrReportedErrors);
  } else if (port->overflow_count > 0) {
    code = comm_code::kOverflowSeen;
    port->overflow_count = 0;
  }
  if (code != comm_code::kSuccess &&
      !Raise(port, static_cast<std::uint16_t>(code + comm_code::kHandlerCodeBase))) {
    return;
  }
  platform::InterruptsOff off;
  if (port->receive_flow_mask != 0 && port->receive_stopped && port->receive_count < port->hardware_resume_mark) {
    port->modem_control_shadow ^= port->receive_flow_mask;
    Write(port->base_address, UartReg::Mcr, port->modem_control_shadow);
    port->receive_stopped = false;
  }
  if (port->software_flow_options != 0 && port->xoff_sent && port->receive_count < port->software_resume_mark) {
    port->xoff_sent = false;
    DirectSend(port, port->base_address, port->xon_char);
  }
}

void LookAhead(SerialPort* port, std::uint8_t& c, std::uint16_t position) {
  SetCommStatus(comm_code::kSuccess);
  if (port->receive_count < position) {
    c = kEmptyChar;
    static_cast<void>(Raise(port, comm_code::kFewerWaitingRaised));
    SetCommStatus(comm_code::kFewerWaiting);
    return;
  }
  // Position 0 names no character (1 is the next one).
  if (position > port->receive_size || position == 0) {
    static_cast<void>(Raise(port, comm_code::kInvalidArgument));
    return;
  }
  const auto from_start = static_cast<std::size_t>(port->receive_read - port->receive_buffer.get());
  c = port->receive_buffer[(from_start + position - 1) % port->receive_size];
}

void QueueChar(SerialPort* port, std::uint8_t c) {
  SetCommStatus(comm_code::kSuccess);
  QueueOne(port, c);
}

// The first character kicks an idle transmitter, which may free a place, so
// the room is taken after it. Interrupts stay off throughout: nothing else
// can change what that kick found, so the rest need no kick of their own.
void QueueRun(SerialPort* port, const std::uint8_t* text, std::size_t size) {
  SetCommStatus(comm_code::kSuccess);
  std::size_t queued = 0;
  {
    platform::InterruptsOff off;
    if (size > 0 && port->transmit_count < port->transmit_size) {
      Store(port, text[0]);
      Kick(port);
      queued = 1 + std::min(size - 1, static_cast<std::size_t>(port->transmit_size - port->transmit_count));
      StoreRun(port, text + 1, queued - 1);
    }
  }
  if (queued < size) static_cast<void>(Raise(port, comm_code::kBufferOverflow));
}

void KickTransmitter(SerialPort* port) {
  platform::InterruptsOff off;
  Kick(port);
}

bool HasInput(SerialPort* port) { return port->receive_count > 0; }

bool CanQueue(SerialPort* port) { return port->transmit_count < port->transmit_size; }

void SendBreakSignal(SerialPort* port) {
  SetCommStatus(comm_code::kSuccess);
  const std::uint16_t base = port->base_address;
  const std::uint8_t lcr = Read(base, UartReg::Lcr);
  platform::InterruptsOff off;
  static_cast<void>(WaitForLineStatus(base, Lsr::ThrEmpty, kTransmitterPolls));
  Write(base, UartReg::Thr, 0);
  static_cast<void>(WaitForLineStatus(base, Lsr::ThrEmpty, kTransmitterPolls));
  Write(base, UartReg::Lcr, static_cast<std::uint8_t>(lcr | Lcr::Break));
  static_cast<void>(WaitForLineStatus(base, Lsr::TransmitterEmpty, kTransmitterPolls));
  Write(base, UartReg::Lcr, lcr);
}

void EnablePortInterrupts(SerialPort* port, bool install_vector) { EnableInterrupts(port, install_vector); }

void DisablePortInterrupts(SerialPort* port, bool restore_vector) { DisableInterrupts(port, restore_vector); }

void SaveUartRegisters(SerialPort* port, UartSaveArea& area) { SaveUart(port->base_address, area); }

void RestoreUartRegisters(SerialPort* port, const UartSaveArea& area) {
  RestoreUart(port->base_address, area);
  RefreshShadows(port);
}

void RaiseError(SerialPort* port, std::uint16_t code) { static_cast<void>(Raise(port, code)); }

std::uint8_t ReadLineStatus(SerialPort* port) {
  port->line_status_shadow = Read(port->base_address, UartReg::Lsr);
  return port->line_status_shadow;
}

std::uint8_t ModemStatusShadow(SerialPort* port) { return port->modem_status_shadow; }

void ConfigureHardwareFlow(SerialPort* port, bool enable, std::uint16_t stop_mark, std::uint16_t resume_mark,
                           std::uint8_t options) {
  SetCommStatus(comm_code::kSuccess);
  if (!enable) {
    platform::InterruptsOff off;
    port->receive_flow_mask = 0;
    port->send_allowed_mask = 0;
    return;
  }
  if (options == 0) {
    static_cast<void>(Raise(port, comm_code::kInvalidArgument));
    return;
  }
  if (stop_mark < kMinBufferSize || stop_mark > port->receive_size || resume_mark < kMinBufferSize ||
      resume_mark > stop_mark) {
    static_cast<void>(Raise(port, comm_code::kFlowMarks));
    return;
  }
  std::uint8_t send_mask = 0, send_levels = 0, receive_mask = 0, receive_levels = 0;
  if ((options & hardware_flow::kDsrSend) != 0) {
    send_mask |= Msr::Dsr;
    if ((options & hardware_flow::kDsrLow) == 0) send_levels |= Msr::Dsr;
  }
  if ((options & hardware_flow::kCtsSend) != 0) {
    send_mask |= Msr::Cts;
    if ((options & hardware_flow::kCtsLow) == 0) send_levels |= Msr::Cts;
  }
  if ((options & hardware_flow::kDtrReceive) != 0) {
    receive_mask |= Mcr::Dtr;
    if ((options & hardware_flow::kDtrLow) == 0) receive_levels |= Mcr::Dtr;
  }
  if ((options & hardware_flow::kRtsReceive) != 0) {
    receive_mask |= Mcr::Rts;
    if ((options & hardware_flow::kRtsLow) == 0) receive_levels |= Mcr::Rts;
  }
  platform::InterruptsOff off;
  port->send_allowed_mask = send_mask;
  port->send_allowed_levels = send_levels;
  port->receive_flow_mask = receive_mask;
  port->receive_flow_levels = receive_levels;
  port->hardware_stop_mark = stop_mark;
  port->hardware_resume_mark = resume_mark;
}

std::uint8_t HardwareFlowState(SerialPort* port) {
  if (port->receive_flow_mask == 0 && port->send_allowed_mask == 0) return flow_state::kOff;
  const bool held = port->hold_reason == HoldReason::HardwareFlow;
  if (port->receive_stopped && held) return flow_state::kBoth;
  if (held) return flow_state::kSendHeld;
  if (port->receive_stopped) return flow_state::kReceiveStopped;
  return flow_state::kOn;
}

void ConfigureSoftwareFlow(SerialPort* port, bool enable, std::uint16_t stop_mark, std::uint16_t resume_mark,
                           std::uint8_t options) {
  SetCommStatus(comm_code::kSuccess);
  if (!enable) {
    port->software_flow_options = 0;
    return;
  }
  if ((options & software_flow::kSendXoff) != 0 &&
      (stop_mark < kMinBufferSize || stop_mark > port->receive_size || resume_mark < kMinBufferSize ||
       resume_mark > stop_mark)) {
    static_cast<void>(Raise(port, comm_code::kFlowMarks));
    return;
  }
  platform::InterruptsOff off;
  port->software_flow_options = options;
  port->software_stop_mark = stop_mark;
  port->software_resume_mark = resume_mark;
  port->xoff_received = false;
  port->xoff_sent = false;
}

std::uint8_t SoftwareFlowState(SerialPort* port) {
  if (port->software_flow_options == 0) return flow_state::kOff;
  if (port->xoff_sent && port->xoff_received) return flow_state::kBoth;
  if (port->xoff_sent) return flow_state::kReceiveStopped;
  if (port->xoff_received) return flow_state::kSendHeld;
  return flow_state::kOn;
}

void SetFlowChars(SerialPort* port, std::uint8_t xon, std::uint8_t xoff, bool resume) {
  platform::InterruptsOff off;
  if (resume && port->xoff_received) {
    port->xoff_received = false;
    if (port->transmit_count > 0) Kick(port);
  }
  if (xon != xoff) {
    port->xon_char = xon;
    port->xoff_char = xoff;
  }
}

void BufferCounts(SerialPort* port, std::uint16_t& receive_free, std::uint16_t& transmit_free,
                  std::uint16_t& receive_used, std::uint16_t& transmit_used) {
  platform::InterruptsOff off;
  receive_used = port->receive_count;
  transmit_used = port->transmit_count;
  receive_free = static_cast<std::uint16_t>(port->receive_size - receive_used);
  transmit_free = static_cast<std::uint16_t>(port->transmit_size - transmit_used);
}

// The transmit side is emptied first, so that an XON the receive flush queues
// is not thrown away with the rest of the output.
void FlushBuffers(SerialPort* port, bool flush_receive, bool flush_transmit) {
  if (flush_transmit) {
    platform::InterruptsOff off;
    port->transmit_read = port->transmit_write;
    port->transmit_count = 0;
  }
  if (!flush_receive) return;
  {
    platform::InterruptsOff off;
    port->receive_read = port->receive_write;
    port->receive_count = 0;
  }
  if (port->receive_stopped) {
    port->receive_stopped = false;
    if ((port->receive_flow_mask & Mcr::Dtr) != 0) {
      Drive(port, (port->receive_flow_levels & Mcr::Dtr) != 0, (port->modem_control_shadow & Mcr::Rts) != 0);
    }
    if ((port->receive_flow_mask & Mcr::Rts) != 0) {
      Drive(port, (port->modem_control_shadow & Mcr::Dtr) != 0, (port->receive_flow_levels & Mcr::Rts) != 0);
    }
  }
  if (port->software_flow_options != 0 && port->xoff_sent) {
    port->xoff_sent = false;
    QueueOne(port, port->xon_char);
  }
}

void SetPortResources(std::uint8_t com_index, std::uint16_t base_address, std::uint8_t irq, std::uint8_t vector) {
  SetCommStatus(comm_code::kSuccess);
  if (com_index >= kComPorts) {
    SetCommStatus(comm_code::kInvalidArgument);
    return;
  }
  PortResources& entry = State().resources[com_index];
  if (base_address != 0) entry.base = base_address;
  if (irq != 0) entry.irq = irq;
  if (vector != 0) entry.vector = vector;
}

// The driver's own exit step: it only hands over to the one it replaced
// (the port core's step closes the ports).
void SerialDriverExitStep() { platform::SetExitProcedure(State().previous_exit); }

}  // namespace

PortResources& PortResourceTable(int com_index) {
  if (com_index < 0 || com_index >= kComPorts) {
    std::fprintf(stderr, "PortResourceTable index %d outside 0..%d\n", com_index, kComPorts - 1);
    std::abort();
  }
  return State().resources[static_cast<std::size_t>(com_index)];
}

bool IsPs2Class() {
  if (platform::PeekByte(platform::kBiosModelByte) > platform::kModelAt) return false;
  platform::Registers regs;
  regs.set_ah(kBiosSystemConfiguration);
  platform::Int86(platform::vec::kBiosServices, regs);
  if (regs.carry()) return false;
  const platform::FarPointer table{regs.es, regs.bx};
  if (table == platform::FarPointer{}) return false;
  const std::uint8_t model =
      platform::PeekByte({table.segment, static_cast<std::uint16_t>(table.offset + kConfigModelOffset)});
  const std::uint8_t sub_model =
      platform::PeekByte({table.segment, static_cast<std::uint16_t>(table.offset + kConfigSubModelOffset)});
  if ((sub_model & kSubModelReserved) != 0) return false;
  return model < platform::kModelAt || (model == platform::kModelAt && sub_model > kLastAtSubModel);
}

UartKind ClassifyUart(std::uint16_t base, bool probe) {
  if (probe && !UartPresent(base)) return UartKind::NoUart;
  const std::uint8_t scratch = Read(base, UartReg::Scr);
  Write(base, UartReg::Scr, kScratchProbe);
  if (Read(base, UartReg::Scr) != kScratchProbe) return UartKind::Uart8250B;
  Write(base, UartReg::Scr, scratch);

  const std::uint8_t before = Read(base, UartReg::Iir);
  Write(base, UartReg::Fcr, Fcr::Enable | Fcr::Trigger14);
  const std::uint8_t after = Read(base, UartReg::Iir);
  if ((before & Iir::FifoEnabled) != Iir::FifoEnabled) {
    Write(base, UartReg::Fcr, Fcr::Enable);
    Write(base, UartReg::Fcr, 0);
  }
  switch (after & Iir::FifoEnabled) {
    case Iir::Fifo16550: return UartKind::Uart16550;
    case Iir::FifoEnabled: return UartKind::Uart16550A;
    default: return UartKind::Uart8250A16450;  // bits 7-6 = 01 come from no real UART: no usable FIFO
  }
}

void SetFifo(std::uint16_t base, bool enable, std::uint8_t trigger) {
  Write(base, UartReg::Fcr, Fcr::Enable);
  if (!enable) {
    Write(base, UartReg::Fcr, 0);
    return;
  }
  std::uint8_t level = Fcr::Trigger14;
  if (trigger < 4) {
    level = Fcr::Trigger1;
  } else if (trigger < 8) {
    level = Fcr::Trigger4;
  } else if (trigger < 14) {
    level = Fcr::Trigger8;
  }
  Write(base, UartReg::Fcr, static_cast<std::uint8_t>(Fcr::Enable | level));
}

void SaveUart(std::uint16_t base, UartSaveArea& area) {
  area.interrupt_enable = Read(base, UartReg::Ier);
  area.modem_control = Read(base, UartReg::Mcr);
  area.line_control = Read(base, UartReg::Lcr);
  {
    platform::InterruptsOff off;
    Write(base, UartReg::Lcr, static_cast<std::uint8_t>(area.line_control | Lcr::Dlab));
    area.divisor_low = Read(base, UartReg::Dll);
    area.divisor_high = Read(base, UartReg::Dlm);
    Write(base, UartReg::Lcr, area.line_control);
  }
  if (ClassifyUart(base, /*probe=*/false) == UartKind::Uart16550A) {
    area.interrupt_identification = Read(base, UartReg::Iir);
  }
  for (const PortResources& entry : State().resources) {
    if (entry.base == base) {
      area.vector = platform::GetVector(entry.vector);
      break;
    }
  }
}

void RestoreUart(std::uint16_t base, const UartSaveArea& area) {
  Write(base, UartReg::Ier, area.interrupt_enable);
  Write(base, UartReg::Mcr, area.modem_control);
  {
    platform::InterruptsOff off;
    Write(base, UartReg::Lcr, static_cast<std::uint8_t>(area.line_control | Lcr::Dlab));
    Write(base, UartReg::Dll, area.divisor_low);
    Write(base, UartReg::Dlm, area.divisor_high);
    Write(base, UartReg::Lcr, area.line_control);
  }
  if (ClassifyUart(base, /*probe=*/false) == UartKind::Uart16550A) {
    SetFifo(base, (area.interrupt_identification & Iir::FifoEnabled) == Iir::FifoEnabled, kRestoreTrigger);
  }
  for (const PortResources& entry : State().resources) {
    if (entry.base == base) platform::SetVector(entry.vector, area.vector);
  }
}

void InstallUartDriver() {
  DriverTable& t = Driver();
  t.OpenConfigured = OpenConfigured;
  t.OpenAsFound = OpenAsFound;
  t.ShutPort = ShutPort;
  t.ProgramLine = ProgramLine;
  t.ReadLineSettings = ReadLineSettings;
  t.DriveModemLines = DriveModemLines;
  t.ReadModemLines = ReadModemLines;
  t.TakeChar = TakeChar;
  t.LookAhead = LookAhead;
  t.QueueChar = QueueChar;
  t.KickTransmitter = KickTransmitter;
  t.HasInput = HasInput;
  t.CanQueue = CanQueue;
  t.SendBreakSignal = SendBreakSignal;
  t.EnablePortInterrupts = EnablePortInterrupts;
  t.DisablePortInterrupts = DisablePortInterrupts;
  t.SaveUartRegisters = SaveUartRegisters;
  t.RestoreUartRegisters = RestoreUartRegisters;
  t.RaiseError = RaiseError;
  t.ReadLineStatus = ReadLineStatus;
  t.ModemStatusShadow = ModemStatusShadow;
  t.ConfigureHardwareFlow = ConfigureHardwareFlow;
  t.HardwareFlowState = HardwareFlowState;
  t.ConfigureSoftwareFlow = ConfigureSoftwareFlow;
  t.SoftwareFlowState = SoftwareFlowState;
  t.SetFlowChars = SetFlowChars;
  t.BufferCounts = BufferCounts;
  t.FlushBuffers = FlushBuffers;
  t.SetPortResources = SetPortResources;
  t.QueueRun = QueueRun;
}

void StartSerialDriver() {
  DriverState& state = State();
  if (state.started) return;
  state.started = true;
  Driver().SetPortResources = SetPortResources;
  state.previous_exit = platform::CurrentExitProcedure();
  platform::SetExitProcedure(SerialDriverExitStep);
  for (std::size_t k = 0; k < kInterruptEntries; ++k) {
    state.entry_address[k] = platform::RegisterInterruptHandler(kEntryHandlers[k]);
    state.entry_free[k] = true;
  }
}

platform::FarPointer InterruptEntryAddress(int entry) {
  if (!EntryInRange(entry)) return {};
  return State().entry_address[static_cast<std::size_t>(entry - 1)];
}

bool InterruptEntryFree(int entry) {
  return EntryInRange(entry) && State().entry_free[static_cast<std::size_t>(entry - 1)];
}

}  // namespace dos
