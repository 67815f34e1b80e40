/*
 * Checks how an emulated PC serial chip behaves towards a driver on one side and a connected far
 * end on the other. The fixture puts a fresh Uart on the port bus and connects a far end that
 * records what it hears. Tests then drive the registers with In and Out, feed in bytes and line
 * levels directly, and compare the answers. A table of register scripts covers single behaviours,
 * and later tests run driver probes and whole interrupt routines. Those routines log to the shared
 * g_isr, which is reset before they are installed, and a single port access can run them before it
 * returns.
 */
#include "platform/uart.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/int86.h"
#include "platform/interrupt_flag.h"
#include "platform/pc_bus.h"

namespace {

using platform::Uart;
using platform::UartModel;
namespace Reg = platform::UartReg;
namespace Ier = platform::Ier;
namespace Iir = platform::Iir;
namespace Fcr = platform::Fcr;
namespace Lcr = platform::Lcr;
namespace Mcr = platform::Mcr;
namespace Lsr = platform::Lsr;
namespace Msr = platform::Msr;

constexpr std::uint16_t kBase = 0x3F8;
constexpr std::uint8_t kIrq = 4;
// Has to go with kIrq: the PC convention puts IRQ 0 of the master controller at vector 08h, so IRQ
// 4 arrives at 08h + 4 = 0Ch.
constexpr std::uint8_t kVector = 0x0C;
constexpr std::uint8_t kIdle = Lsr::ThrEmpty | Lsr::TransmitterEmpty;  // LSR with nothing received

// Values are compared as text so that a failure prints 61h, where gtest would print a std::uint8_t
// as a character. A byte needs four chars with the terminator, so the buffer has room, and
// snprintf cuts off anything longer.
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", value);
  return text;
}

const char* ModelName(UartModel model) {
  switch (model) {
    case UartModel::Uart8250B: return "8250B";
    case UartModel::Uart16450: return "16450";
    case UartModel::Uart16550: return "16550";
    case UartModel::Uart16550A: return "16550A";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a model is added without a name.
  return "?";
}
constexpr UartModel kAllModels[] = {UartModel::Uart8250B, UartModel::Uart16450, UartModel::Uart16550,
                                    UartModel::Uart16550A};

// Each callback appends to its own vector, so a test can check order and count as well as content.
// The two flags are the answers the UART gets when it asks, and a test may change them at any
// time.
class RecordingFarEnd : public platform::UartFarEnd {
 public:
  void Transmit(std::uint8_t byte) override { sent.push_back(byte); }
  bool ReadyToTransmit() const override { return room; }
  bool Paces() const override { return paces; }
  void ModemControl(bool dtr, bool rts) override { lines.emplace_back(dtr, rts); }
  void LineSettings(std::uint16_t divisor, std::uint8_t format) override { settings.emplace_back(divisor, format); }
  void LineBreak(bool on) override { breaks.push_back(on); }
  // The UART is not told when this changes. Scripts that set it back to true therefore read LSR
  // next, and that read is where the held bytes move on.
  bool room = true;
  bool paces = true;  // false: a far end that takes every byte as it comes, never asked for room
  std::vector<std::uint8_t> sent;
  std::vector<std::pair<bool, bool>> lines;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> settings;
  std::vector<bool> breaks;
};

// Goes through the bus, so besides reading the register it is a point where a pending interrupt
// can be delivered. The cast is needed because the sum of two 16-bit values is an int.
std::uint8_t In(std::uint16_t reg) { return platform::inb(static_cast<std::uint16_t>(kBase + reg)); }
void Out(std::uint16_t reg, std::uint8_t value) { platform::outb(static_cast<std::uint16_t>(kBase + reg), value); }

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ResetPcBus(); }
  void TearDown() override {
    // The UART has to go first: it holds a pointer to far_end_, which is declared after uart_ and
    // would otherwise be destroyed before it. The vector and the bus are cleared once no device
    // can raise its line.
    uart_.reset();
    platform::SetVector(kVector, platform::FarPointer{});
    platform::ResetPcBus();
  }
  Uart& Make(UartModel model, bool far_end_paces = true) {
    // Destroys the old UART before the new one is built. The assignment alone would construct the
    // new one first, and two devices would then share the IRQ line for a moment.
    uart_.reset();
    uart_ = std::make_unique<Uart>(model, kIrq);
    platform::AttachDevice(kBase, Reg::Count, uart_.get());
    // Clears the records in place, so the address handed to Connect stays the same and a test
    // starts with empty vectors. References to an earlier UART are dead after Make, since the old
    // object is gone.
    far_end_ = RecordingFarEnd{};
    far_end_.paces = far_end_paces;
    uart_->Connect(&far_end_);
    return *uart_;
  }
  std::unique_ptr<Uart> uart_;
  RecordingFarEnd far_end_;
};

// ---- register scripts -------------------------------------------------------

enum class Op { Write, Read, Receive, ReceiveError, Lines, Ready, Room, Flag, Sent, Irq, Plug };
// How the fields are read depends on op: value is what goes in and expect is what must come out.
// The helpers below fill in the right ones, so scripts don't build a Step by hand.
struct Step {
  Op op;
  std::uint16_t reg = 0;
  std::uint8_t value = 0;
  std::uint8_t expect = 0;
};
Step W(std::uint16_t reg, std::uint8_t value) { return {Op::Write, reg, value, 0}; }
Step R(std::uint16_t reg, std::uint8_t expect) { return {Op::Read, reg, 0, expect}; }
Step Rx(std::uint8_t byte) { return {Op::Receive, 0, byte, 0}; }
// The exception among the steps: expect carries the LSR error bits that go in with the byte, not a
// result to compare.
Step RxErr(std::uint8_t byte, std::uint8_t errors) { return {Op::ReceiveError, 0, byte, errors}; }
Step Lines(std::uint8_t levels) { return {Op::Lines, 0, levels, 0}; }
Step Ready(bool ready) { return {Op::Ready, 0, 0, static_cast<std::uint8_t>(ready)}; }
Step Room(bool room) { return {Op::Room, 0, static_cast<std::uint8_t>(room), 0}; }  // the far end takes bytes
Step Flag(bool on) { return {Op::Flag, 0, static_cast<std::uint8_t>(on), 0}; }      // the interrupt flag
// Counts the bytes since the UART was made, not since the previous step, so a script that sends
// one byte and then another checks Sent(1) and then Sent(2).
Step Sent(std::uint8_t count) { return {Op::Sent, 0, 0, count}; }                    // bytes the far end has
Step Irq(bool raised) { return {Op::Irq, 0, 0, static_cast<std::uint8_t>(raised)}; }  // the IRQ line's level
Step Plug(bool in) { return {Op::Plug, 0, static_cast<std::uint8_t>(in), 0}; }         // the far end connected

struct Script {
  const char* name;
  UartModel model;
  std::vector<Step> steps;
};

// How a script reaches the registers: through the bus's ports, which answer
// each register directly, or through the UART's own In and Out followed by
// the check point a port access makes.
enum class Route { Ports, DeviceInOut };

