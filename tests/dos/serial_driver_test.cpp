#include "dos/serial_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "platform/int86.h"
#include "platform/interrupt_flag.h"
#include "platform/pc_bus.h"
#include "platform/uart.h"

namespace {

using dos::CommStatus;
using dos::Driver;
using dos::SerialPort;
using platform::UartModel;
namespace code = dos::comm_code;
namespace UartReg = platform::UartReg;
namespace Ier = platform::Ier;
namespace Iir = platform::Iir;
namespace Fcr = platform::Fcr;
namespace Lcr = platform::Lcr;
namespace Lsr = platform::Lsr;
namespace Mcr = platform::Mcr;
namespace Msr = platform::Msr;

constexpr std::uint8_t kCom1 = 0, kCom2 = 1, kCom3 = 2, kCom4 = 3, kCom5 = 4;
constexpr std::uint16_t kCom1Base = 0x3F8, kCom2Base = 0x2F8, kCom3AtBase = 0x3E8, kCom4AtBase = 0x2E8,
                        kCom5Base = 0x4220, kCom3Ps2Base = 0x3220;
constexpr std::uint8_t kIrq3 = 3, kIrq4 = 4, kIrq10 = 10;
constexpr std::uint8_t kVector0B = 0x0B, kVector0C = 0x0C, kVector72 = 0x72;
constexpr std::uint16_t kDoorReceive = 512, kDoorTransmit = 4092;
constexpr std::uint16_t kDoorStop = 448, kDoorResume = 64;
constexpr std::uint8_t kDoorFlow = dos::hardware_flow::kRtsReceive | dos::hardware_flow::kCtsSend;
constexpr std::uint8_t kLineUp = Msr::Cts | Msr::Dsr | Msr::Dcd;
constexpr std::uint8_t kXon = 0x11, kXoff = 0x13;
constexpr std::uint8_t kBiosSystemConfiguration = 0xC0;
constexpr std::uint8_t kIerRunning = Ier::ReceivedData | Ier::LineStatus | Ier::ModemStatus;  // 0x0D
// Line control fields, written out here rather than taken from the code under test.
constexpr std::uint8_t kOdd = 0x08, kEven = 0x18, kMark = 0x28, kSpace = 0x38;
constexpr std::uint8_t kBits5 = 0x00, kBits6 = 0x01, kBits7 = 0x02, kBits8 = 0x03, kTwoStop = 0x04;
constexpr std::uint16_t kDivisor19200 = 6;
// What the board left in a vector before the door took it.
platform::FarPointer BoardHandler(std::uint8_t vector) { return {0x1234, vector}; }

// The far side of the line: keeps what the UART shifted out and the DTR/RTS changes.
class Line : public platform::UartFarEnd {
 public:
  void Transmit(std::uint8_t byte) override { sent.push_back(static_cast<char>(byte)); }
  void ModemControl(bool dtr, bool rts) override { lines.emplace_back(dtr, rts); }
  std::string sent;
  std::vector<std::pair<bool, bool>> lines;
};

// A UART on the bus, with every register write the driver makes kept in order.
class Com : public platform::BusDevice {
 public:
  Com(std::uint16_t base, UartModel model, std::uint8_t irq) : uart(model, irq) {
    uart.Connect(&line);
    platform::AttachDevice(base, UartReg::Count, this);
  }
  ~Com() override { platform::DetachDevice(this); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  std::uint8_t In(std::uint16_t offset) override { return uart.In(offset); }
  void Out(std::uint16_t offset, std::uint8_t value) override {
    writes.emplace_back(offset, value);
    uart.Out(offset, value);
  }

  std::vector<std::uint8_t> WritesTo(std::uint16_t reg) const {
    std::vector<std::uint8_t> values;
    for (const auto& [offset, value] : writes) {
      if (offset == reg) values.push_back(value);
    }
    return values;
  }

  // Bytes arriving one at a time, each taken by the interrupt routine.
  void Arrive(std::string_view bytes) {
    for (const char c : bytes) {
      uart.Receive(static_cast<std::uint8_t>(c));
      platform::DeliverPendingInterrupts();
    }
  }
  void ArriveWithError(char c, std::uint8_t errors) {
    uart.ReceiveWithError(static_cast<std::uint8_t>(c), errors);
    platform::DeliverPendingInterrupts();
  }
  void SetModemInputs(std::uint8_t levels) {
    uart.SetModemInputs(levels);
    platform::DeliverPendingInterrupts();
  }

  Line line;
  platform::Uart uart;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
};

std::vector<std::uint16_t>& Seen() {
  static std::vector<std::uint16_t> seen;
  return seen;
}
void RecordingHandler(void*, std::uint16_t& code) {
  Seen().push_back(code);
  code = 0;  // a handler may change its argument; CommStatus keeps the code
}

// The divisor latch and line control as the UART holds them.
std::uint16_t DivisorOf(std::uint16_t base) {
  const platform::InterruptsOff off;
  const std::uint8_t lcr = platform::inb(base + UartReg::Lcr);
  platform::outb(base + UartReg::Lcr, lcr | Lcr::Dlab);
  const std::uint8_t low = platform::inb(base + UartReg::Dll);
  const std::uint8_t high = platform::inb(base + UartReg::Dlm);
  platform::outb(base + UartReg::Lcr, lcr);
  return static_cast<std::uint16_t>(low | (high << 8));
}
void SetLine(std::uint16_t base, std::uint16_t divisor, std::uint8_t lcr) {
  const platform::InterruptsOff off;
  platform::outb(base + UartReg::Lcr, Lcr::Dlab);
  platform::outb(base + UartReg::Dll, static_cast<std::uint8_t>(divisor & 0xFF));
  platform::outb(base + UartReg::Dlm, static_cast<std::uint8_t>(divisor >> 8));
  platform::outb(base + UartReg::Lcr, lcr);
}
std::uint8_t Register(std::uint16_t base, std::uint16_t reg) {
  return platform::inb(static_cast<std::uint16_t>(base + reg));
}

class SerialDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::ResetPcBus();
    // The port core's start-up runs once per program and has tests of its own
    // that must see it unstarted; the driver's start-up is all these need.
    dos::StartSerialDriver();
    saved_driver_ = Driver();
    dos::InstallUartDriver();
    for (int i = 0; i < dos::kComPorts; ++i) saved_resources_[static_cast<std::size_t>(i)] = dos::PortResourceTable(i);
    for (const std::uint8_t v : kVectors) {
      saved_vectors_.push_back(platform::GetVector(v));
      platform::SetVector(v, BoardHandler(v));
    }
    Seen().clear();
    dos::SetCommStatus(code::kSuccess);
  }

  void TearDown() override {
    for (int entry = 1; entry <= dos::kOpenPortEntries; ++entry) {
      if (dos::OpenPortTable()[entry] != nullptr) Driver().ShutPort(dos::OpenPortTable()[entry]);
    }
    coms_.clear();
    platform::UseInterruptHost(nullptr);
    for (int i = 0; i < dos::kComPorts; ++i) dos::PortResourceTable(i) = saved_resources_[static_cast<std::size_t>(i)];
    for (std::size_t i = 0; i < kVectors.size(); ++i) platform::SetVector(kVectors[i], saved_vectors_[i]);
    Driver() = saved_driver_;
    platform::ResetPcBus();
    dos::SetCommStatus(code::kSuccess);
  }

  Com& AddCom(std::uint16_t base, UartModel model = UartModel::Uart16550A, std::uint8_t irq = kIrq4) {
    coms_.push_back(std::make_unique<Com>(base, model, irq));
    return *coms_.back();
  }

  SerialPort* Open(std::uint8_t com_index, std::uint16_t receive = kDoorReceive, std::uint16_t transmit = kDoorTransmit) {
    SerialPort* port = nullptr;
    Driver().OpenAsFound(port, com_index, receive, transmit);
    EXPECT_EQ(CommStatus(), code::kSuccess);
    if (port != nullptr) dos::SetErrorHandler(port, RecordingHandler);
    return port;
  }

  // Opened the way the door opens its caller's port.
  SerialPort* OpenLikeTheDoor(Com& com, std::uint8_t com_index = kCom1) {
    com.uart.SetModemInputs(kLineUp);
    SerialPort* port = Open(com_index);
    Driver().DriveModemLines(port, true, true);
    dos::EnableHardwareFlow(port, kDoorStop, kDoorResume, kDoorFlow);
    EXPECT_EQ(CommStatus(), code::kSuccess);
    return port;
  }

