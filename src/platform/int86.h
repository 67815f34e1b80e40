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