// Runs the steps in order and does not stop at a mismatch, because the checks are EXPECTs. One
// wrong step can thus make later ones fail too, so the first reported step is the one to look at.
void RunScript(Uart& uart, RecordingFarEnd& far_end, const std::vector<Step>& steps, Route route) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Steps are numbered from 1 in the failure message, so "step 3" is the third entry in the
    // script's braces.
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.op) {
      case Op::Write:
        if (route == Route::Ports) {
          Out(s.reg, s.value);
        } else {
          uart.Out(s.reg, s.value);
          // Outside the bus nothing looks for interrupts after a register access, so the direct
          // route asks for that itself and keeps both routes comparable.
          platform::DeliverPendingInterrupts();
        }
        break;
      case Op::Read: {
        // The value is taken before interrupts are delivered, so the comparison is with what the
        // register held at the moment of the read.
        const std::uint8_t got = route == Route::Ports ? In(s.reg) : uart.In(s.reg);
        if (route == Route::DeviceInOut) platform::DeliverPendingInterrupts();
        EXPECT_EQ(Hex(got), Hex(s.expect)) << "reading +" << s.reg;
        break;
      }
      case Op::Receive: uart.Receive(s.value); break;
      // Here expect holds the error bits, as RxErr stored them.
      case Op::ReceiveError: uart.ReceiveWithError(s.value, s.expect); break;
      case Op::Lines: uart.SetModemInputs(s.value); break;
      case Op::Ready: EXPECT_EQ(uart.ReadyToReceive(), s.expect != 0); break;
      case Op::Room: far_end.room = s.value != 0; break;
      case Op::Flag: platform::SetInterruptFlag(s.value != 0); break;
      case Op::Sent: EXPECT_EQ(far_end.sent.size(), s.expect) << "bytes at the far end"; break;
      case Op::Irq: EXPECT_EQ(uart.IrqRaised(), s.expect != 0) << "the IRQ line"; break;
      // Unplugging passes a null far end, which the UART has to accept; plugging in again uses the
      // same recorder, so earlier bytes still count in Sent.
      case Op::Plug: uart.Connect(s.value != 0 ? &far_end : nullptr); break;
    }
  }
}