  static std::string Take(SerialPort* port, int count) {
    std::string got;
    for (int i = 0; i < count; ++i) {
      std::uint8_t c = 0;
      Driver().TakeChar(port, c);
      got.push_back(static_cast<char>(c));
    }
    return got;
  }

  static constexpr std::array<std::uint8_t, 3> kVectors{kVector0B, kVector0C, kVector72};
  std::vector<std::unique_ptr<Com>> coms_;

 private:
  dos::DriverTable saved_driver_;
  std::array<dos::PortResources, dos::kComPorts> saved_resources_{};
  std::vector<platform::FarPointer> saved_vectors_;
};

// ---- Machine and UART detection ----------------------------------------------

// A BIOS scripted to answer the model byte and int 15h AH=C0h.
class ScriptedBios : public platform::InterruptHost {
 public:
  std::uint8_t model_byte = platform::kModelAt;
  bool carry = true;
  platform::FarPointer table{};
  std::uint8_t table_model = 0, table_sub_model = 0;

  void Interrupt(std::uint8_t number, platform::Registers& regs) override {
    if (number == platform::vec::kBiosServices && regs.ah() == kBiosSystemConfiguration) {
      regs.set_carry(carry);
      regs.es = table.segment;
      regs.bx = table.offset;
      return;
    }
    platform::PlainDosHost().Interrupt(number, regs);
  }
  std::uint8_t PeekByte(platform::FarPointer address) override {
    if (address == platform::kBiosModelByte) return model_byte;
    if (address == platform::FarPointer{table.segment, static_cast<std::uint16_t>(table.offset + 2)}) return table_model;
    if (address == platform::FarPointer{table.segment, static_cast<std::uint16_t>(table.offset + 3)}) {
      return table_sub_model;
    }
    return 0;
  }
};

TEST_F(SerialDriverTest, Ps2ClassComesFromTheModelByteAndTheConfigurationTable) {
  constexpr platform::FarPointer kTable{0xE000, 0x1000};
  struct Row {
    const char* name;
    std::uint8_t model_byte;
    bool carry;
    platform::FarPointer table;
    std::uint8_t table_model, sub_model;
    bool ps2;
  } rows[] = {
      {"PS/2 model 50 (FC, sub-model 04)", 0xFC, false, kTable, 0xFC, 0x04, true},
      {"PS/2 model 80 (F8)", 0xF8, false, kTable, 0xF8, 0x00, true},
      {"AT (FC, sub-model 01)", 0xFC, false, kTable, 0xFC, 0x01, false},
      {"AT: sub-model 03 is the last AT", 0xFC, false, kTable, 0xFC, 0x03, false},
      {"XT model byte above FC", 0xFE, false, kTable, 0xF8, 0x00, false},
      {"configuration call fails", 0xFC, true, kTable, 0xF8, 0x00, false},
      {"configuration call gives a null table", 0xFC, false, platform::FarPointer{}, 0xF8, 0x00, false},
      {"sub-model bit 7 set", 0xFC, false, kTable, 0xF8, 0x80, false},
      {"table model above FC", 0xFC, false, kTable, 0xFD, 0x00, false},
  };
  ScriptedBios bios;
  platform::UseInterruptHost(&bios);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bios.model_byte = row.model_byte;
    bios.carry = row.carry;
    bios.table = row.table;
    bios.table_model = row.table_model;
    bios.table_sub_model = row.sub_model;
    EXPECT_EQ(dos::IsPs2Class(), row.ps2);
  }
  platform::UseInterruptHost(nullptr);
  EXPECT_FALSE(dos::IsPs2Class()) << "this host answers as an AT";
}

TEST_F(SerialDriverTest, Com3TakesTheResourceSetOfTheMachineAtEveryOpen) {
  struct Row {
    const char* name;
    bool ps2;
    std::uint16_t base;
    std::uint8_t irq, vector;
  } rows[] = {
      {"AT", false, kCom3AtBase, kIrq4, kVector0C},
      {"PS/2", true, kCom3Ps2Base, kIrq3, kVector0B},
  };
  ScriptedBios ps2_bios;
  ps2_bios.carry = false;
  ps2_bios.table = {0xE000, 0x0100};
  ps2_bios.table_model = 0xF8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::UseInterruptHost(row.ps2 ? &ps2_bios : nullptr);
    AddCom(row.base, UartModel::Uart16550A, row.irq);
    Driver().SetPortResources(kCom3, 0x1111, 7, 0x0F);  // overwritten by the open
    SerialPort* port = Open(kCom3);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->base_address, row.base);
    EXPECT_EQ(port->irq, row.irq);
    EXPECT_EQ(port->vector, row.vector);
    EXPECT_EQ(platform::GetVector(row.vector), dos::InterruptEntryAddress(port->interrupt_entry));
    Driver().ShutPort(port);
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, ClassifiesEveryUartModelAndLeavesItsFifoAndScratchAsTheyWere) {
  struct Row {
    const char* name;
    UartModel model;
    bool fifo_on_before;
    dos::UartKind kind;
  } rows[] = {
      {"8250B", UartModel::Uart8250B, false, dos::UartKind::Uart8250B},
      {"16450", UartModel::Uart16450, false, dos::UartKind::Uart8250A16450},
      {"16550", UartModel::Uart16550, false, dos::UartKind::Uart16550},
      {"16550A, FIFO off", UartModel::Uart16550A, false, dos::UartKind::Uart16550A},
      {"16550A, FIFO on", UartModel::Uart16550A, true, dos::UartKind::Uart16550A},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base, row.model);
    if (row.fifo_on_before) platform::outb(kCom1Base + UartReg::Fcr, Fcr::Enable | Fcr::Trigger4);
    platform::outb(kCom1Base + UartReg::Scr, 0x5A);
    const std::uint8_t fifo_before = Register(kCom1Base, UartReg::Iir) & Iir::FifoEnabled;
    com.writes.clear();
    EXPECT_EQ(dos::ClassifyUart(kCom1Base, /*probe=*/true), row.kind);
    EXPECT_EQ(com.WritesTo(UartReg::Fcr).empty(), row.model == UartModel::Uart8250B)
        << "an 8250B is told by its missing scratch register alone";
    EXPECT_EQ(dos::ClassifyUart(kCom1Base, /*probe=*/false), row.kind);
    EXPECT_EQ(Register(kCom1Base, UartReg::Iir) & Iir::FifoEnabled, fifo_before);
    if (row.model != UartModel::Uart8250B) {
      EXPECT_EQ(Register(kCom1Base, UartReg::Scr), 0x5A);
    }
    coms_.clear();
  }
  EXPECT_EQ(dos::ClassifyUart(kCom1Base, /*probe=*/true), dos::UartKind::NoUart);
  EXPECT_EQ(dos::UartKindName(dos::ClassifyUart(kCom1Base, true)), "No UART");
}

TEST_F(SerialDriverTest, StartUpRegistersFourDistinctInterruptEntriesAllFree) {
  std::vector<platform::FarPointer> seen;
  for (int k = 1; k <= dos::kInterruptEntries; ++k) {
    SCOPED_TRACE(k);
    const platform::FarPointer address = dos::InterruptEntryAddress(k);
    EXPECT_NE(platform::HandlerAt(address), nullptr);
    EXPECT_TRUE(dos::InterruptEntryFree(k));
    for (const platform::FarPointer& other : seen) EXPECT_FALSE(other == address);
    seen.push_back(address);
  }
}

// ---- Open and close ---------------------------------------------------------

TEST_F(SerialDriverTest, OpenAsFoundTakesTheLineAsTheBoardLeftItAndInstallsEntryOne) {
  Com& com = AddCom(kCom1Base);
  SetLine(kCom1Base, 48, kEven | kBits7 | kTwoStop);  // 2400
  const std::uint8_t mask_before = platform::CurrentPicState().master_mask;
  ASSERT_NE(mask_before & (1 << kIrq4), 0);

  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  std::uint32_t baud = 0;
  dos::Parity parity = dos::Parity::None;
  std::uint8_t data = 0, stop = 0;
  Driver().ReadLineSettings(port, baud, parity, data, stop, /*from_hardware=*/false);
  EXPECT_EQ(baud, 2400u);
  EXPECT_EQ(parity, dos::Parity::Even);
  EXPECT_EQ(data, 7);
  EXPECT_EQ(stop, 2);
  EXPECT_EQ(DivisorOf(kCom1Base), 48) << "the open does not set the speed";
  EXPECT_EQ(port->options, dos::port_option::kDefault);
  EXPECT_EQ(port->table_entry, 1);
  EXPECT_EQ(dos::OpenPortTable()[1], port);
  EXPECT_FALSE(dos::InterruptEntryFree(1));
  EXPECT_EQ(platform::GetVector(kVector0C), dos::InterruptEntryAddress(1));
  EXPECT_EQ(platform::CurrentPicState().master_mask, mask_before & ~(1 << kIrq4));
  EXPECT_EQ(Register(kCom1Base, UartReg::Ier), kIerRunning);
  EXPECT_NE(Register(kCom1Base, UartReg::Mcr) & Mcr::Out2, 0);
  EXPECT_FALSE(port->is_8250b);
  EXPECT_TRUE(com.line.sent.empty());
}

