/*
 * Exercises the simulated PC bus: port dispatch to attached devices, the two interrupt
 * controllers, the vectors, and the check points at which pending interrupts are delivered. One
 * handler per IRQ is instantiated from a template and installed at that IRQ's vector; each run
 * records itself in g_log and obeys the switches there for lowering its line and sending EOI. A
 * test raises lines, reaches a check point such as a port access or the flag turning on, and
 * compares the logged order with a string such as "4,12,3". Bus, vectors and log are global, so
 * the fixture resets them around each test, and the table-driven interrupt tests clear the log
 * again for each row.
 */
#include "platform/pc_bus.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/idle.h"
#include "platform/int86.h"
#include "platform/interrupt_flag.h"
#include "platform/keyboard.h"

#include "support/always_pending.h"

namespace {

using platform::FarPointer;
namespace PicPort = platform::PicPort;

constexpr std::uint8_t kEoi = platform::kNonSpecificEoi;
constexpr std::uint8_t kAllOpen = 0x00;
constexpr std::uint8_t kAllMasked = 0xFF;

// The level counts within one controller, 0 to 7, so IRQ 10 is Bit(2) of the slave. A level of 8
// or more would be cut to 0 by the cast.
constexpr std::uint8_t Bit(unsigned level) { return static_cast<std::uint8_t>(1u << level); }

// IRQs 8 to 15 are levels 0 to 7 of the slave: IRQ 10 gives kSlaveVectorBase + 2. The result does
// not follow a base that a test programs with ICW2, so such tests work out their vectors
// themselves.
std::uint8_t VectorFor(std::uint8_t irq) {
  return irq < 8 ? static_cast<std::uint8_t>(platform::kMasterVectorBase + irq)
                 : static_cast<std::uint8_t>(platform::kSlaveVectorBase + irq - 8);
}

// What the test handlers saw and do.
struct HandlerLog {
  std::vector<int> delivered;
  // This and pic_inside gain one entry per delivery, so index i in them belongs to delivered[i].
  std::vector<bool> flag_on_inside;
  std::vector<platform::PicState> pic_inside;
  // Indexed by IRQ. The initialiser leaves both arrays false; it is Reset that makes handlers send
  // EOI and lower their line by default.
  std::array<bool, platform::kIrqLines> send_eoi{};
  std::array<bool, platform::kIrqLines> lower_line{};
  std::function<void(int)> extra;  // run inside the handler before the EOI
  // Counts the handlers running now. A max_depth of 1 after a test proves that no delivery nested
  // inside another.
  int depth = 0;
  int max_depth = 0;