TEST_F(UartTest, RegisterScripts) {
  // Each script starts on a new UART: eight data bits, divisor 1, DTR and RTS up, IER 0 and the
  // transmitter empty. The sizes in the FIFO scripts can be counted out: on the 16550A with no
  // room, byte 0 goes to the shift register, bytes 1 to 16 fill the 16-byte FIFO and byte 17 is
  // lost, hence Sent(17) after 18 writes. The 16550 holds one byte behind the shift register, so
  // of three writes two arrive.
  const Script scripts[] = {
      {"IIR reports line status, then received data, then THR empty, then modem status",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::All), RxErr('a', Lsr::Parity), Lines(Msr::Cts), R(Reg::Iir, Iir::LineStatus),
        R(Reg::Lsr, Lsr::DataReady | Lsr::Parity | kIdle), R(Reg::Iir, Iir::ReceivedData), R(Reg::Rbr, 'a'),
        R(Reg::Iir, Iir::TransmitterEmpty), R(Reg::Iir, Iir::ModemStatus), R(Reg::Msr, Msr::Cts | Msr::DeltaCts),
        R(Reg::Iir, Iir::NonePending)}},
      {"reading LSR clears the line-status interrupt and the error bits",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::LineStatus), RxErr('b', Lsr::Framing), R(Reg::Iir, Iir::LineStatus),
        R(Reg::Lsr, Lsr::DataReady | Lsr::Framing | kIdle), R(Reg::Iir, Iir::NonePending),
        R(Reg::Lsr, Lsr::DataReady | kIdle), R(Reg::Rbr, 'b'), R(Reg::Lsr, kIdle)}},
      {"reading LSR lowers the IRQ line its error raised",
       UartModel::Uart16550A,
       {W(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2), W(Reg::Ier, Ier::LineStatus), Irq(false),
        RxErr('c', Lsr::Overrun), Irq(true), R(Reg::Lsr, Lsr::DataReady | Lsr::Overrun | kIdle), Irq(false),
        R(Reg::Iir, Iir::NonePending)}},
      {"reading RBR takes the byte; an empty receiver answers the last one",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::ReceivedData), Rx('x'), R(Reg::Iir, Iir::ReceivedData), R(Reg::Lsr, Lsr::DataReady | kIdle),
        R(Reg::Rbr, 'x'), R(Reg::Iir, Iir::NonePending), R(Reg::Lsr, kIdle), R(Reg::Rbr, 'x')}},
      {"THR empty is pending when enabled, cleared by reading IIR, pending again after THR or IER writes",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::TransmitterEmpty), R(Reg::Iir, Iir::TransmitterEmpty), R(Reg::Iir, Iir::NonePending),
        W(Reg::Thr, 'q'), R(Reg::Iir, Iir::TransmitterEmpty), R(Reg::Iir, Iir::NonePending), W(Reg::Ier, 0),
        R(Reg::Iir, Iir::NonePending), W(Reg::Ier, Ier::TransmitterEmpty), R(Reg::Iir, Iir::TransmitterEmpty)}},
      {"the IRQ line rises again once the written byte has left", UartModel::Uart16450,
       {W(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2), W(Reg::Ier, Ier::TransmitterEmpty),
        R(Reg::Iir, Iir::TransmitterEmpty), Irq(false), W(Reg::Thr, 'a'), Sent(1), Irq(true),
        R(Reg::Iir, Iir::TransmitterEmpty), Irq(false)}},
      {"a byte waits in the shift register while the far end has no room; THR takes one more, then none",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::TransmitterEmpty), R(Reg::Iir, Iir::TransmitterEmpty), Room(false), W(Reg::Thr, 'a'),
        R(Reg::Lsr, Lsr::ThrEmpty), R(Reg::Iir, Iir::TransmitterEmpty), W(Reg::Thr, 'b'), R(Reg::Lsr, 0),
        R(Reg::Iir, Iir::NonePending), W(Reg::Thr, 'c'), Sent(0), Room(true), R(Reg::Lsr, kIdle), Sent(2),
        R(Reg::Iir, Iir::TransmitterEmpty), R(Reg::Iir, Iir::NonePending)}},
      {"with the flag off a written byte waits for an LSR read; IIR and IER see THR full until then",
       UartModel::Uart8250B,
       {W(Reg::Ier, Ier::TransmitterEmpty), R(Reg::Iir, Iir::TransmitterEmpty), Flag(false), W(Reg::Thr, 'a'),
        R(Reg::Iir, Iir::NonePending), W(Reg::Ier, Ier::TransmitterEmpty), R(Reg::Iir, Iir::NonePending), Sent(0),
        R(Reg::Lsr, kIdle), Sent(1), R(Reg::Iir, Iir::TransmitterEmpty)}},
      {"16550: with its FIFO on and the flag off the holding register takes one byte and loses the next",
       UartModel::Uart16550,
       {W(Reg::Fcr, Fcr::Enable), Flag(false), W(Reg::Thr, 1), W(Reg::Thr, 2), Sent(0), R(Reg::Lsr, kIdle),
        Sent(1)}},
      {"a byte held when a break starts is lost, and so is one written during it", UartModel::Uart16450,
       {Flag(false), W(Reg::Thr, 'a'), W(Reg::Lcr, Lcr::EightDataBits | Lcr::Break), W(Reg::Thr, 'b'),
        R(Reg::Lsr, kIdle), Sent(0), W(Reg::Lcr, Lcr::EightDataBits), W(Reg::Thr, 'c'), R(Reg::Lsr, kIdle),
        Sent(1)}},
      {"a byte held when loopback starts comes back to the receiver", UartModel::Uart16450,
       {Flag(false), W(Reg::Thr, 'a'), W(Reg::Mcr, Mcr::Loop | Mcr::Dtr | Mcr::Rts),
        R(Reg::Lsr, Lsr::DataReady | kIdle), Sent(0), R(Reg::Rbr, 'a'), W(Reg::Mcr, Mcr::Dtr | Mcr::Rts),
        W(Reg::Thr, 'b'), R(Reg::Lsr, kIdle), Sent(1)}},
      {"with no far end the bytes go nowhere and the transmitter empties; plugged in again it gets them",
       UartModel::Uart16550A,
       {Plug(false), W(Reg::Thr, 'a'), R(Reg::Lsr, kIdle), Flag(false), W(Reg::Thr, 'b'), Plug(true),
        R(Reg::Lsr, kIdle), Sent(1), Flag(true), W(Reg::Thr, 'c'), Sent(2)}},
      {"with the flag off the bytes written go out before a change of DTR or RTS", UartModel::Uart16450,
       {Flag(false), W(Reg::Thr, 'a'), Sent(0), W(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2), Sent(0),
        W(Reg::Mcr, Mcr::Rts), Sent(1)}},
      {"16550A: the transmit FIFO holds 16 bytes behind the shift register", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), Room(false), W(Reg::Thr, 0), W(Reg::Thr, 1), W(Reg::Thr, 2), W(Reg::Thr, 3),
        W(Reg::Thr, 4), W(Reg::Thr, 5), W(Reg::Thr, 6), W(Reg::Thr, 7), W(Reg::Thr, 8), W(Reg::Thr, 9),
        W(Reg::Thr, 10), W(Reg::Thr, 11), W(Reg::Thr, 12), W(Reg::Thr, 13), W(Reg::Thr, 14), W(Reg::Thr, 15),
        R(Reg::Lsr, 0), W(Reg::Thr, 16), W(Reg::Thr, 17), Room(true), R(Reg::Lsr, kIdle), Sent(17)}},
      {"16550A: clearing the transmit FIFO empties it but not the shift register", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), W(Reg::Ier, Ier::TransmitterEmpty),
        R(Reg::Iir, Iir::FifoEnabled | Iir::TransmitterEmpty), Room(false), W(Reg::Thr, 'a'), W(Reg::Thr, 'b'),
        W(Reg::Thr, 'c'), R(Reg::Iir, Iir::FifoEnabled | Iir::NonePending), R(Reg::Lsr, 0),
        W(Reg::Fcr, Fcr::Enable | Fcr::ClearTransmit), R(Reg::Lsr, Lsr::ThrEmpty),
        R(Reg::Iir, Iir::FifoEnabled | Iir::TransmitterEmpty), Room(true), R(Reg::Lsr, kIdle), Sent(1)}},
      {"16550A: turning the FIFO off empties it", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), Room(false), W(Reg::Thr, 'a'), W(Reg::Thr, 'b'), W(Reg::Thr, 'c'),
        W(Reg::Fcr, 0), R(Reg::Lsr, Lsr::ThrEmpty), Room(true), R(Reg::Lsr, kIdle), Sent(1)}},
      {"16550: with its FIFO on the transmitter still holds one byte behind the shift register",
       UartModel::Uart16550,
       {W(Reg::Fcr, Fcr::Enable), Room(false), W(Reg::Thr, 1), W(Reg::Thr, 2), W(Reg::Thr, 3), R(Reg::Lsr, 0),
        Room(true), R(Reg::Lsr, kIdle), Sent(2)}},
      {"an IIR read that reports a higher source leaves THR empty pending",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::ReceivedData | Ier::TransmitterEmpty), Rx('1'), R(Reg::Iir, Iir::ReceivedData),
        R(Reg::Iir, Iir::ReceivedData), R(Reg::Rbr, '1'), R(Reg::Iir, Iir::TransmitterEmpty),
        R(Reg::Iir, Iir::NonePending)}},
      {"IER 0 lowers the IRQ line and leaves THR empty pending; IER written back raises it again",
       UartModel::Uart16550A,
       {W(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2), W(Reg::Ier, Ier::TransmitterEmpty), Irq(true),
        W(Reg::Ier, 0xF0), R(Reg::Ier, 0), Irq(false), R(Reg::Iir, Iir::NonePending),
        W(Reg::Ier, Ier::TransmitterEmpty), Irq(true), R(Reg::Iir, Iir::TransmitterEmpty), Irq(false)}},
      {"with DLAB set a 0 written to +1 goes to the divisor latch, not to IER", UartModel::Uart16450,
       {W(Reg::Ier, Ier::ReceivedData), W(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits), W(Reg::Dlm, 0x12),
        W(Reg::Dlm, 0), R(Reg::Dlm, 0), W(Reg::Lcr, Lcr::EightDataBits), R(Reg::Ier, Ier::ReceivedData)}},
      {"reading MSR clears the delta bits and the modem-status interrupt",
       UartModel::Uart16450,
       {W(Reg::Ier, Ier::ModemStatus), Lines(Msr::Cts | Msr::Dcd), R(Reg::Iir, Iir::ModemStatus),
        R(Reg::Msr, Msr::Cts | Msr::Dcd | Msr::DeltaCts | Msr::DeltaDcd), R(Reg::Iir, Iir::NonePending),
        R(Reg::Msr, Msr::Cts | Msr::Dcd)}},
      {"delta bits stay until MSR is read, also when the line goes back; RI counts its trailing edge",
       UartModel::Uart16550A,
       {Lines(Msr::Dsr), Lines(0), R(Reg::Msr, Msr::DeltaDsr), R(Reg::Msr, 0), Lines(Msr::Ri), R(Reg::Msr, Msr::Ri),
        Lines(0), R(Reg::Msr, Msr::TrailingRi), Lines(Msr::Dcd | Msr::Cts), Lines(Msr::Dcd),
        R(Reg::Msr, Msr::Dcd | Msr::DeltaDcd | Msr::DeltaCts)}},
      {"sources IER does not enable never show in IIR",
       UartModel::Uart16550A,
       {W(Reg::Ier, 0), RxErr('c', Lsr::Parity), Lines(Msr::Cts), R(Reg::Iir, Iir::NonePending),
        W(Reg::Ier, Ier::ModemStatus), R(Reg::Iir, Iir::ModemStatus)}},
      {"a second byte in the holding register is an overrun that keeps the newest byte",
       UartModel::Uart16450,
       {Ready(true), Rx('a'), Ready(false), Rx('b'), R(Reg::Lsr, Lsr::DataReady | Lsr::Overrun | kIdle),
        R(Reg::Lsr, Lsr::DataReady | kIdle), R(Reg::Rbr, 'b'), R(Reg::Lsr, kIdle), Ready(true)}},
      {"an overrun raises the line-status interrupt",
       UartModel::Uart8250B,
       {W(Reg::Ier, Ier::LineStatus | Ier::ReceivedData), Rx('a'), Rx('b'), R(Reg::Iir, Iir::LineStatus),
        R(Reg::Lsr, Lsr::DataReady | Lsr::Overrun | kIdle), R(Reg::Iir, Iir::ReceivedData)}},
      {"a break arrives as a zero character with Break and Framing",
       UartModel::Uart16450,
       {RxErr(0, Lsr::Break | Lsr::Framing), R(Reg::Lsr, Lsr::DataReady | Lsr::Break | Lsr::Framing | kIdle),
        R(Reg::Rbr, 0)}},
      {"DLAB puts the divisor latch at +0 and +1, and only there",
       UartModel::Uart16550A,
       {R(Reg::Lcr, Lcr::EightDataBits), W(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits), R(Reg::Dll, 1), R(Reg::Dlm, 0),
        W(Reg::Dll, 0x30), W(Reg::Dlm, 0x01), R(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits),
        W(Reg::Lcr, Lcr::EightDataBits), W(Reg::Ier, Ier::ReceivedData), R(Reg::Ier, Ier::ReceivedData),
        W(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits), R(Reg::Dll, 0x30), R(Reg::Dlm, 0x01),
        W(Reg::Lcr, Lcr::EightDataBits), R(Reg::Ier, Ier::ReceivedData)}},
      {"bits the registers do not have read 0",
       UartModel::Uart16550A,
       {W(Reg::Ier, 0xFF), R(Reg::Ier, Ier::All), W(Reg::Mcr, 0xEB), R(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2),
        R(Reg::Iir, Iir::TransmitterEmpty)}},
      {"8250B: writes to the scratch register are lost", UartModel::Uart8250B,
       {W(Reg::Scr, 0xF0), R(Reg::Scr, platform::kFloatingBus)}},
      {"16450: the scratch register keeps its value", UartModel::Uart16450,
       {W(Reg::Scr, 0xF0), R(Reg::Scr, 0xF0), W(Reg::Scr, 0x5A), R(Reg::Scr, 0x5A)}},
      {"16450: FIFO control writes are ignored", UartModel::Uart16450,
       {W(Reg::Fcr, 0xC1), R(Reg::Iir, Iir::NonePending), Rx('a'), Ready(false)}},
      {"16550: the FIFO shows in IIR 7-6 = 10 but the receiver keeps one byte",
       UartModel::Uart16550,
       {W(Reg::Fcr, 0xC1), R(Reg::Iir, Iir::Fifo16550 | Iir::NonePending), Rx('a'), Ready(false), W(Reg::Fcr, 0x00),
        R(Reg::Iir, Iir::NonePending)}},
      {"16550A: IIR 7-6 = 11 while the FIFO is on", UartModel::Uart16550A,
       {W(Reg::Fcr, 0xC1), R(Reg::Iir, Iir::FifoEnabled | Iir::NonePending), W(Reg::Fcr, 0x01), W(Reg::Fcr, 0x00),
        R(Reg::Iir, Iir::NonePending)}},
      {"16550A: FCR without the enable bit turns the FIFO off, whatever its trigger bits", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable | Fcr::Trigger1), W(Reg::Fcr, Fcr::Trigger14), W(Reg::Ier, Ier::ReceivedData),
        Rx('a'), R(Reg::Iir, Iir::ReceivedData), Ready(false)}},
      {"16550A: a line error reaches LSR when its character is next in the FIFO",
       UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), Rx('a'), RxErr('b', Lsr::Parity), R(Reg::Lsr, Lsr::DataReady | Lsr::FifoError | kIdle),
        R(Reg::Rbr, 'a'), R(Reg::Lsr, Lsr::DataReady | Lsr::Parity | Lsr::FifoError | kIdle), R(Reg::Rbr, 'b'),
        R(Reg::Lsr, kIdle)}},
      {"16550A: a full FIFO keeps its bytes and loses the new one", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), Rx(1), Rx(2), Rx(3), Rx(4), Rx(5), Rx(6), Rx(7), Rx(8), Rx(9), Rx(10), Rx(11), Rx(12),
        Rx(13), Rx(14), Rx(15), Ready(true), Rx(16), Ready(false), Rx(17),
        R(Reg::Lsr, Lsr::DataReady | Lsr::Overrun | kIdle), R(Reg::Rbr, 1), Ready(true)}},
      {"16550A: clearing the receive FIFO, and turning the FIFO off, drop what waits", UartModel::Uart16550A,
       {W(Reg::Fcr, Fcr::Enable), Rx('a'), Rx('b'), W(Reg::Fcr, Fcr::Enable | Fcr::ClearReceive),
        R(Reg::Lsr, kIdle), Rx('c'), W(Reg::Fcr, 0), R(Reg::Lsr, kIdle)}},
      {"loopback: THR comes back to the receiver and MSR shows the outputs", UartModel::Uart16550A,
       {Lines(Msr::Dcd), R(Reg::Msr, Msr::Dcd | Msr::DeltaDcd), W(Reg::Mcr, Mcr::Loop | Mcr::Dtr | Mcr::Rts | Mcr::Out1),
        R(Reg::Msr, Msr::Cts | Msr::Dsr | Msr::Ri | Msr::DeltaCts | Msr::DeltaDsr | Msr::DeltaDcd), Ready(false),
        W(Reg::Thr, 'z'), R(Reg::Lsr, Lsr::DataReady | kIdle), R(Reg::Rbr, 'z'), W(Reg::Mcr, Mcr::Dtr | Mcr::Rts),
        R(Reg::Msr, Msr::Dcd | Msr::DeltaCts | Msr::DeltaDsr | Msr::DeltaDcd | Msr::TrailingRi)}},
  };
  // Every script that leaves the far end room also runs against a far end
  // that never paces, which the UART hands its bytes without asking.
  const auto takes_room = [](const Script& script) {
    // A Room step only means something to a far end that is asked for room. One that doesn't pace
    // would get its bytes at once, and the Sent(0) and LSR checks made while there is no room
    // would fail.
    return std::any_of(script.steps.begin(), script.steps.end(), [](const Step& s) { return s.op == Op::Room; });
  };
  // A script without Room steps runs four times, for both kinds of far end and both routes; one
  // with Room steps runs twice, only against the pacing far end.
  for (const bool paces : {true, false}) {
    for (const Route route : {Route::Ports, Route::DeviceInOut}) {
      for (const Script& script : scripts) {
        if (!paces && takes_room(script)) continue;
        // Names the script, model, route and kind of far end, since the same steps run several
        // times and the step number alone would not tell the runs apart.
        SCOPED_TRACE(std::string(script.name) + " (" + ModelName(script.model) + ")" +
                     (route == Route::Ports ? ", through the ports" : ", through In and Out") +
                     (paces ? "" : ", to a far end that never paces"));
        // Make resets far_end_ in place, so the reference passed beside it names the recorder of
        // this run whichever argument is evaluated first.
        RunScript(Make(script.model, paces), far_end_, script.steps, route);
        // Several scripts end with the interrupt flag off, and Make does not touch it. Left off,
        // the next script's written bytes would wait for an LSR read instead of going out at once.
        platform::SetInterruptFlag(true);
      }
    }
  }
}