TEST_F(SerialDriverTest, OpenFailuresLeaveNothingAllocatedOrInstalled) {
  struct Row {
    const char* name;
    bool uart;
    std::uint8_t com_index;
    std::uint16_t receive, transmit;
    std::uint16_t status;
  } rows[] = {
      {"no UART at the address", false, kCom1, 512, 4092, code::kNoUart},
      {"receive buffer below 10", true, kCom1, 9, 4092, code::kBadBufferSize},
      {"transmit buffer below 10", true, kCom1, 512, 9, code::kBadBufferSize},
      {"receive buffer above 65521", true, kCom1, 65522, 4092, code::kBadBufferSize},
      {"transmit buffer above 65521", true, kCom1, 512, 65522, code::kBadBufferSize},
      {"no such COM port", true, 8, 512, 4092, code::kNoUart},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.uart) AddCom(kCom1Base);
    const platform::PicState pic_before = platform::CurrentPicState();
    SerialPort stale;
    SerialPort* port = &stale;  // the variable is emptied whatever happens
    Driver().OpenAsFound(port, row.com_index, row.receive, row.transmit);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(port, nullptr);
    for (int k = 1; k <= dos::kInterruptEntries; ++k) {
      EXPECT_EQ(dos::OpenPortTable()[k], nullptr);
      EXPECT_TRUE(dos::InterruptEntryFree(k));
    }
    EXPECT_EQ(platform::GetVector(kVector0C), BoardHandler(kVector0C));
    EXPECT_EQ(platform::CurrentPicState().master_mask, pic_before.master_mask);
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, BufferSizesAtTheirLimitsOpen) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, dos::kMinBufferSize, dos::kMaxBufferSize);
  ASSERT_NE(port, nullptr);
  std::uint16_t rf = 0, tf = 0, ru = 1, tu = 1;
  Driver().BufferCounts(port, rf, tf, ru, tu);
  EXPECT_EQ(rf, dos::kMinBufferSize);
  EXPECT_EQ(tf, dos::kMaxBufferSize);
  EXPECT_EQ(ru, 0);
  EXPECT_EQ(tu, 0);
}

TEST_F(SerialDriverTest, AFifthOpenFindsNoFreeEntry) {
  AddCom(kCom1Base, UartModel::Uart16550A, kIrq4);
  AddCom(kCom2Base, UartModel::Uart16550A, kIrq3);
  AddCom(kCom3AtBase, UartModel::Uart16550A, kIrq4);
  AddCom(kCom4AtBase, UartModel::Uart16550A, kIrq3);
  AddCom(kCom5Base, UartModel::Uart16550A, kIrq3);
  std::array<SerialPort*, 4> ports{};
  for (std::uint8_t i = 0; i < 4; ++i) {
    ports[i] = Open(i);
    ASSERT_NE(ports[i], nullptr);
    EXPECT_EQ(ports[i]->table_entry, i + 1);
    EXPECT_EQ(ports[i]->interrupt_entry, i + 1);
  }
  SerialPort* fifth = nullptr;
  Driver().OpenAsFound(fifth, kCom5, 512, 4092);
  EXPECT_EQ(CommStatus(), code::kNoFreeEntry);
  EXPECT_EQ(fifth, nullptr);
  EXPECT_EQ(Register(kCom5Base, UartReg::Ier), 0) << "the fifth UART is left alone";

  // A freed entry is taken again.
  Driver().ShutPort(ports[1]);
  EXPECT_TRUE(dos::InterruptEntryFree(2));
  Driver().OpenAsFound(fifth, kCom5, 512, 4092);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth->table_entry, 2);
}

TEST_F(SerialDriverTest, ShutPortPutsBackTheVectorThePicMaskAndTheEntry) {
  AddCom(kCom1Base);
  const std::uint8_t mask_before = platform::CurrentPicState().master_mask;
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().ShutPort(port);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(dos::OpenPortTable()[1], nullptr);
  EXPECT_TRUE(dos::InterruptEntryFree(1));
  EXPECT_EQ(platform::GetVector(kVector0C), BoardHandler(kVector0C));
  EXPECT_EQ(platform::CurrentPicState().master_mask, mask_before);
  Driver().ShutPort(port);  // an empty variable: nothing to do
  EXPECT_EQ(CommStatus(), code::kSuccess);
}

TEST_F(SerialDriverTest, CloseOptionsDecideWhatTheUartIsLeftWith) {
  struct Row {
    const char* name;
    dos::PortOptions options;
    std::uint8_t mcr;
    std::uint16_t divisor;
  } rows[] = {
      {"default: restored, then DTR and RTS dropped", dos::port_option::kDefault, 0, 12},
      {"the door's options: restored, lines left up",
       dos::port_option::kDefault & ~dos::port_option::kDropLinesOnClose, Mcr::Dtr | Mcr::Rts, 12},
      {"no restore: OUT2 off, the speed as programmed", dos::port_option::kRaiseLinesOnOpen,
       Mcr::Dtr | Mcr::Rts, 48},
      {"no restore, lines dropped", dos::port_option::kDropLinesOnClose, 0, 48},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AddCom(kCom1Base);
    SetLine(kCom1Base, 12, Lcr::EightDataBits);
    SerialPort* port = Open(kCom1);
    ASSERT_NE(port, nullptr);
    Driver().ProgramLine(port, 2400, dos::Parity::None, 8, 1);
    Driver().DriveModemLines(port, true, true);
    port->options = row.options;
    Driver().ShutPort(port);
    EXPECT_EQ(Register(kCom1Base, UartReg::Mcr), row.mcr);
    EXPECT_EQ(DivisorOf(kCom1Base), row.divisor);
    EXPECT_EQ(Register(kCom1Base, UartReg::Ier), 0);
    EXPECT_EQ(platform::GetVector(kVector0C), BoardHandler(kVector0C));
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, ClosingA16550AWhoseFifoWasOnTurnsItOnWithTrigger8) {
  struct Row {
    const char* name;
    bool fifo_on;
    std::uint8_t last_fcr;
  } rows[] = {
      {"FIFO on at trigger 4", true, Fcr::Enable | Fcr::Trigger8},
      {"FIFO off", false, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base);
    if (row.fifo_on) platform::outb(kCom1Base + UartReg::Fcr, Fcr::Enable | Fcr::Trigger4);
    SerialPort* port = Open(kCom1);
    ASSERT_NE(port, nullptr);
    com.writes.clear();
    Driver().ShutPort(port);
    const std::vector<std::uint8_t> fcr = com.WritesTo(UartReg::Fcr);
    ASSERT_FALSE(fcr.empty());
    EXPECT_EQ(fcr.back(), row.last_fcr);
    EXPECT_EQ((Register(kCom1Base, UartReg::Iir) & Iir::FifoEnabled) == Iir::FifoEnabled, row.fifo_on);
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, OpenConfiguredProgramsTheLineOrUndoesTheOpen) {
  AddCom(kCom1Base);
  SerialPort* port = nullptr;
  Driver().OpenConfigured(port, kCom1, 109, dos::Parity::None, 8, 1, 512, 512, dos::port_option::kDefault);
  EXPECT_EQ(CommStatus(), code::kBadBaud);
  EXPECT_EQ(port, nullptr);
  EXPECT_TRUE(dos::InterruptEntryFree(1));
  EXPECT_EQ(dos::OpenPortTable()[1], nullptr);
  EXPECT_EQ(platform::GetVector(kVector0C), BoardHandler(kVector0C));

  struct Row {
    const char* name;
    dos::PortOptions options;
    bool lines_up;
  } rows[] = {
      {"raise DTR and RTS", dos::port_option::kRaiseLinesOnOpen, true},
      {"lower them", dos::port_option::kRestoreUartOnClose, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver().OpenConfigured(port, kCom1, 9600, dos::Parity::Odd, 7, 1, 512, 512,
                            row.options | dos::port_option::kSlaveController);
    EXPECT_EQ(CommStatus(), code::kSuccess);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(DivisorOf(kCom1Base), 12);
    EXPECT_EQ(Register(kCom1Base, UartReg::Lcr), kOdd | kBits7);
    EXPECT_EQ(port->options, row.options) << "the slave bit is the driver's own";
    EXPECT_EQ(coms_.back()->uart.Dtr(), row.lines_up);
    EXPECT_EQ(coms_.back()->uart.Rts(), row.lines_up);
    EXPECT_NE(Register(kCom1Base, UartReg::Mcr) & Mcr::Out2, 0);
    Driver().ShutPort(port);
  }
}

// ---- Receiving ---------------------------------------------------------------

TEST_F(SerialDriverTest, TakeCharOnAnEmptyBufferGivesFFAnd2922AfterTheHandlerSaw12922) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  std::uint8_t c = 0;
  Driver().TakeChar(port, c);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(CommStatus(), code::kFewerWaiting);
  EXPECT_EQ(Seen(), std::vector<std::uint16_t>{code::kFewerWaitingRaised});
  EXPECT_FALSE(Driver().HasInput(port));
}

TEST_F(SerialDriverTest, ReceivedBytesComeOutInOrderAcrossTheRingsEnd) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, /*receive=*/10, /*transmit=*/10);
  ASSERT_NE(port, nullptr);
  com.Arrive("abcdefgh");
  EXPECT_EQ(Take(port, 8), "abcdefgh");
  com.Arrive("ijklmn");  // wraps past the end of the 10-byte ring
  EXPECT_TRUE(Driver().HasInput(port));

  struct Row {
    std::uint16_t position;
    std::uint8_t c;
    std::uint16_t status;
  } rows[] = {{1, 'i', 0}, {3, 'k', 0}, {6, 'n', 0}, {7, 0xFF, code::kFewerWaiting}, {0, 0xFF, code::kInvalidArgument}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.position);
    std::uint8_t c = 0xFF;
    Driver().LookAhead(port, c, row.position);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(c, row.c);
  }
  EXPECT_EQ(Take(port, 6), "ijklmn");
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_FALSE(Driver().HasInput(port));
}

