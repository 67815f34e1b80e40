#include "platform/pc_bus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "platform/interrupt_flag.h"

namespace platform {
namespace {

constexpr std::uint8_t kIrqsPerPic = 8;
constexpr std::uint8_t kVectorBaseMask = 0xF8;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;  // RR: the next bit selects the register
constexpr std::uint8_t kOcw3SelectInService = 0x01;
// On an AT the bus's IRQ 2 pin is wired to the slave's IRQ 9, since IRQ 2 is the cascade.
constexpr std::uint8_t kRedirectedIrq2 = 9;
// Handler addresses are this many bytes apart in their segment.
constexpr std::uint16_t kHandlerSpacing = 4;
constexpr std::size_t kMaxHandlers = 0x10000 / kHandlerSpacing;

// Where an initialisation sequence stands: the next data-port write is an ICW.
enum class InitStep : std::uint8_t { None, Icw2, Icw3, Icw4 };

struct Pic {
  std::uint8_t mask = 0;
  std::uint8_t in_service = 0;
  std::uint8_t vector_base = 0;
  bool read_in_service = false;
  InitStep init = InitStep::None;
  bool expect_icw3 = false;
  bool expect_icw4 = false;
  bool level_triggered = false;  // ICW1's LTIM; a PC's BIOS leaves it off
};

// Ports where nothing is attached: reads float high, writes are lost.
class FloatingBus final : public BusDevice {
 public:
  std::uint8_t In(std::uint16_t /*offset*/) override { return kFloatingBus; }
  void Out(std::uint16_t /*offset*/, std::uint8_t /*value*/) override {}
};

// A controller's two ports: the command port at offset 0, the mask (data) port at 1.
class PicPorts final : public BusDevice {
 public:
  explicit PicPorts(Pic& pic) : pic_(pic) {}
  std::uint8_t In(std::uint16_t offset) override;
  void Out(std::uint16_t offset, std::uint8_t value) override;
  PortHandlers HandlersAt(std::uint16_t offset) override;