// ---- the driver's probes ------------------------------------------------------

bool PresenceTestsPass() {
  // These bits exist in none of the models and read 0, so an open bus that answers FFh fails at
  // once. The IIR mask leaves out bits 7-6, because a FIFO that is on shows there and must not
  // fail the test.
  if ((In(Reg::Ier) & 0xF0) != 0 || (In(Reg::Iir) & 0x30) != 0 || (In(Reg::Mcr) & 0xE0) != 0) return false;
  // The register must also take a write: 0 is stored and read back before the old value returns.
  // Writing the old value back matters beyond tidiness, as it makes THR empty pending again, which
  // the IIR read above may have cleared.
  const std::uint8_t saved = In(Reg::Ier);
  Out(Reg::Ier, 0);
  const bool zero = In(Reg::Ier) == 0;
  Out(Reg::Ier, saved);
  return zero;
}

// The classification the driver runs: 0 none, 1 8250B, 2 8250A/16450, 3 16550, 4 16550A.
int Classify() {
  // Each step rules out one kind, and the order counts: the FIFO question is put only to a chip
  // that has shown it is there and has a scratch register.
  if (!PresenceTestsPass()) return 0;
  const std::uint8_t saved = In(Reg::Scr);
  Out(Reg::Scr, 0xF0);
  // A chip that loses the scratch value is done here, before FCR is touched, and there is no
  // scratch value to put back.
  if (In(Reg::Scr) != 0xF0) return 1;
  Out(Reg::Scr, saved);
  // Has to be read before the FCR write, as it tells whether the FIFO was on already when the
  // probe began.
  const std::uint8_t old_iir = In(Reg::Iir);
  Out(Reg::Fcr, 0xC1);
  const std::uint8_t new_iir = In(Reg::Iir);
  // Turns the FIFO off again unless both bits were set beforehand. On a 16550A at rest, IIR goes
  // from 01h to C1h, so the FIFO was off and the two writes leave it off.
  if ((old_iir & 0xC0) != 0xC0) {
    Out(Reg::Fcr, 0x01);
    Out(Reg::Fcr, 0x00);
  }
  // Bits 7-6 alone decide: 01h gives 0 for a chip without a FIFO, 81h gives 2 for the 16550 and
  // C1h gives 3 for the 16550A. A pattern of 01 belongs to no known kind and gives -1, which
  // matches no row.
  switch (new_iir >> 6) {
    case 0: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return -1;
  }
}