TEST_F(SerialDriverTest, A16550AFifoIsDrainedInOneInterrupt) {
  Com& com = AddCom(kCom1Base);
  platform::outb(kCom1Base + UartReg::Fcr, Fcr::Enable | Fcr::Trigger14);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  const std::string burst = "0123456789ABCDEF";
  {
    const platform::InterruptsOff off;
    for (const char c : burst) com.uart.Receive(static_cast<std::uint8_t>(c));
    com.writes.clear();
  }
  // One pass: EOI, then the IER re-write (0 and the value) exactly once.
  EXPECT_EQ(com.WritesTo(UartReg::Ier), (std::vector<std::uint8_t>{0, kIerRunning}));
  EXPECT_EQ(Take(port, 16), burst);
  EXPECT_EQ(CommStatus(), code::kSuccess);
}

TEST_F(SerialDriverTest, LineErrorsAreReportedOnceInPrecedenceAndOverflowLater) {
  struct Arrival {
    char c;
    std::uint8_t errors;
  };
  struct Row {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::uint16_t> codes;  // CommStatus after each TakeChar
  } rows[] = {
      {"parity error, then an overflow",
       {{'p', Lsr::Parity}, {'1', 0}, {'2', 0}, {'3', 0}, {'4', 0}, {'5', 0}, {'6', 0}, {'7', 0}, {'8', 0},
        {'9', 0}, {'x', 0}},
       {code::kParity, code::kBufferOverflow, 0, 0}},
      {"framing error", {{'f', Lsr::Framing}, {'g', 0}}, {code::kFraming, 0}},
      {"overrun wins over framing; both are cleared", {{'o', Lsr::Overrun | Lsr::Framing}, {'g', 0}},
       {code::kOverrun, 0}},
      {"overrun wins over parity", {{'o', Lsr::Overrun | Lsr::Parity}, {'g', 0}}, {code::kOverrun, 0}},
      {"parity wins over framing", {{'p', Lsr::Parity | Lsr::Framing}, {'g', 0}}, {code::kParity, 0}},
      {"no error", {{'a', 0}, {'b', 0}}, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base);
    SerialPort* port = Open(kCom1, /*receive=*/10, /*transmit=*/10);
    ASSERT_NE(port, nullptr);
    Seen().clear();
    for (const Arrival& a : row.arrivals) com.ArriveWithError(a.c, a.errors);
    std::vector<std::uint16_t> codes;
    std::vector<std::uint16_t> expected_seen;
    for (std::size_t i = 0; i < row.codes.size(); ++i) {
      std::uint8_t c = 0;
      Driver().TakeChar(port, c);
      EXPECT_EQ(c, static_cast<std::uint8_t>(row.arrivals[i].c)) << "the character is delivered in any case";
      codes.push_back(CommStatus());
      if (row.codes[i] != 0) expected_seen.push_back(row.codes[i]);
    }
    EXPECT_EQ(codes, row.codes);
    EXPECT_EQ(Seen(), expected_seen);
    Driver().ShutPort(port);
    coms_.clear();
  }
}

// The door's handler closes its port; the operation that raised must then
// leave the freed record alone.
SerialPort* g_closing_variable = nullptr;
void ClosingHandler(void*, std::uint16_t& code) {
  Seen().push_back(code);
  Driver().ShutPort(g_closing_variable);
}

TEST_F(SerialDriverTest, AHandlerThatClosesThePortEndsTheOperationSafely) {
  Com& com = AddCom(kCom1Base);
  g_closing_variable = OpenLikeTheDoor(com);
  ASSERT_NE(g_closing_variable, nullptr);
  dos::SetErrorHandler(g_closing_variable, ClosingHandler);
  com.ArriveWithError('p', Lsr::Parity);
  std::uint8_t c = 0;
  Driver().TakeChar(g_closing_variable, c);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(CommStatus(), code::kParity);
  EXPECT_EQ(Seen(), std::vector<std::uint16_t>{code::kParity});
  EXPECT_EQ(g_closing_variable, nullptr);
  EXPECT_TRUE(dos::InterruptEntryFree(1));
}

TEST_F(SerialDriverTest, RaiseErrorKeepsItsCodeAndSkipsTheDefaultHandler) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().RaiseError(port, code::kFlowMarks);
  EXPECT_EQ(CommStatus(), code::kFlowMarks);
  EXPECT_EQ(Seen(), std::vector<std::uint16_t>{code::kFlowMarks}) << "RecordingHandler set its argument to 0";
  port->error_handler = dos::DefaultErrorHandler;
  Driver().RaiseError(port, code::kBadBaud);
  EXPECT_EQ(CommStatus(), code::kBadBaud);
  EXPECT_EQ(Seen().size(), 1u);
}

// ---- Hardware flow control ----------------------------------------------------

TEST_F(SerialDriverTest, TheDoorsFlowDropsRtsAt448WaitingAndRaisesItAt63) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kOn);
  com.Arrive(std::string(kDoorStop, 'r'));
  EXPECT_TRUE(com.uart.Rts()) << "448 arrived with 447 waiting";
  com.Arrive("s");
  EXPECT_FALSE(com.uart.Rts()) << "a character arrived while 448 were waiting";
  EXPECT_TRUE(com.uart.Dtr());
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kReceiveStopped);

  Take(port, kDoorStop + 1 - kDoorResume);  // 64 left
  EXPECT_FALSE(com.uart.Rts());
  Take(port, 1);  // 63 left
  EXPECT_TRUE(com.uart.Rts());
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kOn);
  EXPECT_EQ(com.line.lines, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
}

TEST_F(SerialDriverTest, CtsLowHoldsTheTransmitterUntilAModemStatusInterrupt) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  com.SetModemInputs(Msr::Dsr | Msr::Dcd);  // CTS low
  Driver().QueueChar(port, 'x');
  Driver().QueueChar(port, 'y');
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(com.line.sent, "");
  EXPECT_EQ(port->hold_reason, dos::HoldReason::HardwareFlow);
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kSendHeld);
  EXPECT_FALSE(dos::CtsHigh(port));

  com.SetModemInputs(kLineUp);
  EXPECT_EQ(com.line.sent, "xy");
  EXPECT_EQ(port->hold_reason, dos::HoldReason::None);
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kOn);
  EXPECT_EQ(Register(kCom1Base, UartReg::Ier), kIerRunning) << "back to idle: transmitter-empty interrupt off";
}

