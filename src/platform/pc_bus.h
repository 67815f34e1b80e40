// The emulated PC bus: port I/O to the devices on it, the two 8259 interrupt
// controllers, and IRQ delivery through the vector table. Single-threaded:
// a pending, unmasked IRQ is delivered to its vector whenever the interrupt
// flag is on at a check point (every inb/outb, the flag turning on, a BIOS
// keyboard check, Idle). The handler runs with the flag off and the PIC's
// in-service bit set until it sends EOI, as on the PC; when it returns the flag
// is on again, as after IRET.
//
// A device whose line moves on by itself (a UART's transmitter) is on the
// bus's line list for its whole life and says when it has something to move
// and when no more. While any has, every check point outside a handler
// advances the listed lines before it delivers, and again after every
// handler, so bytes a handler writes leave before the next interrupt is taken.
//
// Delivery never nests: while a handler runs, further check points (its own
// inb/outb, the flag turned on inside it) deliver nothing, and the delivery
// loop takes the next pending IRQ after the handler has returned. A stream of
// interrupts therefore runs one handler after another at a constant depth.
//
// The controllers run in fully nested mode with fixed priority (IRQ 0 highest;
// IRQ 8-15 rank where the cascade line, master IRQ 2, ranks). A request line
// is the OR of the devices holding it (SetIrqLine).
//
// Each controller is edge-triggered, as a PC's BIOS programs it, unless an
// ICW1 with LTIM set makes it level-triggered (a later ICW1 without LTIM makes
// it edge-triggered again; every ICW1 forgets the edges it had latched).
//   edge   a rising edge of the line is latched in the request register, even
//          while masked or blocked by an in-service level; delivery
//          (acknowledge) clears it, and a line that stays high is not requested
//          again. A device that wants another interrupt while its line is up
//          lets it fall and rise (the serial driver's IER rewrite).
//   level  a high line requests, and is requested again after EOI for as long
//          as it stays high.
// In both modes a line that falls before it is acknowledged drops its request.
// A slave IRQ is delivered only while both its own mask bit and master IRQ 2
// are clear; it sets the in-service bit on the slave and bit 2 on the master,
// so its handler sends EOI to both (slave first).
//
// An IRQ whose vector points at no registered handler is acknowledged and
// dropped, like a spurious interrupt: nothing is left in service. An edge is
// spent by it; a level-triggered line is not requested again until it goes
// low and high again or its vector changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/int86.h"
#include "platform/interrupt_flag.h"

namespace platform {

// I/O ports of the two interrupt controllers.
namespace PicPort {
constexpr std::uint16_t MasterCommand = 0x20;
constexpr std::uint16_t MasterMask = 0x21;
constexpr std::uint16_t SlaveCommand = 0xA0;
constexpr std::uint16_t SlaveMask = 0xA1;
}  // namespace PicPort

// Command words written to a controller's command port.
namespace PicCommand {
constexpr std::uint8_t NonSpecificEoi = 0x20;   // OCW2: end the highest-priority in-service IRQ
constexpr std::uint8_t SpecificEoi = 0x60;      // OCW2 | level: end that level
constexpr std::uint8_t LevelMask = 0x07;
constexpr std::uint8_t ReadRequest = 0x0A;      // OCW3: command-port reads give the request register
constexpr std::uint8_t ReadInService = 0x0B;    // OCW3: command-port reads give the in-service register
constexpr std::uint8_t Initialise = 0x10;       // ICW1 bit: starts the initialisation sequence
constexpr std::uint8_t InitNeedsIcw4 = 0x01;    // ICW1 bit: ICW4 follows
constexpr std::uint8_t InitSingle = 0x02;       // ICW1 bit: no cascade, no ICW3
constexpr std::uint8_t InitLevelTriggered = 0x08;  // ICW1 bit LTIM: level- instead of edge-triggered
constexpr std::uint8_t Icw4Mode8086 = 0x01;        // ICW4 bit: 8086/8088 mode, as on the PC
constexpr std::uint8_t Ocw3 = 0x08;             // bits 4-3 = 01 mark OCW3 (00 is OCW2)
constexpr std::uint8_t OcwSelect = 0x18;
}  // namespace PicCommand
constexpr std::uint8_t kNonSpecificEoi = PicCommand::NonSpecificEoi;
constexpr std::uint8_t kCascadeIrq = 2;
constexpr std::uint8_t kIrqLines = 16;
// IRQ 0-7 arrive on vectors 08h-0Fh, IRQ 8-15 on 70h-77h.
constexpr std::uint8_t kMasterVectorBase = 0x08;
constexpr std::uint8_t kSlaveVectorBase = 0x70;
// Masks at power-on, as a PC's BIOS leaves them: on the master the timer,
// the keyboard, the cascade and the floppy (IRQ 0, 1, 2, 6) are open and the
// COM ports and the printers (IRQ 3, 4, 5, 7) are masked; the slave is masked.
constexpr std::uint8_t kMasterPowerOnMask = 0xB8;
constexpr std::uint8_t kSlavePowerOnMask = 0xFF;

// A device answering a range of I/O ports; In and Out get the offset from the
// base the device was attached at.
class BusDevice {
 public:
  // What one port does: called with the device and the offset from its base.
  using PortIn = std::uint8_t (*)(BusDevice& device, std::uint16_t offset);
  using PortOut = void (*)(BusDevice& device, std::uint16_t offset, std::uint8_t value);
  struct PortHandlers {
    PortIn in;
    PortOut out;
  };