// Runs the probe twice on each model, so it must give the right answer and also leave nothing
// behind that changes the next answer.
TEST_F(UartTest, TheDriversClassificationFindsEachModelAndLeavesTheFifoOff) {
  const struct Row {
    UartModel model;
    int kind;
  } rows[] = {{UartModel::Uart8250B, 1}, {UartModel::Uart16450, 2}, {UartModel::Uart16550, 3}, {UartModel::Uart16550A, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(ModelName(row.model));
    Make(row.model);
    // A known scratch value is planted so the check after the probe can tell whether it was put
    // back. The 8250B is left out because it keeps no such value.
    if (row.model != UartModel::Uart8250B) Out(Reg::Scr, 0x3C);
    EXPECT_EQ(Classify(), row.kind);
    // FifoEnabled covers both bits 7 and 6, so this also catches the 16550's pattern of 10.
    EXPECT_EQ(In(Reg::Iir) & Iir::FifoEnabled, 0);
    if (row.model != UartModel::Uart8250B) {
      EXPECT_EQ(Hex(In(Reg::Scr)), Hex(0x3C));
    }
    EXPECT_EQ(Classify(), row.kind);  // again, from the state the first run left
  }
  // Nothing detaches the device by hand, so this also checks that a destroyed UART gives up its
  // ports; the probe must then find no chip.
  uart_.reset();
  EXPECT_EQ(Classify(), 0);  // nothing at the address
}

// The probe has to work on a busy chip as well as a fresh one, so it runs a second time with
// sources enabled, the FIFO asked for, a byte waiting and a modem line changed.
TEST_F(UartTest, EveryModelPassesThePresenceTestsFromAnyStateTheDriverLeaves) {
  for (UartModel model : kAllModels) {
    SCOPED_TRACE(ModelName(model));
    Make(model);
    EXPECT_TRUE(PresenceTestsPass());
    Out(Reg::Ier, 0xFF);
    Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
    Out(Reg::Fcr, 0xC1);
    uart_->Receive('a');
    uart_->SetModemInputs(Msr::Cts);
    EXPECT_TRUE(PresenceTestsPass());
    EXPECT_EQ(In(Reg::Ier), Ier::All);  // the saved value went back
  }
}

// ---- the receive FIFO ---------------------------------------------------------

TEST_F(UartTest, FifoTriggerLevelsDecideBetweenReceivedDataAndTimeOut) {
  // With a trigger of n, the first n - 1 bytes must show as a time-out and the nth as received
  // data. For trigger 4 the bytes B, C and D give the time-out, and the exclamation mark makes it
  // received data.
  const struct Row {
    std::uint8_t code;
    std::size_t level;
  } rows[] = {{Fcr::Trigger1, 1}, {Fcr::Trigger4, 4}, {Fcr::Trigger8, 8}, {Fcr::Trigger14, 14}};
  for (const Row& row : rows) {
    SCOPED_TRACE("trigger " + std::to_string(row.level));
    Uart& uart = Make(UartModel::Uart16550A);
    Out(Reg::Fcr, static_cast<std::uint8_t>(Fcr::Enable | row.code));
    Out(Reg::Ier, Ier::ReceivedData);
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 1; i < row.level; ++i) {
      sent.push_back(static_cast<std::uint8_t>('A' + i));
      uart.Receive(sent.back());
    }
    // With trigger 1 nothing has been received yet, so there is no time-out to look for. For the
    // others the time-out must show straight away, with no time passing.
    if (row.level > 1) {
      EXPECT_EQ(Hex(In(Reg::Iir)), Hex(Iir::FifoEnabled | Iir::CharacterTimeout));
    }
    sent.push_back('!');
    uart.Receive('!');
    EXPECT_EQ(Hex(In(Reg::Iir)), Hex(Iir::FifoEnabled | Iir::ReceivedData));
    // Drain as the driver does: RBR while LSR shows data.
    std::vector<std::uint8_t> got;
    // The first RBR read needs no LSR check, because IIR has just reported data. The loop ends
    // when LSR shows the receiver empty, and comparing the two vectors then checks order, count
    // and content together.
    do {
      got.push_back(In(Reg::Rbr));
    } while ((In(Reg::Lsr) & Lsr::DataReady) != 0);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(Hex(In(Reg::Iir)), Hex(Iir::FifoEnabled | Iir::NonePending));
  }
}