// The far end of a line whose peer stops reading: it drops CTS once it has
// taken `cts_drops_at` bytes, inside that byte's Transmit, as the transport
// drops CTS at its low mark.
class StoppingLine : public platform::UartFarEnd {
 public:
  StoppingLine(platform::Uart& uart, std::size_t cts_drops_at) : uart_(uart), cts_drops_at_(cts_drops_at) {}
  void Transmit(std::uint8_t byte) override {
    sent.push_back(static_cast<char>(byte));
    if (sent.size() == cts_drops_at_) uart_.SetModemInputs(Msr::Dsr | Msr::Dcd);
  }
  void ModemControl(bool, bool) override {}
  std::string sent;

 private:
  platform::Uart& uart_;
  std::size_t cts_drops_at_;
};

// The driver sends one byte per transmitter-empty interrupt, and that
// interrupt outranks modem status: when CTS falls as the UART hands a byte on,
// the routine has already been told the holding register is empty and writes
// one more byte before it reads MSR. So exactly one byte follows CTS on every
// model, well inside what the UART can hold (2 bytes, 17 on the 16550A).
TEST_F(SerialDriverTest, CtsFallingStopsTheDriverWithinOneByteOnEveryModel) {
  constexpr std::size_t kCtsDropsAt = 100, kBurst = 6000, kBytesAfterCts = 1;
  const struct Row {
    const char* name;
    UartModel model;
  } rows[] = {{"8250B", UartModel::Uart8250B},
              {"16450", UartModel::Uart16450},
              {"16550", UartModel::Uart16550},
              {"16550A, its FIFO on", UartModel::Uart16550A}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base, row.model);
    StoppingLine line(com.uart, kCtsDropsAt);
    com.uart.Connect(&line);
    if (row.model == UartModel::Uart16550A) dos::SetFifo(kCom1Base, true, 14);  // as the board left it
    SerialPort* port = OpenLikeTheDoor(com);
    ASSERT_NE(port, nullptr);
    if (row.model == UartModel::Uart16550A) {
      ASSERT_EQ(Register(kCom1Base, UartReg::Iir) & Iir::FifoEnabled, Iir::FifoEnabled);
    }
    std::string burst;
    for (std::size_t i = 0; i < kBurst; ++i) burst.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    com.SetModemInputs(Msr::Dsr | Msr::Dcd);  // held while the whole ring fills
    for (const char c : burst.substr(0, kDoorTransmit)) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    EXPECT_EQ(CommStatus(), code::kSuccess);
    ASSERT_EQ(line.sent, "");
    com.SetModemInputs(kLineUp);
    EXPECT_EQ(line.sent.size(), kCtsDropsAt + kBytesAfterCts) << "bytes after CTS fell: "
                                                              << line.sent.size() - kCtsDropsAt;
    EXPECT_EQ(port->hold_reason, dos::HoldReason::HardwareFlow);
    EXPECT_EQ(com.uart.TransmitterHolds(), 0u) << "what the UART held has reached the far end";

    // CTS up again: the rest follows in order, nothing lost or doubled.
    com.SetModemInputs(kLineUp);
    for (const char c : burst.substr(kDoorTransmit)) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    EXPECT_EQ(line.sent, burst);
    EXPECT_TRUE(port->transmitter_idle);
    Driver().ShutPort(port);
    com.uart.Connect(nullptr);
    coms_.clear();
  }
}

// A text queued in one go (interrupts off throughout, one kick) leaves by the
// same interrupts as one queued a character at a time, so CTS stops it just as
// soon; and nothing of it reaches the line before the flag is back.
TEST_F(SerialDriverTest, ATextQueuedInOneGoStopsWithinOneByteOfCtsFalling) {
  constexpr std::size_t kCtsDropsAt = 100, kText = 3000, kBytesAfterCts = 1;
  const struct Row {
    const char* name;
    UartModel model;
  } rows[] = {{"16450", UartModel::Uart16450}, {"16550A, its FIFO on", UartModel::Uart16550A}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base, row.model);
    StoppingLine line(com.uart, kCtsDropsAt);
    com.uart.Connect(&line);
    if (row.model == UartModel::Uart16550A) dos::SetFifo(kCom1Base, true, 14);
    SerialPort* port = OpenLikeTheDoor(com);
    ASSERT_NE(port, nullptr);
    std::string text;
    for (std::size_t i = 0; i < kText; ++i) text.push_back(static_cast<char>('!' + i % 90));
    {
      const platform::InterruptsOff off;
      dos::QueueText(port, text);
      EXPECT_EQ(CommStatus(), code::kSuccess);
      EXPECT_EQ(line.sent, "") << "sent while interrupts were off";
    }
    EXPECT_EQ(line.sent.size(), kCtsDropsAt + kBytesAfterCts) << "bytes after CTS fell: "
                                                              << line.sent.size() - kCtsDropsAt;
    EXPECT_EQ(port->hold_reason, dos::HoldReason::HardwareFlow);
    com.SetModemInputs(kLineUp);
    EXPECT_EQ(line.sent, text) << "the rest follows once CTS is back, in order";
    EXPECT_TRUE(port->transmitter_idle);
    Driver().ShutPort(port);
    com.uart.Connect(nullptr);
    coms_.clear();
  }
}

// A text queued in one driver call must leave the port as the same text
// queued a character at a time with interrupts off: the same kick, the same
// refusal at the first character that does not fit, the same ring.
TEST_F(SerialDriverTest, ATextInOneCallQueuesWhatCharacterByCharacterQueues) {
  constexpr std::uint16_t kRing = 10;
  const struct Row {
    const char* name;
    std::string_view sent_before;  // queued and sent first, so the ring starts part-way
    bool held;                     // CTS low while the text is queued
    std::string_view waiting;      // queued (held) before the text
    std::string_view text;
    std::uint16_t status;
    std::string_view sent;  // everything on the line once CTS is up
  } rows[] = {
      {"fits, idle transmitter", "", false, "", "hello", code::kSuccess, "hello"},
      {"empty text", "", false, "", "", code::kSuccess, ""},
      {"longer than the ring: the kick frees a place", "", false, "", "abcdefghijkl", code::kBufferOverflow,
       "abcdefghijk"},
      {"held: the ring fills and the rest is refused", "", true, "", "abcdefghijkl", code::kBufferOverflow,
       "abcdefghij"},
      {"held, ring full: nothing queued", "", true, "0123456789", "xy", code::kBufferOverflow, "0123456789"},
      {"held, wrapping past the ring's end", "123456", true, "", "abcdefgh", code::kSuccess, "123456abcdefgh"},
      {"held, wrapping and overflowing", "1234567", true, "ab", "cdefghijk", code::kBufferOverflow,
       "1234567abcdefghij"},
  };
  struct Outcome {
    std::uint16_t status = 0;
    std::vector<std::uint16_t> seen;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // while the text was queued
    std::uint16_t transmit_count = 0;
    dos::HoldReason hold = dos::HoldReason::None;
    bool transmitter_idle = false;
    std::string sent;
  };
  const auto queue = [&](const Row& row, bool in_one_call) {
    Outcome got;
    Com& com = AddCom(kCom1Base);
    com.uart.SetModemInputs(kLineUp);
    SerialPort* port = Open(kCom1, kDoorReceive, kRing);
    if (port == nullptr) return got;
    dos::EnableHardwareFlow(port, kDoorStop, kDoorResume, kDoorFlow);
    dos::QueueText(port, row.sent_before);
    if (row.held) com.SetModemInputs(Msr::Dsr | Msr::Dcd);
    for (const char c : row.waiting) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    com.writes.clear();
    Seen().clear();
    {
      const platform::InterruptsOff off;
      if (in_one_call) {
        dos::QueueText(port, row.text);
      } else {
        dos::SetCommStatus(code::kSuccess);
        for (const char c : row.text) {
          Driver().QueueChar(port, static_cast<std::uint8_t>(c));
          if (CommStatus() != code::kSuccess) break;
        }
      }
      got.status = CommStatus();
      got.seen = Seen();
      got.writes = com.writes;
      got.transmit_count = port->transmit_count;
      got.hold = port->hold_reason;
      got.transmitter_idle = port->transmitter_idle;
    }
    com.SetModemInputs(kLineUp);
    got.sent = com.line.sent;
    Driver().ShutPort(port);
    coms_.clear();
    return got;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome slow = queue(row, /*in_one_call=*/false);
    const Outcome fast = queue(row, /*in_one_call=*/true);
    EXPECT_EQ(slow.status, row.status);
    EXPECT_EQ(slow.sent, row.sent);
    EXPECT_EQ(fast.status, slow.status);
    EXPECT_EQ(fast.seen, slow.seen);
    EXPECT_EQ(fast.writes, slow.writes);
    EXPECT_EQ(fast.transmit_count, slow.transmit_count);
    EXPECT_EQ(fast.hold, slow.hold);
    EXPECT_EQ(fast.transmitter_idle, slow.transmitter_idle);
    EXPECT_EQ(fast.sent, slow.sent);
  }
}