  // Assigning a fresh log also drops extra, whose captures may refer to locals of a test that has
  // ended. The two arrays must be filled after the assignment, which sets them to false.
  void Reset() {
    *this = HandlerLog{};
    send_eoi.fill(true);
    lower_line.fill(true);
  }
};
HandlerLog g_log;
std::array<int, platform::kIrqLines> g_sources{};  // their addresses tell the line holders apart

void Raise(std::uint8_t irq) { platform::SetIrqLine(irq, true, &g_sources[irq]); }
void Lower(std::uint8_t irq) { platform::SetIrqLine(irq, false, &g_sources[irq]); }

// More deliveries than any test makes: a request that never ends. The handler
// then masks every line so that the test fails instead of hanging.
constexpr std::size_t kRunawayDeliveries = 64;

// The IRQ is a template parameter because a handler is called without arguments and could not
// otherwise tell which vector it was reached through. It reports Irq even when a test installs it
// at another IRQ's vector, and then also lowers its own line, not the one that was raised.
template <std::uint8_t Irq>
void Handler() {
  ++g_log.depth;
  g_log.max_depth = std::max(g_log.max_depth, g_log.depth);
  g_log.delivered.push_back(Irq);
  if (g_log.delivered.size() >= kRunawayDeliveries) {
    platform::outb(PicPort::MasterMask, kAllMasked);
    platform::outb(PicPort::SlaveMask, kAllMasked);
  }
  // Flag and controller state are sampled before extra and before the EOI, while the in-service
  // bits of this delivery are still set.
  g_log.flag_on_inside.push_back(platform::InterruptsEnabled());
  g_log.pic_inside.push_back(platform::CurrentPicState());
  if (g_log.extra) g_log.extra(Irq);
  // The line falls before the EOI: a level-triggered line still high at that point would be
  // requested again.
  if (g_log.lower_line[Irq]) Lower(Irq);
  if (g_log.send_eoi[Irq]) {
    // A slave IRQ sets an in-service bit on both controllers, its own on the slave and the cascade
    // level on the master, so each needs its EOI.
    if (Irq >= 8) platform::outb(PicPort::SlaveCommand, kEoi);
    platform::outb(PicPort::MasterCommand, kEoi);
  }
  --g_log.depth;
}

// Expands the indices 0, 1, 2 and so on into one instantiation each, so that kHandlers[irq] is
// Handler<irq>.
template <std::size_t... I>
constexpr std::array<platform::InterruptHandler, sizeof...(I)> MakeHandlers(std::index_sequence<I...>) {
  return {&Handler<static_cast<std::uint8_t>(I)>...};
}
constexpr auto kHandlers = MakeHandlers(std::make_index_sequence<platform::kIrqLines>{});

// Registering the same function again returns the same address, so installing before each test
// does not use up new ones.
void InstallHandler(std::uint8_t irq) {
  platform::SetVector(VectorFor(irq), platform::RegisterInterruptHandler(kHandlers[irq]));
}

// The initialisation a PC's BIOS makes, with LTIM on the controllers asked for
// (ICW1, vector base, cascade wiring, 8086 mode); it leaves every mask open.
enum class Trigger : bool { Edge, Level };
// The order of writes is fixed: ICW1 on the command port starts a sequence, and the next three
// writes to the mask port are taken as ICW2, ICW3 and ICW4. ICW3 differs in form between the two:
// the master gets a bit mask of the line with a slave on it, Bit(2) = 4, while the slave gets the
// number 2.
void Initialise(Trigger master, Trigger slave) {
  using platform::PicCommand::InitLevelTriggered;
  constexpr std::uint8_t kSlaveIdentity = 2;  // ICW3 of the slave: its line on the master
  const auto icw1 = [](Trigger trigger) {
    return static_cast<std::uint8_t>(platform::PicCommand::Initialise | platform::PicCommand::InitNeedsIcw4 |
                                     (trigger == Trigger::Level ? InitLevelTriggered : 0));
  };
  platform::outb(PicPort::MasterCommand, icw1(master));
  platform::outb(PicPort::MasterMask, platform::kMasterVectorBase);
  platform::outb(PicPort::MasterMask, Bit(platform::kCascadeIrq));
  platform::outb(PicPort::MasterMask, platform::PicCommand::Icw4Mode8086);
  platform::outb(PicPort::SlaveCommand, icw1(slave));
  platform::outb(PicPort::SlaveMask, platform::kSlaveVectorBase);
  platform::outb(PicPort::SlaveMask, kSlaveIdentity);
  platform::outb(PicPort::SlaveMask, platform::PicCommand::Icw4Mode8086);
}

// Covers only the vectors at the default bases. A test that uses another base has to clear the
// vectors it set there.
void ClearIrqVectors() {
  for (std::uint8_t irq = 0; irq < platform::kIrqLines; ++irq) platform::SetVector(VectorFor(irq), FarPointer{});
}

class PcBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetPcBus();
    ClearIrqVectors();
    g_log.Reset();
    for (std::uint8_t irq = 0; irq < platform::kIrqLines; ++irq) InstallHandler(irq);
  }
  void TearDown() override {
    platform::ResetPcBus();
    ClearIrqVectors();
    g_log.Reset();
  }
  // With the flag on, each of the two writes is a check point. Opening the master can therefore
  // deliver a master IRQ before the slave's mask has changed.
  static void Masks(std::uint8_t master, std::uint8_t slave) {
    platform::outb(PicPort::MasterMask, master);
    platform::outb(PicPort::SlaveMask, slave);
  }
};

// {4, 12, 3} becomes "4,12,3" and an empty log becomes "", so one comparison checks both which
// IRQs came and their order.
std::string Sequence(const std::vector<int>& irqs) {
  std::string text;
  for (int irq : irqs) text += (text.empty() ? "" : ",") + std::to_string(irq);
  return text;
}

// A device that records which offsets it was asked for.
class RecordingDevice : public platform::BusDevice {
 public:
  explicit RecordingDevice(std::uint8_t answer) : answer_(answer) {}
  // Adding the offset to the answer makes one read show both which device replied and at which
  // offset: 0x17 is com1 (0x10) at offset 7.
  std::uint8_t In(std::uint16_t offset) override {
    reads.push_back(offset);
    return static_cast<std::uint8_t>(answer_ + offset);
  }
  void Out(std::uint16_t offset, std::uint8_t value) override { writes.emplace_back(offset, value); }
  std::vector<std::uint16_t> reads;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;

 private:
  std::uint8_t answer_;
};

TEST_F(PcBusTest, PortsReachTheDeviceAttachedThereWithTheOffsetFromItsBase) {
  RecordingDevice com1(0x10), com2(0x40);
  platform::AttachDevice(0x3F8, 8, &com1);
  platform::AttachDevice(0x2F8, 8, &com2);
  struct Row {
    const char* name;
    std::uint16_t port;
    std::uint8_t expected;
  } rows[] = {
      {"first port of com1", 0x3F8, 0x10},  {"last port of com1", 0x3FF, 0x17},
      {"one past com1", 0x400, platform::kFloatingBus}, {"one before com1", 0x3F7, platform::kFloatingBus},
      {"com2 +5", 0x2FD, 0x45},             {"nothing there", 0x3E8, platform::kFloatingBus},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::inb(row.port), row.expected);
  }
  platform::outb(0x3FB, 0x83);
  platform::outb(0x3E8, 0x55);  // nobody: ignored
  ASSERT_EQ(com1.writes.size(), 1u);
  // Port 0x3FB less the base 0x3F8 is offset 3.
  EXPECT_EQ(com1.writes[0], (std::pair<std::uint16_t, std::uint8_t>{3, 0x83}));
  EXPECT_TRUE(com2.writes.empty());

  RecordingDevice other(0x70);
  platform::AttachDevice(0x3FC, 4, &other);  // overlaps com1: replaces it
  // The new device covers only 0x3FC to 0x3FF, yet com1 loses its whole range, so 0x3F8 floats
  // too. Port 0x3FD is offset 1 of the new device and reads 0x70 + 1.
  EXPECT_EQ(platform::inb(0x3F8), platform::kFloatingBus);
  EXPECT_EQ(platform::inb(0x3FD), 0x71);
  platform::DetachDevice(&other);
  EXPECT_EQ(platform::inb(0x3FD), platform::kFloatingBus);
  EXPECT_EQ(platform::inb(0x2F8), 0x40);
}