// The receiver is ready only while RTS is up and there is room for another byte. The room column
// gives how many bytes each setup takes before it refuses: one, except for the 16550A with its
// FIFO on.
TEST_F(UartTest, ReadyToReceiveFollowsRtsAndRoom) {
  const struct Row {
    const char* name;
    UartModel model;
    bool fifo;
    std::size_t room;
  } rows[] = {
      {"8250B", UartModel::Uart8250B, false, 1},      {"16450", UartModel::Uart16450, false, 1},
      {"16550 with FIFO", UartModel::Uart16550, true, 1}, {"16550A without FIFO", UartModel::Uart16550A, false, 1},
      {"16550A with FIFO", UartModel::Uart16550A, true, platform::kReceiveFifoSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Uart& uart = Make(row.model);
    if (row.fifo) Out(Reg::Fcr, Fcr::Enable);
    EXPECT_TRUE(uart.ReadyToReceive());  // RTS is up as the line was left
    Out(Reg::Mcr, Mcr::Dtr);
    EXPECT_FALSE(uart.ReadyToReceive());
    Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts);
    std::size_t taken = 0;
    // The bound of 100 lies above the largest room, so a receiver that never refuses fails the
    // count below instead of looping for ever.
    while (uart.ReadyToReceive() && taken < 100) {
      uart.Receive('x');
      ++taken;
    }
    EXPECT_EQ(taken, row.room);
    // Taking one byte is enough to make room again, even where the whole FIFO was full.
    In(Reg::Rbr);
    EXPECT_TRUE(uart.ReadyToReceive());
    // LSR has not been read since Make, so an overrun at any point in the loop would still show
    // here. There must be none, because each byte was sent only after asking.
    EXPECT_EQ(In(Reg::Lsr) & Lsr::Overrun, 0);
  }
}

// ---- the transmitter and the modem control outputs ----------------------------

TEST_F(UartTest, BytesWrittenToThrReachTheFarEndAtOnceAndNothingElseDoes) {
  // Every detour below writes to +0 or a neighbouring register in a state where the byte must not
  // reach the far end. The final '.' shows that the transmitter is usable again afterwards.
  Make(UartModel::Uart16550A);
  // FFh and 0 are in the list to show that neither is taken as an end mark or a missing byte.
  for (std::uint8_t c : std::vector<std::uint8_t>{'H', 'i', 0xFF, 0}) Out(Reg::Thr, c);
  EXPECT_EQ(In(Reg::Lsr), kIdle);
  Out(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits);
  Out(Reg::Thr, 0x0C);  // the divisor, not a character
  Out(Reg::Lcr, Lcr::EightDataBits | Lcr::Break);
  Out(Reg::Thr, 'b');  // the line is held at space
  Out(Reg::Lcr, Lcr::EightDataBits);
  Out(Reg::Mcr, Mcr::Loop | Mcr::Dtr | Mcr::Rts);
  Out(Reg::Thr, 'L');  // loops back
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts);
  Out(Reg::Scr, 'S');
  uart_->Connect(nullptr);
  Out(Reg::Thr, 'n');  // no far end: the byte goes nowhere, and the transmitter empties all the same
  // Only the transmitter bits are compared, as the looped-back 'L' was never read from RBR and
  // keeps DataReady set.
  EXPECT_EQ(In(Reg::Lsr) & kIdle, kIdle);
  uart_->Connect(&far_end_);
  Out(Reg::Thr, '.');
  EXPECT_EQ(far_end_.sent, (std::vector<std::uint8_t>{'H', 'i', 0xFF, 0, '.'}));
}

TEST_F(UartTest, TheFarEndHearsEveryChangeOfDtrAndRtsAndNothingElse) {
  Uart& uart = Make(UartModel::Uart16450);
  EXPECT_TRUE(uart.Dtr());
  EXPECT_TRUE(uart.Rts());
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);  // OUT2 only
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Out2);
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Out2 | Mcr::Out1);
  Out(Reg::Mcr, Mcr::Loop);  // loopback: the far end keeps what it saw
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Loop);
  Out(Reg::Mcr, 0);
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts);
  // The far end is told of a change against what it last heard. RTS falling gives {1,0}; the two
  // loopback writes are silent; leaving loopback with both lines off gives {0,0}; raising both
  // gives {1,1}. The changes of OUT1 and OUT2 add no entry.
  EXPECT_EQ(far_end_.lines, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}}));
  EXPECT_TRUE(uart.Dtr());
  EXPECT_TRUE(uart.Rts());
}

