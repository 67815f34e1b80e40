#include "dos/line_transfer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/serial_driver.h"
#include "platform/com_ports.h"
#include "platform/dos_error.h"
#include "platform/idle.h"
#include "platform/int86.h"
#include "platform/pc_bus.h"
#include "platform/video.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using dos::Driver;
using dos::LineTransfer;
using platform::Screen;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kWindowAttribute = 0x0C;
constexpr std::uint8_t kCom1Index = 0;
constexpr std::uint8_t kCom1Vector = 0x0C;
constexpr std::uint16_t kDoorReceive = 512, kDoorTransmit = 4092;
constexpr std::uint16_t kDoorStop = 448, kDoorResume = 64;
constexpr std::uint8_t kDoorFlow = dos::hardware_flow::kRtsReceive | dos::hardware_flow::kCtsSend;
constexpr const char* kMissing = "/nonexistent-tolvane-transfer";
// Bounds every wait for the other side; a caller still waiting at its
// deadline hangs up, which ends the program.
constexpr auto kDeadline = 20s;
constexpr auto kQuietWatch = 200ms;
// The last resort against a transfer that never returns: the test binary ends.
constexpr unsigned kAlarmSeconds = 120;

// `length` characters of 0-based screen row `row` from 0-based column `column`.
std::string Text(int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) text += static_cast<char>(Screen().At(row, column + i).character);
  return text;
}

void FillScreen() {
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      Screen().Put(row, column, platform::Cell{'.', platform::Attribute::Normal});
    }
  }
  Screen().SetCursor(0, 0);
}

bool ScreenUntouched() {
  for (int row = 0; row < platform::kScreenRows; ++row) {
    if (Text(row, 0, platform::kScreenColumns) != std::string(platform::kScreenColumns, '.')) return false;
  }
  return true;
}

// The caller, in a thread of its own: sends its bytes, then reads until it
// has `expect` bytes, or hangs up after `hang_up_after` when that is set.
class Caller {
 public:
  Caller(int fd, std::string send, std::size_t expect, std::chrono::milliseconds hang_up_after = 0ms)
      : fd_(fd), send_(std::move(send)), expect_(expect), hang_up_after_(hang_up_after), thread_([this] { Main(); }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // What it received; the door idles meanwhile, as it does after a transfer.
  const std::string& Received() {
    while (!done_) platform::Idle(5ms);
    thread_.join();
    return received_;
  }

 private:
  void Main() {
    if (::send(fd_, send_.data(), send_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(send_.size()) ||
        hang_up_after_ > 0ms) {
      std::this_thread::sleep_for(hang_up_after_);
      ::shutdown(fd_, SHUT_RDWR);
      done_ = true;
      return;
    }
    const Clock::time_point deadline = Clock::now() + kDeadline;
    char block[4096];
    while (received_.size() < expect_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, block, sizeof block, MSG_DONTWAIT);
      if (n <= 0) break;
      received_.append(block, static_cast<std::size_t>(n));
    }
    if (received_.size() < expect_) ::shutdown(fd_, SHUT_RDWR);
    done_ = true;
  }

  int fd_;
  std::string send_;
  std::size_t expect_;
  std::chrono::milliseconds hang_up_after_;
  std::string received_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// What arrives on `fd` within a short while, the door idling meanwhile.
std::string ReadFor(int fd) {
  std::string got;
  const Clock::time_point end = Clock::now() + kQuietWatch;
  char block[4096];
  while (Clock::now() < end) {
    platform::Idle(5ms);
    const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n > 0) got.append(block, static_cast<std::size_t>(n));
  }
  return got;
}

// COM1 bound to one end of a socket pair (the other end is the caller) and
// opened by the serial driver as the door opens it.
class LineTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::alarm(kAlarmSeconds);
    platform::ResetPcBus();
    dos::StartSerialDriver();
    saved_driver_ = Driver();
    dos::InstallUartDriver();
    saved_vector_ = platform::GetVector(kCom1Vector);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local_ = fds[0];
    peer_ = fds[1];
    ::setenv("TOLVN_COM1", ("fd:" + std::to_string(local_)).c_str(), 1);
    std::string error;
    ASSERT_TRUE(platform::BindComPort(1, error)) << error;
    Driver().OpenAsFound(port_, kCom1Index, kDoorReceive, kDoorTransmit);
    ASSERT_EQ(dos::CommStatus(), dos::comm_code::kSuccess);
    Driver().DriveModemLines(port_, true, true);
    dos::EnableHardwareFlow(port_, kDoorStop, kDoorResume, kDoorFlow);
    FillScreen();
  }

  void TearDown() override {
    if (port_ != nullptr) Driver().ShutPort(port_);
    platform::UnbindComPort(1);
    ::unsetenv("TOLVN_COM1");
    platform::SetVector(kCom1Vector, saved_vector_);
    Driver() = saved_driver_;
    platform::ResetPcBus();
    if (local_ >= 0) ::close(local_);
    if (peer_ >= 0) ::close(peer_);
    ::alarm(0);
  }

  LineTransfer RunInWindow(const std::string& program, const std::string& command_line) {
    return dos::RunOnCallerLine(1, program, command_line, 1, 14, 80, 25, kWindowAttribute);
  }

  // Idles until the driver has a received character, and takes it.
  std::string TakeOneFromDriver() {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (!Driver().HasInput(port_) && Clock::now() < deadline) platform::Idle(5ms);
    if (!Driver().HasInput(port_)) return "";
    std::uint8_t c = 0;
    Driver().TakeChar(port_, c);
    return std::string(1, static_cast<char>(c));
  }

  dos::SerialPort* port_ = nullptr;
  int local_ = -1;
  int peer_ = -1;

 private:
  dos::DriverTable saved_driver_;
  platform::FarPointer saved_vector_;
};

