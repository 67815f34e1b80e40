#include "door/runtime/caller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/config.h"
#include "door/runtime/data_files.h"
#include "dos/ansi_console.h"
#include "dos/caller_line.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/serial_driver.h"
#include "dos/timers.h"
#include "platform/com_ports.h"
#include "platform/exit_chain.h"
#include "platform/idle.h"
#include "platform/pc_bus.h"
#include "platform/pc_colours.h"
#include "platform/uart.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/fake_modem.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace door {
namespace {

using testing_support::FakeClock;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// The 34 lines of a drop file, line n at index n - 1.
std::vector<std::string> FullDropFile() {
  std::vector<std::string> lines(34);
  lines[0] = "1";
  lines[1] = "JOHN DOE";
  lines[2] = "JOHN";
  lines[3] = "DOE";
  lines[4] = "14400";
  lines[5] = "3";
  lines[6] = "45";
  lines[7] = "x";
  lines[8] = "C:\\SF\\";
  lines[9] = "TRUE";
  lines[10] = "50";
  for (int n = 12; n <= 15; ++n) lines[static_cast<std::size_t>(n - 1)] = "line " + std::to_string(n);
  lines[15] = "3600";
  for (int n = 17; n <= 23; ++n) lines[static_cast<std::size_t>(n - 1)] = "line " + std::to_string(n);
  lines[23] = "2";
  for (int n = 25; n <= 30; ++n) lines[static_cast<std::size_t>(n - 1)] = "line " + std::to_string(n);
  lines[30] = "Springfield";
  lines[31] = "line 32";
  lines[32] = "line 33";
  lines[33] = "TRUE";
  return lines;
}

std::string Join(const std::vector<std::string>& lines, std::string_view end = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + std::string(end);
  return text;
}

// Where a program that ended leaves its local screen, for tests of the fatal
// ends: the exit chain writes the screen's rows and its yellow characters.
// Kept alive to the very end: the exit chain runs after static objects are gone.
std::string& ScreenDumpBase() {
  static auto* base = new std::string;
  return *base;
}

void DumpScreen() {
  std::string rows, yellow;
  const platform::Video& screen = platform::Screen();
  for (int r = 0; r < platform::kScreenRows; ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) {
      const platform::Cell& cell = screen.At(r, c);
      rows += static_cast<char>(cell.character);
      if ((cell.attribute & platform::Attribute::ForegroundMask) == platform::PcColour::Yellow &&
          cell.character != ' ') {
        yellow += static_cast<char>(cell.character);
      }
    }
    rows += '\n';
  }
  WriteFile(ScreenDumpBase() + ".rows", rows);
  WriteFile(ScreenDumpBase() + ".yellow", yellow);
}

class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheCaller() = Caller{};
    SetLocalMode(false);
    SetHangUpOnExit(false);
    Counts() = RequestCounts{};
    SetDoorDefaults(TheDoorConfig());
    SetHomeDirectory(home_.path() + "/");
    TheCaller().drop_file_path = home_.File("SFDOORS.DAT");
    dos::StartPortCore();
    dos::InstallNullDriver();
    dos::StartConsole();
    dos::StartAnsiConsole();
    ScreenDumpBase() = home_.File("screen");
  }
  void TearDown() override {
    ReleasePort();
    dos::InstallNullDriver();
  }

  void WriteDropFile(const std::string& text) { home_.Write("SFDOORS.DAT", text); }
  std::string ErrorLog() const { return home_.Read("ERRORS.LOG"); }

  TempDir home_;
};

TEST_F(CallerTest, ReadsEveryLineOfAFullDropFile) {
  FakeClock clock;
  WriteDropFile(Join(FullDropFile()));
  ReadDropFile();
  const Caller& c = TheCaller();
  EXPECT_FALSE(LocalMode());
  EXPECT_EQ(c.name.str(), "JOHN DOE");
  EXPECT_EQ(c.connect_speed.str(), "14400");
  EXPECT_EQ(c.com_port, 3);
  EXPECT_EQ(dos::SecondsLeft(CallTimer()), 45u * 60u);
  EXPECT_EQ(c.bbs_directory.str(), "C:\\SF\\");
  EXPECT_TRUE(c.colour);
  EXPECT_EQ(c.display_suffix.str(), "CLR");
  EXPECT_EQ(c.security_level.str(), "50");
  EXPECT_EQ(c.time_credit, 3600);
  EXPECT_EQ(c.node, 2);
  EXPECT_EQ(c.detail.str(), "Springfield");
  EXPECT_TRUE(c.rip);
}

TEST_F(CallerTest, MissingLinesReadAsEmptyTextsAndZero) {
  FakeClock clock;
  auto lines = FullDropFile();
  lines.resize(6);
  WriteDropFile(Join(lines, "\n"));
  TheCaller().time_credit = 99;
  TheCaller().node = 9;
  ReadDropFile();
  const Caller& c = TheCaller();
  EXPECT_EQ(c.name.str(), "JOHN DOE");
  EXPECT_EQ(c.com_port, 3);
  EXPECT_EQ(dos::SecondsLeft(CallTimer()), 0u);
  EXPECT_EQ(c.bbs_directory.str(), "");
  EXPECT_FALSE(c.colour);
  EXPECT_EQ(c.display_suffix.str(), "BBS");
  EXPECT_EQ(c.security_level.str(), "");
  EXPECT_EQ(c.time_credit, 0);
  EXPECT_EQ(c.node, 0);
  EXPECT_EQ(c.detail.str(), "");
  EXPECT_FALSE(c.rip);
}