TEST_F(SerialDriverTest, AFullTransmitBufferRefusesWith12921) {
  Com& com = AddCom(kCom1Base);
  com.uart.SetModemInputs(Msr::Dcd);
  SerialPort* port = Open(kCom1, 512, 10);
  ASSERT_NE(port, nullptr);
  dos::EnableHardwareFlow(port, kDoorStop, kDoorResume, kDoorFlow);
  for (char c = 'a'; c < 'a' + 10; ++c) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_FALSE(Driver().CanQueue(port));
  Driver().QueueChar(port, 'z');
  EXPECT_EQ(CommStatus(), code::kBufferOverflow);
  EXPECT_EQ(Seen(), std::vector<std::uint16_t>{code::kBufferOverflow});
  com.SetModemInputs(kLineUp);
  EXPECT_EQ(com.line.sent, "abcdefghij");
  EXPECT_TRUE(Driver().CanQueue(port));
}

TEST_F(SerialDriverTest, A4092ByteBurstReachesTheFarEndCompleteAndInOrder) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  std::string burst;
  for (int i = 0; i < kDoorTransmit; ++i) burst.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  com.SetModemInputs(Msr::Dcd);  // held while the buffer fills
  for (const char c : burst) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(dos::OutputRoom(port), 0);
  com.SetModemInputs(kLineUp);
  EXPECT_EQ(com.line.sent.size(), burst.size());
  EXPECT_EQ(com.line.sent, burst);
  EXPECT_EQ(dos::OutputRoom(port), kDoorTransmit);
  EXPECT_TRUE(port->transmitter_idle);
  EXPECT_FALSE(port->transmit_interrupt_on);

  // And queued with the interrupts on, a character at a time, as the door sends.
  com.line.sent.clear();
  dos::SendString(port, std::string_view("The Off-Line File Request Door"));
  EXPECT_EQ(com.line.sent, "The Off-Line File Request Door");
}

TEST_F(SerialDriverTest, HardwareFlowArgumentsAreChecked) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, 512, 512);
  ASSERT_NE(port, nullptr);
  struct Row {
    const char* name;
    std::uint16_t stop, resume;
    std::uint8_t options;
    std::uint16_t status;
  } rows[] = {
      {"options 0", 448, 64, 0, code::kInvalidArgument},
      {"stop mark below 10", 9, 9, kDoorFlow, code::kFlowMarks},
      {"stop mark above the buffer", 513, 64, kDoorFlow, code::kFlowMarks},
      {"resume mark below 10", 448, 9, kDoorFlow, code::kFlowMarks},
      {"resume mark above the stop mark", 100, 101, kDoorFlow, code::kFlowMarks},
      {"marks at their limits", 512, 10, kDoorFlow, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seen().clear();
    Driver().ConfigureHardwareFlow(port, true, row.stop, row.resume, row.options);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(Seen().size(), row.status == 0 ? 0u : 1u);
  }
  EXPECT_EQ(port->hardware_stop_mark, 512);
  EXPECT_EQ(port->hardware_resume_mark, 10);
}

TEST_F(SerialDriverTest, HardwareFlowOptionsChooseLinesAndLevels) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, 512, 512);
  ASSERT_NE(port, nullptr);
  namespace hf = dos::hardware_flow;
  struct Row {
    const char* name;
    std::uint8_t options;
    std::uint8_t send_mask, send_levels, receive_mask, receive_levels;
  } rows[] = {
      {"the door's: RTS receive, CTS send", kDoorFlow, Msr::Cts, Msr::Cts, Mcr::Rts, Mcr::Rts},
      {"DSR high, DTR high", hf::kDsrSend | hf::kDtrReceive, Msr::Dsr, Msr::Dsr, Mcr::Dtr, Mcr::Dtr},
      {"all four, all low", 0xFF, Msr::Cts | Msr::Dsr, 0, Mcr::Dtr | Mcr::Rts, 0},
      {"a low bit without its line does nothing", hf::kCtsLow | hf::kRtsReceive, 0, 0, Mcr::Rts, Mcr::Rts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver().ConfigureHardwareFlow(port, true, 448, 64, row.options);
    EXPECT_EQ(port->send_allowed_mask, row.send_mask);
    EXPECT_EQ(port->send_allowed_levels, row.send_levels);
    EXPECT_EQ(port->receive_flow_mask, row.receive_mask);
    EXPECT_EQ(port->receive_flow_levels, row.receive_levels);
  }
  Driver().ConfigureHardwareFlow(port, false, 0, 0, 0);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kOff);
}

TEST_F(SerialDriverTest, FlushingTheReceiveSideRaisesTheStoppedLineAgain) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  com.Arrive(std::string(kDoorStop + 1, 'r'));
  ASSERT_FALSE(com.uart.Rts());
  dos::FlushInput(port);
  EXPECT_TRUE(com.uart.Rts());
  EXPECT_TRUE(com.uart.Dtr());
  EXPECT_FALSE(Driver().HasInput(port));
  EXPECT_EQ(Driver().HardwareFlowState(port), dos::flow_state::kOn);
  com.Arrive("after");
  EXPECT_EQ(Take(port, 5), "after");
}

TEST_F(SerialDriverTest, FlushingTheTransmitSideDropsWhatWaits) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  com.SetModemInputs(Msr::Dcd);
  dos::SendString(port, std::string_view("dropped"));
  Driver().FlushBuffers(port, false, true);
  EXPECT_EQ(dos::OutputRoom(port), kDoorTransmit);
  com.SetModemInputs(kLineUp);
  Driver().QueueChar(port, 'k');
  EXPECT_EQ(com.line.sent, "k");
}

// ---- Software flow control ----------------------------------------------------

TEST_F(SerialDriverTest, AReceivedXoffStopsSendingAtTheNextCharacterAndXonRestartsIt) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().ConfigureSoftwareFlow(port, true, 0, 0, dos::software_flow::kObeyRemote);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  {
    const platform::InterruptsOff off;
    for (const char c : std::string_view("abc")) Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    com.uart.Receive(kXoff);  // arrives while 'a' is on the line
  }
  EXPECT_EQ(com.line.sent, "a");
  EXPECT_FALSE(Driver().HasInput(port)) << "XOFF is not stored";
  EXPECT_EQ(port->hold_reason, dos::HoldReason::Xoff);
  EXPECT_EQ(Driver().SoftwareFlowState(port), dos::flow_state::kSendHeld);
  Driver().QueueChar(port, 'd');
  EXPECT_EQ(com.line.sent, "a");

  com.Arrive(std::string(1, static_cast<char>(kXon)));
  EXPECT_EQ(com.line.sent, "abcd");
  EXPECT_FALSE(Driver().HasInput(port)) << "XON is not stored";
  EXPECT_EQ(Driver().SoftwareFlowState(port), dos::flow_state::kOn);

  Driver().ConfigureSoftwareFlow(port, false, 0, 0, 0);
  com.Arrive(std::string{static_cast<char>(kXoff), static_cast<char>(kXon)});
  EXPECT_EQ(Take(port, 2), (std::string{static_cast<char>(kXoff), static_cast<char>(kXon)}))
      << "without software flow they are data";
}

TEST_F(SerialDriverTest, XoffIsSentAtTheStopMarkAndXonBelowTheResumeMark) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, 32, 32);
  ASSERT_NE(port, nullptr);
  Driver().ConfigureSoftwareFlow(port, true, 20, 10, dos::software_flow::kSendXoff);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  com.Arrive(std::string(20, 'q'));
  EXPECT_EQ(com.line.sent, "");
  com.Arrive("qq");
  EXPECT_EQ(com.line.sent, std::string(1, static_cast<char>(kXoff))) << "sent once";
  EXPECT_EQ(Driver().SoftwareFlowState(port), dos::flow_state::kReceiveStopped);
  Take(port, 12);  // 10 left
  EXPECT_EQ(com.line.sent.size(), 1u);
  Take(port, 1);  // 9 left
  EXPECT_EQ(com.line.sent, (std::string{static_cast<char>(kXoff), static_cast<char>(kXon)}));
  EXPECT_EQ(Driver().SoftwareFlowState(port), dos::flow_state::kOn);
}

