/*
 * Puts a scripted interrupt host in front of the detection code, so that one machine can pose as
 * each multitasker in turn. A test fills the host's answers and memory, runs DetectMultitasker,
 * and then checks the kind and version it leaves behind or the calls that ReleaseTimeSlice makes
 * for that kind. Detection has to come before the release, because the release depends on the kind
 * found last. The interrupt host, the int 15h vector and the detected kind are shared by the whole
 * program, so the fixture puts them back after each test.
 */
#include "dos/multitasker.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/idle.h"
#include "platform/int86.h"

#include "support/always_pending.h"

namespace {

using dos::MultitaskerKind;
using platform::FarPointer;
using platform::Registers;

using Answer = std::function<void(Registers&)>;

// One call as issued: the interrupt and AX going in.
std::string CallName(std::uint8_t number, std::uint16_t ax) {
  // The cast to int matters: a std::uint8_t would be streamed as a character. Nothing is padded,
  // so int 2Fh with AX=1600h gives "int 2Fh AX=1600h", but AX=0 gives "AX=0h" and not "AX=0000h".
  // Expected lists must use that form.
  std::ostringstream out;
  out << std::hex << std::uppercase << "int " << int{number} << "h AX=" << ax << "h";
  return out.str();
}

// Answers the calls it is scripted for as the host would, everything else as
// plain DOS, and records every call.
class ScriptedHost : public platform::InterruptHost {
 public:
  // The call is recorded and looked up by the AX going in, before an answer can overwrite the
  // registers. Calls passed on to plain DOS are recorded too.
  void Interrupt(std::uint8_t number, Registers& regs) override {
    calls.push_back(CallName(number, regs.ax));
    const auto it = answers.find({number, regs.ax});
    if (it != answers.end()) {
      it->second(regs);
    } else {
      platform::PlainDosHost().Interrupt(number, regs);
    }
  }
  // Scripted bytes hide those of plain DOS one address at a time. Peeks are not added to `calls`,
  // so the order tests see interrupts only.
  std::uint8_t PeekByte(FarPointer address) override {
    const auto it = memory.find({address.segment, address.offset});
    return it != memory.end() ? it->second : platform::PlainDosHost().PeekByte(address);
  }

  // Keyed by interrupt and the full AX on entry; scripting the same pair again replaces the
  // earlier answer.
  std::map<std::pair<std::uint8_t, std::uint16_t>, Answer> answers;
  // Keyed by the segment and offset as given, not by linear address: the same byte reached through
  // another segment is not found here.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint8_t> memory;
  std::vector<std::string> calls;
};

using testing_support::AlwaysPending;

// Saves the int 15h vector because the MultiDos script and the table loops overwrite it.
class MultitaskerTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_vector_ = platform::GetVector(0x15);
    platform::UseInterruptHost(&host_);
  }
  void TearDown() override {
    // The scripted host must be out before the closing detection, or the kind it plays would be
    // stored again and carried into later tests.
    platform::UseInterruptHost(nullptr);
    platform::SetVector(0x15, saved_vector_);
    dos::DetectMultitasker();  // back to what this machine is
  }

  ScriptedHost host_;

 private:
  FarPointer saved_vector_;
  AlwaysPending no_blocking_;
};