TEST_F(CallerTest, NumericLinesReadAsPlainDecimal) {
  struct Row {
    const char* name;
    std::size_t line;  // 6, 7, 16 or 24
    const char* text;
    std::int64_t expected;  // the COM port, the seconds left, the credit or the node
  };
  const Row rows[] = {
      {"port", 6, "4", 4},
      {"port with leading spaces", 6, "  4", 4},
      {"port with a trailing space", 6, "4 ", 0},
      {"port not a number", 6, "COM4", 0},
      {"port negative", 6, "-4", 0},
      {"port beyond a byte", 6, "260", 0},
      {"minutes", 7, "10", 600},
      {"minutes negative", 7, "-10", 0},
      {"minutes not a number", 7, "ten", 0},
      {"minutes beyond 32 bits are the longest call, one day", 7, "99999999999", 86400},
      {"minutes beyond 32 bits with letters", 7, "99999999999x", 0},
      {"minutes negative beyond 32 bits", 7, "-99999999999", 0},
      {"credit", 16, "125", 125},
      {"credit negative", 16, "-125", -125},
      {"credit negative after spaces", 16, "  -7", -7},
      {"credit lone minus", 16, "-", 0},
      {"credit double minus", 16, "--7", 0},
      {"credit minus then space", 16, "- 7", 0},
      {"credit beyond 32 bits", 16, "99999999999", 0},
      {"credit with letters", 16, "12a", 0},
      {"credit with a trailing blank", 16, "3600 ", 3600},
      {"credit with a plus sign", 16, "+100", 100},
      {"credit with two signs", 16, "+-7", 0},
      {"node", 24, "17", 17},
      {"node beyond a byte", 24, "256", 0},
      {"node empty", 24, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    auto lines = FullDropFile();
    lines[row.line - 1] = row.text;
    WriteDropFile(Join(lines));
    ReadDropFile();
    std::int64_t got = 0;
    switch (row.line) {
      case 6: got = TheCaller().com_port; break;
      case 7: got = dos::SecondsLeft(CallTimer()); break;
      case 16: got = TheCaller().time_credit; break;
      default: got = TheCaller().node; break;
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST_F(CallerTest, OverlongLinesAreCutToTheirFields) {
  auto lines = FullDropFile();
  lines[1] = std::string(25, 'N') + "ABCDEFGHIJ";  // 35
  lines[4] = "115200";
  lines[8] = std::string(78, 'd') + "\\\\XYZ";
  lines[9] = "TRUEX";
  lines[10] = "1234567";
  lines[30] = "ABCDEFGHIJKLMNOP";
  lines[33] = "TRUE but more";
  WriteDropFile(Join(lines));
  ReadDropFile();
  const Caller& c = TheCaller();
  EXPECT_EQ(c.name.str(), std::string(25, 'N') + "ABCDE");
  EXPECT_EQ(c.connect_speed.str(), "11520");
  EXPECT_EQ(c.bbs_directory.str(), std::string(78, 'd') + "\\\\");
  EXPECT_FALSE(c.colour) << "the first five characters are not \"TRUE\"";
  EXPECT_EQ(c.security_level.str(), "123456");
  EXPECT_EQ(c.detail.str(), "ABCDEFGHIJKL");
  EXPECT_FALSE(c.rip);
}

TEST_F(CallerTest, BinaryBytesInTextLinesAreKept) {
  auto lines = FullDropFile();
  lines[1] = std::string("A\0B\x01\x7F\x80\xFE\xFF", 8);
  lines[30] = "\x1B[31m";
  WriteDropFile(Join(lines));
  ReadDropFile();
  EXPECT_EQ(TheCaller().name.str(), std::string("A\0B\x01\x7F\x80\xFE\xFF", 8));
  EXPECT_EQ(TheCaller().detail.str(), "\x1B[31m");
  EXPECT_EQ(TheCaller().node, 2) << "the lines after them are read as usual";
}

TEST_F(CallerTest, ConnectSpeedZeroMeansLocalModeWhateverTheNameSays) {
  FakeClock clock;
  auto lines = FullDropFile();
  lines[4] = "0";
  WriteDropFile(Join(lines));
  Counts().daily_limit = 10;
  Counts().requests_left = 3;
  ReadDropFile();
  const Caller& c = TheCaller();
  EXPECT_TRUE(LocalMode());
  EXPECT_EQ(c.name.str(), "LOCAL");
  EXPECT_EQ(c.connect_speed.str(), "0");
  EXPECT_EQ(c.com_port, 0) << "the lines after line 5 are not read";
  EXPECT_EQ(c.node, 0);
  EXPECT_EQ(c.security_level.str(), "999");
  EXPECT_TRUE(c.colour);
  EXPECT_EQ(c.display_suffix.str(), "CLR");
  EXPECT_FALSE(c.rip);
  EXPECT_EQ(dos::SecondsLeft(CallTimer()), 59940u);
  EXPECT_EQ(Counts().daily_limit, 250);
  EXPECT_EQ(Counts().requests_left, 250);
}

TEST_F(CallerTest, MinutesOfZeroOrLessLeaveTheCallTimerAtZero) {
  for (const char* minutes : {"0", "-5", "-0"}) {
    SCOPED_TRACE(minutes);
    FakeClock clock;
    clock.SetTime(12, 0, 0);
    StartLocalMode();  // a timer running from before
    SetLocalMode(false);
    auto lines = FullDropFile();
    lines[6] = minutes;
    WriteDropFile(Join(lines));
    ReadDropFile();
    EXPECT_EQ(dos::SecondsLeft(CallTimer()), 0u);
    EXPECT_TRUE(dos::TimerDone(CallTimer()));
  }
}

TEST_F(CallerTest, MissingDropFileHaltsWithTheMessageInYellow) {
  const std::string path = home_.File("SFDOORS.DAT");
  EXPECT_EXIT(
      {
        platform::SetExitProcedure(DumpScreen);
        ReadDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(ScreenDumpBase() + ".yellow"), "Erroropening" + path + ".HaltingTolvane!");
  const std::string rows = ReadFile(ScreenDumpBase() + ".rows");
  EXPECT_NE(rows.find("\nError opening " + path + ". Halting Tolvane!"), std::string::npos)
      << "the message starts a new line:\n" << rows;
  const std::string log = ErrorLog();
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log.substr(11), " " + path + " not found.\r\n");
}

TEST_F(CallerTest, StartLocalModeSetsTheLocalValues) {
  FakeClock clock;
  TheCaller().name = "SOMEONE";
  TheCaller().com_port = 2;
  TheCaller().rip = true;
  StartLocalMode();
  const Caller& c = TheCaller();
  EXPECT_TRUE(LocalMode());
  EXPECT_EQ(c.name.str(), "LOCAL");
  EXPECT_EQ(c.connect_speed.str(), "0");
  EXPECT_EQ(c.com_port, 0);
  EXPECT_EQ(c.security_level.str(), "999");
  EXPECT_EQ(c.display_suffix.str(), "CLR");
  EXPECT_FALSE(c.rip);
  EXPECT_EQ(dos::SecondsLeft(CallTimer()), 59940u);
  EXPECT_EQ(Counts().daily_limit, 250);
  EXPECT_EQ(Counts().requests_left, 250);
}

TEST_F(CallerTest, BoardNameComesFromTheConfiguration) {
  EXPECT_EQ(BoardName(), "the BBS");
  TheDoorConfig().board_name = "The Lighthouse";
  EXPECT_EQ(BoardName(), "The Lighthouse");
}

// A driver that records what the door asks of it.
struct FakeDriver {
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  static std::unique_ptr<dos::SerialPort>& Port() {
    static std::unique_ptr<dos::SerialPort> port;
    return port;
  }
  static std::uint16_t& RaiseOnDrive() {
    static std::uint16_t code = 0;
    return code;
  }

  static void Install() {
    Calls().clear();
    RaiseOnDrive() = 0;
    dos::Driver().OpenAsFound = [](dos::SerialPort*& port, std::uint8_t index, std::uint16_t receive,
                                   std::uint16_t transmit) {
      Calls().push_back("open " + std::to_string(index) + " " + std::to_string(receive) + " " +
                        std::to_string(transmit));
      Port() = std::make_unique<dos::SerialPort>();
      port = Port().get();
      dos::SetCommStatus(0);
    };
    dos::Driver().ShutPort = [](dos::SerialPort*& port) {
      Calls().push_back("shut options " + std::to_string(port->options));
      port = nullptr;
      Port().reset();
      dos::SetCommStatus(0);
    };
    dos::Driver().DriveModemLines = [](dos::SerialPort* port, bool dtr, bool rts) {
      Calls().push_back(std::string("lines ") + (dtr ? "dtr" : "-") + (rts ? " rts" : " -"));
      if (RaiseOnDrive() != 0) {
        std::uint16_t code = RaiseOnDrive();
        port->error_handler(port->handler_data, code);
      }
    };
    dos::Driver().ConfigureHardwareFlow = [](dos::SerialPort*, bool enable, std::uint16_t stop,
                                             std::uint16_t resume, std::uint8_t options) {
      Calls().push_back("flow " + std::to_string(enable) + " " + std::to_string(stop) + " " +
                        std::to_string(resume) + " " + std::to_string(options));
    };
  }
};

TEST_F(CallerTest, ComPortNumberSelectsTheIndex) {
  struct Row {
    std::uint8_t number;
    int index;
  };
  for (const Row row : {Row{1, 0}, Row{2, 1}, Row{8, 7}, Row{0, 1}, Row{9, 1}, Row{255, 1}}) {
    SCOPED_TRACE("COM " + std::to_string(row.number));
    FakeDriver::Install();
    TheCaller().com_port = row.number;
    OpenCallerPort();
    ASSERT_FALSE(FakeDriver::Calls().empty());
    EXPECT_EQ(FakeDriver::Calls()[0], "open " + std::to_string(row.index) + " 512 4092");
    ReleasePort();
  }
}

TEST_F(CallerTest, OpenedPortGetsHandlerLinesAndFlowAndKeepsTheLineUpOnClose) {
  FakeDriver::Install();
  TheCaller().com_port = 2;
  OpenCallerPort();
  ASSERT_TRUE(PortOpen());
  ASSERT_NE(CallerPort(), nullptr);
  EXPECT_EQ(CallerPort()->error_handler, &PortErrorHandler);
  EXPECT_EQ(CallerPort()->options & dos::port_option::kDropLinesOnClose, 0);
  ReleasePort();
  EXPECT_FALSE(PortOpen());
  EXPECT_EQ(CallerPort(), nullptr);
  const auto options = dos::port_option::kDefault & ~dos::port_option::kDropLinesOnClose;
  EXPECT_EQ(FakeDriver::Calls(), (std::vector<std::string>{"open 1 512 4092", "lines dtr rts", "flow 1 448 64 10",
                                                           "shut options " + std::to_string(options)}));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(CallerTest, HangUpOnExitDropsTheLinesOnClose) {
  FakeDriver::Install();
  OpenCallerPort();
  SetHangUpOnExit(true);
  ReleasePort();
  EXPECT_EQ(FakeDriver::Calls().back(), "shut options " + std::to_string(dos::port_option::kDefault));
  ReleasePort();  // nothing more to close
  EXPECT_EQ(FakeDriver::Calls().back(), "shut options " + std::to_string(dos::port_option::kDefault));
}

TEST_F(CallerTest, ReleasePortDoesNothingInLocalMode) {
  FakeDriver::Install();
  OpenCallerPort();
  SetLocalMode(true);
  ReleasePort();
  EXPECT_TRUE(PortOpen());
  SetLocalMode(false);
}

TEST_F(CallerTest, PortThatFailsToOpenIsLoggedAndLeftClosed) {
  FakeClock clock;
  clock.SetDate(2026, 3, 5, 4);
  clock.SetTime(9, 7, 0);
  TheCaller().com_port = 3;
  OpenCallerPort();  // the null driver: 8905
  EXPECT_FALSE(PortOpen());
  EXPECT_EQ(CallerPort(), nullptr);
  EXPECT_EQ(ErrorLog(), "03/05 09:07 Failed To Open Port Com3\r\n");
  ReleasePort();
  EXPECT_EQ(ErrorLog(), "03/05 09:07 Failed To Open Port Com3\r\n");
}

TEST_F(CallerTest, PortErrorClosesThePortAndLogsTheCode) {
  FakeClock clock;
  clock.SetDate(2026, 3, 5, 4);
  clock.SetTime(9, 7, 0);
  FakeDriver::Install();
  OpenCallerPort();
  std::uint16_t code = 12901;
  CallerPort()->error_handler(CallerPort()->handler_data, code);
  EXPECT_FALSE(PortOpen());
  EXPECT_EQ(FakeDriver::Calls().back().substr(0, 5), "shut ");
  code = 7;
  PortErrorHandler(nullptr, code);  // with the port closed: logged only
  EXPECT_EQ(ErrorLog(),
            "03/05 09:07 Error 12901. Please notify the author about this.\r\n"
            "03/05 09:07 Error  7. Please notify the author about this.\r\n");
}

TEST_F(CallerTest, AnErrorWhileOpeningStopsTheRemainingSteps) {
  FakeDriver::Install();
  FakeDriver::RaiseOnDrive() = 12903;
  OpenCallerPort();
  EXPECT_FALSE(PortOpen());
  EXPECT_EQ(FakeDriver::Calls().size(), 3u) << "open, lines, shut; no flow control on a closed port";
  EXPECT_NE(ErrorLog().find("Error 12903. Please notify the author about this."), std::string::npos);
}

// The caller's port on the UART driver: an emulated 16550A at COM1's address
// and IRQ, its far end played by the test (what the UART shifts out, the
// DTR and RTS it drives; CTS, DSR and DCD high).
class UartPortTest : public CallerTest {
 protected:
  struct FarEnd : platform::UartFarEnd {
    void Transmit(std::uint8_t byte) override { sent.push_back(static_cast<char>(byte)); }
    void ModemControl(bool dtr_on, bool rts_on) override {
      dtr = dtr_on;
      rts = rts_on;
    }
    std::string sent;
    bool dtr = true;
    bool rts = true;
  };

  static constexpr std::uint16_t kCom1Base = 0x3F8;
  static constexpr std::uint8_t kCom1Irq = 4;

  void SetUp() override {
    CallerTest::SetUp();
    platform::ResetPcBus();
    dos::StartSerialDriver();
    uart_ = std::make_unique<platform::Uart>(platform::UartModel::Uart16550A, kCom1Irq);
    uart_->Connect(&far_);
    uart_->SetModemInputs(platform::Msr::Cts | platform::Msr::Dsr | platform::Msr::Dcd);
    platform::AttachDevice(kCom1Base, platform::UartReg::Count, uart_.get());
    TheCaller().com_port = 1;
    clock_.SetDate(2026, 3, 5, 4);
    clock_.SetTime(9, 7, 0);
  }
  void TearDown() override {
    CallerTest::TearDown();
    uart_.reset();
    platform::ResetPcBus();
  }

  // What the UART has received reaches the driver's buffer.
  static void Deliver() { platform::DeliverPendingInterrupts(); }

  static std::uint8_t Register(std::uint16_t offset) {
    return platform::inb(static_cast<std::uint16_t>(kCom1Base + offset));
  }

  FakeClock clock_;
  FarEnd far_;
  std::unique_ptr<platform::Uart> uart_;
};

TEST_F(UartPortTest, OpensTheUartAsTheBoardLeftItWithTheLinesUpAndHardwareFlow) {
  // The board left the line at 9600 bps, 7 data bits, even parity, 1 stop bit.
  platform::outb(kCom1Base + platform::UartReg::Lcr, platform::Lcr::Dlab);
  platform::outb(kCom1Base + platform::UartReg::Dll, 12);
  platform::outb(kCom1Base + platform::UartReg::Dlm, 0);
  platform::outb(kCom1Base + platform::UartReg::Lcr, 0x1A);

  OpenCallerPort();
  ASSERT_TRUE(PortOpen()) << ErrorLog();
  dos::SerialPort* port = CallerPort();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->receive_size, 512);
  EXPECT_EQ(port->transmit_size, 4092);
  EXPECT_EQ(port->error_handler, &PortErrorHandler);
  EXPECT_EQ(port->options & dos::port_option::kDropLinesOnClose, 0) << "closing leaves the line up";
  EXPECT_EQ(port->hardware_stop_mark, 448);
  EXPECT_EQ(port->hardware_resume_mark, 64);
  EXPECT_EQ(port->receive_flow_mask, platform::Mcr::Rts);
  EXPECT_EQ(port->send_allowed_mask, platform::Msr::Cts);
  EXPECT_EQ(Register(platform::UartReg::Mcr), platform::Mcr::Dtr | platform::Mcr::Rts | platform::Mcr::Out2);
  EXPECT_TRUE(far_.dtr && far_.rts);

  std::uint32_t baud = 0;
  dos::Parity parity = dos::Parity::None;
  std::uint8_t data_bits = 0, stop_bits = 0;
  dos::Driver().ReadLineSettings(port, baud, parity, data_bits, stop_bits, /*from_hardware=*/true);
  EXPECT_EQ(baud, 9600u);
  EXPECT_EQ(parity, dos::Parity::Even);
  EXPECT_EQ(data_bits, 7);
  EXPECT_EQ(stop_bits, 1);

  // Both ways through the interrupt routine.
  dos::SendString(port, platform::ShortText<255>("hello"));
  EXPECT_EQ(dos::CommStatus(), 0);
  Deliver();
  EXPECT_EQ(far_.sent, "hello");
  uart_->Receive('x');
  Deliver();
  ASSERT_TRUE(dos::Driver().HasInput(port));
  std::uint8_t c = 0;
  dos::Driver().TakeChar(port, c);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(UartPortTest, ReleasePortLeavesTheLineUpUnlessTheCallIsHungUp) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "HangUpOnExit" : "left for the board");
    SetHangUpOnExit(false);
    OpenCallerPort();
    ASSERT_TRUE(PortOpen());
    SetHangUpOnExit(hang_up);
    ReleasePort();
    EXPECT_FALSE(PortOpen());
    EXPECT_EQ(far_.dtr, !hang_up);
    EXPECT_EQ(far_.rts, !hang_up);
    EXPECT_EQ(Register(platform::UartReg::Mcr) & (platform::Mcr::Dtr | platform::Mcr::Rts),
              hang_up ? 0 : platform::Mcr::Dtr | platform::Mcr::Rts);
    EXPECT_EQ(Register(platform::UartReg::Ier), 0) << "the UART's interrupts are off again";
    // The line comes up again for the next row.
    platform::outb(kCom1Base + platform::UartReg::Mcr, platform::Mcr::Dtr | platform::Mcr::Rts);
  }
}

// An error raised inside a driver operation closes the port from the error
// handler; the operation that raised it must not touch the freed port (the
// sanitizer build catches a use after free), and the door goes on with the
// port closed.
TEST_F(UartPortTest, AnErrorInsideADriverOperationClosesThePortAndIsLogged) {
  struct Row {
    const char* name;
    std::function<void(platform::Uart&, dos::SerialPort*)> fault;
    const char* logged;
  };
  const auto take = [](dos::SerialPort* port) {
    std::uint8_t c = 0;
    dos::Driver().TakeChar(port, c);
  };
  const Row rows[] = {
      {"overrun seen by TakeChar",
       [&](platform::Uart& uart, dos::SerialPort* port) {
         uart.ReceiveWithError('a', platform::Lsr::Overrun);
         Deliver();
         take(port);
       },
       "Error 12901. Please notify the author about this."},
      {"parity error seen by TakeChar",
       [&](platform::Uart& uart, dos::SerialPort* port) {
         uart.ReceiveWithError('a', platform::Lsr::Parity);
         Deliver();
         take(port);
       },
       "Error 12902. Please notify the author about this."},
      {"framing error seen by TakeChar",
       [&](platform::Uart& uart, dos::SerialPort* port) {
         uart.ReceiveWithError('a', platform::Lsr::Framing);
         Deliver();
         take(port);
       },
       "Error 12903. Please notify the author about this."},
      {"receive buffer overflowed",
       [&](platform::Uart& uart, dos::SerialPort* port) {
         // The far end goes on sending past RTS: more than the 512 bytes fit.
         for (int i = 0; i < 600; ++i) {
           uart.Receive('b');
           Deliver();
         }
         take(port);
       },
       "Error 12921. Please notify the author about this."},
      {"transmit buffer full while CTS holds it",
       [&](platform::Uart& uart, dos::SerialPort* port) {
         uart.SetModemInputs(platform::Msr::Dsr | platform::Msr::Dcd);
         Deliver();
         for (int i = 0; i <= 4092; ++i) dos::Driver().QueueChar(port, 'c');
       },
       "Error 12921. Please notify the author about this."},
      {"flow marks out of range",
       [&](platform::Uart&, dos::SerialPort* port) { dos::EnableHardwareFlow(port, 600, 64, 0x0A); },
       "Error 18901. Please notify the author about this."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("ERRORS.LOG", "");
    uart_->SetModemInputs(platform::Msr::Cts | platform::Msr::Dsr | platform::Msr::Dcd);
    OpenCallerPort();
    ASSERT_TRUE(PortOpen());
    row.fault(*uart_, CallerPort());
    EXPECT_FALSE(PortOpen());
    EXPECT_EQ(CallerPort(), nullptr);
    EXPECT_EQ(ErrorLog(), std::string("03/05 09:07 ") + row.logged + "\r\n");
    EXPECT_EQ(Register(platform::UartReg::Ier), 0) << "the port is closed";
    EXPECT_TRUE(far_.dtr) << "an error does not hang the caller up";
    ReleasePort();  // nothing more to close
    EXPECT_EQ(ErrorLog(), std::string("03/05 09:07 ") + row.logged + "\r\n");
    // What the UART still holds goes with the next open.
    while ((Register(platform::UartReg::Lsr) & platform::Lsr::DataReady) != 0) Register(platform::UartReg::Rbr);
  }
}

TEST_F(UartPortTest, NoUartAtThePortsAddressLeavesThePortClosed) {
  struct Row {
    std::uint8_t number;
    const char* logged;
  };
  // COM2 stands for any number outside 1-8; only COM1 has a UART here.
  for (const Row row : {Row{2, "Failed To Open Port Com2"}, Row{0, "Failed To Open Port Com0"},
                        Row{9, "Failed To Open Port Com9"}, Row{4, "Failed To Open Port Com4"}}) {
    SCOPED_TRACE(row.logged);
    home_.Write("ERRORS.LOG", "");
    TheCaller().com_port = row.number;
    OpenCallerPort();
    EXPECT_FALSE(PortOpen());
    EXPECT_EQ(dos::CommStatus(), dos::comm_code::kNoUart);
    EXPECT_EQ(ErrorLog(), std::string("03/05 09:07 ") + row.logged + "\r\n");
  }
  EXPECT_EQ(far_.sent, "");
}

// The caller's port on a serial device whose modem the test plays: the door
// as it runs on a modem line, the driver's flow control through the lines.
class ModemPortTest : public CallerTest {
 protected:
  static constexpr std::uint16_t kCom1Base = 0x3F8;
  static constexpr int kRounds = 400;  // bounds every wait; no test relies on its length

  void SetUp() override {
    CallerTest::SetUp();
    platform::ResetPcBus();
    dos::StartSerialDriver();
    TheCaller().com_port = 1;
    clock_.SetDate(2026, 3, 5, 4);
    clock_.SetTime(9, 7, 0);
  }
  // `fifo_on`: the board left the 16550A's FIFO on (the door keeps it as it is).
  void Open(platform::UartModel model = platform::UartModel::Uart16550A, bool fifo_on = false) {
    uart_ = std::make_unique<platform::Uart>(model, 4);
    platform::AttachDevice(kCom1Base, platform::UartReg::Count, uart_.get());
    if (fifo_on) dos::SetFifo(kCom1Base, true, 14);
    line_ = testing_support::OpenFakeModemLine(*uart_, modem_);
    ASSERT_NE(line_, nullptr);
    OpenCallerPort();
    ASSERT_TRUE(PortOpen()) << ErrorLog();
  }
  void TearDown() override {
    CallerTest::TearDown();
    line_.reset();
    uart_.reset();
    if (modem_.peer >= 0) close(modem_.peer);
    platform::ResetPcBus();
  }
  template <typename Done>
  static bool IdleUntil(Done done) {
    for (int i = 0; i < kRounds && !done(); ++i) platform::Idle(std::chrono::milliseconds(5));
    return done();
  }
  int PeerWaiting() const {
    int waiting = 0;
    ioctl(modem_.peer, FIONREAD, &waiting);
    return waiting;
  }
  // The line sends at most `limit` of what waits on the device.
  std::string LineSends(std::size_t limit) const {
    std::string sent(std::min<std::size_t>(limit, static_cast<std::size_t>(PeerWaiting())), '\0');
    if (sent.empty()) return sent;
    const ssize_t n = read(modem_.peer, sent.data(), sent.size());
    sent.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return sent;
  }
  // As much of `text` as the driver's transmit ring takes.
  std::size_t QueueOutput(const std::string& text) {
    std::size_t queued = 0;
    while (queued < text.size() && dos::Driver().CanQueue(CallerPort())) {
      dos::Driver().QueueChar(CallerPort(), static_cast<std::uint8_t>(text[queued++]));
    }
    return queued;
  }
  static std::string Burst(std::size_t size) {
    std::string burst;
    for (std::size_t i = 0; i < size; ++i) burst.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return burst;
  }

  FakeClock clock_;
  testing_support::FakeModem modem_;
  std::unique_ptr<platform::Uart> uart_;
  std::unique_ptr<platform::Transport> line_;
};

// The door keeps the UART as the board left it, so it reads the line's own speed and format.
TEST_F(ModemPortTest, TheDoorReadsTheSpeedAndFormatTheLineRunsAt) {
  modem_.mode = testing_support::FakeModem::EightBitsAt(B2400);
  modem_.mode.c_cflag = (modem_.mode.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
  ASSERT_NO_FATAL_FAILURE(Open());
  std::uint32_t baud = 0;
  dos::Parity parity = dos::Parity::None;
  std::uint8_t data_bits = 0, stop_bits = 0;
  dos::Driver().ReadLineSettings(CallerPort(), baud, parity, data_bits, stop_bits, /*from_hardware=*/true);
  EXPECT_EQ(baud, 2400u);
  EXPECT_EQ(parity, dos::Parity::Even);
  EXPECT_EQ(data_bits, 7);
  EXPECT_EQ(stop_bits, 1);
  EXPECT_EQ(ErrorLog(), "");
}

// The driver lowers RTS at 448 bytes waiting in its ring: the modem sees it,
// and sees it up again once the door has taken them; nothing is lost.
TEST_F(ModemPortTest, TheDriversReceiveFlowControlReachesTheModem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::string sent;
  for (int i = 0; i < 500; ++i) sent.push_back(static_cast<char>('0' + i % 43));
  ASSERT_EQ(write(modem_.peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(IdleUntil([&] { return !modem_.Sees(TIOCM_RTS); })) << "RTS never fell";
  EXPECT_GE(CallerPort()->receive_count, 448);
  std::string taken;
  ASSERT_TRUE(IdleUntil([&] {
    std::uint8_t c = 0;
    while (dos::Driver().HasInput(CallerPort())) {
      dos::Driver().TakeChar(CallerPort(), c);
      taken.push_back(static_cast<char>(c));
    }
    return taken.size() >= sent.size();
  }));
  EXPECT_EQ(taken, sent);
  EXPECT_TRUE(modem_.Sees(TIOCM_RTS));
  EXPECT_TRUE(modem_.Sees(TIOCM_DTR));
  EXPECT_EQ(ErrorLog(), "");
}

// While the modem holds CTS low no byte the door sends reaches it; all of
// them follow once CTS is up.
TEST_F(ModemPortTest, TheModemsCtsHoldsTheDoorsOutput) {
  ASSERT_NO_FATAL_FAILURE(Open());
  modem_.Set(TIOCM_CTS, false);
  platform::Idle(std::chrono::milliseconds(0));
  dos::SendString(CallerPort(), platform::ShortText<255>("held"));
  for (int i = 0; i < 3; ++i) platform::Idle(std::chrono::milliseconds(5));
  EXPECT_EQ(PeerWaiting(), 0);
  modem_.Set(TIOCM_CTS, true);
  ASSERT_TRUE(IdleUntil([&] { return PeerWaiting() >= 4; }));
  char text[8] = {};
  EXPECT_EQ(read(modem_.peer, text, sizeof text), 4);
  EXPECT_STREQ(text, "held");
  EXPECT_EQ(ErrorLog(), "");
}

struct PaceRow {
  const char* name;
  platform::UartModel model;
  bool fifo_on;
  speed_t speed;
  std::size_t uart_capacity;  // holding register or FIFO, and the shift register
  std::size_t line_takes;     // bytes the line sends from the device per round
  bool cts_falls;
};

void PrintTo(const PaceRow& row, std::ostream* os) { *os << row.name; }

class DevicePaceTest : public ModemPortTest, public ::testing::WithParamInterface<PaceRow> {};

// The device takes the door's output at the line's pace: what waits on it
// never passes its mark, the rest waits in the UART and the driver's ring.
// When the modem's CTS falls, what the device already queued still goes out
// (the kernel does no flow control), and at most what the UART holds reaches
// the device after the fall; everything arrives in order once CTS is up.
TEST_P(DevicePaceTest, TheDeviceTakesTheDoorsOutputAtTheLinesPace) {
  const PaceRow& row = GetParam();
  constexpr std::size_t kCtsFallsAt = 700;
  constexpr int kMaxRounds = 20000;  // bounds the loop; no row needs its length
  modem_.mode = testing_support::FakeModem::EightBitsAt(row.speed);
  ASSERT_NO_FATAL_FAILURE(Open(row.model, row.fifo_on));
  const std::size_t mark = platform::PaceMarkOf(modem_.mode);
  const std::string burst = Burst(3000);
  std::size_t queued = QueueOutput(burst);
  ASSERT_GT(queued, 2 * kCtsFallsAt);

  std::string sent;  // what the line has sent
  std::size_t most_waiting = 0;
  bool ring_held = false;  // the driver's ring held output the device had no room for
  bool fell = false;
  for (int round = 0; round < kMaxRounds && sent.size() < burst.size(); ++round) {
    platform::Idle(std::chrono::milliseconds(0));
    most_waiting = std::max(most_waiting, static_cast<std::size_t>(PeerWaiting()));
    ring_held = ring_held || (dos::OutputRoom(CallerPort()) < CallerPort()->transmit_size &&
                              static_cast<std::size_t>(PeerWaiting()) >= mark / 2);
    if (row.cts_falls && !fell && sent.size() >= kCtsFallsAt) {
      fell = true;
      modem_.Set(TIOCM_CTS, false);
      const auto waiting_at_fall = static_cast<std::size_t>(PeerWaiting());
      const std::size_t reached_before = sent.size() + waiting_at_fall;
      for (int i = 0; i < 50; ++i) {
        platform::Idle(std::chrono::milliseconds(0));
        sent += LineSends(row.line_takes);
      }
      const std::size_t reached_after = sent.size() + static_cast<std::size_t>(PeerWaiting()) - reached_before;
      EXPECT_LE(waiting_at_fall, mark) << "what the device still sends after CTS fell";
      EXPECT_LE(reached_after, row.uart_capacity) << "bytes that reached the device after CTS fell";
      EXPECT_EQ(uart_->ModemInputs() & platform::Msr::Cts, 0) << "the driver was never told";
      EXPECT_LT(dos::OutputRoom(CallerPort()), CallerPort()->transmit_size) << "the driver's ring held the rest";
      modem_.Set(TIOCM_CTS, true);
    }
    sent += LineSends(row.line_takes);
    queued += QueueOutput(burst.substr(queued));
  }
  EXPECT_LE(most_waiting, mark) << "bytes waiting on the device";
  EXPECT_TRUE(ring_held) << "the device took everything at once";
  EXPECT_EQ(fell, row.cts_falls);
  ASSERT_EQ(sent.size(), burst.size());
  EXPECT_EQ(sent, burst) << "in order, nothing lost or doubled";
  EXPECT_EQ(ErrorLog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DevicePaceTest,
    ::testing::Values(PaceRow{"Cts16550aFifoAt9600", platform::UartModel::Uart16550A, true, B9600, 17, 5, true},
                      PaceRow{"Cts16450At9600", platform::UartModel::Uart16450, false, B9600, 2, 5, true},
                      PaceRow{"Cts16550aFifoAt115200", platform::UartModel::Uart16550A, true, B115200, 17, 40, true},
                      PaceRow{"SlowDrain16550aAt2400", platform::UartModel::Uart16550A, true, B2400, 17, 2, false},
                      PaceRow{"SlowDrain16450At115200", platform::UartModel::Uart16450, false, B115200, 2, 3, false}),
    [](const ::testing::TestParamInfo<PaceRow>& row) { return std::string(row.param.name); });

// A device whose line never sends (the modem gone) keeps the output in the
// UART and the driver's ring and the call going until the carrier falls or
// the door hangs up; then the line ends and the driver's ring empties, so
// nothing waits on it. A hang-up sends what the UART held first, and a
// transfer program gets it before its own bytes.
TEST_F(ModemPortTest, ADeviceThatNeverDrainsStillLetsTheCallEnd) {
  enum class End { CarrierFalls, DoorHangsUp, TransferFirst };
  const struct Row {
    const char* name;
    End end;
  } rows[] = {{"carrier falls", End::CarrierFalls},
              {"the door hangs up", End::DoorHangsUp},
              {"a transfer program takes the line, then the carrier falls", End::TransferFirst}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Open(platform::UartModel::Uart16550A, true));
    const std::size_t mark = platform::PaceMarkOf(modem_.mode);
    const std::string burst = Burst(2000);
    ASSERT_GT(QueueOutput(burst), 1000u);
    for (int i = 0; i < 20; ++i) platform::Idle(std::chrono::milliseconds(1));
    const auto waiting = static_cast<std::size_t>(PeerWaiting());
    const std::size_t held = uart_->TransmitterHolds();
    EXPECT_LE(waiting, mark);
    EXPECT_GT(held, 0u) << "the UART did not wait for the device";
    EXPECT_LT(dos::OutputRoom(CallerPort()), CallerPort()->transmit_size - 1000);
    EXPECT_TRUE(line_->Connected());
    if (row.end == End::TransferFirst) {
      std::unique_ptr<platform::HandedLine> handed = line_->HandOver();
      ASSERT_NE(handed, nullptr);
      EXPECT_EQ(uart_->TransmitterHolds(), 0u);
      const std::string first = LineSends(burst.size()) + handed->TakeUnsentOutput();
      EXPECT_EQ(first, burst.substr(0, waiting + held)) << "what went before the program's bytes";
    }
    if (row.end == End::DoorHangsUp) {
      uart_->Out(platform::UartReg::Mcr, platform::Mcr::Rts | platform::Mcr::Out2);
      EXPECT_EQ(LineSends(burst.size()), burst.substr(0, waiting + held)) << "the last output before the hang-up";
    } else {
      modem_.Set(TIOCM_CAR, false);
    }
    ASSERT_TRUE(IdleUntil([&] { return !line_->Connected(); })) << "the line never ended";
    EXPECT_EQ(uart_->ModemInputs() & platform::Msr::Dcd, 0);
    EXPECT_TRUE(IdleUntil([&] { return dos::OutputRoom(CallerPort()) == CallerPort()->transmit_size; }))
        << "the driver's ring still holds " << CallerPort()->transmit_size - dos::OutputRoom(CallerPort());
    EXPECT_EQ(modem_.Sees(TIOCM_DTR), row.end != End::DoorHangsUp);
    ReleasePort();
    line_.reset();
    uart_.reset();
    ::close(modem_.peer);
    modem_ = testing_support::FakeModem{};
    platform::ResetPcBus();
    dos::StartSerialDriver();
  }
}

TEST(DropFileWorkName, TakesTheFileNameUpToItsFirstDotInItsOwnFolder) {
  struct Row {
    const char* path;
    const char* expected;
  };
  for (const Row row : {Row{"C:\\SF\\SFDOORS.DAT", "C:\\SF\\SFDOORS.NEW"},
                        Row{"C:\\SF.V2\\SFDOORS.DAT", "C:\\SF.V2\\SFDOORS.NEW"},
                        Row{"/srv/bbs/node.1/SFDOORS.DAT", "/srv/bbs/node.1/SFDOORS.NEW"},
                        Row{"..\\NODE1\\SFDOORS.DAT", "..\\NODE1\\SFDOORS.NEW"},
                        Row{"SFDOORS.DAT", "SFDOORS.NEW"},
                        Row{"C:SFDOORS.DAT", "C:SFDOORS.NEW"},
                        Row{"node.2/dropfile", "node.2/dropfile.NEW"},
                        Row{"D:\\NODE1\\SFMAIN.DAT", "D:\\NODE1\\SFMAIN.NEW"},
                        Row{"C:\\SF\\DROP.", "C:\\SF\\DROP.NEW"},
                        Row{"/srv/bbs/node1/dropfile", "/srv/bbs/node1/dropfile.NEW"}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(DropFileWorkName(row.path), row.expected);
  }
}

class RewriteDropFileTest : public CallerTest {
 protected:
  std::vector<std::string> Lines(std::string_view credit) {
    auto lines = FullDropFile();
    lines[15] = credit;
    return lines;
  }
};

TEST_F(RewriteDropFileTest, AdjustmentIsAddedToLineSixteenAndEveryOtherLineCopied) {
  struct Row {
    const char* name;
    const char* credit_line;
    std::int32_t credit;  // as read at the start of the call
    std::int32_t adjustment;
    const char* written;
  };
  const Row rows[] = {
      {"F7 twice", "3600", 3600, 10, "4200"},
      {"no adjustment, leading zeros lost", "00120", 120, 0, "120"},
      {"no adjustment, leading spaces lost", "  120", 120, 0, "120"},
      {"F6 below zero", "100", 100, -5, "-200"},
      {"negative credit kept", "-30", -30, 0, "-30"},
      {"no adjustment, a trailing blank lost", "3600 ", 3600, 0, "3600"},
      {"not a number and no adjustment: kept as it was", "ten minutes", 0, 0, "ten minutes"},
      {"not a number with F7: the adjustment alone", "ten minutes", 0, 1, "60"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lines = Lines(row.credit_line);
    WriteDropFile(Join(lines, "\n"));  // LF line ends come back as CR LF
    TheCaller().time_credit = row.credit;
    TheCaller().minutes_adjustment = row.adjustment;
    RewriteDropFile();
    lines[15] = row.written;
    EXPECT_EQ(home_.Read("SFDOORS.DAT"), Join(lines));
    EXPECT_FALSE(home_.Exists("SFDOORS.NEW"));
  }
  EXPECT_EQ(ErrorLog(), "");
}

// Nodes whose folders have a dot in their names, ending their calls at the
// same moment: each drop file must end up holding its own caller's lines.
TEST_F(RewriteDropFileTest, TwoNodesInDottedFoldersEndingAtOnceKeepTheirOwnDropFiles) {
  constexpr int kNodes = 2;
  constexpr int kRewrites = 200;
  const auto node_lines = [](int node) {
    std::vector<std::string> lines = FullDropFile();
    lines[1] = "CALLER OF NODE " + std::to_string(node);
    lines[15] = "100";
    return lines;
  };
  std::vector<pid_t> children;
  for (int node = 1; node <= kNodes; ++node) {
    const std::string folder = "node." + std::to_string(node);
    home_.Write(folder + "/SFDOORS.DAT", Join(node_lines(node)));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TheCaller().drop_file_path = home_.File(folder + "/SFDOORS.DAT");
      TheCaller().time_credit = 100;
      TheCaller().minutes_adjustment = 0;
      for (int i = 0; i < kRewrites; ++i) RewriteDropFile();
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int node = 1; node <= kNodes; ++node) {
    SCOPED_TRACE(node);
    const std::string folder = "node." + std::to_string(node);
    EXPECT_EQ(home_.Read(folder + "/SFDOORS.DAT"), Join(node_lines(node)));
    EXPECT_FALSE(home_.Exists(folder + "/SFDOORS.NEW"));
  }
  EXPECT_FALSE(home_.Exists("node.NEW"));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RewriteDropFileTest, ReadDropFileThenRewriteKeepsTheFileButForTheCredit) {
  std::vector<std::string> lines = FullDropFile();
  lines.push_back(std::string(300, 'L'));  // longer than any text of the door
  lines.push_back("");
  lines.push_back("last line without its end");
  std::string text = Join(lines);
  text.resize(text.size() - 2);
  WriteDropFile(text);
  ReadDropFile();
  TheCaller().minutes_adjustment = 10;
  RewriteDropFile();
  lines[15] = "4200";
  EXPECT_EQ(home_.Read("SFDOORS.DAT"), Join(lines));
}

TEST_F(RewriteDropFileTest, AShortDropFileGetsItsCreditAsLineSixteen) {
  WriteDropFile("1\r\nJOHN\r\n");
  TheCaller().time_credit = 50;
  RewriteDropFile();
  std::vector<std::string> lines(16);
  lines[0] = "1";
  lines[1] = "JOHN";
  lines[15] = "50";
  EXPECT_EQ(home_.Read("SFDOORS.DAT"), Join(lines));
}

// The work file's name is taken by a directory: nothing can be written, and
// the board's drop file must survive as it was.
TEST_F(RewriteDropFileTest, OldDropFileStaysWhenTheNewOneCannotBeWritten) {
  FakeClock clock;
  clock.SetDate(2026, 3, 5, 4);
  clock.SetTime(9, 7, 0);
  const std::string before = Join(Lines("3600"));
  WriteDropFile(before);
  std::filesystem::create_directory(home_.File("SFDOORS.NEW"));
  TheCaller().time_credit = 3600;
  TheCaller().minutes_adjustment = 5;
  RewriteDropFile();
  EXPECT_EQ(home_.Read("SFDOORS.DAT"), before);
  const std::string path = home_.File("SFDOORS.DAT");
  EXPECT_EQ(ErrorLog(), "03/05 09:07 Error 5 creating " + home_.File("SFDOORS.NEW") + ". " + path +
                            " left unchanged.\r\n");
}

TEST_F(RewriteDropFileTest, MissingDropFileAtTheEndHalts) {
  const std::string path = home_.File("SFDOORS.DAT");
  EXPECT_EXIT(
      {
        platform::SetExitProcedure(DumpScreen);
        RewriteDropFile();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string rows = ReadFile(ScreenDumpBase() + ".rows");
  EXPECT_NE(rows.find("\n" + path + " not found. Halting Tolvane!"), std::string::npos) << rows;
  const std::string log = ErrorLog();
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log.substr(11), " " + path + " not found.\r\n");
  EXPECT_FALSE(home_.Exists("SFDOORS.NEW"));
}

// A board's drop file, DOOR32.SYS or DOOR.SYS, with the caller's line on one
// end of a socket pair the test holds.
class BoardDropFileTest : public CallerTest {
 protected:
  void SetUp() override {
    CallerTest::SetUp();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line_), 0);
  }
  void TearDown() override {
    platform::UnbindComPort(1);
    platform::SetComPortFallback(1, "");
    ::close(line_[0]);
    ::close(line_[1]);
    CallerTest::TearDown();
  }

  // DOOR32.SYS: a telnet call on the socket at 38400, Johnny (John Smith),
  // level 50, 45 minutes, ANSI, node 3; `changes` replaces lines by number.
  std::string Door32(const std::map<int, std::string>& changes = {}) const {
    std::vector<std::string> lines = {"2",  std::to_string(line_[0]), "38400", "Board 1.0", "17", "John Smith",
                                      "Johnny", "50", "45", "1", "3"};
    for (const auto& [n, text] : changes) lines[static_cast<std::size_t>(n - 1)] = text;
    return Join(lines);
  }
  // DOOR.SYS: COM1 at 19200, node 4, JANE DOE (alias Janie), level 30,
  // 1800 seconds and 30 minutes, colour, the BBS in C:\BBS\.
  static std::string DoorSys(const std::map<int, std::string>& changes = {}) {
    std::vector<std::string> lines(52, "x");
    const std::map<int, std::string> fields = {{1, "COM1:"}, {2, "19200"}, {4, "4"},        {10, "JANE DOE"},
                                               {15, "30"},   {18, "1800"}, {19, "30"},      {20, "GR"},
                                               {33, "C:\\BBS\\"}, {34, "C:\\BBS\\GEN\\"}, {36, "Janie"}};
    for (const auto& [n, text] : fields) lines[static_cast<std::size_t>(n - 1)] = text;
    for (const auto& [n, text] : changes) lines[static_cast<std::size_t>(n - 1)] = text;
    return Join(lines);
  }

  // Writes the drop file as `name` and points the caller at it.
  void UseDropFile(const std::string& name, const std::string& text) {
    home_.Write(name, text);
    TheCaller().drop_file_path = home_.File(name);
  }

  // The caller record the door built, as one line to compare.
  static std::string Built() {
    const Caller& c = TheCaller();
    return "name=" + c.name.str() + " seconds=" + std::to_string(dos::SecondsLeft(CallTimer())) +
           " colour=" + std::to_string(c.colour) + c.display_suffix.str() + " rip=" + std::to_string(c.rip) +
           " node=" + std::to_string(c.node) + " local=" + std::to_string(LocalMode()) +
           " com=" + std::to_string(c.com_port) + " line=" + c.board_line + " sec=" + c.security_level.str() +
           " speed=" + c.connect_speed.str() + " bbs=" + c.bbs_directory.str();
  }

  std::string Socket() const { return std::to_string(line_[0]); }

  int line_[2] = {-1, -1};
};

// The caller record a drop file should give; by default the telnet call of
// Door32(). "socket" in the line stands for the socket's descriptor.
struct Expected {
  std::string name = "Johnny";
  unsigned seconds = 2700;
  std::string colour = "1CLR";
  int rip = 0;
  int node = 3;
  int local = 0;
  int com = 1;
  std::string line = "socket,telnet";
  std::string sec = "50";
  std::string speed = "38400";
  std::string bbs = "";
};

TEST_F(BoardDropFileTest, EachBoardFileGivesTheCallerItDescribes) {
  struct Row {
    const char* name;
    std::string file_name;
    std::string text;
    Expected built;
  };
  const Expected local{.name = "LOCAL", .seconds = 59940, .node = 0, .local = 1, .com = 0, .line = "", .sec = "999",
                       .speed = "0"};
  const Expected jane{.name = "JANE DOE", .seconds = 1800, .node = 4, .line = "", .sec = "30", .speed = "19200",
                      .bbs = "C:\\BBS\\"};
  Expected jane_on_com2 = jane;
  jane_on_com2.seconds = 300;
  jane_on_com2.colour = "0BBS";
  jane_on_com2.com = 2;
  const Row rows[] = {
      {"telnet, ANSI", "DOOR32.SYS", Door32(), {}},
      {"serial, ASCII", "DOOR32.SYS", Door32({{1, "1"}, {10, "0"}}), {.colour = "0BBS", .line = "socket"}},
      {"local", "DOOR32.SYS", Door32({{1, "0"}, {2, "0"}}), local},
      {"Avatar has colour", "DOOR32.SYS", Door32({{10, "2"}}), {}},
      {"RIP", "DOOR32.SYS", Door32({{10, "3"}}), {.rip = 1}},
      {"the most graphics", "DOOR32.SYS", Door32({{10, "4"}}), {}},
      {"an empty alias names the real name", "DOOR32.SYS", Door32({{7, ""}}), {.name = "John Smith"}},
      {"an alias of blanks is empty", "DOOR32.SYS", Door32({{7, "   "}}), {.name = "John Smith"}},
      {"lower-case name, blanks around the numbers, a long alias cut, 115200 held", "door32.sys",
       Door32({{3, "115200"}, {7, std::string(28, 'A') + "BCD"}, {8, " 255 "}, {9, "  10"}, {11, "300"}}),
       {.name = std::string(28, 'A') + "BC", .seconds = 600, .node = 0, .sec = "255", .speed = "99999"}},
      {"no minutes left", "Door32.Sys", Door32({{9, "-3"}}), {.seconds = 0}},
      {"DOOR.SYS on COM1 with colour", "DOOR.SYS", DoorSys(), jane},
      {"DOOR.SYS without colour, com2 in lower case", "door.sys", DoorSys({{1, "com2"}, {20, "NG"}, {19, "5"}}),
       jane_on_com2},
      {"DOOR.SYS colour in lower case", "DOOR.SYS", DoorSys({{20, "gr "}}), jane},
      {"DOOR.SYS on COM0: is local", "DOOR.SYS", DoorSys({{1, "COM0:"}}), local},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    TheCaller() = Caller{};
    SetLocalMode(false);
    UseDropFile(row.file_name, row.text);
    const std::optional<DropFileFault> fault = LoadDropFile();
    EXPECT_FALSE(fault) << "line " << fault->line << ": " << fault->what;
    const Expected& e = row.built;
    std::string line = e.line;
    if (line.starts_with("socket")) line.replace(0, 6, "fd:" + Socket());
    EXPECT_EQ(Built(), "name=" + e.name + " seconds=" + std::to_string(e.seconds) + " colour=" + e.colour +
                           " rip=" + std::to_string(e.rip) + " node=" + std::to_string(e.node) +
                           " local=" + std::to_string(e.local) + " com=" + std::to_string(e.com) + " line=" + line +
                           " sec=" + e.sec + " speed=" + e.speed + " bbs=" + e.bbs);
  }
}

TEST_F(BoardDropFileTest, ShortFilesNonNumbersAndUnusableHandlesAreFaultsOfTheirLine) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string null_device = std::to_string(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int closed = ::dup(line_[0]);  // the lowest free number, open nowhere once closed
  ::close(closed);
  struct Row {
    std::string file_name;
    std::string text;
    std::string fault;  // "line: what"
  };
  std::vector<Row> rows = {
      {"DOOR32.SYS", "", "1: missing (the file has 0 lines)"},
      {"DOOR32.SYS", Door32().substr(0, Door32().rfind("3\r\n")), "11: missing (the file has 10 lines)"},
      {"DOOR32.SYS", Door32({{1, "3"}}), "1: \"3\" is not a comm type (0 local, 1 serial, 2 telnet)"},
      {"DOOR32.SYS", Door32({{2, std::to_string(closed)}}),
       "2: descriptor " + std::to_string(closed) + " is not open"},
      {"DOOR32.SYS", Door32({{1, "1"}, {2, std::to_string(pipe_ends[0])}}),
       "2: descriptor " + std::to_string(pipe_ends[0]) + " is not open for reading and writing"},
      {"DOOR32.SYS", Door32({{2, null_device}}), "2: descriptor " + null_device + " is not a socket"},
      {"DOOR.SYS", DoorSys().substr(0, DoorSys().size() - 3), "52: missing (the file has 51 lines)"},
      {"DOOR.SYS", DoorSys({{1, "COM9:"}}), "1: \"COM9:\" is not a COM port (COM0: to COM8:)"},
      {"DOOR.SYS", DoorSys({{1, "LPT1:"}}), "1: \"LPT1:\" is not a COM port (COM0: to COM8:)"},
  };
  for (const int n : {1, 2, 3, 5, 8, 9, 10, 11}) {
    rows.push_back({"DOOR32.SYS", Door32({{n, "4a"}}), std::to_string(n) + ": \"4a\" is not a number"});
  }
  for (const int n : {2, 4, 15, 18, 19}) {
    rows.push_back({"door.sys", DoorSys({{n, "" }}), std::to_string(n) + ": \"\" is not a number"});
  }
  // The first fault in the file is the one named.
  rows.push_back({"DOOR32.SYS", Door32({{9, "x"}, {3, "fast"}}), "3: \"fast\" is not a number"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file_name + " " + row.fault);
    TheCaller() = Caller{};
    TheCaller().name = "BEFORE";
    UseDropFile(row.file_name, row.text);
    const std::optional<DropFileFault> fault = LoadDropFile();
    ASSERT_TRUE(fault) << Built();
    EXPECT_EQ(std::to_string(fault->line) + ": " + fault->what, row.fault);
    EXPECT_EQ(TheCaller().name.str(), "BEFORE") << "nothing of the caller is set";
    EXPECT_FALSE(LocalMode());
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(std::stoi(null_device));
}

TEST_F(BoardDropFileTest, AFaultHaltsWithTheMissingFileMessagesAfterNamingTheLine) {
  UseDropFile("DOOR32.SYS", Door32({{9, "lots"}}));
  const std::string path = TheCaller().drop_file_path.str();
  const std::string named = path + " line 9: \"lots\" is not a number.";
  EXPECT_EXIT(
      {
        platform::SetExitProcedure(DumpScreen);
        ReadDropFile();
      },
      ::testing::ExitedWithCode(1), "line 9: \"lots\" is not a number\\.");
  EXPECT_EQ(ReadFile(ScreenDumpBase() + ".yellow"), "Erroropening" + path + ".HaltingTolvane!");
  std::string flat = ReadFile(ScreenDumpBase() + ".rows");
  std::erase(flat, '\n');
  EXPECT_NE(flat.find(named), std::string::npos) << flat;
  EXPECT_LT(flat.find(named), flat.find("Error opening " + path));
  const std::string log = ErrorLog();
  const std::size_t second = log.find("\r\n") + 2;
  ASSERT_NE(second, std::string::npos + 2) << log;
  EXPECT_EQ(log.substr(11, second - 11), " " + named + "\r\n");
  EXPECT_EQ(log.substr(second + 11), " " + path + " not found.\r\n");
}

// The SysOp's TOLVN_COM1 binds the port: the board's handle is not looked at.
TEST_F(BoardDropFileTest, TolvnCom1SetLeavesTheHandleUnchecked) {
  const int closed = ::dup(line_[0]);
  ::close(closed);
  ScopedEnv env("TOLVN_COM1", "none");
  UseDropFile("DOOR32.SYS", Door32({{2, std::to_string(closed)}}));
  const std::optional<DropFileFault> fault = LoadDropFile();
  EXPECT_FALSE(fault) << fault->what;
  EXPECT_EQ(TheCaller().board_line, "fd:" + std::to_string(closed) + ",telnet");
  std::string error;
  EXPECT_TRUE(dos::BindCallerLine(1, TheCaller().board_line, error)) << error;
  EXPECT_EQ(platform::ComPortUart(1), nullptr) << "TOLVN_COM1=none holds";
}

// Comm type 0 from a board that runs its doors on stdio: the SysOp's
// TOLVN_COM1 makes it a remote call on that binding; without it, a local one.
TEST_F(BoardDropFileTest, CommTypeZeroIsRemoteWhenTolvnCom1BindsThePort) {
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "TOLVN_COM1 set" : "TOLVN_COM1 unset");
    SetLocalMode(false);
    ScopedEnv env("TOLVN_COM1", bound ? std::optional<std::string>("stdio") : std::nullopt);
    UseDropFile("DOOR32.SYS", Door32({{1, "0"}, {2, "-1"}}));
    const std::optional<DropFileFault> fault = LoadDropFile();
    ASSERT_FALSE(fault) << fault->what;
    EXPECT_EQ(LocalMode(), !bound);
    EXPECT_EQ(TheCaller().board_line, "") << "no descriptor of the board's to bind";
    if (bound) {
      EXPECT_EQ(TheCaller().name.str(), "Johnny") << "the caller of the drop file";
    }
  }
}

// Comm type 2 puts telnet on the socket, which offers its options at once;
// comm type 1 passes the bytes as they are.
TEST_F(BoardDropFileTest, TheCallersPortIsBoundToTheHandedOverDescriptor) {
  for (const bool telnet : {true, false}) {
    SCOPED_TRACE(telnet ? "telnet" : "serial");
    ScopedEnv env("TOLVN_COM1", std::nullopt);
    UseDropFile("DOOR32.SYS", Door32({{1, telnet ? "2" : "1"}}));
    ASSERT_FALSE(LoadDropFile());
    std::string error;
    ASSERT_TRUE(dos::BindCallerLine(1, TheCaller().board_line, error)) << error;
    ASSERT_NE(platform::ComPortUart(1), nullptr);
    EXPECT_FALSE(dos::CallerLineOnStdio(1));
    platform::outb(0x3F8, 'A');  // THR
    std::string got;
    char buffer[64];
    for (int i = 0; i < 200 && got.find('A') == std::string::npos; ++i) {
      platform::Idle(std::chrono::milliseconds(5));
      const ssize_t n = ::recv(line_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.back(), 'A');
    EXPECT_EQ(got.front() == '\xFF', telnet) << "telnet commands first: " << got.size() << " bytes";
    platform::UnbindComPort(1);
  }
}

TEST_F(BoardDropFileTest, TheNameIsReadAgainFromTheLineItsFormatNames) {
  struct Row {
    std::string file_name;
    std::string text;
    const char* name;
  };
  const Row rows[] = {
      {"DOOR32.SYS", Door32({{7, "Second Alias"}}), "Second Alias"},
      {"DOOR32.SYS", Door32({{7, ""}, {6, "Real Again"}}), "Real Again"},
      {"DOOR.SYS", DoorSys({{10, "JANE AGAIN"}}), "JANE AGAIN"},
      {"SFDOORS.DAT", Join(FullDropFile()), "JOHN DOE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseDropFile(row.file_name, row.text);
    TheCaller().name = "FIRST";
    EXPECT_TRUE(ReadCallerNameAgain());
    EXPECT_EQ(TheCaller().name.str(), row.name);
  }
  TheCaller().drop_file_path = home_.File("GONE.SYS");
  EXPECT_FALSE(ReadCallerNameAgain());
}

TEST_F(BoardDropFileTest, TheRewriteLeavesBoardFilesAlone) {
  for (const char* file_name : {"DOOR32.SYS", "door.sys"}) {
    SCOPED_TRACE(file_name);
    const std::string text = std::string(file_name) == "DOOR32.SYS" ? Door32() : DoorSys();
    UseDropFile(file_name, text);
    TheCaller().time_credit = 100;
    TheCaller().minutes_adjustment = 10;
    RewriteDropFile();
    EXPECT_EQ(home_.Read(file_name), text);
    std::filesystem::remove(home_.File(file_name));
    RewriteDropFile();  // not there at the end: nothing to write back, no halt
    EXPECT_FALSE(home_.Exists(file_name));
  }
  EXPECT_FALSE(home_.Exists("DOOR32.NEW"));
  EXPECT_FALSE(home_.Exists("door.NEW"));
  EXPECT_EQ(ErrorLog(), "");
}

TEST(DropFileFormatOf, TheFileNameInAnyCaseChoosesTheFormat) {
  struct Row {
    const char* path;
    DropFileFormat format;
  };
  for (const Row row : {Row{"C:\\BBS\\NODE1\\DOOR32.SYS", DropFileFormat::Door32},
                        Row{"/srv/bbs/node1/door32.sys", DropFileFormat::Door32},
                        Row{"DOOR.SYS", DropFileFormat::DoorSys}, Row{"C:Door.Sys", DropFileFormat::DoorSys},
                        Row{"C:\\SF\\SFDOORS.DAT", DropFileFormat::Spitfire},
                        Row{"/srv/DOOR.SYS/SFDOORS.DAT", DropFileFormat::Spitfire},
                        Row{"/srv/MYDOOR.SYS", DropFileFormat::Spitfire},
                        Row{"/srv/DOOR32.SYS.OLD", DropFileFormat::Spitfire}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(DropFileFormatOf(row.path), row.format);
  }
}

TEST(NameMultitasker, KindAndVersionGiveTheName) {
  using Kind = dos::MultitaskerKind;
  struct Row {
    Kind kind;
    std::uint16_t version;
    const char* expected;
  };
  const Row rows[] = {
      {Kind::None, 0, "DOS"},
      {Kind::DesqView, 0x021A, "DV"},
      {Kind::TopView, 0x0102, "TopView v1.2"},
      {Kind::Os2, 0x140A, "OS/2 v20.10"},
      {Kind::WindowsEnhanced, 0x030A, "Win v3.10Enh"},
      {Kind::DoubleDos, 0, "DoubleDOS"},
      {Kind::WindowsStandard, 0, "Win Real"},
      {Kind::TaskSwitcher, 0, "DOS Task Switcher"},
      {Kind::MultiDosPlus, 0, "MultiDos Plus"},
      {Kind::Vmix, 0x0203, "VMiX v2.3"},
      {Kind::WindowsNt, 0, "Win NT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    NameMultitasker(row.kind, row.version);
    EXPECT_EQ(MultitaskerName(), row.expected);
  }
}

TEST(NameMultitasker, TopViewWithoutAVersionAndUnknownKindsLeaveTheName) {
  NameMultitasker(dos::MultitaskerKind::DoubleDos, 0);
  NameMultitasker(dos::MultitaskerKind::TopView, 0);
  EXPECT_EQ(MultitaskerName(), "DoubleDOS");
  NameMultitasker(static_cast<dos::MultitaskerKind>(11), 0x0101);
  EXPECT_EQ(MultitaskerName(), "DoubleDOS");
}

TEST(NameMultitasker, PlainHostIsDos) {
  dos::DetectMultitasker();
  NameMultitasker();
  EXPECT_EQ(MultitaskerName(), "DOS");
}

}  // namespace
}  // namespace door