TEST_F(LineTransferTest, StandardErrorIsShownInTheWindowAndNeverSent) {
  const LineTransfer result = RunInWindow("/usr/bin/ls", kMissing);

  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_FALSE(result.carrier_lost);
  // The cursor started above the window and was put on its first row.
  const std::string first_row = Text(13, 0, platform::kScreenColumns);
  const std::size_t at = first_row.find(kMissing);
  ASSERT_NE(at, std::string::npos) << first_row;
  for (std::size_t i = 0; i < std::string_view(kMissing).size(); ++i) {
    EXPECT_EQ(Screen().At(13, static_cast<int>(at + i)).attribute, kWindowAttribute);
  }
  for (int row = 0; row < 13; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Text(row, 0, platform::kScreenColumns), std::string(platform::kScreenColumns, '.'));
  }
  EXPECT_EQ(ReadFor(peer_), "");
}

// While the program runs the caller's bytes are its own; afterwards the
// driver receives and sends as before.
TEST_F(LineTransferTest, TheCallersBytesGoToTheProgramAndTheDriverWorksAfterwards) {
  std::string data;
  for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  Caller caller(peer_, data, data.size());

  const LineTransfer result = RunInWindow("/usr/bin/head", "-c " + std::to_string(data.size()));

  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(caller.Received(), data);
  EXPECT_FALSE(Driver().HasInput(port_)) << "the caller's bytes reached the driver";
  EXPECT_TRUE(ScreenUntouched());

  ASSERT_EQ(::send(peer_, "Z", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(TakeOneFromDriver(), "Z");
  Driver().QueueChar(port_, 'Q');
  EXPECT_EQ(ReadFor(peer_), "Q");
  EXPECT_TRUE(dos::CarrierPresent(port_));
}

TEST_F(LineTransferTest, TheCallerHangingUpEndsTheProgramAndTheDoorSeesIt) {
  Caller caller(peer_, "data", 0, 200ms);

  const LineTransfer result = RunInWindow("/usr/bin/cat", "");

  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(result.carrier_lost);
  platform::Idle(0ms);
  EXPECT_FALSE(dos::CarrierPresent(port_));
  EXPECT_FALSE(Driver().HasInput(port_));
}

TEST_F(LineTransferTest, NothingRunsWithoutAProgramAWindowOrALine) {
  testing_support::TempDir dir;
  const std::string marker = dir.File("ran");
  ::setenv("TOLVN_COM2", "none", 1);
  std::string error;
  ASSERT_TRUE(platform::BindComPort(2, error)) << error;
  const struct {
    const char* name;
    int com;
    std::string program;
    int left, top, right, bottom;
    std::uint16_t error;
  } rows[] = {
      {"a program that is not there", 1, dir.File("missing"), 1, 14, 80, 25,
       platform::Code(platform::DosError::FileNotFound)},
      {"a rectangle starting at column 0", 1, "/usr/bin/touch", 0, 14, 80, 25, dos::kBadWindow},
      {"an inverted rectangle", 1, "/usr/bin/touch", 1, 20, 80, 19, dos::kBadWindow},
      {"a rectangle past the screen", 1, "/usr/bin/touch", 1, 14, 81, 25, dos::kBadWindow},
      {"a port bound to none", 2, "/usr/bin/touch", 1, 14, 80, 25, dos::kNoLine},
      {"a port never bound", 3, "/usr/bin/touch", 1, 14, 80, 25, dos::kNoLine},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LineTransfer result =
        dos::RunOnCallerLine(row.com, row.program, marker, row.left, row.top, row.right, row.bottom, kWindowAttribute);
    EXPECT_EQ(result.error, row.error);
    EXPECT_FALSE(result.carrier_lost);
    EXPECT_FALSE(dir.Exists("ran"));
    EXPECT_TRUE(ScreenUntouched());
    EXPECT_EQ(ReadFor(peer_), "");
  }
  platform::UnbindComPort(2);
  ::unsetenv("TOLVN_COM2");
}

// The external protocol runs without a window: its errors go on the whole
// screen from the cursor, in the console's colour.
TEST_F(LineTransferTest, WithoutAWindowStandardErrorUsesTheWholeScreen) {
  constexpr std::uint8_t kColour = 0x1E;
  const std::uint8_t saved = dos::TextAttr();
  dos::SetTextAttr(kColour);
  Screen().SetCursor(2, 10);

  const LineTransfer result = dos::RunOnCallerLineFullScreen(1, "/usr/bin/ls", kMissing);
  dos::SetTextAttr(saved);

  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(Text(2, 0, 10), std::string(10, '.'));
  EXPECT_EQ(Text(2, 10, 11), "/usr/bin/ls");  // its message starts with its own name
  EXPECT_EQ(Screen().At(2, 10).attribute, kColour);
  EXPECT_NE((Text(2, 0, 80) + Text(3, 0, 80)).find(kMissing), std::string::npos);
  EXPECT_EQ(ReadFor(peer_), "");
}

}  // namespace