TEST_F(PcBusTest, MaskRegistersStartAsAPcBootsThemAndReadBackWhatWasWritten) {
  EXPECT_EQ(platform::inb(PicPort::MasterMask), platform::kMasterPowerOnMask);
  EXPECT_EQ(platform::inb(PicPort::SlaveMask), platform::kSlavePowerOnMask);
  EXPECT_EQ(platform::kMasterPowerOnMask & (Bit(3) | Bit(4)), Bit(3) | Bit(4));  // the COM ports start masked
  Masks(0xA5, 0x5A);
  EXPECT_EQ(platform::inb(PicPort::MasterMask), 0xA5);
  EXPECT_EQ(platform::inb(PicPort::SlaveMask), 0x5A);
  const platform::PicState state = platform::CurrentPicState();
  EXPECT_EQ(state.master_mask, 0xA5);
  EXPECT_EQ(state.slave_mask, 0x5A);
}

// Lines are raised with the flag off; turning it on delivers what may go, in order.
TEST_F(PcBusTest, DeliversUnmaskedIrqsByPriorityAndSlaveIrqsOnlyThroughTheCascade) {
  struct Row {
    const char* name;
    // A set bit masks its level. 0xA8 sets bits 7, 5 and 3 and so leaves IRQ 4 open; 0x04 closes
    // the cascade when written to the master but IRQ 10 when written to the slave.
    std::uint8_t master_mask, slave_mask;
    // Raised out of priority order on purpose, so that a delivery in order of arrival would fail.
    // Slave IRQs enter at master level 2, hence {3, 10, 1, 8} comes out as "1,8,10,3".
    std::vector<std::uint8_t> raised;
    std::string expected;
  } rows[] = {
      {"power-on masks keep COM IRQs out", platform::kMasterPowerOnMask, platform::kSlavePowerOnMask, {3, 4}, ""},
      {"unmasked IRQ 4", 0xA8, 0xFF, {4}, "4"},
      {"masked IRQ among open ones", 0x08, 0xFF, {3, 4}, "4"},
      {"IRQ 0 is highest", kAllOpen, 0xFF, {7, 4, 0, 3}, "0,3,4,7"},
      {"slave IRQ with the cascade masked", 0x04, kAllOpen, {10}, ""},
      {"slave IRQ masked on the slave", kAllOpen, 0x04, {10}, ""},
      {"slave IRQ through the cascade", kAllOpen, kAllOpen, {10}, "10"},
      {"slave IRQs rank where IRQ 2 ranks", kAllOpen, kAllOpen, {3, 10, 1, 8}, "1,8,10,3"},
      {"slave priority among its own", kAllOpen, kAllOpen, {15, 12, 9}, "9,12,15"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row can leave a masked line high, as IRQ 3 is after the third row. Without the reset,
    // raising it in the next row would make no new edge.
    platform::ResetPcBus();
    g_log.Reset();
    platform::SetInterruptFlag(false);
    Masks(row.master_mask, row.slave_mask);
    for (std::uint8_t irq : row.raised) Raise(irq);
    EXPECT_TRUE(g_log.delivered.empty());  // nothing with the flag off
    // This one call delivers everything that is due: each handler's EOI frees the next request,
    // and they run one after another before the call returns.
    platform::SetInterruptFlag(true);
    EXPECT_EQ(Sequence(g_log.delivered), row.expected);
  }
}

TEST_F(PcBusTest, HandlerRunsWithTheFlagOffAndItsInServiceBitsSetAndTheFlagComesBackOn) {
  Masks(kAllOpen, kAllOpen);
  Raise(4);
  ASSERT_EQ(Sequence(g_log.delivered), "");  // raising a line is no check point
  platform::DeliverPendingInterrupts();
  Raise(11);
  platform::DeliverPendingInterrupts();
  ASSERT_EQ(Sequence(g_log.delivered), "4,11");
  EXPECT_FALSE(g_log.flag_on_inside[0]);
  EXPECT_FALSE(g_log.flag_on_inside[1]);
  EXPECT_EQ(g_log.pic_inside[0].master_in_service, Bit(4));
  EXPECT_EQ(g_log.pic_inside[0].slave_in_service, 0);
  // IRQ 11 is slave level 3. The master knows it only as its cascade level 2, so both bits are set
  // while the handler runs.
  EXPECT_EQ(g_log.pic_inside[1].master_in_service, Bit(2));
  EXPECT_EQ(g_log.pic_inside[1].slave_in_service, Bit(3));
  EXPECT_TRUE(platform::InterruptsEnabled());
  const platform::PicState after = platform::CurrentPicState();
  EXPECT_EQ(after.master_in_service, 0);  // both handlers sent their EOIs
  EXPECT_EQ(after.slave_in_service, 0);
}

TEST_F(PcBusTest, InServiceBlocksEqualAndLowerIrqsUntilEoiButNotHigherOnes) {
  Masks(kAllOpen, kAllOpen);
  // The IRQ 4 handler returns with its in-service bit still set and its line still up, which keeps
  // the block in place for the steps below.
  g_log.send_eoi[4] = false;
  g_log.lower_line[4] = false;
  Raise(4);
  platform::DeliverPendingInterrupts();
  ASSERT_EQ(Sequence(g_log.delivered), "4");
  EXPECT_EQ(platform::CurrentPicState().master_in_service, Bit(4));

  platform::DeliverPendingInterrupts();  // IRQ 4 still held high, but in service
  Raise(5);
  Raise(12);  // through the cascade, which ranks above IRQ 3 and IRQ 4
  Raise(3);
  // IRQ 12 enters at master level 2, and its non-specific EOI ends the highest level in service,
  // which is 2, so bit 4 stays set. IRQ 3 passes in the same way, while IRQ 5 ranks below 4 and
  // waits.
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "4,12,3");

  Lower(4);
  platform::outb(PicPort::MasterCommand, kEoi);  // the check point after the EOI delivers IRQ 5
  EXPECT_EQ(Sequence(g_log.delivered), "4,12,3,5");
  EXPECT_EQ(platform::CurrentPicState().master_in_service, 0);
}