// Host scripts, one per kind of answer.
void DesqView(ScriptedHost& h, std::uint16_t version) {
  // Only the exact CX and DX pair gets the version in BX. Any other pair gets AL=FFh, as DOS
  // answers a date it refuses, so a detector loading the wrong registers finds no DESQview.
  h.answers[{0x21, 0x2B01}] = [version](Registers& r) {
    if (r.cx == 0x4445 && r.dx == 0x5351) {
      r.set_al(0x00);
      r.bx = version;
    } else {
      r.set_al(0xFF);
    }
  };
}
void TopView(ScriptedHost& h, std::uint16_t bx) {
  // Answers only when BX comes in as zero. A detector that forgets to clear BX gets its own value
  // back.
  h.answers[{0x15, 0x1022}] = [bx](Registers& r) {
    if (r.bx == 0) r.bx = bx;
  };
}
void DosVersion(ScriptedHost& h, std::uint8_t major, std::uint8_t minor) {
  // AL takes the major and AH the minor number, the reverse of a version word. One script covers
  // both the OS/2 and the Windows NT rows, which differ only in the major number: 20 or 30.
  h.answers[{0x21, 0x3000}] = [major, minor](Registers& r) {
    r.set_al(major);
    r.set_ah(minor);
  };
}
void WindowsCheck(ScriptedHost& h, std::uint8_t al, std::uint8_t ah) {
  // The major number goes in AL and the minor in AH, while the expected version has the major in
  // its high byte: 3 and 0Ah become 030Ah.
  h.answers[{0x2F, 0x1600}] = [al, ah](Registers& r) {
    r.set_al(al);
    r.set_ah(ah);
  };
}
void DoubleDos(ScriptedHost& h, std::uint8_t al) {
  // Sets AL alone, so AH still holds F4h from the call and a detector has to test AL, not AX.
  h.answers[{0x21, 0xF400}] = [al](Registers& r) { r.set_al(al); };
}
void WindowsStandard(ScriptedHost& h) {
  h.answers[{0x2F, 0x4680}] = [](Registers& r) { r.ax = 0; };
}
void TaskSwitcher(ScriptedHost& h, std::uint16_t es, std::uint16_t di, std::uint16_t ax) {
  h.answers[{0x2F, 0x4B02}] = [es, di, ax](Registers& r) {
    // All three registers must come in as zero, since an answer is recognised by ES or DI having
    // changed. The rows show that either one is enough, provided AX comes back as 0.
    if (r.bx == 0 && r.es == 0 && r.di == 0) {
      r.es = es;
      r.di = di;
      r.ax = ax;
    }
  };
}
// MultiDos Plus's int 15h handler at `entry`, with `text` just before it.
void MultiDos(ScriptedHost& h, FarPointer entry, std::string_view text) {
  platform::SetVector(0x15, entry);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast wraps the offset within the segment. With the entry at 0002h and five characters,
    // the text starts at FFFDh, fills up to FFFFh and ends at 0000h and 0001h. With the entry at
    // 0105h it simply fills 0100h to 0104h.
    const auto offset = static_cast<std::uint16_t>(entry.offset - text.size() + i);
    h.memory[{entry.segment, offset}] = static_cast<std::uint8_t>(text[i]);
  }
}
void Vmix(ScriptedHost& h, std::uint16_t dx, std::uint16_t version) {
  // The version comes back in AX, and DX tells whether it counts: the rows accept 0798h and refuse
  // 0797h.
  h.answers[{0x15, 0x0000}] = [dx, version](Registers& r) {
    r.dx = dx;
    r.ax = version;
  };
}

// One machine to imitate and what detection must say about it; `version` is 0 where none is
// expected.
struct DetectionRow {
  const char* name;
  std::function<void(ScriptedHost&)> script;
  MultitaskerKind kind;
  std::uint16_t version;
};