// The driver's ways of setting the line, and what the far end hears of each:
// the settings once the latch closes or the format changes, every break edge.
TEST_F(UartTest, TheFarEndHearsTheLineSettingsAndBreaksAsTheDriverMakesThem) {
  using Settings = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
  // Seven data bits with even parity: 02h is the word-length code in LCR bits 1-0.
  constexpr std::uint8_t k7E1 = 0x02 | Lcr::ParityEnable | Lcr::EvenParity;
  // Rows that leave the latch alone expect divisor 1, the value a new UART holds. The 16-bit
  // divisor is DLM above DLL, so 04h and 17h give 0417h. In the row with a break and the latch
  // open, the reported pair equals the starting settings and is still reported once the latch
  // closes.
  const struct Row {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // register, value
    Settings settings;
    std::vector<bool> breaks;
  } rows[] = {
      {"divisor through the latch",
       {{Reg::Lcr, Lcr::Dlab}, {Reg::Dll, 0x30}, {Reg::Dlm, 0x00}, {Reg::Lcr, Lcr::EightDataBits}},
       {{0x30, Lcr::EightDataBits}},
       {}},
      {"a 16-bit divisor with the format in the same write",
       {{Reg::Lcr, Lcr::Dlab | k7E1}, {Reg::Dll, 0x17}, {Reg::Dlm, 0x04}, {Reg::Lcr, k7E1}},
       {{0x0417, k7E1}},
       {}},
      {"latch open: nothing yet", {{Reg::Lcr, Lcr::Dlab}, {Reg::Dll, 0x0C}}, {}, {}},
      {"format alone", {{Reg::Lcr, k7E1 | Lcr::TwoStopBits}}, {{1, k7E1 | Lcr::TwoStopBits}}, {}},
      {"the same format again", {{Reg::Lcr, Lcr::EightDataBits}}, {}, {}},
      {"a break on and off",
       {{Reg::Lcr, Lcr::EightDataBits | Lcr::Break}, {Reg::Lcr, Lcr::EightDataBits}},
       {},
       {true, false}},
      {"a break with the latch open",
       {{Reg::Lcr, Lcr::Dlab | Lcr::Break}, {Reg::Lcr, Lcr::Dlab}, {Reg::Lcr, Lcr::EightDataBits}},
       {{1, Lcr::EightDataBits}},
       {true, false}},
      {"no break on the line in loopback",
       {{Reg::Mcr, Mcr::Loop}, {Reg::Lcr, Lcr::EightDataBits | Lcr::Break}, {Reg::Lcr, Lcr::EightDataBits}},
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(UartModel::Uart16550A);
    for (const auto& [reg, value] : row.writes) Out(reg, value);
    EXPECT_EQ(far_end_.settings, row.settings);
    EXPECT_EQ(far_end_.breaks, row.breaks);
  }
}

// What a far end sets at connect is what the driver reads back, and it is not told of it.
TEST_F(UartTest, LineSettingsSetByTheFarEndReadBackThroughTheLatch) {
  // Starts a break first, so the test also shows that SetLineSettings replaces the format and
  // leaves the driver's break bit alone.
  Uart& uart = Make(UartModel::Uart16450);
  Out(Reg::Lcr, Lcr::EightDataBits | Lcr::Break);
  uart.SetLineSettings(0x0180, 0x02 | Lcr::ParityEnable);
  EXPECT_EQ(In(Reg::Lcr), 0x02 | Lcr::ParityEnable | Lcr::Break);
  // Opens the latch to read the divisor, where 0180h comes back as 80h at DLL and 01h at DLM. The
  // value has no Break bit, so this same write also ends the break, which is the false in the list
  // below.
  Out(Reg::Lcr, Lcr::Dlab | 0x02 | Lcr::ParityEnable);
  EXPECT_EQ(In(Reg::Dll), 0x80);
  EXPECT_EQ(In(Reg::Dlm), 0x01);
  EXPECT_EQ(far_end_.breaks, (std::vector<bool>{true, false}));
  // Stays empty because the format written matches what was set and the latch has not been closed
  // yet.
  EXPECT_EQ(far_end_.settings.size(), 0u);
}

// ---- the IRQ line ---------------------------------------------------------------

TEST_F(UartTest, Out2GatesThePendingInterruptOntoTheIrqLine) {
  Uart& uart = Make(UartModel::Uart16550A);
  // Looks at the interrupt controller's input, bit 4 or 10h, and not at the UART's own answer, so
  // the path from the chip to the controller is tested too.
  const auto line_high = [] { return (platform::CurrentPicState().master_lines & (1u << kIrq)) != 0; };
  Out(Reg::Ier, Ier::ReceivedData);
  uart.Receive('a');
  // The interrupt is pending inside the UART already, but OUT2 is still off, so neither the UART
  // nor the controller may show it.
  EXPECT_FALSE(uart.IrqRaised());
  EXPECT_FALSE(line_high());
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
  EXPECT_TRUE(uart.IrqRaised());
  EXPECT_TRUE(line_high());
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2 | Mcr::Loop);
  EXPECT_FALSE(line_high());  // the PC's gate is shut in loopback
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
  EXPECT_TRUE(line_high());
  Out(Reg::Ier, 0);
  EXPECT_FALSE(line_high());  // the driver's IER rewrite: the line falls...
  Out(Reg::Ier, Ier::ReceivedData);
  EXPECT_TRUE(line_high());  // ...and rises again with the data still waiting
  In(Reg::Rbr);
  EXPECT_FALSE(line_high());  // nothing pending any more
  uart.Receive('b');
  EXPECT_TRUE(line_high());
  // The local reference uart is dead from here on. The byte 'b' was still waiting, so the line was
  // high up to this moment.
  uart_.reset();
  EXPECT_FALSE(line_high());  // a UART that goes away lets go of its line
}

// ---- driving interrupt routines through the bus -----------------------------------

struct IsrLog {
  // Raised on entry and lowered as the last act of a routine. max_depth keeps the highest value
  // seen, so a nested entry shows even after everything has unwound.
  int depth = 0;
  int max_depth = 0;
  int calls = 0;
  int to_send = 0;
  std::uint8_t next = 0;
  bool sti_inside = false;
  std::vector<std::uint8_t> received;
};
// Interrupt routines take no arguments, so their state has to be global. A test assigns a new
// IsrLog before it installs a routine, or counts from an earlier run would add up.
IsrLog g_isr;

void Eoi() { platform::outb(platform::PicPort::MasterCommand, platform::kNonSpecificEoi); }

// One character per transmitter-empty interrupt, as a driver sends.
void TransmitIsr() {
  // Sends one byte per entry. The THR write raises the next interrupt, so one IER write by the
  // test is enough to start a whole transfer.
  ++g_isr.calls;
  g_isr.max_depth = std::max(g_isr.max_depth, ++g_isr.depth);
  if (g_isr.sti_inside) platform::SetInterruptFlag(true);
  // This read also clears the THR-empty condition and lowers the line, so the byte written below
  // can bring a new rising edge.
  const std::uint8_t iir = In(Reg::Iir);
  // The mask drops the FIFO bits, so the comparison holds whether the FIFO is on or off.
  if ((iir & Iir::SourceMask) == Iir::TransmitterEmpty) {
    if (g_isr.to_send > 0) {
      --g_isr.to_send;
      // The counter is 8 bits wide and wraps, so byte 255 is followed by 0, which the test allows
      // for when it compares.
      Out(Reg::Thr, g_isr.next++);
    } else {
      // Nothing is left to send, so the routine disables its own source and the chain of
      // interrupts ends with this entry.
      Out(Reg::Ier, 0);
    }
  }
  // Comes before depth is lowered, so a second entry let in by the EOI would count as depth 2.
  Eoi();
  --g_isr.depth;
}

// Drains what waits, as a driver's receive path does.
void ReceiveIsr() {
  ++g_isr.calls;
  g_isr.max_depth = std::max(g_isr.max_depth, ++g_isr.depth);
  // Loops until IIR reports nothing pending: an edge-triggered controller gives no new interrupt
  // for data left behind while the line stays high. Whatever the source, the body reads RBR, so
  // only received data may be enabled in IER.
  for (std::uint8_t iir = In(Reg::Iir); (iir & Iir::NonePending) == 0; iir = In(Reg::Iir)) {
    // Without the FIFO one RBR read takes everything, and the loop goes back to IIR. With it, LSR
    // tells when the receiver is empty, so one pass takes all that waits.
    do {
      g_isr.received.push_back(In(Reg::Rbr));
    } while ((iir & Iir::FifoEnabled) != 0 && (In(Reg::Lsr) & Lsr::DataReady) != 0);
  }
  Eoi();
  --g_isr.depth;
}

// Serves one condition per entry, then EOI, then, when told to, the IER
// rewrite a driver makes for a condition that became pending meanwhile.
bool g_rewrite_ier = false;
// IIR is read once and both tests use that value, so an entry never serves a second condition even
// when one is waiting.
void OneConditionIsr() {
  ++g_isr.calls;
  const std::uint8_t iir = In(Reg::Iir);
  if ((iir & Iir::SourceMask) == Iir::ReceivedData) g_isr.received.push_back(In(Reg::Rbr));
  // The value is not needed; the read itself clears the delta bits and with them the modem-status
  // condition.
  if ((iir & Iir::SourceMask) == Iir::ModemStatus) In(Reg::Msr);
  Eoi();
  if (g_rewrite_ier) {
    // Read first, because the 0 written next wipes the enabled sources. The 0 lowers the line and
    // the old value raises it again if something is still pending, which the controller sees as a
    // new edge.
    const std::uint8_t ier = In(Reg::Ier);
    Out(Reg::Ier, 0);
    Out(Reg::Ier, ier);
  }
}

