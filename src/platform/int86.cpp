#include "platform/int86.h"

#include <array>

#include "platform/idle.h"
#include "platform/video.h"

namespace platform {
namespace {

// DOS version this host reports.
constexpr std::uint8_t kDosMajor = 5;
constexpr std::uint8_t kDosMinor = 0;

constexpr std::uint8_t kDateInvalid = 0xFF;

// int 15h functions and answers.
constexpr std::uint16_t kBiosPoll = 0x0000;           // AX=0000h: MultiDos Plus release, VMiX query
constexpr std::uint16_t kBiosPause = 0x1000;          // AX=1000h: DESQview/TopView pause
constexpr std::uint16_t kBiosBeginCritical = 0x101A;  // AX=101Ah: TopView begin critical
constexpr std::uint16_t kBiosEndCritical = 0x1025;    // AX=1025h: TopView end critical
constexpr std::uint8_t kBiosConfiguration = 0xC0;     // AH=C0h: system configuration table
constexpr std::uint8_t kBiosUnsupported = 0x86;       // AH after an unsupported function

// int 2Fh functions and answers.
constexpr std::uint16_t kShareCheck = 0x1000;
constexpr std::uint8_t kShareInstalled = 0xFF;
constexpr std::uint16_t kWindowsCheck = 0x1600;
constexpr std::uint8_t kWindowsAbsent = 0x00;
constexpr std::uint16_t kReleaseSlice = 0x1680;
constexpr std::uint8_t kReleaseNotSupported = 0x80;

void SetUnsupported(Registers& regs) {
  regs.set_carry(true);
  regs.set_ah(kBiosUnsupported);
}

class PlainDos final : public InterruptHost {
 public:
  void Interrupt(std::uint8_t number, Registers& regs) override {
    switch (number) {
      case vec::kDos: Dos(regs); break;
      case vec::kBiosServices: Bios(regs); break;
      case vec::kMultiplex: Multiplex(regs); break;
      case vec::kVideo: VideoInterrupt(regs); break;
      case vec::kDosIdle:
      case vec::kDoubleDosRelease: Idle(kOneTick); break;
      default: break;
    }
  }

  std::uint8_t PeekByte(FarPointer address) override { return address == kBiosModelByte ? kModelAt : 0; }

 private:
  static void Dos(Registers& regs) {
    switch (regs.ah()) {
      case dosfn::kGetVersion:
        regs.set_al(kDosMajor);
        regs.set_ah(kDosMinor);
        regs.bx = 0;
        regs.cx = 0;
        break;
      case dosfn::kSetDate:  // a program does not set this machine's date
        regs.set_al(kDateInvalid);
        break;
      case dosfn::kGetVector: {
        const FarPointer v = GetVector(regs.al());
        regs.es = v.segment;
        regs.bx = v.offset;
        break;
      }
      case dosfn::kSetVector: SetVector(regs.al(), FarPointer{regs.ds, regs.dx}); break;
      case dosfn::kDoubleDosQuery: regs.set_al(0); break;
      default: break;
    }
  }

  static void Bios(Registers& regs) {
    if (regs.ax == kBiosPause || regs.ax == kBiosBeginCritical || regs.ax == kBiosEndCritical) {
      Idle(kOneTick);
    } else if (regs.ax == kBiosPoll || regs.ah() == kBiosConfiguration) {
      SetUnsupported(regs);
    }
  }

  static void Multiplex(Registers& regs) {
    switch (regs.ax) {
      case kWindowsCheck: regs.set_al(kWindowsAbsent); break;
      case kShareCheck: regs.set_al(kShareInstalled); break;
      case kReleaseSlice:
        regs.set_al(kReleaseNotSupported);
        Idle(kOneTick);
        break;
      default: break;
    }
  }
};

InterruptHost* g_host = nullptr;

}  // namespace

InterruptHost& PlainDosHost() {
  static PlainDos host;
  return host;
}

void UseInterruptHost(InterruptHost* host) { g_host = host; }

void Int86(std::uint8_t number, Registers& regs) { (g_host != nullptr ? *g_host : PlainDosHost()).Interrupt(number, regs); }

std::uint8_t PeekByte(FarPointer address) { return (g_host != nullptr ? *g_host : PlainDosHost()).PeekByte(address); }

}  // namespace platform