TEST_F(SerialDriverTest, SoftwareFlowMarksAreCheckedOnlyForTheReceiveSide) {
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1, 32, 32);
  ASSERT_NE(port, nullptr);
  namespace sf = dos::software_flow;
  struct Row {
    const char* name;
    std::uint16_t stop, resume;
    std::uint8_t options;
    std::uint16_t status;
  } rows[] = {
      {"stop above the buffer", 33, 10, sf::kSendXoff, code::kFlowMarks},
      {"resume below 10", 20, 9, sf::kSendXoff, code::kFlowMarks},
      {"resume above stop", 20, 21, sf::kSendXoff, code::kFlowMarks},
      {"obeying only: marks unused", 0, 0, sf::kObeyRemote, 0},
      {"good marks", 32, 10, sf::kSendXoff | sf::kObeyRemote, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver().ConfigureSoftwareFlow(port, false, 0, 0, 0);
    Driver().ConfigureSoftwareFlow(port, true, row.stop, row.resume, row.options);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(port->software_flow_options, row.status == 0 ? row.options : 0) << "a refused setting is not taken";
  }
}

TEST_F(SerialDriverTest, FlushingBothSidesWhileXoffWasSentStillSendsXon) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = OpenLikeTheDoor(com);
  ASSERT_NE(port, nullptr);
  Driver().ConfigureSoftwareFlow(port, true, 20, 10, dos::software_flow::kSendXoff);
  com.SetModemInputs(Msr::Dcd);  // CTS low: what is queued waits
  com.Arrive(std::string(21, 'q'));
  ASSERT_EQ(com.line.sent, std::string(1, static_cast<char>(kXoff)));
  dos::SendString(port, std::string_view("pending"));
  Driver().FlushBuffers(port, true, true);
  com.SetModemInputs(kLineUp);
  EXPECT_EQ(com.line.sent, (std::string{static_cast<char>(kXoff), static_cast<char>(kXon)}));
}

TEST_F(SerialDriverTest, SetFlowCharsIgnoresEqualCharactersAndCanResume) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().ConfigureSoftwareFlow(port, true, 0, 0, dos::software_flow::kObeyRemote);
  Driver().SetFlowChars(port, 'A', 'A', false);
  EXPECT_EQ(port->xon_char, kXon);
  EXPECT_EQ(port->xoff_char, kXoff);

  Driver().SetFlowChars(port, 'G', 'S', false);
  com.Arrive("S");
  Driver().QueueChar(port, '1');
  EXPECT_EQ(com.line.sent, "");
  com.Arrive(std::string(1, static_cast<char>(kXon)));  // no longer the XON character: data
  EXPECT_EQ(com.line.sent, "");
  EXPECT_EQ(Take(port, 1), std::string(1, static_cast<char>(kXon)));
  Driver().SetFlowChars(port, 'G', 'S', true);
  EXPECT_EQ(com.line.sent, "1");
}

// ---- Line settings and modem lines ----------------------------------------------

TEST_F(SerialDriverTest, ProgramLineDivisorsAndLimits) {
  struct Row {
    const char* name;
    std::uint32_t baud;
    dos::Parity parity;
    std::uint8_t data, stop;
    std::uint16_t status;
    std::uint16_t divisor;
    std::uint8_t lcr;
  } rows[] = {
      {"baud 0 changes only the framing", 0, dos::Parity::Even, 7, 2, 0, kDivisor19200, kEven | kBits7 | kTwoStop},
      {"baud 109", 109, dos::Parity::None, 8, 1, code::kBadBaud, kDivisor19200, kBits8},
      {"baud 115201", 115201, dos::Parity::None, 8, 1, code::kBadBaud, kDivisor19200, kBits8},
      {"baud 115200", 115200, dos::Parity::None, 8, 1, 0, 1, kBits8},
      {"baud 2400", 2400, dos::Parity::Mark, 5, 1, 0, 48, kMark | kBits5},
      {"baud 110", 110, dos::Parity::Space, 6, 2, 0, 1047, kSpace | kBits6 | kTwoStop},
      {"9 data bits", 2400, dos::Parity::None, 9, 1, code::kInvalidArgument, kDivisor19200, kBits8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AddCom(kCom1Base);
    SetLine(kCom1Base, kDivisor19200, kBits8);
    SerialPort* port = Open(kCom1);
    ASSERT_NE(port, nullptr);
    Seen().clear();
    Driver().ProgramLine(port, row.baud, row.parity, row.data, row.stop);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(Seen().size(), row.status == 0 ? 0u : 1u);
    EXPECT_EQ(DivisorOf(kCom1Base), row.divisor);
    EXPECT_EQ(Register(kCom1Base, UartReg::Lcr), row.lcr);
    std::uint32_t baud = 0;
    dos::Parity parity = dos::Parity::None;
    std::uint8_t data = 0, stop = 0;
    Driver().ReadLineSettings(port, baud, parity, data, stop, /*from_hardware=*/false);
    if (row.status == 0) {
      EXPECT_EQ(baud, row.baud == 0 ? 19200u : row.baud);
      EXPECT_EQ(parity, row.parity);
      EXPECT_EQ(data, row.data);
      EXPECT_EQ(stop, row.stop);
    }
    Driver().ShutPort(port);
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, ReadLineSettingsFromTheHardware) {
  struct Row {
    const char* name;
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::uint32_t baud;
    dos::Parity parity;
    std::uint8_t data, stop;
  } rows[] = {
      {"divisor 0 reads as 115200", 0, kBits8, 115200, dos::Parity::None, 8, 1},
      {"2400 7E1", 48, kEven | kBits7, 2400, dos::Parity::Even, 7, 1},
      {"odd, 2 stop", 12, kOdd | kBits8 | kTwoStop, 9600, dos::Parity::Odd, 8, 2},
      {"mark, 5 bits", 96, kMark | kBits5, 1200, dos::Parity::Mark, 5, 1},
      {"space, 6 bits", 3, kSpace | kBits6, 38400, dos::Parity::Space, 6, 1},
      {"parity field 2 (enable without odd) is no parity", 1, (kEven & ~kOdd) | kBits8, 115200, dos::Parity::None,
       8, 1},
  };
  AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetLine(kCom1Base, row.divisor, row.lcr);
    std::uint32_t baud = 0;
    dos::Parity parity = dos::Parity::None;
    std::uint8_t data = 0, stop = 0;
    Driver().ReadLineSettings(port, baud, parity, data, stop, /*from_hardware=*/true);
    EXPECT_EQ(CommStatus(), code::kSuccess);
    EXPECT_EQ(baud, row.baud);
    EXPECT_EQ(parity, row.parity);
    EXPECT_EQ(data, row.data);
    EXPECT_EQ(stop, row.stop);
    EXPECT_EQ(port->baud, row.baud) << "kept in the record";
    EXPECT_EQ(Register(kCom1Base, UartReg::Lcr), row.lcr) << "line control put back";
  }
}

TEST_F(SerialDriverTest, ModemLinesAreDrivenAndReadBack) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  struct Row {
    bool dtr, rts;
  } rows[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.dtr) + std::to_string(row.rts));
    Driver().DriveModemLines(port, row.dtr, row.rts);
    EXPECT_EQ(com.uart.Dtr(), row.dtr);
    EXPECT_EQ(com.uart.Rts(), row.rts);
    EXPECT_NE(Register(kCom1Base, UartReg::Mcr) & Mcr::Out2, 0) << "interrupts stay gated on";
    bool dtr = !row.dtr, rts = !row.rts;
    Driver().ReadModemLines(port, dtr, rts);
    EXPECT_EQ(dtr, row.dtr);
    EXPECT_EQ(rts, row.rts);
  }
}

TEST_F(SerialDriverTest, ModemStatusDeltasStayUntilACallerClearsThem) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  com.SetModemInputs(Msr::Cts);
  EXPECT_EQ(Driver().ModemStatusShadow(port), Msr::Cts | Msr::DeltaCts);
  com.SetModemInputs(Msr::Cts | Msr::Dcd);
  EXPECT_EQ(Driver().ModemStatusShadow(port), Msr::Cts | Msr::Dcd | Msr::DeltaCts | Msr::DeltaDcd);
  EXPECT_EQ(dos::ModemStatusMasked(port, Msr::Levels), Msr::Cts | Msr::Dcd | Msr::DeltaCts | Msr::DeltaDcd);
  EXPECT_EQ(Driver().ModemStatusShadow(port), Msr::Cts | Msr::Dcd);
  EXPECT_TRUE(dos::CarrierPresent(port));
  com.SetModemInputs(Msr::Cts);
  EXPECT_FALSE(dos::CarrierPresent(port));
}

