// An emulated 8250-family UART: the core owns its registers, receive FIFO,
// interrupt priority and OUT2 gate; a far end (a transport, or a test) plugs
// into its other side. The driver above sees only port I/O on the PC bus.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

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
}
namespace Iir {
constexpr std::uint8_t NonePending = 0x01, ModemStatus = 0x00, TransmitterEmpty = 0x02, ReceivedData = 0x04,
                       LineStatus = 0x06, CharacterTimeout = 0x0C, FifoEnabled = 0xC0, Fifo16550 = 0x80;
}
namespace Fcr {
constexpr std::uint8_t Enable = 0x01, ClearReceive = 0x02, ClearTransmit = 0x04, TriggerMask = 0xC0;
}
namespace Lcr {
constexpr std::uint8_t Dlab = 0x80, Break = 0x40;
}
namespace Mcr {
constexpr std::uint8_t Dtr = 0x01, Rts = 0x02, Out1 = 0x04, Out2 = 0x08, Loop = 0x10;
}
namespace Lsr {
constexpr std::uint8_t DataReady = 0x01, Overrun = 0x02, Parity = 0x04, Framing = 0x08, Break = 0x10,
                       ThrEmpty = 0x20, TransmitterEmpty = 0x40, FifoError = 0x80;
}
namespace Msr {
constexpr std::uint8_t DeltaCts = 0x01, DeltaDsr = 0x02, TrailingRi = 0x04, DeltaDcd = 0x08, Cts = 0x10,
                       Dsr = 0x20, Ri = 0x40, Dcd = 0x80;
}

// The far side of the line.
class UartFarEnd {
 public:
  virtual ~UartFarEnd() = default;
  // A byte the UART shifted out.
  virtual void Transmit(std::uint8_t byte) = 0;
  // The UART's modem control outputs changed.
  virtual void ModemControl(bool dtr, bool rts) = 0;
};

class Uart : public BusDevice {
 public:
  Uart(UartModel model, std::uint8_t irq);
  UartModel model() const;
  void Connect(UartFarEnd* far_end);

  // The far end's side.
  bool ReadyToReceive() const;        // RTS high and room in the receive FIFO (or holding register)
  void Receive(std::uint8_t byte);    // a byte arrives; overrun when there is no room
  void ReceiveWithError(std::uint8_t byte, std::uint8_t lsr_error_bits);
  void SetModemInputs(std::uint8_t msr_levels);  // Cts | Dsr | Dcd | Ri; delta bits follow

  // BusDevice: the register file.
  std::uint8_t In(std::uint16_t offset) override;
  void Out(std::uint16_t offset, std::uint8_t value) override;
};

}  // namespace platform