TEST_F(MultitaskerTest, DetectsEachHostAndReportsItsVersion) {
  // Versions hold the major number in the high byte, so 021Ah is 2.26 and 0219h falls just short
  // of the DESQview limit. For OS/2 both DOS numbers are divided by ten: 20.30 gives 2 * 256 + 3 =
  // 515. TopView's 1003h is swapped to 0310h, yet 0A01h and 0001h must both give 0. The last rows
  // script two hosts at once to fix which one wins.
  const DetectionRow rows[] = {
      {"plain DOS", [](ScriptedHost&) {}, MultitaskerKind::None, 0},
      {"DESQview 2.26", [](ScriptedHost& h) { DesqView(h, 0x021A); }, MultitaskerKind::DesqView, 0x021A},
      {"DESQview 2.60", [](ScriptedHost& h) { DesqView(h, 0x023C); }, MultitaskerKind::DesqView, 0x023C},
      {"DESQview below 2.26 goes on to the TopView test",
       [](ScriptedHost& h) { DesqView(h, 0x0219); TopView(h, 0x0A01); }, MultitaskerKind::TopView, 0},
      {"DESQview below 2.26 without TopView is plain DOS", [](ScriptedHost& h) { DesqView(h, 0x0200); },
       MultitaskerKind::None, 0},
      {"TopView 3.16: bytes swapped", [](ScriptedHost& h) { TopView(h, 0x1003); }, MultitaskerKind::TopView, 0x0310},
      {"TopView answering 0001h has no version", [](ScriptedHost& h) { TopView(h, 0x0001); }, MultitaskerKind::TopView, 0},
      {"OS/2 reporting DOS 20.30", [](ScriptedHost& h) { DosVersion(h, 20, 30); }, MultitaskerKind::Os2, 515},
      {"OS/2 reporting DOS 20.10", [](ScriptedHost& h) { DosVersion(h, 20, 10); }, MultitaskerKind::Os2, 513},
      {"Windows 3.1 enhanced", [](ScriptedHost& h) { WindowsCheck(h, 3, 0x0A); }, MultitaskerKind::WindowsEnhanced,
       0x030A},
      {"Windows check AL=01h is not enhanced mode", [](ScriptedHost& h) { WindowsCheck(h, 0x01, 0); },
       MultitaskerKind::None, 0},
      {"Windows check AL=80h is not enhanced mode", [](ScriptedHost& h) { WindowsCheck(h, 0x80, 0); },
       MultitaskerKind::None, 0},
      {"Windows check AL=FFh is not enhanced mode", [](ScriptedHost& h) { WindowsCheck(h, 0xFF, 0); },
       MultitaskerKind::None, 0},
      {"DoubleDOS AL=1", [](ScriptedHost& h) { DoubleDos(h, 1); }, MultitaskerKind::DoubleDos, 0},
      {"DoubleDOS AL=2", [](ScriptedHost& h) { DoubleDos(h, 2); }, MultitaskerKind::DoubleDos, 0},
      {"DoubleDOS query AL=3 is nothing", [](ScriptedHost& h) { DoubleDos(h, 3); }, MultitaskerKind::None, 0},
      {"Windows in standard mode", [](ScriptedHost& h) { WindowsStandard(h); }, MultitaskerKind::WindowsStandard, 0},
      {"DOS task switcher", [](ScriptedHost& h) { TaskSwitcher(h, 0x1234, 0x0000, 0); }, MultitaskerKind::TaskSwitcher,
       0},
      {"DOS task switcher with only DI set", [](ScriptedHost& h) { TaskSwitcher(h, 0, 0x0010, 0); },
       MultitaskerKind::TaskSwitcher, 0},
      {"task switcher answer with AX not 0 is nothing", [](ScriptedHost& h) { TaskSwitcher(h, 0x1234, 0, 1); },
       MultitaskerKind::None, 0},
      {"MultiDos Plus", [](ScriptedHost& h) { MultiDos(h, FarPointer{0x2000, 0x0105}, "MDOS+"); },
       MultitaskerKind::MultiDosPlus, 0},
      {"MultiDos Plus signature across the start of the segment",
       [](ScriptedHost& h) { MultiDos(h, FarPointer{0x2000, 0x0002}, "MDOS+"); }, MultitaskerKind::MultiDosPlus, 0},
      {"a different signature before the int 15h handler",
       [](ScriptedHost& h) { MultiDos(h, FarPointer{0x2000, 0x0105}, "MDOS-"); }, MultitaskerKind::None, 0},
      {"the signature one byte too early", [](ScriptedHost& h) { MultiDos(h, FarPointer{0x2000, 0x0104}, "MDOS+\x01"); },
       MultitaskerKind::None, 0},
      {"VMiX", [](ScriptedHost& h) { Vmix(h, 0x0798, 0x0102); }, MultitaskerKind::Vmix, 0x0102},
      {"int 15h AX=0 with another DX is nothing", [](ScriptedHost& h) { Vmix(h, 0x0797, 0x0102); },
       MultitaskerKind::None, 0},
      {"DOS 30.x is Windows NT", [](ScriptedHost& h) { DosVersion(h, 30, 0); }, MultitaskerKind::WindowsNt, 0},
      {"DOS 6.22 is plain DOS", [](ScriptedHost& h) { DosVersion(h, 6, 22); }, MultitaskerKind::None, 0},
      {"DESQview wins over Windows", [](ScriptedHost& h) { DesqView(h, 0x021A); WindowsCheck(h, 3, 0x0A); },
       MultitaskerKind::DesqView, 0x021A},
      {"Windows enhanced wins over its standard-mode answer",
       [](ScriptedHost& h) { WindowsCheck(h, 4, 0); WindowsStandard(h); }, MultitaskerKind::WindowsEnhanced, 0x0400},
      {"the task switcher wins over VMiX",
       [](ScriptedHost& h) { TaskSwitcher(h, 0x1234, 0, 0); Vmix(h, 0x0798, 0x0102); }, MultitaskerKind::TaskSwitcher, 0},
  };
  for (const DetectionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The host is shared by all rows, so answers, memory and vector are emptied first; a leftover
    // from the row before could win over the host being tested.
    host_.answers.clear();
    host_.memory.clear();
    platform::SetVector(0x15, FarPointer{});
    row.script(host_);
    EXPECT_EQ(dos::DetectMultitasker(), row.kind);
    // The result must be remembered as well as returned, because later callers read it from here.
    EXPECT_EQ(dos::CurrentMultitaskerKind(), row.kind);
    EXPECT_EQ(dos::MultitaskerVersion(), row.version);
  }
}