// Each row starts from controllers initialised with the row's LTIM bits, every
// mask open and every handler lowering its line and sending EOI unless the
// script says otherwise; the script raises and lowers lines at check points.
TEST_F(PcBusTest, EdgeAndLevelTriggeredRequests) {
  // Only its address matters: it acts as a holder of IRQ 4 besides g_sources[4].
  static int second_holder = 0;
  const auto hold_up = [](std::uint8_t irq) { g_log.lower_line[irq] = false; };
  // Keeps the handler from lowering its own line and lowers it instead during the given delivery
  // of that IRQ, counted inside the closure. With IRQ 3 and pass 3 on a level-triggered master the
  // log reads "3,3,3".
  const auto lower_on_pass = [hold_up](std::uint8_t irq, int pass) {
    hold_up(irq);
    g_log.extra = [irq, pass, passes = 0](int delivered) mutable {
      if (delivered == irq && ++passes == pass) Lower(irq);
    };
  };
  const auto deliver = [] { platform::DeliverPendingInterrupts(); };
  struct Row {
    const char* name;
    Trigger master, slave;
    // An ASSERT inside a script leaves only the script; the checks that follow it in the row loop
    // still run.
    std::function<void()> script;
    std::string expected;
    // Rows that leave these out require both request registers to be empty at the end.
    std::uint8_t master_request = 0, slave_request = 0;  // the request registers after the script
  } rows[] = {
      {"edge: a line held high is requested once", Trigger::Edge, Trigger::Edge,
       [&] {
         hold_up(4);
         Raise(4);
         deliver();
         // A port access is one more check point; the line is still high but has made no second
         // edge.
         platform::inb(0x3F8);
         deliver();
       },
       "4"},
      {"level: a line still high after EOI is delivered again until it falls", Trigger::Level, Trigger::Edge,
       [&] {
         lower_on_pass(3, 3);
         Raise(3);
         deliver();
       },
       "3,3,3"},
      {"level: a line held high shows in the request register while in service", Trigger::Level, Trigger::Edge,
       [&] {
         hold_up(4);
         // Without an EOI the level stays in service and blocks a second delivery, yet the high
         // line sets the request bit again after the acknowledge. Hence one "4" and a request of
         // Bit(4).
         g_log.send_eoi[4] = false;
         Raise(4);
         deliver();
       },
       "4", Bit(4)},
      {"edge: falling and rising while in service is a new request, taken after EOI", Trigger::Edge, Trigger::Edge,
       [&] {
         hold_up(4);
         // The pulse is made once only. If each run pulsed the line, each would latch another edge
         // and the deliveries would go on up to the runaway limit.
         g_log.extra = [pulsed = false](int) mutable {
           if (pulsed) return;
           pulsed = true;
           Lower(4);
           Raise(4);
         };
         Raise(4);
         deliver();
       },
       "4,4"},
      {"edge: a second holder raising a high line makes no edge; its own rise later does", Trigger::Edge,
       Trigger::Edge,
       [&] {
         hold_up(4);
         Raise(4);
         deliver();
         // The line is high as long as any holder keeps it up, so a second holder joining does not
         // change its state and no edge arises.
         platform::SetIrqLine(4, true, &second_holder);
         deliver();
         Lower(4);  // the second holder keeps the line up
         deliver();
         // The last holder lets go, so the line really falls and the next rise is an edge: the
         // second "4".
         platform::SetIrqLine(4, false, &second_holder);
         platform::SetIrqLine(4, true, &second_holder);
         deliver();
         // The loop that lowers the lines after each row releases only the g_sources holders, so
         // this one is released here.
         platform::SetIrqLine(4, false, &second_holder);
       },
       "4,4"},
      {"a pulse that falls before a check point is no request, edge (IRQ 4) or level (IRQ 10)", Trigger::Edge,
       Trigger::Level,
       [&] {
         platform::SetInterruptFlag(false);
         Raise(4);
         Raise(10);
         // The fall withdraws the request in both modes, the latched edge included, so the flag
         // turning on finds nothing to deliver.
         Lower(4);
         Lower(10);
         platform::SetInterruptFlag(true);
       },
       ""},
      {"raised while masked, delivered at unmask: IRQ 4 by its latched edge, IRQ 10 by its level", Trigger::Edge,
       Trigger::Level,
       [&] {
         // Bit(4) masks IRQ 4 on the master and Bit(2) masks IRQ 10 on the slave. Masking does not
         // keep requests out of the request registers, which the two assertions below rely on.
         Masks(Bit(4), Bit(2));
         hold_up(4);
         Raise(4);
         Raise(10);
         deliver();
         ASSERT_EQ(platform::CurrentPicState().master_request, Bit(4));
         ASSERT_EQ(platform::CurrentPicState().slave_request, Bit(2));
         // IRQ 10 ranks above IRQ 4, so "4,10" comes about only because the write to the master's
         // mask is a check point of its own.
         Masks(kAllOpen, kAllOpen);  // the master first: IRQ 4 goes before the slave opens
         deliver();
       },
       "4,10"},
      {"edge: raised and fallen while masked leaves nothing at unmask", Trigger::Edge, Trigger::Edge,
       [&] {
         Masks(Bit(4), kAllOpen);
         Raise(4);
         Lower(4);
         Masks(kAllOpen, kAllOpen);
       },
       ""},
      {"edge: a slave line held high goes through the cascade once", Trigger::Edge, Trigger::Edge,
       [&] {
         hold_up(10);
         Raise(10);
         deliver();
         platform::inb(0x3F8);
       },
       "10"},
      {"edge master, level slave: a slave line held high comes again after both EOIs", Trigger::Edge,
       Trigger::Level,
       [&] {
         lower_on_pass(10, 2);
         // IRQ 5 is raised first but comes last. After both EOIs the slave line is still high and
         // asks again through cascade level 2, which outranks level 5, until the second run lowers
         // it.
         hold_up(5);
         Raise(5);
         Raise(10);
         deliver();
       },
       "10,10,5"},
      {"edge: a slave edge latched behind the masked cascade arrives when it opens", Trigger::Edge, Trigger::Edge,
       [&] {
         // Only the cascade level is closed. The slave still latches IRQ 11 as its level 3, but
         // the master passes nothing on.
         Masks(Bit(platform::kCascadeIrq), kAllOpen);
         Raise(11);
         deliver();
         ASSERT_EQ(platform::CurrentPicState().slave_request, Bit(3));
         Masks(kAllOpen, kAllOpen);
       },
       "11"},
      {"edge: an ICW1 forgets a latched edge; the next rise is requested", Trigger::Edge, Trigger::Edge,
       [&] {
         // The writes in Initialise are check points, so with the flag on the edge would be
         // delivered before ICW1 could drop it. Afterwards the line is still high, and it takes a
         // fall and a rise to make a request.
         platform::SetInterruptFlag(false);
         Raise(4);
         Initialise(Trigger::Edge, Trigger::Edge);
         platform::SetInterruptFlag(true);
         Lower(4);
         Raise(4);
         deliver();
       },
       "4"},
      {"edge: an edge at a vector with no handler is spent there", Trigger::Edge, Trigger::Edge,
       [&] {
         platform::SetVector(VectorFor(4), FarPointer{});
         Raise(4);
         deliver();
         InstallHandler(4);  // unlike a level-triggered line, nothing is left to deliver
         deliver();
         Lower(4);
         Raise(4);
         deliver();
       },
       "4"},
      {"edge: a vector changed after a delivery takes the next one to its new handler", Trigger::Edge,
       Trigger::Edge,
       [&] {
         Raise(4);
         deliver();
         platform::SetVector(VectorFor(4), platform::RegisterInterruptHandler(kHandlers[5]));
         Raise(4);
         deliver();
         // The row loop does not reinstall handlers, so a row that changes a vector puts it back.
         InstallHandler(4);
       },
       "4,5"},
      {"level: a vector cleared after a delivery drops the next request there", Trigger::Level, Trigger::Level,
       [&] {
         Raise(4);
         deliver();
         platform::SetVector(VectorFor(4), FarPointer{});
         Raise(4);
         deliver();
         // The line must fall before the handler returns to the vector. A level request still
         // standing would go to it at the next check point and add a second "4".
         Lower(4);
         InstallHandler(4);
       },
       "4"},
      {"edge: a new vector base takes the next IRQ to the handler there", Trigger::Edge, Trigger::Edge,
       [&] {
         constexpr std::uint8_t kBase = 0x50;
         // With the base at 0x50, IRQ 4 arrives at vector 0x54. The handler for 6 stands there, so
         // the log tells the new vector from the old one.
         platform::SetVector(kBase + 4, platform::RegisterInterruptHandler(kHandlers[6]));
         Raise(4);
         deliver();
         platform::outb(PicPort::MasterCommand, platform::PicCommand::Initialise | platform::PicCommand::InitNeedsIcw4);
         platform::outb(PicPort::MasterMask, kBase);
         platform::outb(PicPort::MasterMask, Bit(platform::kCascadeIrq));
         platform::outb(PicPort::MasterMask, platform::PicCommand::Icw4Mode8086);
         Raise(4);
         deliver();
         // ClearIrqVectors does not reach vectors at this base, so the row clears its own.
         platform::SetVector(kBase + 4, FarPointer{});
       },
       "4,6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    g_log.Reset();
    Initialise(row.master, row.slave);
    row.script();
    EXPECT_EQ(Sequence(g_log.delivered), row.expected);
    const platform::PicState state = platform::CurrentPicState();
    EXPECT_EQ(state.master_request, row.master_request);
    EXPECT_EQ(state.slave_request, row.slave_request);
    // Any row that delivers at all must have run its handlers one at a time.
    EXPECT_EQ(g_log.max_depth, row.expected.empty() ? 0 : 1);
    for (std::uint8_t irq = 0; irq < platform::kIrqLines; ++irq) Lower(irq);
  }
}

TEST_F(PcBusTest, EndOfInterruptCommands) {
  struct Row {
    const char* name;
    std::uint16_t port;
    std::uint8_t command;
    // The in-service bits before and after the command. From Bit(1) | Bit(4) = 0x12 the
    // non-specific EOI clears bit 1, the higher priority, and leaves 0x10; the specific EOI for
    // level 4 leaves 0x02.
    std::uint8_t master_before, expected_master;
  } rows[] = {
      {"non-specific EOI ends the highest-priority level", PicPort::MasterCommand, kEoi, Bit(1) | Bit(4), Bit(4)},
      {"specific EOI ends that level", PicPort::MasterCommand, platform::PicCommand::SpecificEoi | 4,
       Bit(1) | Bit(4), Bit(1)},
      {"EOI with nothing in service", PicPort::MasterCommand, kEoi, 0, 0},
      {"EOI to the slave leaves the master", PicPort::SlaveCommand, kEoi, Bit(1), Bit(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    g_log.Reset();
    Masks(kAllOpen, kAllOpen);
    for (std::uint8_t irq : {std::uint8_t{1}, std::uint8_t{4}}) {
      // These handlers return without an EOI, so their in-service bits stay set for the command
      // under test.
      g_log.send_eoi[irq] = false;
      g_log.lower_line[irq] = true;
    }
    // Put the levels in service: IRQ 4 first, then IRQ 1 above it.
    if ((row.master_before & Bit(4)) != 0) {
      // IRQ 4 has to go first: with IRQ 1 already in service it would be blocked and its bit would
      // never be set.
      Raise(4);
      platform::DeliverPendingInterrupts();
    }
    if ((row.master_before & Bit(1)) != 0) {
      Raise(1);
      platform::DeliverPendingInterrupts();
    }
    ASSERT_EQ(platform::CurrentPicState().master_in_service, row.master_before);
    platform::outb(row.port, row.command);
    EXPECT_EQ(platform::CurrentPicState().master_in_service, row.expected_master);
  }
}

TEST_F(PcBusTest, SlaveHandlerNeedsEoiOnBothControllers) {
  Masks(kAllOpen, kAllOpen);
  g_log.send_eoi[9] = false;
  Raise(9);
  platform::DeliverPendingInterrupts();
  ASSERT_EQ(Sequence(g_log.delivered), "9");
  Raise(3);
  // The write is itself a check point, so IRQ 3 would be delivered here if the slave's EOI were
  // enough.
  platform::outb(PicPort::SlaveCommand, kEoi);
  EXPECT_EQ(Sequence(g_log.delivered), "9");  // master IRQ 2 still in service blocks IRQ 3
  platform::outb(PicPort::MasterCommand, kEoi);
  EXPECT_EQ(Sequence(g_log.delivered), "9,3");
}

// Acknowledging IRQ 4 resets its request bit; a level-triggered line that is
// still high sets it again at once, an edge-triggered one does not.
TEST_F(PcBusTest, CommandPortReadsTheRequestOrTheInServiceRegister) {
  const struct Row {
    const char* name;
    Trigger trigger;
    std::uint8_t request_in_service;
  } rows[] = {{"edge", Trigger::Edge, Bit(6)}, {"level", Trigger::Level, Bit(4) | Bit(6)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    g_log.Reset();
    Initialise(row.trigger, row.trigger);
    // Gives 0xEF, with only IRQ 4 open. IRQs 6 and 13 are raised later but stay masked, so their
    // request bits remain visible throughout.
    Masks(kAllMasked & ~Bit(4), kAllMasked);
    g_log.send_eoi[4] = false;
    g_log.lower_line[4] = false;
    Raise(4);
    platform::SetInterruptFlag(false);
    Raise(6);
    Raise(13);
    // The flag is off, so reading the port delivers nothing and IRQ 4 is still waiting. IRQ 13
    // shows up as slave level 5.
    EXPECT_EQ(platform::inb(PicPort::MasterCommand), Bit(4) | Bit(6));  // request register by default
    EXPECT_EQ(platform::inb(PicPort::SlaveCommand), Bit(5));
    platform::SetInterruptFlag(true);
    ASSERT_EQ(Sequence(g_log.delivered), "4");
    // The choice of register holds for later reads of the command port until another one is
    // selected.
    platform::outb(PicPort::MasterCommand, platform::PicCommand::ReadInService);
    EXPECT_EQ(platform::inb(PicPort::MasterCommand), Bit(4));
    platform::outb(PicPort::MasterCommand, platform::PicCommand::ReadRequest);
    EXPECT_EQ(platform::inb(PicPort::MasterCommand), row.request_in_service);
    const platform::PicState state = platform::CurrentPicState();
    EXPECT_EQ(state.master_request, row.request_in_service);
    EXPECT_EQ(state.slave_request, Bit(5));
    EXPECT_EQ(state.master_lines, Bit(4) | Bit(6));
    EXPECT_EQ(state.slave_lines, Bit(5));
    // This EOI ends the first delivery. On the level-triggered master the line is still high, so
    // the check point after the write delivers IRQ 4 again.
    platform::outb(PicPort::MasterCommand, kEoi);
    EXPECT_EQ(Sequence(g_log.delivered), row.trigger == Trigger::Edge ? "4" : "4,4");
    for (const int irq : {4, 6, 13}) Lower(static_cast<std::uint8_t>(irq));
    platform::outb(PicPort::MasterCommand, kEoi);
  }
}

TEST_F(PcBusTest, AnInitialisationSequenceDoesNotLandInTheMask) {
  // ICW1 (cascade, ICW4 follows), ICW2 = vector base 50h, ICW3, ICW4, then a mask.
  platform::outb(PicPort::MasterCommand, platform::PicCommand::Initialise | platform::PicCommand::InitNeedsIcw4);
  platform::outb(PicPort::MasterMask, 0x50);
  platform::outb(PicPort::MasterMask, 0x04);
  platform::outb(PicPort::MasterMask, 0x01);
  // ICW1 opens every mask, and the three bytes after it were taken as ICW2 to ICW4. Had one of
  // them reached the mask, it would be read back here.
  EXPECT_EQ(platform::inb(PicPort::MasterMask), kAllOpen);
  platform::outb(PicPort::MasterMask, static_cast<std::uint8_t>(~Bit(5)));
  // The cast is needed because ~ works on int: without it the expected value would be negative and
  // could not equal the byte 0xDF.
  EXPECT_EQ(platform::inb(PicPort::MasterMask), static_cast<std::uint8_t>(~Bit(5)));
  // Base 0x50 plus level 5. ClearIrqVectors does not cover this vector, so the test clears it at
  // the end.
  platform::SetVector(0x55, platform::RegisterInterruptHandler(kHandlers[5]));
  Raise(5);
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "5");  // through the new vector base
  platform::SetVector(0x55, FarPointer{});
}

TEST_F(PcBusTest, EveryCheckPointDeliversWhileTheFlagIsOn) {
  testing_support::AlwaysPending no_wait;
  struct Row {
    const char* name;
    std::function<void()> check_point;
    // Such a check point cannot be tried with the flag held off, so the second half of the loop is
    // skipped for it.
    bool turns_the_flag_on;
  } rows[] = {
      {"inb", [] { platform::inb(0x3F8); }, false},
      {"outb", [] { platform::outb(0x3F8, 0); }, false},
      {"the flag turning on", [] {
         platform::SetInterruptFlag(false);
         platform::SetInterruptFlag(true);
       }, true},
      {"Idle", [] { platform::Idle(); }, false},
      {"the BIOS keyboard check", [] { platform::KeyAvailable(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    g_log.Reset();
    Masks(kAllOpen, kAllOpen);
    Raise(4);
    EXPECT_EQ(Sequence(g_log.delivered), "");
    row.check_point();
    EXPECT_EQ(Sequence(g_log.delivered), "4");

    if (row.turns_the_flag_on) continue;
    Raise(4);
    {
      platform::InterruptsOff off;
      row.check_point();
      EXPECT_EQ(Sequence(g_log.delivered), "4");  // not with the flag off
    }
    EXPECT_EQ(Sequence(g_log.delivered), "4,4");  // restoring the flag is a check point
  }
}

TEST_F(PcBusTest, DeliveryNeverNestsEvenWhenAHandlerTurnsTheFlagOn) {
  Masks(kAllOpen, kAllOpen);
  bool first = true;
  g_log.extra = [&](int irq) {
    if (irq == 5 && first) {
      // Only the first run of IRQ 5 tries to provoke a nested delivery.
      first = false;
      Raise(3);  // higher priority, pending while IRQ 5 is in service
      platform::SetInterruptFlag(true);
      platform::inb(0x3F8);
      platform::outb(0x3F8, 0);
      // The handler has turned the flag on and passed several check points with IRQ 3 pending, yet
      // still only its own delivery is logged. IRQ 3 runs after this handler has returned.
      EXPECT_EQ(g_log.delivered.size(), 1u);
    }
  };
  Raise(5);
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "5,3");
  EXPECT_EQ(g_log.max_depth, 1);
}

TEST_F(PcBusTest, ALevelTriggeredIrqWhoseVectorHasNoHandlerIsDroppedUntilItsLineOrVectorChanges) {
  Initialise(Trigger::Level, Trigger::Level);
  platform::SetVector(VectorFor(4), FarPointer{});
  Raise(4);
  platform::DeliverPendingInterrupts();
  // No handler ran to lower the line, so it is still high, but a further check point must not try
  // the request again.
  platform::inb(0x3F8);
  EXPECT_EQ(Sequence(g_log.delivered), "");
  EXPECT_EQ(platform::CurrentPicState().master_in_service, 0);  // nothing left in service
  Raise(6);
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "6");  // lower IRQs are not held up

  InstallHandler(4);  // a handler now: the dropped request goes to it
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "6,4");

  platform::SetVector(VectorFor(4), FarPointer{0x1234, 0x0010});  // an address with nothing there
  Raise(4);
  platform::DeliverPendingInterrupts();
  platform::outb(0x3F8, 0);
  EXPECT_EQ(Sequence(g_log.delivered), "6,4");
  EXPECT_EQ(platform::CurrentPicState().master_in_service, 0);
}

TEST_F(PcBusTest, SharedLineStaysHighUntilEveryHolderLowersIt) {
  platform::SetInterruptFlag(false);
  int a = 0, b = 0;
  platform::SetIrqLine(4, true, &a);
  platform::SetIrqLine(4, true, &b);
  platform::SetIrqLine(4, true, &b);  // raising twice is still one holder
  // Holders are told apart by address and not counted per call: after this b alone keeps the line
  // up, and its single release below is enough although it raised twice.
  platform::SetIrqLine(4, false, &a);
  EXPECT_EQ(platform::CurrentPicState().master_request & Bit(4), Bit(4));
  platform::SetIrqLine(4, false, &b);
  EXPECT_EQ(platform::CurrentPicState().master_request & Bit(4), 0);
  platform::SetInterruptFlag(true);
}

TEST_F(PcBusTest, TheBusIrq2PinArrivesAsIrq9) {
  Masks(kAllOpen, kAllOpen);
  g_log.lower_line[9] = false;
  g_log.extra = [](int) { Lower(2); };
  Raise(2);
  platform::DeliverPendingInterrupts();
  EXPECT_EQ(Sequence(g_log.delivered), "9");
}

// A device on the line list that counts how often its line was moved on.
class MovingLine final : public platform::BusDevice {
 public:
  // The list refers to the device by address, so it leaves the list in its destructor and cannot
  // be copied.
  MovingLine() { platform::AddLineDevice(this); }
  ~MovingLine() override { platform::RemoveLineDevice(this); }
  MovingLine(const MovingLine&) = delete;
  MovingLine& operator=(const MovingLine&) = delete;
  std::uint8_t In(std::uint16_t /*offset*/) override { return platform::kFloatingBus; }
  void Out(std::uint16_t /*offset*/, std::uint8_t /*value*/) override {}
  void AdvanceLine() override { ++advances; }
  int advances = 0;
};

TEST_F(PcBusTest, EveryListedLineMovesOnBeforeTheDeliveryAndAfterTheHandler) {
  constexpr int kNone = -1;
  struct Row {
    const char* name;
    int listed;
    int removed;  // the device taken off the list before the check point, or kNone
  } rows[] = {
      {"one listed line", 1, kNone},
      {"three listed lines", 3, kNone},
      {"three listed lines, the middle one taken off", 3, 1},
      {"two listed lines, the first taken off: one is left", 2, 0},
  };
  Masks(kAllOpen, kAllOpen);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_log.Reset();
    // Held by pointer so that the devices keep their addresses when the vector grows.
    std::vector<std::unique_ptr<MovingLine>> lines;
    for (int i = 0; i < row.listed; ++i) lines.push_back(std::make_unique<MovingLine>());
    // The destructor removes this device a second time, so removing one that is not on the list
    // has to be harmless.
    if (row.removed != kNone) platform::RemoveLineDevice(lines[row.removed].get());
    platform::SetLineBusy(true);
    Raise(4);
    platform::DeliverPendingInterrupts();
    platform::SetLineBusy(false);
    EXPECT_EQ(Sequence(g_log.delivered), "4");
    std::vector<int> advances;
    std::vector<int> expected;
    for (int i = 0; i < row.listed; ++i) {
      advances.push_back(lines[i]->advances);
      // One move before the delivery and one after the handler make 2; a device off the list stays
      // at 0.
      expected.push_back(i == row.removed ? 0 : 2);
    }
    EXPECT_EQ(advances, expected);
  }
}

TEST_F(PcBusTest, HandlerAddressesAreStableAndDistinctInTheirOwnSegment) {
  const FarPointer a = platform::RegisterInterruptHandler(kHandlers[0]);
  const FarPointer b = platform::RegisterInterruptHandler(kHandlers[1]);
  EXPECT_EQ(a.segment, platform::kHandlerSegment);
  EXPECT_EQ(b.segment, platform::kHandlerSegment);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(platform::RegisterInterruptHandler(kHandlers[0]), a);
  platform::ResetPcBus();
  // Registrations outlive a bus reset, so far addresses handed out earlier keep their meaning.
  EXPECT_EQ(platform::RegisterInterruptHandler(kHandlers[0]), a);
  EXPECT_EQ(platform::HandlerAt(a), kHandlers[0]);
  EXPECT_EQ(platform::HandlerAt(b), kHandlers[1]);
  EXPECT_EQ(platform::HandlerAt(FarPointer{}), nullptr);
  EXPECT_EQ(platform::HandlerAt(FarPointer{platform::kHandlerSegment, 0xFFF0}), nullptr);
  // Only the exact address of a handler is recognised; one byte further on there is none, even
  // with a second handler registered.
  EXPECT_EQ(platform::HandlerAt(FarPointer{a.segment, static_cast<std::uint16_t>(a.offset + 1)}), nullptr);
}

}  // namespace
