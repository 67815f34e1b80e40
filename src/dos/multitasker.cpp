#include "dos/multitasker.h"

#include <array>

#include "platform/int86.h"

namespace dos {
namespace {

using platform::Int86;
using platform::Registers;

// Function codes (AX) of the calls made here.
constexpr std::uint16_t kDosSetDate = 0x2B01;         // int 21h: DESQview answers through an invalid date
constexpr std::uint16_t kDesqViewSignatureCx = 0x4445; // "DE"
constexpr std::uint16_t kDesqViewSignatureDx = 0x5351; // "SQ"
constexpr std::uint8_t kDateInvalid = 0xFF;
constexpr std::uint16_t kDesqViewMinimum = 0x021A;    // 2.26
constexpr std::uint16_t kTopViewVersion = 0x1022;     // int 15h
constexpr std::uint16_t kDosGetVersion = 0x3000;      // int 21h
constexpr std::uint8_t kOs2DosMajor = 20;
constexpr std::uint8_t kNtDosMajor = 30;
constexpr std::uint16_t kWindowsCheck = 0x1600;       // int 2Fh
// AL answers of the Windows check that do not mean enhanced mode.
constexpr std::uint8_t kNoEnhancedWindows = 0x00;
constexpr std::uint8_t kWindows386v2 = 0x01;
constexpr std::uint8_t kNoEnhancedWindowsXms = 0x80;
constexpr std::uint8_t kWindows386v2Alt = 0xFF;
constexpr std::uint16_t kDoubleDosQuery = 0xF400;     // int 21h
constexpr std::uint8_t kDoubleDosActive = 1;          // AL answers when DoubleDOS runs
constexpr std::uint8_t kDoubleDosActiveAlt = 2;
constexpr std::uint16_t kWindowsStandardCheck = 0x4680;  // int 2Fh
constexpr std::uint16_t kTaskSwitcherCheck = 0x4B02;  // int 2Fh
constexpr std::uint8_t kGetVectorAh = 0x35;           // int 21h
constexpr std::uint16_t kVmixQuery = 0x0000;          // int 15h
constexpr std::uint16_t kMultiDosRelease = 0x0000;    // int 15h, the same function number
constexpr std::uint16_t kVmixSignatureDx = 0x0798;
constexpr std::uint16_t kPause = 0x1000;              // int 15h: DESQview and TopView release
constexpr std::uint16_t kBeginCritical = 0x101A;      // int 15h: TopView
constexpr std::uint16_t kEndCritical = 0x1025;        // int 15h: TopView
constexpr std::uint16_t kReleaseSlice = 0x1680;       // int 2Fh: OS/2 and Windows release
constexpr std::uint8_t kDoubleDosGiveUp = 5;          // int F4h, AL

// TopView versions that report no usable number.
constexpr std::uint16_t kTopViewNoVersionA = 0x0001;
constexpr std::uint16_t kTopViewNoVersionB = 0x0A01;

// What MultiDos Plus places just before its int 15h handler.
constexpr std::array<std::uint8_t, 5> kMultiDosSignature{'M', 'D', 'O', 'S', '+'};

MultitaskerKind g_kind = MultitaskerKind::None;
std::uint16_t g_desqview_bx = 0;
std::uint16_t g_topview_bx = 0;

Registers WithAx(std::uint16_t ax) {
  Registers r;
  r.ax = ax;
  return r;
}

bool IsDesqView() {
  Registers r = WithAx(kDosSetDate);
  r.cx = kDesqViewSignatureCx;
  r.dx = kDesqViewSignatureDx;
  Int86(platform::vec::kDos, r);
  if (r.al() == kDateInvalid || r.bx < kDesqViewMinimum) return false;
  g_desqview_bx = r.bx;
  return true;
}

bool IsTopView() {
  Registers r = WithAx(kTopViewVersion);
  r.bx = 0;
  Int86(platform::vec::kBiosServices, r);
  if (r.bx == 0) return false;
  g_topview_bx = r.bx;
  return true;
}

bool DosMajorIs(std::uint8_t major) {
  Registers r = WithAx(kDosGetVersion);
  Int86(platform::vec::kDos, r);
  return r.al() == major;
}

bool IsWindowsEnhanced() {
  Registers r = WithAx(kWindowsCheck);
  Int86(platform::vec::kMultiplex, r);
  const std::uint8_t al = r.al();
  return al != kNoEnhancedWindows && al != kWindows386v2 && al != kNoEnhancedWindowsXms && al != kWindows386v2Alt;
}

bool IsDoubleDos() {
  Registers r = WithAx(kDoubleDosQuery);
  Int86(platform::vec::kDos, r);
  return r.al() == kDoubleDosActive || r.al() == kDoubleDosActiveAlt;
}

bool IsWindowsStandard() {
  Registers r = WithAx(kWindowsStandardCheck);
  Int86(platform::vec::kMultiplex, r);
  return r.ax == 0;
}

bool IsTaskSwitcher() {
  Registers r = WithAx(kTaskSwitcherCheck);
  r.bx = 0;
  r.es = 0;
  r.di = 0;
  Int86(platform::vec::kMultiplex, r);
  return (r.es != 0 || r.di != 0) && r.ax == 0;
}

bool IsMultiDosPlus() {
  Registers r;
  r.set_ah(kGetVectorAh);
  r.set_al(platform::vec::kBiosServices);
  Int86(platform::vec::kDos, r);
  for (std::size_t i = 0; i < kMultiDosSignature.size(); ++i) {
    const auto back = static_cast<std::uint16_t>(kMultiDosSignature.size() - i);
    const platform::FarPointer at{r.es, static_cast<std::uint16_t>(r.bx - back)};
    if (platform::PeekByte(at) != kMultiDosSignature[i]) return false;
  }
  return true;
}

bool IsVmix() {
  Registers r = WithAx(kVmixQuery);
  Int86(platform::vec::kBiosServices, r);
  return r.dx == kVmixSignatureDx;
}

void CallBios(std::uint16_t ax) {
  Registers r = WithAx(ax);
  Int86(platform::vec::kBiosServices, r);
}

}  // namespace

MultitaskerKind DetectMultitasker() {
  g_desqview_bx = 0;
  g_topview_bx = 0;
  if (IsDesqView()) {
    g_kind = MultitaskerKind::DesqView;
  } else if (IsTopView()) {
    g_kind = MultitaskerKind::TopView;
  } else if (DosMajorIs(kOs2DosMajor)) {
    g_kind = MultitaskerKind::Os2;
  } else if (IsWindowsEnhanced()) {
    g_kind = MultitaskerKind::WindowsEnhanced;
  } else if (IsDoubleDos()) {
    g_kind = MultitaskerKind::DoubleDos;
  } else if (IsWindowsStandard()) {
    g_kind = MultitaskerKind::WindowsStandard;
  } else if (IsTaskSwitcher()) {
    g_kind = MultitaskerKind::TaskSwitcher;
  } else if (IsMultiDosPlus()) {
    g_kind = MultitaskerKind::MultiDosPlus;
  } else if (IsVmix()) {
    g_kind = MultitaskerKind::Vmix;
  } else if (DosMajorIs(kNtDosMajor)) {
    g_kind = MultitaskerKind::WindowsNt;
  } else {
    g_kind = MultitaskerKind::None;
  }
  return g_kind;
}

MultitaskerKind CurrentMultitaskerKind() { return g_kind; }

void ReleaseTimeSlice() {
  switch (g_kind) {
    case MultitaskerKind::None:
    case MultitaskerKind::WindowsStandard:
    case MultitaskerKind::TaskSwitcher:
    case MultitaskerKind::Vmix: {
      Registers r;
      Int86(platform::vec::kDosIdle, r);
      break;
    }
    case MultitaskerKind::DesqView: CallBios(kPause); break;
    case MultitaskerKind::TopView:
      CallBios(kBeginCritical);
      CallBios(kPause);
      CallBios(kEndCritical);
      break;
    case MultitaskerKind::Os2:
    case MultitaskerKind::WindowsEnhanced: {
      Registers r = WithAx(kReleaseSlice);
      Int86(platform::vec::kMultiplex, r);
      break;
    }
    case MultitaskerKind::DoubleDos: {
      Registers r;
      r.set_al(kDoubleDosGiveUp);
      Int86(platform::vec::kDoubleDosRelease, r);
      break;
    }
    case MultitaskerKind::MultiDosPlus: CallBios(kMultiDosRelease); break;
    case MultitaskerKind::WindowsNt: break;  // gets no release at all
  }
}

std::uint16_t MultitaskerVersion() {
  switch (g_kind) {
    case MultitaskerKind::DesqView: return g_desqview_bx;
    case MultitaskerKind::TopView:
      if (g_topview_bx == kTopViewNoVersionA || g_topview_bx == kTopViewNoVersionB) return 0;
      return static_cast<std::uint16_t>((g_topview_bx << 8) | (g_topview_bx >> 8));
    case MultitaskerKind::Os2: {
      Registers r = WithAx(kDosGetVersion);
      Int86(platform::vec::kDos, r);
      return static_cast<std::uint16_t>((r.al() * 256 + r.ah()) / 10);
    }
    case MultitaskerKind::WindowsEnhanced: {
      Registers r = WithAx(kWindowsCheck);
      Int86(platform::vec::kMultiplex, r);
      return static_cast<std::uint16_t>(r.al() * 256 + r.ah());
    }
    case MultitaskerKind::Vmix: {
      Registers r = WithAx(kVmixQuery);
      Int86(platform::vec::kBiosServices, r);
      return r.ax;
    }
    default: return 0;
  }
}

}  // namespace dos