TEST_F(MultitaskerTest, TriesTheTestsInOrderAndStopsAtTheFirstSuccess) {
  // With nothing scripted no test succeeds, so the whole sequence of ten calls shows. The DOS
  // version is asked twice, third and last, and AX=3515h reads the int 15h vector.
  dos::DetectMultitasker();
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"int 21h AX=2B01h", "int 15h AX=1022h", "int 21h AX=3000h",
                                                    "int 2Fh AX=1600h", "int 21h AX=F400h", "int 2Fh AX=4680h",
                                                    "int 2Fh AX=4B02h", "int 21h AX=3515h", "int 15h AX=0h",
                                                    "int 21h AX=3000h"}));
  // DoubleDOS is the fifth test, so a hit there must leave exactly five calls, with none of the
  // later ones made.
  host_.calls.clear();
  DoubleDos(host_, 1);
  EXPECT_EQ(dos::DetectMultitasker(), MultitaskerKind::DoubleDos);
  EXPECT_EQ(host_.calls.size(), 5u);
  EXPECT_EQ(host_.calls.back(), "int 21h AX=F400h");
}

TEST_F(MultitaskerTest, ReleasesTheTimeSliceInEachHostsWay) {
  // `calls` is the complete expected list in order, so an extra call fails the row as surely as a
  // missing one. An empty list means that no interrupt may be issued.
  struct Row {
    const char* name;
    std::function<void(ScriptedHost&)> script;
    MultitaskerKind kind;
    std::vector<std::string> calls;
  } rows[] = {
      {"plain DOS: DOS idle", [](ScriptedHost&) {}, MultitaskerKind::None, {"int 28h AX=0h"}},
      {"DESQview", [](ScriptedHost& h) { DesqView(h, 0x021A); }, MultitaskerKind::DesqView, {"int 15h AX=1000h"}},
      {"TopView", [](ScriptedHost& h) { TopView(h, 0x1003); }, MultitaskerKind::TopView,
       {"int 15h AX=101Ah", "int 15h AX=1000h", "int 15h AX=1025h"}},
      {"OS/2", [](ScriptedHost& h) { DosVersion(h, 20, 30); }, MultitaskerKind::Os2, {"int 2Fh AX=1680h"}},
      {"Windows enhanced", [](ScriptedHost& h) { WindowsCheck(h, 3, 0x0A); }, MultitaskerKind::WindowsEnhanced,
       {"int 2Fh AX=1680h"}},
      {"DoubleDOS: AL=5", [](ScriptedHost& h) { DoubleDos(h, 1); }, MultitaskerKind::DoubleDos, {"int F4h AX=5h"}},
      {"Windows standard: DOS idle", [](ScriptedHost& h) { WindowsStandard(h); }, MultitaskerKind::WindowsStandard,
       {"int 28h AX=0h"}},
      {"task switcher: DOS idle", [](ScriptedHost& h) { TaskSwitcher(h, 0x1234, 0, 0); }, MultitaskerKind::TaskSwitcher,
       {"int 28h AX=0h"}},
      {"MultiDos Plus", [](ScriptedHost& h) { MultiDos(h, FarPointer{0x2000, 0x0105}, "MDOS+"); },
       MultitaskerKind::MultiDosPlus, {"int 15h AX=0h"}},
      {"VMiX: DOS idle", [](ScriptedHost& h) { Vmix(h, 0x0798, 0x0102); }, MultitaskerKind::Vmix, {"int 28h AX=0h"}},
      {"Windows NT: nothing at all", [](ScriptedHost& h) { DosVersion(h, 30, 0); }, MultitaskerKind::WindowsNt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host_.answers.clear();
    host_.memory.clear();
    platform::SetVector(0x15, FarPointer{});
    row.script(host_);
    // An ASSERT, because the release follows the detected kind: with the wrong kind the comparison
    // below would say nothing about this row.
    ASSERT_EQ(dos::DetectMultitasker(), row.kind);
    // Drops the calls that detection made, leaving only those of the release.
    host_.calls.clear();
    dos::ReleaseTimeSlice();
    EXPECT_EQ(host_.calls, row.calls);
  }
}

// Runs without the fixture, so the program's own interrupt host answers.
TEST(MultitaskerOnThisMachine, IsPlainDosAndGivesTheSliceBackThroughIdle) {
  AlwaysPending no_blocking;
  EXPECT_EQ(dos::DetectMultitasker(), MultitaskerKind::None);
  EXPECT_EQ(dos::MultitaskerVersion(), 0);
  // The idle count keeps running through the program, so only its growth across the release is
  // compared: exactly one.
  const std::uint64_t before = platform::IdleCount();
  dos::ReleaseTimeSlice();
  EXPECT_EQ(platform::IdleCount() - before, 1u);
}

}  // namespace
