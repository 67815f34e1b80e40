#include "dos/port_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/interrupt_flag.h"

namespace {

using dos::CommStatus;
using dos::Driver;
using dos::SerialPort;
namespace code = dos::comm_code;

// What the scripted driver is told to do and what it saw.
struct Script {
  std::uint16_t transmit_free = 255;
  std::uint16_t receive_free = 101, receive_used = 102, transmit_used = 103;
  int accept = 1000;  // QueueChar refuses every character after this many
  std::string queued;
  std::vector<std::uint16_t> raised;
  std::vector<std::string> calls;
  std::uint8_t modem_status = 0;
  std::vector<bool> interrupts_on_in_shadow_read;
};

Script* g_script = nullptr;

void ScriptedRaiseError(SerialPort*, std::uint16_t c) {
  dos::SetCommStatus(c);
  g_script->raised.push_back(c);
}

void ScriptedQueueChar(SerialPort* port, std::uint8_t c) {
  dos::SetCommStatus(code::kSuccess);
  if (static_cast<int>(g_script->queued.size()) >= g_script->accept) {
    ScriptedRaiseError(port, code::kBufferOverflow);
    return;
  }
  g_script->queued.push_back(static_cast<char>(c));
}

void ScriptedBufferCounts(SerialPort*, std::uint16_t& rf, std::uint16_t& tf, std::uint16_t& ru, std::uint16_t& tu) {
  rf = g_script->receive_free;
  tf = g_script->transmit_free;
  ru = g_script->receive_used;
  tu = g_script->transmit_used;
}

void ScriptedFlushBuffers(SerialPort*, bool receive, bool transmit) {
  g_script->calls.push_back(std::string("flush ") + (receive ? "receive" : "-") + " " + (transmit ? "transmit" : "-"));
}

void ScriptedConfigureHardwareFlow(SerialPort*, bool enable, std::uint16_t stop, std::uint16_t resume,
                                   std::uint8_t options) {
  dos::SetCommStatus(code::kSuccess);
  g_script->calls.push_back("hardware flow " + std::to_string(enable) + " " + std::to_string(stop) + " " +
                            std::to_string(resume) + " " + std::to_string(options));
}

std::uint8_t ScriptedModemStatusShadow(SerialPort*) {
  g_script->interrupts_on_in_shadow_read.push_back(platform::InterruptsEnabled());
  return g_script->modem_status;
}

class PortLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = Driver();
    dos::InstallNullDriver();
    Driver().RaiseError = ScriptedRaiseError;
    Driver().QueueChar = ScriptedQueueChar;
    Driver().BufferCounts = ScriptedBufferCounts;
    Driver().FlushBuffers = ScriptedFlushBuffers;
    Driver().ConfigureHardwareFlow = ScriptedConfigureHardwareFlow;
    Driver().ModemStatusShadow = ScriptedModemStatusShadow;
    g_script = &script_;
  }
  void TearDown() override {
    Driver() = saved_;
    g_script = nullptr;
    dos::SetCommStatus(code::kSuccess);
    platform::SetInterruptFlag(true);
  }

  Script script_;
  SerialPort port_;

 private:
  dos::DriverTable saved_;
};