 private:
  Pic& pic_;
};

struct Attachment {
  std::uint16_t base;
  std::uint16_t count;
  BusDevice* device;
  std::vector<BusDevice::PortHandlers> handlers;  // one per port, asked at attach
};

// The controllers and what the delivery loop reads at every IRQ; at a fixed
// address, so the loop loads nothing to find them.
struct Controllers {
  Pic master{kMasterPowerOnMask, 0, kMasterVectorBase};
  Pic slave{kSlavePowerOnMask, 0, kSlaveVectorBase};
  std::uint16_t level_triggered_lines = 0;  // the lines of a controller set to LTIM
  bool delivering = false;
  // The handler each IRQ's vector points at, once looked up; forgotten
  // whenever a vector or a vector base changes. An address without a handler
  // is looked up at every delivery.
  std::array<InterruptHandler, kIrqLines> handlers{};
  // The line list (Bus::line_devices) as the loop walks it, and its device
  // while it has just one, as it has with one UART.
  BusDevice* const* line_devices = nullptr;
  std::size_t line_device_count = 0;
  BusDevice* sole_line_device = nullptr;
};
constinit Controllers g_pics;

void ForgetHandlers() { g_pics.handlers.fill(nullptr); }

struct Bus {
  std::vector<Attachment> devices;
  // The sources holding a line up besides its first (g_lines.first_holder) while it is up.
  std::array<std::vector<const void*>, kIrqLines> other_holders;
  // The vector a level-triggered IRQ was dropped at for want of a handler; it
  // stays dropped until its line goes low or the vector changes.
  std::array<std::optional<FarPointer>, kIrqLines> dropped;
  FloatingBus floating;
  PicPorts master_ports{g_pics.master};
  PicPorts slave_ports{g_pics.slave};
  // Devices whose line moves on by themselves (how many of them have
  // something to move is g_busy_lines); the devices' own, ResetPcBus leaves them.
  std::vector<BusDevice*> line_devices;
  // What g_port_slots points at.
  std::vector<pc_bus_detail::PortSlot> slots;
};

// The lines' levels, latches and holders, which a raise or fall by a sole holder
// changes inline (pc_bus.h).
constexpr pc_bus_detail::IrqLines& g_lines = pc_bus_detail::g_irq_lines;

// The lines that make a request now: a latched edge, or a high line on a
// level-triggered controller.
inline std::uint16_t RequestLines() {
  return g_lines.latched | (g_lines.levels & g_pics.level_triggered_lines);
}

void RebuildPortTable(Bus& bus);

Bus* NewBus() {
  Bus* const bus = new Bus;
  RebuildPortTable(*bus);
  return bus;
}

// Never destroyed: the exit chain closes ports through the bus after static
// objects are gone. Made before main, so a port access pays no guard.
Bus* const g_bus = NewBus();
Bus& TheBus() { return *g_bus; }

std::vector<InterruptHandler>& Handlers() {
  static auto* const handlers = new std::vector<InterruptHandler>;
  return *handlers;
}

void InstallCheckPoint() { SetInterruptFlagHook(&DeliverPendingInterrupts); }

// The check point is in place from the start of the run, and so is the watch
// on the vector table that keeps the handlers found at it current.
[[maybe_unused]] const bool g_check_point_installed =
    (InstallCheckPoint(), int86_detail::g_vector_changed = &ForgetHandlers, true);

std::uint8_t Bit(unsigned level) { return static_cast<std::uint8_t>(1u << level); }

bool LineHigh(std::uint8_t irq) { return (g_lines.levels & (1u << irq)) != 0; }

std::uint8_t VectorOf(std::uint8_t irq) {
  return irq < kIrqsPerPic ? static_cast<std::uint8_t>(g_pics.master.vector_base + irq)
                           : static_cast<std::uint8_t>(g_pics.slave.vector_base + irq - kIrqsPerPic);
}

// A raised line that has not been dropped at the vector it points to now.
bool Requesting(std::uint8_t irq) {
  if (!LineHigh(irq)) return false;
  Bus& bus = TheBus();
  auto& dropped = bus.dropped[irq];
  if (dropped && *dropped != GetVector(VectorOf(irq))) {
    dropped.reset();
    g_lines.dropped_lines = static_cast<std::uint16_t>(g_lines.dropped_lines & ~(1u << irq));
  }
  return !dropped;
}

// In fully nested mode a level is blocked by an in-service level of equal or higher priority.
bool BlockedByInService(const Pic& pic, unsigned level) {
  return (pic.in_service & static_cast<std::uint8_t>(Bit(level + 1) - 1)) != 0;
}

// The highest-priority level of a controller that may go to the processor now.
std::optional<unsigned> Candidate(const Pic& pic, std::uint8_t requests) {
  const auto open = static_cast<unsigned>(requests & ~pic.mask & 0xFF);
  if (open == 0) return std::nullopt;
  const auto level = static_cast<unsigned>(__builtin_ctz(open));  // the highest priority asking
  if (BlockedByInService(pic, level)) return std::nullopt;
  return level;
}

std::uint8_t LineLevels(std::uint8_t first_irq) {
  return static_cast<std::uint8_t>((g_lines.levels >> first_irq) & 0xFF);
}

// The raised lines of one controller, less those dropped at their vector. Runs
// at every port access while a line is up, so it looks at no line twice.
[[gnu::noinline]] std::uint8_t RequestsLessDropped(std::uint8_t first_irq, std::uint8_t requests,
                                                  std::uint8_t dropped) {
  for (auto pending = static_cast<std::uint8_t>(requests & dropped); pending != 0;
       pending = static_cast<std::uint8_t>(pending & (pending - 1))) {
    const auto level = static_cast<unsigned>(__builtin_ctz(pending));
    const auto irq = static_cast<std::uint8_t>(first_irq + level);
    if (TheBus().dropped[irq] && !Requesting(irq)) requests = static_cast<std::uint8_t>(requests & ~Bit(level));
  }
  return requests;
}

std::uint8_t LatchedEdges(std::uint8_t first_irq) {
  return static_cast<std::uint8_t>((g_lines.latched >> first_irq) & 0xFF);
}

const Pic& PicOf(std::uint8_t first_irq) { return first_irq < kIrqsPerPic ? g_pics.master : g_pics.slave; }

// The request register as a command-port read shows it.
std::uint8_t RequestRegister(std::uint8_t first_irq) {
  return PicOf(first_irq).level_triggered ? LineLevels(first_irq) : LatchedEdges(first_irq);
}

// The requests of one controller that may go to the processor. An edge is
// acknowledged once, so only a level-triggered line needs the dropped set.
inline std::uint8_t Requests(std::uint8_t first_irq) {
  if (!PicOf(first_irq).level_triggered) return LatchedEdges(first_irq);
  const std::uint8_t requests = LineLevels(first_irq);
  const auto dropped = static_cast<std::uint8_t>((g_lines.dropped_lines >> first_irq) & 0xFF);
  if ((requests & dropped) == 0) return requests;
  return RequestsLessDropped(first_irq, requests, dropped);
}

std::optional<unsigned> SlaveCandidate() { return Candidate(g_pics.slave, Requests(kIrqsPerPic)); }

// The master's request bits: its own lines, and the cascade line while the
// slave has an IRQ to offer. The slave's INT output, which drives IR2, falls
// at every acknowledge of it (the level it hands over goes in service and
// blocks itself and all below), so an edge latch on IR2 would hold nothing the
// level does not: IR2 is read as that level in either mode.
std::uint8_t MasterRequests(bool as_read) {
  std::uint8_t requests = as_read ? RequestRegister(0) : Requests(0);
  requests = static_cast<std::uint8_t>(requests & ~Bit(kCascadeIrq));
  if (SlaveCandidate()) requests |= Bit(kCascadeIrq);
  return requests;
}

constexpr int kNoIrq = -1;

// NextIrq with either controller level-triggered or a slave line requesting.
// The slave is looked at only while one of its lines makes a request.
[[gnu::noinline]] int NextIrqInFull() {
  const std::optional<unsigned> slave_level =
      (RequestLines() >> kIrqsPerPic) != 0 ? SlaveCandidate() : std::nullopt;
  auto requests = static_cast<std::uint8_t>(Requests(0) & ~Bit(kCascadeIrq));
  if (slave_level) requests |= Bit(kCascadeIrq);
  const std::optional<unsigned> level = Candidate(g_pics.master, requests);
  if (!level) return kNoIrq;
  if (*level != kCascadeIrq) return static_cast<int>(*level);
  return static_cast<int>(kIrqsPerPic + *slave_level);
}

// The IRQ the processor would be handed now, or kNoIrq.
inline int NextIrq() {
  // Both controllers edge-triggered, as a PC's BIOS leaves them, no slave
  // line requesting and nothing in service: the master's open latched edges
  // are all there is to rank. (The cascade line is never latched: IRQ 2 is
  // raised as IRQ 9.)
  const unsigned latched = g_lines.latched;
  if ((g_pics.level_triggered_lines | (latched >> kIrqsPerPic) | g_pics.master.in_service) == 0) {
    const auto open = static_cast<unsigned>(latched & ~g_pics.master.mask);
    return open == 0 ? kNoIrq : __builtin_ctz(open);
  }
  return NextIrqInFull();
}

void MarkInService(std::uint8_t irq) {
  if (irq < kIrqsPerPic) {
    g_pics.master.in_service |= Bit(irq);
  } else {
    g_pics.slave.in_service |= Bit(irq - kIrqsPerPic);
    g_pics.master.in_service |= Bit(kCascadeIrq);
  }
}

void EndOfInterrupt(Pic& pic, std::uint8_t command) {
  if ((command & kOcw2CommandMask) == PicCommand::NonSpecificEoi) {
    // The lowest set bit is the highest-priority level in service.
    pic.in_service = static_cast<std::uint8_t>(pic.in_service & (pic.in_service - 1));
  } else if ((command & kOcw2CommandMask) == PicCommand::SpecificEoi) {
    pic.in_service = static_cast<std::uint8_t>(pic.in_service & ~Bit(command & PicCommand::LevelMask));
  }
  // Rotation and priority commands are not used on the PC; they are ignored.
}

// The lines of a controller as bits of the bus's line words.
std::uint16_t LinesOf(const Pic& pic) { return &pic == &g_pics.master ? 0x00FF : 0xFF00; }

// ICW1 resets the edge sense latches as well: after initialisation a line must
// rise again to make a request (8259A data sheet, ICW1).
void Initialise(Pic& pic, std::uint8_t icw1) {
  const std::uint16_t lines = LinesOf(pic);
  pic.level_triggered = (icw1 & PicCommand::InitLevelTriggered) != 0;
  g_pics.level_triggered_lines = static_cast<std::uint16_t>(pic.level_triggered ? g_pics.level_triggered_lines | lines
                                                                             : g_pics.level_triggered_lines & ~lines);
  g_lines.latched = static_cast<std::uint16_t>(g_lines.latched & ~lines);
}

void WriteCommand(Pic& pic, std::uint8_t value) {
  if (value == PicCommand::NonSpecificEoi) {  // what every interrupt routine ends with
    EndOfInterrupt(pic, value);
  } else if ((value & PicCommand::Initialise) != 0) {
    Initialise(pic, value);
    pic.init = InitStep::Icw2;
    pic.expect_icw3 = (value & PicCommand::InitSingle) == 0;
    pic.expect_icw4 = (value & PicCommand::InitNeedsIcw4) != 0;
    pic.mask = 0;
    pic.in_service = 0;
    pic.read_in_service = false;
  } else if ((value & PicCommand::OcwSelect) == PicCommand::Ocw3) {
    if ((value & kOcw3ReadRegister) != 0) pic.read_in_service = (value & kOcw3SelectInService) != 0;
  } else {
    EndOfInterrupt(pic, value);
  }
}

void WriteData(Pic& pic, std::uint8_t value) {
  switch (pic.init) {
    case InitStep::None: pic.mask = value; return;
    case InitStep::Icw2:
      pic.vector_base = static_cast<std::uint8_t>(value & kVectorBaseMask);
      ForgetHandlers();
      pic.init = pic.expect_icw3 ? InitStep::Icw3 : (pic.expect_icw4 ? InitStep::Icw4 : InitStep::None);
      return;
    case InitStep::Icw3: pic.init = pic.expect_icw4 ? InitStep::Icw4 : InitStep::None; return;
    case InitStep::Icw4: pic.init = InitStep::None; return;
  }
}

std::uint8_t ReadPic(const Pic& pic, bool is_command) {
  if (!is_command) return pic.mask;
  if (pic.read_in_service) return pic.in_service;
  return &pic == &g_pics.master ? MasterRequests(true) : RequestRegister(kIrqsPerPic);
}


std::uint8_t PicPorts::In(std::uint16_t offset) { return ReadPic(pic_, offset == 0); }

void PicPorts::Out(std::uint16_t offset, std::uint8_t value) {
  if (offset == 0) {
    WriteCommand(pic_, value);
  } else {
    WriteData(pic_, value);
  }
}

// A command-port write, which finds its controller at its fixed address.
template <Pic Controllers::*kPic>
void OutCommand(BusDevice& /*device*/, std::uint16_t /*offset*/, std::uint8_t value) {
  WriteCommand(g_pics.*kPic, value);
}

BusDevice::PortHandlers PicPorts::HandlersAt(std::uint16_t offset) {
  if (offset == 0) {
    return {[](BusDevice& d, std::uint16_t) { return ReadPic(static_cast<PicPorts&>(d).pic_, true); },
            &pic_ == &g_pics.master ? &OutCommand<&Controllers::master> : &OutCommand<&Controllers::slave>};
  }
  return {[](BusDevice& d, std::uint16_t) { return ReadPic(static_cast<PicPorts&>(d).pic_, false); },
          [](BusDevice& d, std::uint16_t, std::uint8_t value) { WriteData(static_cast<PicPorts&>(d).pic_, value); }};
}

// A slot for `port` in the bus's slots, which has room for it.
void SetSlot(Bus& bus, std::uint32_t port, BusDevice& device, std::uint16_t base,
             BusDevice::PortHandlers handlers) {
  bus.slots.push_back(
      pc_bus_detail::PortSlot{&device, handlers.in, handlers.out, static_cast<std::uint16_t>(port - base)});
  pc_bus_detail::g_port_slots[port] = &bus.slots.back();
}

// Fills the port table from the attachments; the controllers' ports answer
// before any device attached there.
void RebuildPortTable(Bus& bus) {
  std::size_t slots = 1 + 4;  // the floating bus's and the controllers'
  for (const Attachment& a : bus.devices) slots += a.count;
  bus.slots.clear();
  bus.slots.reserve(slots);  // no slot moves while the table is filled
  const BusDevice::PortHandlers floating = bus.floating.HandlersAt(0);
  bus.slots.push_back(pc_bus_detail::PortSlot{&bus.floating, floating.in, floating.out, 0});
  std::fill(std::begin(pc_bus_detail::g_port_slots), std::end(pc_bus_detail::g_port_slots), &bus.slots.front());
  for (const Attachment& a : bus.devices) {
    for (unsigned offset = 0; offset < a.count && a.base + offset < pc_bus_detail::kPorts; ++offset) {
      SetSlot(bus, a.base + offset, *a.device, a.base, a.handlers[offset]);
    }
  }
  for (const std::uint16_t port : {PicPort::MasterCommand, PicPort::MasterMask}) {
    SetSlot(bus, port, bus.master_ports, PicPort::MasterCommand,
            bus.master_ports.HandlersAt(static_cast<std::uint16_t>(port - PicPort::MasterCommand)));
  }
  for (const std::uint16_t port : {PicPort::SlaveCommand, PicPort::SlaveMask}) {
    SetSlot(bus, port, bus.slave_ports, PicPort::SlaveCommand,
            bus.slave_ports.HandlersAt(static_cast<std::uint16_t>(port - PicPort::SlaveCommand)));
  }
}

void AdvanceLines() {
  if (pc_bus_detail::g_busy_lines == 0) return;
  if (BusDevice* const sole = g_pics.sole_line_device) {
    sole->AdvanceLine();
    return;
  }
  for (std::size_t i = 0; i < g_pics.line_device_count; ++i) g_pics.line_devices[i]->AdvanceLine();
}

void MirrorLineDevices(const Bus& bus) {
  g_pics.line_devices = bus.line_devices.data();
  g_pics.line_device_count = bus.line_devices.size();
  g_pics.sole_line_device = bus.line_devices.size() == 1 ? bus.line_devices.front() : nullptr;
}

// Clears the delivering state however the handler loop is left.
class DeliveringScope {
 public:
  DeliveringScope() { g_pics.delivering = true; }
  ~DeliveringScope() { g_pics.delivering = false; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;
};

}  // namespace

BusDevice::PortHandlers BusDevice::HandlersAt(std::uint16_t /*offset*/) {
  return {[](BusDevice& device, std::uint16_t offset) { return device.In(offset); },
          [](BusDevice& device, std::uint16_t offset, std::uint8_t value) { device.Out(offset, value); }};
}

void AttachDevice(std::uint16_t base, std::uint16_t count, BusDevice* device) {
  if (device == nullptr || count == 0) return;
  auto& devices = TheBus().devices;
  const unsigned end = static_cast<unsigned>(base) + count;
  std::erase_if(devices, [&](const Attachment& a) {
    const unsigned a_end = static_cast<unsigned>(a.base) + a.count;
    return a.base < end && base < a_end;
  });
  Attachment attachment{base, count, device, {}};
  attachment.handlers.reserve(count);
  for (std::uint16_t offset = 0; offset < count; ++offset) attachment.handlers.push_back(device->HandlersAt(offset));
  devices.push_back(std::move(attachment));
  RebuildPortTable(TheBus());
}

void DetachDevice(BusDevice* device) {
  std::erase_if(TheBus().devices, [&](const Attachment& a) { return a.device == device; });
  RebuildPortTable(TheBus());
}

void AddLineDevice(BusDevice* device) {
  TheBus().line_devices.push_back(device);
  MirrorLineDevices(TheBus());
}

void RemoveLineDevice(BusDevice* device) {
  std::erase(TheBus().line_devices, device);
  MirrorLineDevices(TheBus());
}


bool InterruptWaiting() { return InterruptsEnabled() && !g_pics.delivering && NextIrq() != kNoIrq; }


namespace {

// A line that falls before it is acknowledged takes its request with it: the
// request latch follows the line in both modes (8259A data sheet, "Edge and
// level triggered modes": the IR input must stay high until the first INTA).
// The chip would answer an acknowledge already under way with a default IR7;
// here acknowledge and delivery are one step at a check point, so the request
// is simply gone.
void LowerLine(Bus& bus, std::uint8_t irq) {
  g_lines.levels = static_cast<std::uint16_t>(g_lines.levels & ~(1u << irq));
  g_lines.latched = static_cast<std::uint16_t>(g_lines.latched & ~(1u << irq));
  if ((g_lines.dropped_lines & (1u << irq)) == 0) return;
  bus.dropped[irq].reset();
  g_lines.dropped_lines = static_cast<std::uint16_t>(g_lines.dropped_lines & ~(1u << irq));
}

// A line that is up, raised again or lowered while others may hold it.
[[gnu::noinline]] void SetHeldIrqLine(std::uint8_t irq, bool raised, const void* source) {
  Bus& bus = TheBus();
  auto& others = bus.other_holders[irq];
  const auto at = std::find(others.begin(), others.end(), source);
  if (raised) {
    if (g_lines.first_holder[irq] != source && at == others.end()) others.push_back(source);
    InstallCheckPoint();
  } else if (g_lines.first_holder[irq] == source) {
    if (others.empty()) {
      LowerLine(bus, irq);
    } else {
      g_lines.first_holder[irq] = others.back();
      others.pop_back();
    }
  } else if (at != others.end()) {
    others.erase(at);
  }
  g_lines.shared = static_cast<std::uint16_t>(others.empty() ? g_lines.shared & ~(1u << irq)
                                                             : g_lines.shared | (1u << irq));
}

}  // namespace

namespace pc_bus_detail {
void SetIrqLineInFull(std::uint8_t irq, bool raised, const void* source) {
  if (irq >= kIrqLines) return;
  if (irq == kCascadeIrq) irq = kRedirectedIrq2;
  Bus& bus = TheBus();
  if (!LineHigh(irq)) {
    if (!raised) return;
    g_lines.first_holder[irq] = source;
    g_lines.levels = static_cast<std::uint16_t>(g_lines.levels | (1u << irq));
    g_lines.latched = static_cast<std::uint16_t>(g_lines.latched | (1u << irq));  // the rising edge
    InstallCheckPoint();
  } else if (!raised && g_lines.first_holder[irq] == source && bus.other_holders[irq].empty()) {
    LowerLine(bus, irq);
  } else {
    SetHeldIrqLine(irq, raised, source);
  }
}
}  // namespace pc_bus_detail

FarPointer RegisterInterruptHandler(InterruptHandler handler) {
  auto& handlers = Handlers();
  auto at = std::find(handlers.begin(), handlers.end(), handler);
  if (at == handlers.end()) {
    if (handler == nullptr || handlers.size() >= kMaxHandlers) {
      std::fputs("RegisterInterruptHandler: no handler or no address left\n", stderr);
      std::abort();
    }
    handlers.push_back(handler);
    at = handlers.end() - 1;
  }
  InstallCheckPoint();
  return FarPointer{kHandlerSegment, static_cast<std::uint16_t>((at - handlers.begin()) * kHandlerSpacing)};
}

InterruptHandler HandlerAt(FarPointer address) {
  const auto& handlers = Handlers();
  if (address.segment != kHandlerSegment || address.offset % kHandlerSpacing != 0) return nullptr;
  const std::size_t index = address.offset / kHandlerSpacing;
  return index < handlers.size() ? handlers[index] : nullptr;
}

namespace {

// The handler at an acknowledged IRQ's vector, kept for the next delivery; an
// IRQ whose vector has none is dropped instead.
[[gnu::noinline]] InterruptHandler LookUpHandler(std::uint8_t irq) {
  const FarPointer vector = GetVector(VectorOf(irq));
  const InterruptHandler handler = HandlerAt(vector);
  if (handler != nullptr) {
    g_pics.handlers[irq] = handler;
  } else if ((g_pics.level_triggered_lines & (1u << irq)) != 0) {
    TheBus().dropped[irq] = vector;
    g_lines.dropped_lines = static_cast<std::uint16_t>(g_lines.dropped_lines | (1u << irq));
  }
  return handler;
}

}  // namespace

// Advances the busy lines and hands pending IRQs to their handlers one after
// another; a check point reached inside a handler returns at once and the loop
// picks up whatever became pending when the handler is done.
void DeliverPendingInterrupts() {
  if ((RequestLines() == 0 && pc_bus_detail::g_busy_lines == 0) || g_pics.delivering || !InterruptsEnabled()) return;
  const DeliveringScope scope;
  while (InterruptsEnabled()) {
    AdvanceLines();
    const int next = NextIrq();
    if (next == kNoIrq) return;
    const auto irq = static_cast<std::uint8_t>(next);
    g_lines.latched = static_cast<std::uint16_t>(g_lines.latched & ~(1u << irq));  // acknowledged: IRR reset
    InterruptHandler handler = g_pics.handlers[irq];
    if (handler == nullptr) {
      handler = LookUpHandler(irq);
      if (handler == nullptr) continue;
    }
    MarkInService(irq);
    SetInterruptFlag(false);
    handler();
    // IRET brings back the flag the interrupt found; this loop is the check
    // point that follows it.
    ReturnFromInterrupt();
  }
}

PicState CurrentPicState() {
  PicState state;
  state.master_mask = g_pics.master.mask;
  state.slave_mask = g_pics.slave.mask;
  state.master_in_service = g_pics.master.in_service;
  state.slave_in_service = g_pics.slave.in_service;
  state.master_request = MasterRequests(true);
  state.slave_request = RequestRegister(kIrqsPerPic);
  state.master_lines = LineLevels(0);
  state.slave_lines = LineLevels(kIrqsPerPic);
  return state;
}

void ResetPcBus() {
  Bus& bus = TheBus();
  g_pics.master = Pic{kMasterPowerOnMask, 0, kMasterVectorBase};
  g_pics.slave = Pic{kSlavePowerOnMask, 0, kSlaveVectorBase};
  ForgetHandlers();
  bus.devices.clear();
  RebuildPortTable(bus);
  std::fill(std::begin(g_lines.first_holder), std::end(g_lines.first_holder), nullptr);
  for (auto& others : bus.other_holders) others.clear();
  g_lines.levels = 0;
  g_lines.latched = 0;
  g_lines.shared = 0;
  g_pics.level_triggered_lines = 0;
  for (auto& dropped : bus.dropped) dropped.reset();
  g_lines.dropped_lines = 0;
  InstallCheckPoint();
  SetInterruptFlag(true);
}

}  // namespace platform
