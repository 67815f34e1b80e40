// The emulated PC bus: port I/O to the devices on it, the two 8259 interrupt
// controllers, and IRQ delivery through the vector table. Single-threaded:
// a pending, unmasked IRQ is delivered to its vector whenever the interrupt
// flag is on at a check point (every inb/outb, the flag turning on, a BIOS
// keyboard check, Idle). The handler runs with the flag off and the PIC's
// in-service bit set until it sends EOI, as on the PC.
#pragma once

#include <cstdint>

#include "platform/int86.h"

namespace platform {

// I/O ports of the two interrupt controllers.
namespace PicPort {
constexpr std::uint16_t MasterCommand = 0x20;
constexpr std::uint16_t MasterMask = 0x21;
constexpr std::uint16_t SlaveCommand = 0xA0;
constexpr std::uint16_t SlaveMask = 0xA1;
}  // namespace PicPort
constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint8_t kCascadeIrq = 2;
// IRQ 0-7 arrive on vectors 08h-0Fh, IRQ 8-15 on 70h-77h.
constexpr std::uint8_t kMasterVectorBase = 0x08;
constexpr std::uint8_t kSlaveVectorBase = 0x70;

// A device answering a range of I/O ports; In and Out get the offset from the
// base the device was attached at.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual std::uint8_t In(std::uint16_t offset) = 0;
  virtual void Out(std::uint16_t offset, std::uint8_t value) = 0;
};

// Attaches `device` at ports base..base+count-1 (replacing what was there);
// nothing attached answers 0xFF to a read and ignores a write.
void AttachDevice(std::uint16_t base, std::uint16_t count, BusDevice* device);
void DetachDevice(BusDevice* device);

std::uint8_t inb(std::uint16_t port);
void outb(std::uint16_t port, std::uint8_t value);

// A device's IRQ line (level: held until the device lowers it).
void SetIrqLine(std::uint8_t irq, bool raised);

// Interrupt handlers of the program are C++ functions installed in the vector
// table at far addresses the bus hands out.
using InterruptHandler = void (*)();
FarPointer RegisterInterruptHandler(InterruptHandler handler);

// Delivers pending IRQs now if the flag is on (the check point itself).
void DeliverPendingInterrupts();

// The PIC state, for tests: masks, in-service and request bits.
struct PicState {
  std::uint8_t master_mask = 0xB8, slave_mask = 0xFF;  // as a PC boots: timer, keyboard, cascade, ... open
  std::uint8_t master_in_service = 0, slave_in_service = 0;
  std::uint8_t master_request = 0, slave_request = 0;
};
PicState CurrentPicState();
void ResetPcBus();  // tests: everything back to power-on

}  // namespace platform