TEST_F(PortLayerTest, SendStringQueuesAllOrNothingOrUntilTheFirstRefusal) {
  struct Row {
    const char* name;
    bool partial;  // port option kSendPartial
    std::uint16_t transmit_free;
    int accept;
    std::string text;
    std::string queued;
    std::uint16_t status;
    std::vector<std::uint16_t> raised;
  } rows[] = {
      {"fits", false, 10, 1000, "hello", "hello", 0, {}},
      {"exactly fits", false, 5, 1000, "hello", "hello", 0, {}},
      {"too little room: nothing queued", false, 4, 1000, "hello", "", code::kBufferOverflow, {code::kBufferOverflow}},
      {"no room, no text: nothing to do", false, 0, 1000, "", "", 0, {}},
      {"partial: room is not asked for", true, 0, 1000, "hello", "hello", 0, {}},
      {"partial: stops at the first refused character", true, 3, 3, "hello", "hel", code::kBufferOverflow,
       {code::kBufferOverflow}},
      {"partial: the first character refused", true, 3, 0, "hello", "", code::kBufferOverflow, {code::kBufferOverflow}},
      {"room was enough but the driver refused anyway", false, 10, 2, "hello", "he", code::kBufferOverflow,
       {code::kBufferOverflow}},
      {"code page 437 bytes pass unchanged", false, 10, 1000, "\xB0\xDB\xFF", "\xB0\xDB\xFF", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_ = Script{};
    script_.transmit_free = row.transmit_free;
    script_.accept = row.accept;
    port_.options = row.partial ? dos::port_option::kDefault
                                : static_cast<dos::PortOptions>(dos::port_option::kDefault & ~dos::port_option::kSendPartial);
    dos::SetCommStatus(code::kNotAvailable);  // a stale status from an earlier call
    dos::SendString(&port_, std::string_view(row.text));
    EXPECT_EQ(script_.queued, row.queued);
    EXPECT_EQ(CommStatus(), row.status);
    EXPECT_EQ(script_.raised, row.raised);
  }
}

TEST_F(PortLayerTest, SendStringTakesAtMost255Characters) {
  port_.options = dos::port_option::kSendPartial;
  dos::SendString(&port_, std::string_view(std::string(300, 'x')));
  EXPECT_EQ(script_.queued.size(), 255u);
}

TEST_F(PortLayerTest, SendStringBeforeAnyDriverReportsWithoutCallingAnEmptySlot) {
  dos::InstallNullDriver();
  Driver().RaiseError = nullptr;  // never filled yet
  port_.options = 0;
  dos::SendString(&port_, "hi");  // the null driver reports no room
  EXPECT_EQ(CommStatus(), code::kBufferOverflow);

  port_.options = dos::port_option::kSendPartial;
  dos::SendString(&port_, "hi");
  EXPECT_EQ(CommStatus(), code::kNotAvailable);
}

TEST_F(PortLayerTest, OutputRoomIsTheTransmitFreeCount) {
  script_.transmit_free = 4000;
  EXPECT_EQ(dos::OutputRoom(&port_), 4000);
  dos::InstallNullDriver();
  EXPECT_EQ(dos::OutputRoom(&port_), 0);  // the null driver writes nothing
  EXPECT_EQ(CommStatus(), code::kNotAvailable);
}

TEST_F(PortLayerTest, FlushInputFlushesOnlyTheReceiveSide) {
  dos::FlushInput(&port_);
  EXPECT_EQ(script_.calls, std::vector<std::string>{"flush receive -"});
}

TEST_F(PortLayerTest, EnableHardwareFlowConfiguresItEnabled) {
  dos::EnableHardwareFlow(&port_, 448, 64, 0x0A);
  EXPECT_EQ(script_.calls, std::vector<std::string>{"hardware flow 1 448 64 10"});
}

TEST_F(PortLayerTest, ModemStatusMaskedReturnsTheFreshShadowAndClearsWhatIsNotKept) {
  script_.modem_status = 0xB9;  // DCD, DSR, CTS, delta DCD, delta CTS
  port_.modem_status_shadow = 0x00;
  EXPECT_EQ(dos::ModemStatusMasked(&port_, 0xF0), 0xB9);
  EXPECT_EQ(port_.modem_status_shadow, 0xB0);  // the deltas are cleared
  EXPECT_EQ(dos::ModemStatusMasked(&port_, dos::modem_status::kKeepAll), 0xB9);
  EXPECT_EQ(port_.modem_status_shadow, 0xB9);
}

TEST_F(PortLayerTest, ModemStatusMaskedReadsWithInterruptsOffAndRestoresTheFlag) {
  platform::SetInterruptFlag(true);
  dos::ModemStatusMasked(&port_, 0xFF);
  EXPECT_TRUE(platform::InterruptsEnabled());
  platform::SetInterruptFlag(false);
  dos::ModemStatusMasked(&port_, 0xFF);
  EXPECT_FALSE(platform::InterruptsEnabled());  // restored, not simply turned on
  EXPECT_EQ(script_.interrupts_on_in_shadow_read, (std::vector<bool>{false, false}));
}

TEST_F(PortLayerTest, CtsAndCarrierComeFromTheirModemStatusBits) {
  struct Row {
    const char* name;
    std::uint8_t status;
    bool cts, carrier;
  } rows[] = {
      {"nothing", 0x00, false, false},
      {"CTS only", 0x10, true, false},
      {"carrier only", 0x80, false, true},
      {"deltas alone are not levels", 0x0B, false, false},
      {"everything", 0xFF, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_.modem_status = row.status;
    EXPECT_EQ(dos::CtsHigh(&port_), row.cts);
    EXPECT_EQ(dos::CarrierPresent(&port_), row.carrier);
    EXPECT_EQ(port_.modem_status_shadow, row.status);  // both keep every bit
  }
}

void SomeHandler(void*, std::uint16_t&) {}

TEST_F(PortLayerTest, SetErrorHandlerGivesTheHandlerThePortAsItsData) {
  port_.handler_data = &script_;
  dos::SetErrorHandler(&port_, SomeHandler);
  EXPECT_EQ(port_.error_handler, &SomeHandler);
  EXPECT_EQ(port_.handler_data, &port_);
}

}  // namespace