  virtual ~BusDevice() = default;
  virtual std::uint8_t In(std::uint16_t offset) = 0;
  virtual void Out(std::uint16_t offset, std::uint8_t value) = 0;
  // The handlers of the port at `offset`, asked once when the device is
  // attached: by default In and Out; a device may answer a port of its own
  // directly, doing just what In and Out do there.
  virtual PortHandlers HandlersAt(std::uint16_t offset);
  // The line moves on (called while a listed device is busy).
  virtual void AdvanceLine() {}
};

// Attaches `device` at ports base..base+count-1 (replacing what was there);
// nothing attached answers 0xFF to a read and ignores a write. The ports of
// the interrupt controllers belong to the bus itself.
void AttachDevice(std::uint16_t base, std::uint16_t count, BusDevice* device);
void DetachDevice(BusDevice* device);
// The line list; a listed device reports each change of its own busy state once.
void AddLineDevice(BusDevice* device);
void RemoveLineDevice(BusDevice* device);
inline void SetLineBusy(bool busy);
constexpr std::uint8_t kFloatingBus = 0xFF;

// Delivers pending IRQs now if the flag is on (the check point itself).
void DeliverPendingInterrupts();

namespace pc_bus_detail {
// What answers a port: a device, the controllers or the floating bus, and the
// port's offset from where it was attached. Every port has one, so an access
// looks up nothing else.
struct PortSlot {
  BusDevice* device;
  BusDevice::PortIn in;
  BusDevice::PortOut out;
  std::uint16_t offset;
};
constexpr std::uint32_t kPorts = 0x10000;
// The bus's port table: the slot of each port, filled before main. At a fixed
// address, so an access loads nothing to find it; a slot is found by an
// indexed load rather than by arithmetic on the port number.
inline const PortSlot* g_port_slots[kPorts] = {};
// How many listed devices have something to move on their line.
inline unsigned g_busy_lines = 0;
}  // namespace pc_bus_detail

inline void SetLineBusy(bool busy) {
  if (busy) {
    ++pc_bus_detail::g_busy_lines;
  } else if (pc_bus_detail::g_busy_lines != 0) {
    --pc_bus_detail::g_busy_lines;
  }
}

inline bool LineBusy() { return pc_bus_detail::g_busy_lines != 0; }

// Port I/O; each access is a check point after it has been made. Accesses
// inside a handler or under CLI, most of them, leave at once.
inline std::uint8_t inb(std::uint16_t port) {
  const pc_bus_detail::PortSlot& slot = *pc_bus_detail::g_port_slots[port];
  const std::uint8_t value = slot.in(*slot.device, slot.offset);
  if (InterruptsEnabled()) DeliverPendingInterrupts();
  return value;
}

inline void outb(std::uint16_t port, std::uint8_t value) {
  const pc_bus_detail::PortSlot& slot = *pc_bus_detail::g_port_slots[port];
  slot.out(*slot.device, slot.offset, value);
  if (InterruptsEnabled()) DeliverPendingInterrupts();
}

// A device's IRQ line. The line is high while any source holds it raised
// (several UARTs may share one IRQ); `source` tells the holders apart, and a
// raise is an edge only while no other source holds the line. Raising a line
// is no check point: the IRQ is delivered at the next one.
inline void SetIrqLine(std::uint8_t irq, bool raised, const void* source = nullptr);

namespace pc_bus_detail {
// The IRQ lines: which are high, which hold a latched edge (the request of an
// edge-triggered line: it rose and has not been acknowledged or fallen
// since), which more than one source holds up, which were dropped at their
// vector, and the first source holding each.
struct IrqLines {
  std::uint16_t levels = 0;
  std::uint16_t latched = 0;
  std::uint16_t shared = 0;
  std::uint16_t dropped_lines = 0;
  const void* first_holder[kIrqLines] = {};
};
inline IrqLines g_irq_lines;

// Two neighbouring line words seen as one: the first in the low half, the
// second in the high half; a line's bit in both is LineInBoth(bit). A sole
// holder's raise or fall changes the level and the latch with one access.
constexpr std::uint32_t LineInBoth(std::uint16_t bit) { return bit * 0x10001u; }
inline std::uint32_t WordPair(const std::uint16_t& first) {
  std::uint32_t pair;
  std::memcpy(&pair, &first, sizeof pair);
  return pair;
}
inline void SetWordPair(std::uint16_t& first, std::uint32_t pair) { std::memcpy(&first, &pair, sizeof pair); }
static_assert(offsetof(IrqLines, latched) == offsetof(IrqLines, levels) + sizeof(std::uint16_t));
static_assert(offsetof(IrqLines, dropped_lines) == offsetof(IrqLines, shared) + sizeof(std::uint16_t));
// Any raise or fall, with the holders, the cascade line and the dropped vectors.
void SetIrqLineInFull(std::uint8_t irq, bool raised, const void* source);
}  // namespace pc_bus_detail

// The bit of an IRQ line in the bus's line words, or 0 for a number that is
// not a line of its own (the cascade, or beyond 15), which SetIrqLine maps.
constexpr std::uint16_t IrqLineBit(std::uint8_t irq) {
  return static_cast<std::uint16_t>(irq < kIrqLines && irq != kCascadeIrq ? 1u << irq : 0u);
}

// SetIrqLine for a line whose IrqLineBit is `bit` (not 0). A UART's line goes
// up and down once a byte with nobody else on it; that raise and that fall
// are made here, the rest by the bus.
inline void SetIrqLineBit(std::uint8_t irq, std::uint16_t bit, bool raised, const void* source) {
  using pc_bus_detail::LineInBoth;
  using pc_bus_detail::SetWordPair;
  using pc_bus_detail::WordPair;
  pc_bus_detail::IrqLines& lines = pc_bus_detail::g_irq_lines;
  if (raised) {
    if ((lines.levels & bit) == 0) {
      lines.first_holder[irq] = source;
      SetWordPair(lines.levels, WordPair(lines.levels) | LineInBoth(bit));  // high, and the rising edge latched
      SetInterruptFlagHook(&DeliverPendingInterrupts);
      return;
    }
  } else if ((WordPair(lines.shared) & LineInBoth(bit)) == 0 && lines.first_holder[irq] == source) {
    // Held by this source alone and not dropped at its vector.
    SetWordPair(lines.levels, WordPair(lines.levels) & ~LineInBoth(bit));
    return;
  }
  pc_bus_detail::SetIrqLineInFull(irq, raised, source);
}

inline void SetIrqLine(std::uint8_t irq, bool raised, const void* source) {
  const std::uint16_t bit = IrqLineBit(irq);
  if (bit != 0) {
    SetIrqLineBit(irq, bit, raised, source);
  } else {
    pc_bus_detail::SetIrqLineInFull(irq, raised, source);
  }
}

// Interrupt handlers of the program are C++ functions installed in the vector
// table at far addresses the bus hands out, in a segment of their own.
// Registering the same function again gives the same address; addresses stay
// valid for the whole run (ResetPcBus keeps them).
using InterruptHandler = void (*)();
FarPointer RegisterInterruptHandler(InterruptHandler handler);
// The handler at a far address, or nullptr when none is registered there.
InterruptHandler HandlerAt(FarPointer address);
constexpr std::uint16_t kHandlerSegment = 0xF800;

// Whether the next check point would run a handler (the flag on, an IRQ the
// controllers would hand over), and whether a listed device's line is busy.
bool InterruptWaiting();
inline bool LineBusy();

// The PIC state, for tests: masks, in-service and request registers (the
// latched edges, or the line levels on a level-triggered controller; master
// bit 2 is the slave's request to the master), and the levels of the lines.
struct PicState {
  std::uint8_t master_mask = kMasterPowerOnMask, slave_mask = kSlavePowerOnMask;
  std::uint8_t master_in_service = 0, slave_in_service = 0;
  std::uint8_t master_request = 0, slave_request = 0;
  std::uint8_t master_lines = 0, slave_lines = 0;
};
PicState CurrentPicState();
// Tests: the controllers, the IRQ lines and the attached devices back to
// power-on, the flag on. The vector table (int86.h) and the handler addresses
// are left as they are.
void ResetPcBus();

}  // namespace platform
