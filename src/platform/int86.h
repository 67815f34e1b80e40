// The software-interrupt entry: programs ask the host what DOS, the BIOS or a
// multitasking host would answer. The host answers like plain DOS 5 with no
// multitasker; tests plug in scripted hosts.
#pragma once

#include <cstdint>

namespace platform {

struct Registers {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
  std::uint16_t flags = 0;

  static constexpr std::uint16_t kCarry = 0x0001;

  std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
  std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
  void set_al(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
  void set_ah(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
  std::uint8_t bl() const { return static_cast<std::uint8_t>(bx & 0xFF); }
  std::uint8_t bh() const { return static_cast<std::uint8_t>(bx >> 8); }
  bool carry() const { return (flags & kCarry) != 0; }
  void set_carry(bool on) { flags = static_cast<std::uint16_t>(on ? (flags | kCarry) : (flags & ~kCarry)); }
};

struct FarPointer {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  friend bool operator==(const FarPointer&, const FarPointer&) = default;
};

// Interrupt numbers the host layer knows by name.
namespace vec {
constexpr std::uint8_t kBiosServices = 0x15;     // system services (AH selects)
constexpr std::uint8_t kDos = 0x21;              // DOS function dispatcher (AH selects)
constexpr std::uint8_t kDosIdle = 0x28;          // DOS idle: "nothing to do, run others"
constexpr std::uint8_t kMultiplex = 0x2F;        // multiplex (AX selects)
constexpr std::uint8_t kDoubleDosRelease = 0xF4; // DoubleDOS: give up the time slice
}  // namespace vec

// DOS functions (int 21h, AH) used by the plain host.
namespace dosfn {
constexpr std::uint8_t kSetVector = 0x25;      // AL = vector, DS:DX = handler
constexpr std::uint8_t kSetDate = 0x2B;        // CX = year; DH, DL = month, day
constexpr std::uint8_t kGetVersion = 0x30;     // -> AL major, AH minor, BX/CX OEM and serial
constexpr std::uint8_t kGetVector = 0x35;      // AL = vector -> ES:BX
constexpr std::uint8_t kDoubleDosQuery = 0xF4; // DoubleDOS's query; plain DOS leaves AL 0
}  // namespace dosfn

// The BIOS model byte: the last byte but one of the ROM.
constexpr FarPointer kBiosModelByte{0xF000, 0xFFFE};
constexpr std::uint8_t kModelAt = 0xFC;

// The 256-entry interrupt vector table, set by int 21h AH=25h and read by
// AH=35h; the emulated PC bus delivers IRQs through the same table. Every
// vector starts as 0000:0000.
namespace int86_detail {
inline FarPointer g_vectors[256] = {};
// Run after every change of a vector: the bus forgets the handlers it found.
inline void (*g_vector_changed)() = nullptr;
}  // namespace int86_detail
inline FarPointer GetVector(std::uint8_t number) { return int86_detail::g_vectors[number]; }
inline void SetVector(std::uint8_t number, FarPointer handler) {
  int86_detail::g_vectors[number] = handler;
  if (int86_detail::g_vector_changed != nullptr) int86_detail::g_vector_changed();
}

// What answers software interrupts and reads of PC memory.
class InterruptHost {
 public:
  virtual ~InterruptHost() = default;
  virtual void Interrupt(std::uint8_t number, Registers& regs) = 0;
  virtual std::uint8_t PeekByte(FarPointer address) = 0;
};

// The host of this machine: plain DOS 5.0, SHARE installed, no multitasker;
// the idle calls (int 28h, and the release calls of every host) wait in Idle.
InterruptHost& PlainDosHost();

// Installs a host for the rest of the run (tests); nullptr restores the plain one.
void UseInterruptHost(InterruptHost* host);

void Int86(std::uint8_t number, Registers& regs);
std::uint8_t PeekByte(FarPointer address);

}  // namespace platform