// Works from the inside out: the vector is set before the controller is unmasked, and OUT2 opens
// the UART's gate last, so no interrupt can arrive before there is a routine for it. Needs a UART
// already made, because MCR is written through its ports. Which sources may interrupt is left to
// the caller's later IER write.
void InstallIsr(platform::InterruptHandler isr) {
  platform::SetVector(kVector, platform::RegisterInterruptHandler(isr));
  // Clears bit 4 alone and keeps the masks of the other lines as they were.
  platform::outb(platform::PicPort::MasterMask,
                 static_cast<std::uint8_t>(platform::inb(platform::PicPort::MasterMask) & ~(1u << kIrq)));
  // Writes all of MCR, so DTR and RTS are named again. Leaving them out would drop both lines, and
  // with RTS down the receiver would no longer be ready for bytes.
  Out(Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
}

// Each interrupt must end before the next begins. If they nested, 10,000 of them would pile up on
// the stack, and a routine that turns the flag on itself is the case most likely to do so.
TEST_F(UartTest, TenThousandBackToBackTransmitInterruptsRunOneAfterAnother) {
  for (bool sti_inside : {false, true}) {
    SCOPED_TRACE(sti_inside ? "handler turns the flag on" : "handler leaves the flag off");
    platform::ResetPcBus();
    Make(UartModel::Uart16550A);
    g_isr = IsrLog{};
    g_isr.to_send = 10000;
    g_isr.sti_inside = sti_inside;
    InstallIsr(&TransmitIsr);
    // The whole transfer happens inside this one port write, so everything the routine needs has
    // to be set up before it.
    Out(Reg::Ier, Ier::TransmitterEmpty);  // THR is empty: the first interrupt, and the rest follow
    // One entry for each of the 10,000 bytes, and a last one that finds nothing to send and writes
    // 0 to IER.
    EXPECT_EQ(g_isr.calls, 10001);
    EXPECT_EQ(g_isr.max_depth, 1);
    ASSERT_EQ(far_end_.sent.size(), 10000u);
    for (std::size_t i = 0; i < far_end_.sent.size(); ++i) {
      // The expected value wraps like the routine's counter: byte 256 must be 0 again.
      if (far_end_.sent[i] != static_cast<std::uint8_t>(i)) {
        ADD_FAILURE() << "byte " << i << " is " << Hex(far_end_.sent[i]);
        // One wrong byte is usually followed by many, so only the first is reported.
        break;
      }
    }
    EXPECT_TRUE(platform::InterruptsEnabled());
    // No line is left in service, which shows that the routine's EOIs matched its entries.
    EXPECT_EQ(platform::CurrentPicState().master_in_service, 0);
  }
}

// A byte and a modem-status change wait together: taking the byte leaves the
// line up, so on an edge-triggered controller only the IER rewrite brings the
// second interrupt; a level-triggered one re-delivers it by itself.
TEST_F(UartTest, TheIerRewriteGivesAConditionLeftPendingANewEdge) {
  // IIR ranks received data above modem status, so the first entry always takes the byte. With
  // edge triggering and no rewrite that is the only entry, and DeltaCts is still in MSR
  // afterwards. In the other two rows a second entry reads MSR and leaves no delta bits.
  const struct Row {
    const char* name;
    bool level_triggered;
    bool rewrite_ier;
    int calls;
    std::uint8_t deltas_left;
  } rows[] = {
      {"edge, no rewrite: the modem status waits unserved", false, false, 1, Msr::DeltaCts},
      {"edge, IER rewrite: a second interrupt serves it", false, true, 2, 0},
      {"level, no rewrite: delivered again while the line is up", true, false, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    if (row.level_triggered) {
      // Starts the controller's set-up sequence. The three writes that follow go to the mask port,
      // where they are taken as vector base, cascade line and mode in that fixed order, so they
      // cannot be swapped or left out. InstallIsr comes after this, since it uses the same port
      // for the mask.
      platform::outb(platform::PicPort::MasterCommand, platform::PicCommand::Initialise |
                                                           platform::PicCommand::InitNeedsIcw4 |
                                                           platform::PicCommand::InitLevelTriggered);
      platform::outb(platform::PicPort::MasterMask, platform::kMasterVectorBase);
      platform::outb(platform::PicPort::MasterMask, 1u << platform::kCascadeIrq);
      platform::outb(platform::PicPort::MasterMask, platform::PicCommand::Icw4Mode8086);
    }
    Uart& uart = Make(UartModel::Uart16450);
    g_isr = IsrLog{};
    g_rewrite_ier = row.rewrite_ier;
    InstallIsr(&OneConditionIsr);
    Out(Reg::Ier, Ier::ReceivedData | Ier::ModemStatus);
    {
      // Keeps the routine out until both conditions wait together; otherwise the byte would be
      // served before the modem line changed. The end of the block lets it run, and the counts are
      // checked right after with no port access in between.
      const platform::InterruptsOff off;
      uart.Receive('x');
      uart.SetModemInputs(Msr::Cts);
    }
    EXPECT_EQ(g_isr.calls, row.calls);
    EXPECT_EQ(g_isr.received, std::vector<std::uint8_t>{'x'});
    // Checked last, as this read clears the very bits it looks at.
    EXPECT_EQ(In(Reg::Msr) & Msr::Deltas, row.deltas_left);
  }
  // Put back because the flag is global and would change what OneConditionIsr does for a later
  // user.
  g_rewrite_ier = false;
}

// The far end may only send when the receiver is ready, so the test loop has to give the routine a
// chance to run whenever the receiver is full. All 3000 bytes must then arrive once each and in
// order.
TEST_F(UartTest, BytesFromTheFarEndReachTheRoutineInOrderAtCheckPoints) {
  const struct Row {
    const char* name;
    UartModel model;
    bool fifo;
  } rows[] = {{"16450", UartModel::Uart16450, false}, {"16550A with FIFO", UartModel::Uart16550A, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ResetPcBus();
    Uart& uart = Make(row.model);
    g_isr = IsrLog{};
    if (row.fifo) Out(Reg::Fcr, Fcr::Enable | Fcr::Trigger8);
    InstallIsr(&ReceiveIsr);
    // Only received data is enabled, as ReceiveIsr treats whatever it finds pending as a byte to
    // read.
    Out(Reg::Ier, Ier::ReceivedData);
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 3000; ++i) {
      while (!uart.ReadyToReceive()) In(Reg::Lsr);  // the program at a check point
      // The value is cut to 8 bits: i = 37 gives 259, stored as 3. Since 7 is odd, 256 bytes in a
      // row are all different, so a lost or swapped byte shows in the comparison.
      sent.push_back(static_cast<std::uint8_t>(i * 7));
      uart.Receive(sent.back());
    }
    // One last check point for the bytes still waiting when the loop ends; without it the routine
    // would not have taken them yet.
    In(Reg::Lsr);
    EXPECT_EQ(g_isr.received, sent);
    EXPECT_EQ(g_isr.max_depth, 1);
    if (row.fifo) {
      EXPECT_LT(g_isr.calls, 3000);  // a full FIFO is drained in one interrupt
    }
  }
}

}  // namespace