TEST_F(SerialDriverTest, SendBreakSignalSendsANulThenHoldsTheLineForOneCharacter) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().ProgramLine(port, 0, dos::Parity::None, 8, 1);
  com.writes.clear();
  Driver().SendBreakSignal(port);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(com.line.sent, std::string(1, '\0'));
  EXPECT_EQ(com.WritesTo(UartReg::Lcr), (std::vector<std::uint8_t>{kBits8 | Lcr::Break, kBits8}));
}

TEST_F(SerialDriverTest, KickingAnEmptyTransmitterSendsNothing) {
  Com& com = AddCom(kCom1Base);
  SerialPort* port = Open(kCom1);
  ASSERT_NE(port, nullptr);
  Driver().KickTransmitter(port);
  EXPECT_EQ(com.line.sent, "");
  EXPECT_EQ(dos::OutputRoom(port), kDoorTransmit);
}

// ---- Interrupt routine details ------------------------------------------------

TEST_F(SerialDriverTest, TheIerRewriteFollowsEveryInterruptExceptOnAn8250B) {
  struct Row {
    const char* name;
    UartModel model;
    std::vector<std::uint8_t> ier_writes;
  } rows[] = {
      {"8250B", UartModel::Uart8250B, {}},
      {"16450", UartModel::Uart16450, {0, kIerRunning}},
      {"16550A", UartModel::Uart16550A, {0, kIerRunning}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Com& com = AddCom(kCom1Base, row.model);
    SerialPort* port = Open(kCom1);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->is_8250b, row.model == UartModel::Uart8250B);
    com.writes.clear();
    com.Arrive("z");
    EXPECT_EQ(com.WritesTo(UartReg::Ier), row.ier_writes);
    EXPECT_EQ(Take(port, 1), "z");
    EXPECT_EQ(platform::CurrentPicState().master_in_service, 0) << "EOI sent";
    Driver().ShutPort(port);
    coms_.clear();
  }
}

// Counts the driver's interrupt entries by the IER rewrite each one ends with,
// and masks the controllers once they run away, so a test fails, not hangs.
class CountedCom : public Com {
 public:
  static constexpr int kRunaway = 100;
  using Com::Com;
  void Out(std::uint16_t offset, std::uint8_t value) override {
    Com::Out(offset, value);
    if (offset != UartReg::Ier || value != 0 || ++entries < kRunaway) return;
    platform::outb(platform::PicPort::MasterMask, 0xFF);
    platform::outb(platform::PicPort::SlaveMask, 0xFF);
  }
  int entries = 0;
};

// Two UARTs on one IRQ line, the line the OR of both: the vector holds the
// entry of the port opened last. A byte for the other port reaches an entry
// that finds nothing pending on its own UART; the other UART keeps the line
// up, so the edge-triggered controller asks no more: that byte, and every
// later one on either port, are left in (or overrun) their UARTs, as on a PC.
TEST_F(SerialDriverTest, TwoPortsOnOneIrqLineLoseWhatAPcLosesAndNeverLoop) {
  const struct Row {
    const char* name;
    std::uint8_t first, last;
    std::uint16_t first_base, last_base;
    std::uint8_t irq, vector;
  } rows[] = {
      {"COM1 and COM3 on IRQ 4", kCom1, kCom3, kCom1Base, kCom3AtBase, kIrq4, kVector0C},
      {"COM2 and COM4 on IRQ 3", kCom2, kCom4, kCom2Base, kCom4AtBase, kIrq3, kVector0B},
  };
  const auto line_up_unrequested = [](std::uint8_t irq) {
    const platform::PicState pic = platform::CurrentPicState();
    return (pic.master_lines & (1 << irq)) != 0 && (pic.master_request & (1 << irq)) == 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto first_com = std::make_unique<CountedCom>(row.first_base, UartModel::Uart16550A, row.irq);
    auto last_com = std::make_unique<CountedCom>(row.last_base, UartModel::Uart16550A, row.irq);
    CountedCom& first = *first_com;
    CountedCom& last = *last_com;
    coms_.push_back(std::move(first_com));
    coms_.push_back(std::move(last_com));
    SerialPort* first_port = Open(row.first);
    SerialPort* last_port = Open(row.last);
    ASSERT_NE(first_port, nullptr);
    ASSERT_NE(last_port, nullptr);
    ASSERT_EQ(platform::GetVector(row.vector), dos::InterruptEntryAddress(last_port->interrupt_entry));
    first.entries = last.entries = 0;

    last.Arrive("a");
    EXPECT_EQ(last.entries, 1);
    EXPECT_EQ(Take(last_port, 1), "a");

    first.Arrive("b");  // one entry, on the last port's UART, which has nothing
    EXPECT_EQ(last.entries, 2);
    EXPECT_EQ(first.entries, 0);
    EXPECT_FALSE(Driver().HasInput(first_port));
    EXPECT_NE(Register(row.first_base, UartReg::Lsr) & Lsr::DataReady, 0) << "the byte waits in its UART";
    EXPECT_TRUE(line_up_unrequested(row.irq));

    last.Arrive("c");  // the line is already up: no edge, no interrupt
    EXPECT_EQ(last.entries, 2);
    EXPECT_FALSE(Driver().HasInput(last_port));
    EXPECT_TRUE(line_up_unrequested(row.irq));

    Driver().ShutPort(last_port);
    Driver().ShutPort(first_port);
    coms_.clear();
  }
}

TEST_F(SerialDriverTest, ASlaveIrqPortSendsEoiToBothControllers) {
  Com& com = AddCom(kCom2Base, UartModel::Uart16550A, kIrq10);
  Driver().SetPortResources(kCom2, 0, kIrq10, kVector72);
  EXPECT_EQ(CommStatus(), code::kSuccess);
  EXPECT_EQ(dos::PortResourceTable(kCom2).base, kCom2Base) << "0 keeps the base";
  SerialPort* port = Open(kCom2);
  ASSERT_NE(port, nullptr);
  EXPECT_NE(port->options & dos::port_option::kSlaveController, 0);
  EXPECT_EQ(platform::GetVector(kVector72), dos::InterruptEntryAddress(1));
  const platform::PicState open = platform::CurrentPicState();
  EXPECT_EQ(open.slave_mask & (1 << (kIrq10 - 8)), 0);
  EXPECT_EQ(open.master_mask & (1 << platform::kCascadeIrq), 0);

  com.Arrive("one");
  com.Arrive("two");  // only delivered if the first interrupts were ended on both controllers
  EXPECT_EQ(Take(port, 6), "onetwo");
  const platform::PicState after = platform::CurrentPicState();
  EXPECT_EQ(after.slave_in_service, 0);
  EXPECT_EQ(after.master_in_service, 0);

  Driver().ShutPort(port);
  EXPECT_NE(platform::CurrentPicState().slave_mask & (1 << (kIrq10 - 8)), 0);
  EXPECT_EQ(platform::GetVector(kVector72), BoardHandler(kVector72));
}

TEST_F(SerialDriverTest, SetPortResourcesKeepsZeroArgumentsAndRefusesAnUnknownPort) {
  Driver().SetPortResources(kCom1, 0x1000, 0, 0);
  EXPECT_EQ(dos::PortResourceTable(kCom1).base, 0x1000);
  EXPECT_EQ(dos::PortResourceTable(kCom1).irq, kIrq4);
  EXPECT_EQ(dos::PortResourceTable(kCom1).vector, kVector0C);
  Driver().SetPortResources(8, 0x1000, 5, 0x0D);
  EXPECT_EQ(CommStatus(), code::kInvalidArgument);
}

// ---- The exit chain ------------------------------------------------------------

// Reports on standard error when DTR drops, which the exit chain's close does.
class HangUpReporter : public platform::UartFarEnd {
 public:
  void Transmit(std::uint8_t) override {}
  void ModemControl(bool dtr, bool) override {
    if (!dtr) std::fputs("DTR dropped at exit\n", stderr);
  }
};

using SerialDriverDeathTest = SerialDriverTest;

TEST_F(SerialDriverDeathTest, ThePortCoreExitStepClosesAPortLeftOpen) {
  EXPECT_EXIT(
      {
        // Both live until the exit chain has run, after every static is gone.
        auto* reporter = new HangUpReporter;
        auto* uart = new platform::Uart(UartModel::Uart16550A, kIrq4);
        uart->Connect(reporter);
        platform::AttachDevice(kCom1Base, UartReg::Count, uart);
        dos::StartPortCore();
        dos::InstallUartDriver();
        SerialPort* port = nullptr;
        Driver().OpenAsFound(port, kCom1, 512, 512);
        if (port == nullptr) std::abort();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "DTR dropped at exit");
}

}  // namespace
