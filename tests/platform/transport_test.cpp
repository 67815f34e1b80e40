#include "platform/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_ports.h"
#include "platform/idle.h"
#include "platform/int86.h"
#include "platform/pc_bus.h"
#include "platform/serial_device_transport.h"
#include "platform/telnet.h"
#include "platform/uart.h"
#include "support/fake_modem.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

using platform::OpenTransport;
using platform::ParseTransportBinding;
using platform::Transport;
using platform::Uart;
using platform::UartModel;
namespace Reg = platform::UartReg;
namespace Msr = platform::Msr;
namespace Mcr = platform::Mcr;
namespace Lsr = platform::Lsr;
namespace Lcr = platform::Lcr;
namespace Cmd = platform::TelnetCommand;
namespace Opt = platform::TelnetOption;
using namespace std::chrono_literals;

constexpr std::uint8_t kComIrq = 4;
constexpr int kRounds = 400;  // bounds every wait for the other side; no test relies on its length
constexpr int kLineStatusPolls = 1000;  // bounds a wait for the UART's transmitter
constexpr std::uint8_t kTerminalType = 24;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Pattern(std::size_t size, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < from + size; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

// What a driver does with the UART, done by hand on its registers: takes what
// it received, sends bytes, sets its modem outputs, reads its modem inputs.
class UartHarness {
 public:
  explicit UartHarness(UartModel model = UartModel::Uart16550A) : uart_(model, kComIrq) {
    if (model == UartModel::Uart16550A) uart_.Out(Reg::Fcr, platform::Fcr::Enable);
  }
  Uart& uart() { return uart_; }
  std::string& received() { return received_; }

  void TakeReceived() {
    while ((uart_.In(Reg::Lsr) & Lsr::DataReady) != 0) received_.push_back(static_cast<char>(uart_.In(Reg::Rbr)));
  }
  // Each byte once THR is empty, as a polled sender does; the last may still be in the UART.
  void Write(std::string_view bytes) {
    for (char c : bytes) {
      WaitForLineStatus(Lsr::ThrEmpty);
      uart_.Out(Reg::Thr, static_cast<std::uint8_t>(c));
    }
  }
  // And then waits until the transmitter is empty.
  void Send(std::string_view bytes) {
    Write(bytes);
    WaitForLineStatus(Lsr::TransmitterEmpty);
  }
  void WaitForLineStatus(std::uint8_t bit) {
    for (int i = 0; i < kLineStatusPolls && (uart_.In(Reg::Lsr) & bit) == 0; ++i) {
    }
  }
  void SetLines(bool dtr, bool rts) {
    uart_.Out(Reg::Mcr, static_cast<std::uint8_t>((dtr ? Mcr::Dtr : 0) | (rts ? Mcr::Rts : 0)));
  }
  std::uint8_t ModemLevels() const { return uart_.ModemInputs(); }

  // Idles, taking what arrives, until `done` or the rounds run out.
  template <typename Done>
  bool PumpUntil(Done done) {
    for (int i = 0; i < kRounds; ++i) {
      TakeReceived();
      if (done()) return true;
      platform::Idle(5ms);
    }
    TakeReceived();
    return done();
  }
  bool PumpUntilReceived(std::size_t size) {
    return PumpUntil([&] { return received_.size() >= size; });
  }

 private:
  Uart uart_;
  std::string received_;
};

// Everything the peer can read within a short while.
std::string ReadPeer(int fd, std::size_t at_least = 0) {
  std::string out;
  for (int i = 0; i < kRounds; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, out.size() >= at_least ? 20 : 50) <= 0) {
      if (out.size() >= at_least) break;
      platform::Idle(0ms);
      continue;
    }
    char block[65536];
    const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  return out;
}

void WritePeer(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A socketpair: one end bound as fd:N, the other is the caller.
class SocketTransportTest : public ::testing::Test {
 protected:
  void Open(std::string_view options = "", int type = SOCK_STREAM, UartModel model = UartModel::Uart16550A) {
    harness_.emplace(model);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    local_ = fds[0];
    peer_ = fds[1];
    const auto bound = ParseTransportBinding("fd:" + std::to_string(local_) + std::string(options));
    ASSERT_TRUE(bound.has_value());
    std::string error;
    transport_ = OpenTransport(*bound, uart(), error);
    ASSERT_NE(transport_, nullptr) << error;
  }
  void TearDown() override {
    transport_.reset();
    if (local_ >= 0) ::close(local_);
    if (peer_ >= 0) ::close(peer_);
  }
  Uart& uart() { return harness_->uart(); }
  UartHarness& harness() { return *harness_; }

  std::optional<UartHarness> harness_;
  std::unique_ptr<Transport> transport_;
  int local_ = -1;
  int peer_ = -1;
};

TEST_F(SocketTransportTest, BytesFromThePeerReachTheUart) {
  Open();
  WritePeer(peer_, "hello, door");
  ASSERT_TRUE(harness().PumpUntilReceived(11));
  EXPECT_EQ(harness().received(), "hello, door");
}

// A UART without FIFO takes one byte at a time; the rest waits and nothing is lost.
TEST_F(SocketTransportTest, ABlockLargerThanTheUartArrivesWhole) {
  Open("", SOCK_STREAM, UartModel::Uart16450);
  const std::string block = Pattern(10000);
  WritePeer(peer_, block);
  for (int i = 0; i < 40000 && harness().received().size() < block.size(); ++i) {
    platform::Idle(0ms);
    harness().TakeReceived();
  }
  EXPECT_EQ(harness().received(), block);
}

TEST_F(SocketTransportTest, OutputIsGatheredIntoFewWrites) {
  Open("", SOCK_SEQPACKET);  // each write the transport makes is one packet here
  harness().Send(Pattern(1000));
  platform::Idle(0ms);
  std::vector<std::size_t> packets;
  char block[65536];
  while (true) {
    const ssize_t n = ::recv(peer_, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0) break;
    packets.push_back(static_cast<std::size_t>(n));
  }
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], 1000u);

  // A long burst goes out in a few kilobyte-sized writes, not byte by byte.
  harness().Send(Pattern(20000));
  platform::Idle(0ms);
  std::size_t total = 0;
  packets.clear();
  while (true) {
    const ssize_t n = ::recv(peer_, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0) break;
    packets.push_back(static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(total, 20000u);
  EXPECT_LE(packets.size(), 10u);
}

// What waits goes out as soon as it reaches the write mark (4 KB), with no
// wait in between: telnet's doubled bytes, CR NULs and answers to the client
// count towards it, and a run of plain bytes stops short of it as a
// byte-by-byte count would.
TEST_F(SocketTransportTest, OutputReachingTheWriteMarkGoesOutBeforeAnyWait) {
  constexpr std::size_t kMark = 4096;
  const std::string filler(kMark, 'a');
  const std::string refuse_binary = Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary, 'k'});
  const std::string refused_terminal_type = Bytes({Cmd::Iac, Cmd::Wont, kTerminalType});
  const struct {
    const char* name;
    std::string_view options;
    std::string before;  // sent and written at a wait first
    std::string peer;    // then read from the client, ending in one data byte
    std::string sent;
    std::string arrived;  // at the client before the transport waits again
  } rows[] = {
      {"one byte short of the mark", "", "", "", Pattern(kMark - 1), ""},
      {"the mark", "", "", "", Pattern(kMark), Pattern(kMark)},
      {"twice the mark and a little", "", "", "", Pattern(2 * kMark + 100), Pattern(2 * kMark)},
      {"the mark after a write at a wait", "", "x", "", Pattern(kMark), Pattern(kMark)},
      {"telnet, one byte short of the mark", ",telnet", "", "", Pattern(kMark - 1), ""},
      {"telnet, the mark", ",telnet", "", "", Pattern(kMark), Pattern(kMark)},
      {"telnet, an IAC doubled onto the mark", ",telnet", "", "", Pattern(kMark - 2) + Bytes({0xFF}),
       Pattern(kMark - 2) + Bytes({0xFF, 0xFF})},
      {"telnet, an IAC doubled across the mark", ",telnet", "", "", Pattern(kMark - 1) + Bytes({0xFF}),
       Pattern(kMark - 1) + Bytes({0xFF, 0xFF})},
      {"telnet without binary, a CR's NUL across the mark", ",telnet", "", refuse_binary,
       filler.substr(2) + "\rb", filler.substr(2) + Bytes({'\r', 0, 'b'})},
      {"telnet without binary, a CR LF onto the mark", ",telnet", "", refuse_binary, filler.substr(2) + "\r\n",
       filler.substr(2) + "\r\n"},
      {"telnet, an answer to the client waiting before the run", ",telnet", "x",
       Bytes({Cmd::Iac, Cmd::Do, kTerminalType, 'k'}), filler.substr(3),
       refused_terminal_type + filler.substr(3)},
  };
  const auto take_arrived = [&] {
    std::string arrived;
    char block[65536];
    for (ssize_t n = 0; (n = ::recv(peer_, block, sizeof block, MSG_DONTWAIT)) > 0;) {
      arrived.append(block, static_cast<std::size_t>(n));
    }
    return arrived;
  };
  for (const auto& row : rows) {
    transport_.reset();
    if (local_ >= 0) ::close(local_);
    if (peer_ >= 0) ::close(peer_);
    Open(row.options);
    if (!row.options.empty()) ReadPeer(peer_, 12);  // the offers
    if (!row.before.empty()) harness().Send(row.before);
    if (!row.peer.empty()) {
      WritePeer(peer_, row.peer);
      ASSERT_TRUE(harness().PumpUntilReceived(1)) << row.name;
    } else if (!row.before.empty()) {
      platform::Idle(0ms);
    }
    ASSERT_EQ(take_arrived(), row.before) << row.name;
    harness().Send(row.sent);
    const std::string arrived = take_arrived();
    EXPECT_EQ(arrived.size(), row.arrived.size()) << row.name;
    EXPECT_TRUE(arrived == row.arrived) << row.name << ": the bytes differ";
  }
}

TEST_F(SocketTransportTest, ConnectedShowsAsCarrierDsrAndCts) {
  Open();
  EXPECT_EQ(harness().ModemLevels(), Msr::Dcd | Msr::Dsr | Msr::Cts);
  EXPECT_TRUE(transport_->Connected());
}

TEST_F(SocketTransportTest, EndOfInputIsCarrierLossAfterTheLastBytes) {
  Open();
  WritePeer(peer_, "bye");
  ::shutdown(peer_, SHUT_WR);
  ASSERT_TRUE(harness().PumpUntil([&] { return !transport_->Connected(); }));
  EXPECT_EQ(harness().received(), "bye");
  const std::uint8_t msr = uart().In(Reg::Msr);
  EXPECT_EQ(msr & Msr::Dcd, 0);
  EXPECT_EQ(msr & Msr::Dsr, 0);
  EXPECT_NE(msr & Msr::DeltaDcd, 0);
  // Afterwards output is dropped unsent and never holds the sender.
  harness().Send(Pattern(50000));
  platform::Idle(0ms);
  EXPECT_NE(harness().ModemLevels() & Msr::Cts, 0);
}

TEST_F(SocketTransportTest, APeerThatVanishedIsCarrierLoss) {
  Open();
  ::close(peer_);
  peer_ = -1;
  harness().Send(Pattern(6000));  // past the write mark: written at once, and refused
  platform::Idle(0ms);
  EXPECT_FALSE(transport_->Connected());
  EXPECT_EQ(harness().ModemLevels() & Msr::Dcd, 0);
}

// The peer stops reading: CTS drops and nothing blocks; it rises again once
// the peer has taken everything, and every byte arrives in order.
TEST_F(SocketTransportTest, APeerThatStopsReadingHoldsCtsLowUntilItDrains) {
  Open();
  const int small = 4096;
  ::setsockopt(local_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::size_t sent = 0;
  while ((harness().ModemLevels() & Msr::Cts) != 0 && sent < (8u << 20)) {
    harness().Send(Pattern(512, sent));
    sent += 512;
    platform::Idle(0ms);
  }
  ASSERT_EQ(harness().ModemLevels() & Msr::Cts, 0) << "CTS never dropped after " << sent << " bytes";
  // What a driver still sends before it sees CTS low is kept.
  harness().Send(Pattern(4092, sent));
  sent += 4092;
  platform::Idle(0ms);
  EXPECT_EQ(harness().ModemLevels() & Msr::Cts, 0);

  std::string arrived;
  char block[65536];
  for (int i = 0; i < 100000 && arrived.size() < sent; ++i) {
    const ssize_t n = ::recv(peer_, block, sizeof block, MSG_DONTWAIT);
    if (n > 0) arrived.append(block, static_cast<std::size_t>(n));
    platform::Idle(0ms);
  }
  ASSERT_EQ(arrived.size(), sent);
  EXPECT_TRUE(arrived == Pattern(sent)) << "the bytes arrived out of order or changed";
  EXPECT_NE(harness().ModemLevels() & Msr::Cts, 0);
  EXPECT_TRUE(transport_->Connected());
}

TEST_F(SocketTransportTest, RtsLowStopsReading) {
  Open();
  harness().SetLines(true, false);
  WritePeer(peer_, "abc");
  for (int i = 0; i < 5; ++i) platform::Idle(1ms);
  harness().TakeReceived();
  EXPECT_EQ(harness().received(), "");
  harness().SetLines(true, true);
  ASSERT_TRUE(harness().PumpUntilReceived(3));
  EXPECT_EQ(harness().received(), "abc");
}

// The EOF behind the bytes is not seen while the UART is not reading either.
TEST_F(SocketTransportTest, RtsLowKeepsTheCarrierUntilTheBytesAreTaken) {
  Open();
  harness().SetLines(true, false);
  WritePeer(peer_, "xy");
  ::shutdown(peer_, SHUT_WR);
  for (int i = 0; i < 5; ++i) platform::Idle(1ms);
  EXPECT_TRUE(transport_->Connected());
  harness().SetLines(true, true);
  ASSERT_TRUE(harness().PumpUntil([&] { return !transport_->Connected(); }));
  EXPECT_EQ(harness().received(), "xy");
}

TEST_F(SocketTransportTest, DtrDropHangsUpAfterTheLastOutput) {
  Open();
  harness().Write("goodbye");
  ASSERT_EQ(uart().TransmitterHolds(), 1u) << "the last byte is still in the UART when DTR drops";
  harness().SetLines(false, true);
  EXPECT_FALSE(transport_->Connected());
  EXPECT_EQ(harness().ModemLevels() & Msr::Dcd, 0);
  EXPECT_EQ(ReadPeer(peer_, 7), "goodbye");
  char byte;
  EXPECT_EQ(::recv(peer_, &byte, 1, MSG_DONTWAIT), 0) << "the connection is not shut down";
}

// The exit step sends what the UART still holds with the rest.
TEST_F(SocketTransportTest, TheExitSendsWhatTheUartStillHolds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Open();
  EXPECT_EXIT(
      {
        harness().Write("so long");
        if (uart().TransmitterHolds() != 1) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadPeer(peer_, 7), "so long");
}

TEST_F(SocketTransportTest, DtrStaysUpWhileOtherLinesChange) {
  Open();
  harness().SetLines(true, false);
  harness().SetLines(true, true);
  EXPECT_TRUE(transport_->Connected());
  WritePeer(peer_, "k");
  ASSERT_TRUE(harness().PumpUntilReceived(1));
}

TEST_F(SocketTransportTest, TelnetOffersAtConnectAndKeepsCommandsOutOfTheData) {
  Open(",telnet");
  const std::string offers = Bytes({Cmd::Iac, Cmd::Will, Opt::Echo, Cmd::Iac, Cmd::Will, Opt::SuppressGoAhead, Cmd::Iac,
                                    Cmd::Will, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary});
  EXPECT_EQ(ReadPeer(peer_, offers.size()), offers);

  WritePeer(peer_, Bytes({'a', Cmd::Iac, Cmd::Do, kTerminalType, 'b', '\r', '\n', Cmd::Iac, Cmd::Iac}));
  ASSERT_TRUE(harness().PumpUntilReceived(4));
  EXPECT_EQ(harness().received(), Bytes({'a', 'b', '\r', 0xFF}));
  EXPECT_EQ(ReadPeer(peer_, 3), Bytes({Cmd::Iac, Cmd::Wont, kTerminalType}));
}

TEST_F(SocketTransportTest, TelnetCommandSplitAcrossReads) {
  Open(",telnet");
  ReadPeer(peer_, 12);
  for (const std::string& part : {Bytes({'a', Cmd::Iac}), Bytes({Cmd::Do}), Bytes({kTerminalType, '\r'}),
                                  Bytes({0, Cmd::Iac}), Bytes({Cmd::Iac, 'z'})}) {
    WritePeer(peer_, part);
    for (int i = 0; i < 3; ++i) platform::Idle(1ms);  // each part is read on its own
  }
  ASSERT_TRUE(harness().PumpUntilReceived(4));
  EXPECT_EQ(harness().received(), Bytes({'a', '\r', 0xFF, 'z'}));
  EXPECT_EQ(ReadPeer(peer_, 3), Bytes({Cmd::Iac, Cmd::Wont, kTerminalType}));
}

TEST_F(SocketTransportTest, TelnetDoublesIacGoingOut) {
  Open(",telnet");
  ReadPeer(peer_, 12);
  harness().Send(Bytes({'x', 0xFF, 'y'}));
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 4), Bytes({'x', 0xFF, 0xFF, 'y'}));
}

// A client that refused BINARY gets a CR not followed by LF as CR NUL; a CR
// at the end of what the driver sent goes out with it, its NUL with the next
// byte.
TEST_F(SocketTransportTest, TelnetWithoutBinarySendsALoneCrAsCrNul) {
  Open(",telnet");
  ReadPeer(peer_, 12);
  WritePeer(peer_, Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary, 'k'}));
  ASSERT_TRUE(harness().PumpUntilReceived(1));  // the refusal has been read
  harness().Send(Bytes({'a', '\r', 'b', '\r', '\n', 0xFF, '\r'}));
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 9), Bytes({'a', '\r', 0, 'b', '\r', '\n', 0xFF, 0xFF, '\r'}));
  harness().Send("x");
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 2), Bytes({0, 'x'}));
  // A break is no data byte: an open CR gets its NUL before IAC BRK.
  harness().Send("\r");
  uart().Out(Reg::Lcr, Lcr::EightDataBits | Lcr::Break);
  uart().Out(Reg::Lcr, Lcr::EightDataBits);
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 4), Bytes({'\r', 0, Cmd::Iac, Cmd::Break}));
}

// A break from the driver goes out as IAC BRK after what was sent before it.
TEST_F(SocketTransportTest, TelnetSendsABreakAsIacBrk) {
  Open(",telnet");
  ReadPeer(peer_);  // the offers
  harness().Send(Bytes({'x', 0xFF}));
  uart().Out(Reg::Lcr, Lcr::EightDataBits | Lcr::Break);
  uart().Out(Reg::Lcr, Lcr::EightDataBits);
  harness().Send("y");
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 5), Bytes({'x', Cmd::Iac, Cmd::Iac, Cmd::Iac, Cmd::Break, 'y'}));
}

TEST_F(SocketTransportTest, WithoutTelnetEveryByteIsData) {
  Open();
  harness().Send(Bytes({0xFF, 0xFB, 0x01}));
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 3), Bytes({0xFF, 0xFB, 0x01}));
  WritePeer(peer_, Bytes({Cmd::Iac, Cmd::Do, Opt::Echo, '\r', 0}));
  ASSERT_TRUE(harness().PumpUntilReceived(5));
  EXPECT_EQ(harness().received(), Bytes({Cmd::Iac, Cmd::Do, Opt::Echo, '\r', 0}));
}

TEST(TransportOpen, TelnetNeedsASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Uart uart(UartModel::Uart16550A, kComIrq);
  const auto bound = ParseTransportBinding("fd:" + std::to_string(fds[0]) + ",telnet");
  ASSERT_TRUE(bound.has_value());
  std::string error;
  EXPECT_EQ(OpenTransport(*bound, uart, error), nullptr);
  EXPECT_EQ(error, "telnet needs a socket");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TransportOpen, ADescriptorThatIsNotOpenIsAnError) {
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  EXPECT_EQ(OpenTransport(*ParseTransportBinding("fd:987"), uart, error), nullptr);
  EXPECT_NE(error.find("987"), std::string::npos) << error;
}

TEST(TransportOpen, NoneHasNoLine) {
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  EXPECT_EQ(OpenTransport(*ParseTransportBinding("none"), uart, error), nullptr);
  EXPECT_FALSE(error.empty());
}

// A loopback port nobody listens on.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(ListenTransport, WaitsForOneCallerAndStopsListening) {
  const std::uint16_t port = FreeLoopbackPort();
  int caller = -1;
  std::thread client([&] {
    for (int i = 0; i < 500 && caller < 0; ++i) {
      caller = ConnectLoopback(port);
      if (caller < 0) std::this_thread::sleep_for(10ms);
    }
  });
  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("listen:127.0.0.1:" + std::to_string(port) + ",telnet"),
                                 harness.uart(), error);
  client.join();
  ASSERT_NE(transport, nullptr) << error;
  ASSERT_GE(caller, 0);

  EXPECT_EQ(ReadPeer(caller, 12).size(), 12u);  // the telnet offers
  WritePeer(caller, "hi");
  ASSERT_TRUE(harness.PumpUntilReceived(2));
  EXPECT_EQ(harness.received(), "hi");
  harness.Send("welcome");
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(caller, 7), "welcome");

  EXPECT_EQ(ConnectLoopback(port), -1) << "still listening after the caller came";
  ::close(caller);
  ASSERT_TRUE(harness.PumpUntil([&] { return !transport->Connected(); }));
}

// A socket listening on a free loopback port (-1 when it cannot), and the port.
int ListenOnLoopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

TEST(TcpTransport, ConnectsToTheBoardsPort) {
  std::uint16_t port = 0;
  const int listener = ListenOnLoopback(port);
  ASSERT_GE(listener, 0);

  UartHarness harness;
  std::string error;
  auto transport =
      OpenTransport(*ParseTransportBinding("tcp:127.0.0.1:" + std::to_string(port)), harness.uart(), error);
  ASSERT_NE(transport, nullptr) << error;
  const int board = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(board, 0);
  WritePeer(board, "key");
  ASSERT_TRUE(harness.PumpUntilReceived(3));
  EXPECT_EQ(harness.received(), "key");
  harness.Send("echo");
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(board, 4), "echo");
  ::close(board);
  ::close(listener);
}

// A board's TCP socket handed over as a descriptor: small writes (a transfer
// program's acknowledgements) are not held back to be gathered with more.
TEST(TcpTransport, ADescriptorOfATcpSocketSendsSmallWritesAtOnce) {
  std::uint16_t port = 0;
  const int listener = ListenOnLoopback(port);
  ASSERT_GE(listener, 0);
  const int caller = ConnectLoopback(port);
  ASSERT_GE(caller, 0);
  const int board = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(board, 0);

  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("fd:" + std::to_string(board)), harness.uart(), error);
  ASSERT_NE(transport, nullptr) << error;
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(board, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
  transport.reset();
  ::close(board);
  ::close(caller);
  ::close(listener);
}

TEST(TcpTransport, NobodyListeningIsAnError) {
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  const std::uint16_t port = FreeLoopbackPort();
  EXPECT_EQ(OpenTransport(*ParseTransportBinding("tcp:127.0.0.1:" + std::to_string(port)), uart, error), nullptr);
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
}

struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;
  Pty() {
    char path[256];
    if (::openpty(&master, &slave, path, nullptr, nullptr) == 0) name = path;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

bool Cooked(int fd) {
  termios mode{};
  return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

bool Raw(int fd) {
  termios mode{};
  return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (mode.c_oflag & OPOST) == 0;
}

bool NonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Binds stdio in a child whose standard input and output are the pty's slave,
// checks raw mode there and ends the child with `end`; the parent then sees
// how the child left the terminal.
template <typename End>
void BindStdioInChildAndEnd(const Pty& pty, End end) {
  ::dup2(pty.slave, STDIN_FILENO);
  ::dup2(pty.slave, STDOUT_FILENO);
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("stdio"), uart, error);
  if (transport == nullptr || !Raw(STDIN_FILENO) || !NonBlocking(STDIN_FILENO)) std::_Exit(3);
  transport.release();  // still bound when the program ends
  end();
}

TEST(StdioTransport, TerminalIsRawWhileBoundAndRestoredAtExit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  ASSERT_GE(pty.master, 0);
  ASSERT_TRUE(Cooked(pty.slave));
  EXPECT_EXIT(BindStdioInChildAndEnd(pty, [] { std::exit(0); }), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Cooked(pty.slave));
  EXPECT_FALSE(NonBlocking(pty.slave));
}

TEST(StdioTransport, TerminalIsRestoredWhenAFatalSignalEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  ASSERT_GE(pty.master, 0);
  EXPECT_EXIT(BindStdioInChildAndEnd(pty, [] { std::abort(); }), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(Cooked(pty.slave));
  EXPECT_FALSE(NonBlocking(pty.slave));
}

// The child ends by itself; its exit code tells what it saw.
void UnbindStdioInChild(const Pty& pty) {
  ::dup2(pty.slave, STDIN_FILENO);
  ::dup2(pty.slave, STDOUT_FILENO);
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("stdio"), uart, error);
  const bool raw = transport != nullptr && Raw(STDIN_FILENO);
  transport.reset();
  std::_Exit(raw && Cooked(STDIN_FILENO) && !NonBlocking(STDIN_FILENO) ? 0 : 1);
}

TEST(StdioTransport, TerminalIsRestoredWhenTheTransportGoes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  ASSERT_GE(pty.master, 0);
  EXPECT_EXIT(UnbindStdioInChild(pty), ::testing::ExitedWithCode(0), "");
}

void CallOnPipesInChild(int input, int output) {
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("stdio"), harness.uart(), error);
  if (transport == nullptr) std::_Exit(2);
  harness.Send("screen");
  const bool lost = harness.PumpUntil([&] { return !transport->Connected(); });
  std::_Exit(lost && harness.received() == "keys" ? 0 : 1);
}

// Standard input and output on two pipes: input reaches the UART, output the
// other pipe, and the end of input is carrier loss.
TEST(StdioTransport, PipesCarryTheCallAndEndOfInputIsCarrierLoss) {
  GTEST_FLAG_SET(death_test_style, "fast");
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::write(input[1], "keys", 4), 4);
  ::close(input[1]);
  EXPECT_EXIT(CallOnPipesInChild(input[0], output[1]), ::testing::ExitedWithCode(0), "");
  ::close(output[1]);
  char text[16] = {};
  EXPECT_EQ(::read(output[0], text, sizeof text), 6);
  EXPECT_STREQ(text, "screen");
  ::close(input[0]);
  ::close(output[0]);
}

void SendToNobodyInChild(int input, int output) {
  platform::InstallHangUpSignals();
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding("stdio"), harness.uart(), error);
  if (transport == nullptr) std::_Exit(2);
  harness.Send("text nobody reads");
  platform::Idle(0ms);
  std::_Exit(!transport->Connected() && (harness.ModemLevels() & Msr::Dcd) == 0 ? 0 : 1);
}

TEST(StdioTransport, AVanishedReaderIsCarrierLossNotDeath) {
  GTEST_FLAG_SET(death_test_style, "fast");
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ::close(output[0]);  // nobody will ever read standard output
  EXPECT_EXIT(SendToNobodyInChild(input[0], output[1]), ::testing::ExitedWithCode(0), "");
  for (int fd : {input[0], input[1], output[1]}) ::close(fd);
}

std::unique_ptr<Transport> OpenOnSocketPair(UartHarness& harness) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
  std::string error;
  return OpenTransport(*ParseTransportBinding("fd:" + std::to_string(fds[0])), harness.uart(), error);
}

void RaiseAndIdleInChild(int number) {
  platform::InstallHangUpSignals();
  UartHarness first, second;
  auto one = OpenOnSocketPair(first);
  auto two = OpenOnSocketPair(second);
  if (!one || !two || platform::HangUpSignalled()) std::_Exit(2);
  ::raise(number);
  if (!platform::HangUpSignalled()) std::_Exit(3);
  platform::Idle();
  const bool dropped = !one->Connected() && !two->Connected() && (first.ModemLevels() & Msr::Dcd) == 0 &&
                       (second.ModemLevels() & Msr::Dcd) == 0;
  std::_Exit(dropped ? 0 : 1);
}

// SIGHUP and SIGTERM are carrier loss at the next check point.
TEST(HangUpSignals, DropTheCarrierOfEveryTransport) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    EXPECT_EXIT(RaiseAndIdleInChild(number), ::testing::ExitedWithCode(0), "");
  }
}

void RaiseAndSendInChild() {
  platform::InstallHangUpSignals();
  UartHarness harness;
  auto transport = OpenOnSocketPair(harness);
  if (!transport) std::_Exit(2);
  harness.Send("before");  // a run of output under way
  ::raise(SIGHUP);
  harness.Send("x");
  std::_Exit((harness.ModemLevels() & Msr::Dcd) == 0 ? 0 : 1);
}

// Output is a check point as well: a sender that never waits still sees the
// carrier go, in the middle of a run too.
TEST(HangUpSignals, AreSeenWhenTheUartSends) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(RaiseAndSendInChild(), ::testing::ExitedWithCode(0), "");
}

// A pty stands in for a serial line (it has no modem lines: they count as up).
TEST(DeviceTransport, RawLineBothWaysAndRestoredAfter) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding(pty.name), harness.uart(), error);
  ASSERT_NE(transport, nullptr) << error;
  EXPECT_TRUE(Raw(pty.slave));
  termios during{};
  ::tcgetattr(pty.slave, &during);
  EXPECT_EQ(::cfgetospeed(&during), ::cfgetospeed(&before)) << "the speed was changed";
  EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CRTSCTS), before.c_cflag & (CSIZE | PARENB)) << "the format was changed";
  EXPECT_EQ(during.c_cflag & CLOCAL, static_cast<tcflag_t>(CLOCAL));
  EXPECT_EQ(harness.ModemLevels(), Msr::Dcd | Msr::Dsr | Msr::Cts);
  // The UART reads the line's speed back from its divisor latch.
  ASSERT_EQ(::cfgetospeed(&before), static_cast<speed_t>(B38400));
  harness.uart().Out(Reg::Lcr, Lcr::Dlab | Lcr::EightDataBits);
  EXPECT_EQ(harness.uart().In(Reg::Dll), 3);
  EXPECT_EQ(harness.uart().In(Reg::Dlm), 0);
  harness.uart().Out(Reg::Lcr, Lcr::EightDataBits);

  ASSERT_EQ(::write(pty.master, "at\r\n", 4), 4);
  ASSERT_TRUE(harness.PumpUntilReceived(4));
  EXPECT_EQ(harness.received(), "at\r\n");  // no line editing, no CR/LF translation
  harness.Send("CONNECT\r\n");
  platform::Idle(0ms);
  char text[32] = {};
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(::read(pty.master, text, sizeof text), 9);
  EXPECT_STREQ(text, "CONNECT\r\n");

  transport.reset();
  EXPECT_TRUE(Cooked(pty.slave));
}

TEST(DeviceTransport, ALineThatGoesAwayIsCarrierLoss) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  ::close(pty.slave);
  pty.slave = -1;
  UartHarness harness;
  std::string error;
  auto transport = OpenTransport(*ParseTransportBinding(pty.name), harness.uart(), error);
  ASSERT_NE(transport, nullptr) << error;
  ::close(pty.master);
  pty.master = -1;
  ASSERT_TRUE(harness.PumpUntil([&] { return !transport->Connected(); }));
  EXPECT_EQ(harness.ModemLevels() & Msr::Dcd, 0);
}

TEST(DeviceTransport, ANonTerminalIsRefused) {
  Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  EXPECT_EQ(OpenTransport(*ParseTransportBinding("/dev/null"), uart, error), nullptr);
  EXPECT_EQ(error, "/dev/null: not a terminal");
  EXPECT_EQ(OpenTransport(*ParseTransportBinding("/nonexistent/ttyS9"), uart, error), nullptr);
  EXPECT_NE(error.find("/nonexistent/ttyS9"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A serial device's modem lines and mode, with a modem the test plays
// (support/fake_modem.h)

class ModemLineTest : public ::testing::Test {
 protected:
  void Open() {
    transport_ = testing_support::OpenFakeModemLine(harness_.uart(), modem_);
    ASSERT_NE(transport_, nullptr);
    peer_ = modem_.peer;
  }
  void TearDown() override {
    transport_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  bool ModemSees(int bit) const { return modem_.Sees(bit); }
  void SetModemLine(int bit, bool on) { modem_.Set(bit, on); }
  std::uint16_t Divisor() {
    Uart& uart = harness_.uart();
    const std::uint8_t lcr = uart.In(Reg::Lcr);
    uart.Out(Reg::Lcr, static_cast<std::uint8_t>(lcr | Lcr::Dlab));
    const auto divisor = static_cast<std::uint16_t>(uart.In(Reg::Dll) | (uart.In(Reg::Dlm) << 8));
    uart.Out(Reg::Lcr, lcr);
    return divisor;
  }

  testing_support::FakeModem modem_;
  UartHarness harness_;
  std::unique_ptr<Transport> transport_;
  int peer_ = -1;
};

// The driver's RTS drop (its receive ring filling) reaches the modem and
// stops reading from the line; DTR and RTS are the UART's from the start.
TEST_F(ModemLineTest, TheDriversRtsReachesTheModemAndHoldsItsInput) {
  modem_.bits &= ~(TIOCM_DTR | TIOCM_RTS);
  Open();
  EXPECT_TRUE(ModemSees(TIOCM_DTR));
  EXPECT_TRUE(ModemSees(TIOCM_RTS));
  harness_.SetLines(true, false);
  EXPECT_FALSE(ModemSees(TIOCM_RTS));
  EXPECT_TRUE(ModemSees(TIOCM_DTR));
  WritePeer(peer_, "abc");
  for (int i = 0; i < 5; ++i) platform::Idle(5ms);
  harness_.TakeReceived();
  EXPECT_EQ(harness_.received(), "");
  harness_.SetLines(true, true);
  EXPECT_TRUE(ModemSees(TIOCM_RTS));
  ASSERT_TRUE(harness_.PumpUntilReceived(3));
  EXPECT_EQ(harness_.received(), "abc");
  EXPECT_TRUE(transport_->Connected());
}

// The modem's CTS reaches the UART within one wait, and from then on nothing
// more goes to the line, even what a driver wrote regardless, until CTS is up.
TEST_F(ModemLineTest, TheModemsCtsLowReachesTheUartAndHoldsTheLine) {
  Open();
  harness_.Send("one");
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(peer_, 3), "one");
  SetModemLine(TIOCM_CTS, false);
  platform::Idle(0ms);
  EXPECT_EQ(harness_.ModemLevels() & Msr::Cts, 0);
  harness_.Send("two");
  for (int i = 0; i < 3; ++i) platform::Idle(5ms);
  EXPECT_EQ(ReadPeer(peer_), "");
  SetModemLine(TIOCM_CTS, true);
  ASSERT_TRUE(harness_.PumpUntil([&] { return (harness_.ModemLevels() & Msr::Cts) != 0; }));
  EXPECT_EQ(ReadPeer(peer_, 3), "two");
}

// DCD falling ends the line, on the door's side and while a transfer program
// has it; a modem that never raised DCD leaves that to the driver.
TEST_F(ModemLineTest, DcdLossEndsTheLine) {
  const struct Row {
    const char* name;
    bool carrier_at_open;
    bool handed_over;
    bool lost;
  } rows[] = {
      {"carrier falls", true, false, true},
      {"carrier falls during a transfer", true, true, true},
      {"no carrier at open", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    modem_ = testing_support::FakeModem{};
    SetModemLine(TIOCM_CAR, row.carrier_at_open);
    Open();
    EXPECT_EQ((harness_.ModemLevels() & Msr::Dcd) != 0, row.carrier_at_open);
    std::unique_ptr<platform::HandedLine> line = row.handed_over ? transport_->HandOver() : nullptr;
    SetModemLine(TIOCM_CAR, false);
    if (line) {
      ASSERT_TRUE(harness_.PumpUntil([&] { return !line->CarrierUp(); }));
      line.reset();
    }
    if (row.lost) {
      ASSERT_TRUE(harness_.PumpUntil([&] { return !transport_->Connected(); }));
    } else {
      for (int i = 0; i < 3; ++i) platform::Idle(5ms);
      EXPECT_TRUE(transport_->Connected());
    }
    EXPECT_EQ(harness_.ModemLevels() & (Msr::Dcd | Msr::Dsr), row.lost ? 0 : Msr::Dsr);
  }
}

// The driver's DTR drop hangs up: the last output goes, then DTR falls on the modem.
TEST_F(ModemLineTest, DtrDropHangsUpTheModemAfterTheLastOutput) {
  Open();
  harness_.Send("NO CARRIER?");
  harness_.SetLines(false, true);
  EXPECT_FALSE(ModemSees(TIOCM_DTR));
  EXPECT_TRUE(ModemSees(TIOCM_RTS));
  EXPECT_FALSE(transport_->Connected());
  EXPECT_EQ(ReadPeer(peer_, 11), "NO CARRIER?");
}

// The device's speed is in the divisor latch at open; the driver's divisor
// and format go to the device; a break goes out after what was sent before it.
TEST_F(ModemLineTest, TheLineSettingsAndBreaksReachTheDevice) {
  Open();
  EXPECT_EQ(Divisor(), 12);  // 9600 bps
  EXPECT_EQ(harness_.uart().In(Reg::Lcr), Lcr::EightDataBits);
  Uart& uart = harness_.uart();
  uart.Out(Reg::Lcr, Lcr::Dlab);
  uart.Out(Reg::Dll, 48);
  uart.Out(Reg::Dlm, 0);
  uart.Out(Reg::Lcr, 0x02 | Lcr::ParityEnable | Lcr::EvenParity);
  EXPECT_EQ(::cfgetospeed(&modem_.mode), static_cast<speed_t>(B2400));
  EXPECT_EQ(::cfgetispeed(&modem_.mode), static_cast<speed_t>(B2400));
  EXPECT_EQ(modem_.mode.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), static_cast<tcflag_t>(CS7 | PARENB));
  EXPECT_EQ(modem_.mode.c_cflag & (CLOCAL | CRTSCTS), static_cast<tcflag_t>(CLOCAL));

  harness_.Send("ab");
  uart.Out(Reg::Lcr, 0x02 | Lcr::ParityEnable | Lcr::EvenParity | Lcr::Break);
  uart.Out(Reg::Lcr, 0x02 | Lcr::ParityEnable | Lcr::EvenParity);
  EXPECT_EQ(modem_.breaks, std::vector<int>{2});
  EXPECT_EQ(ReadPeer(peer_, 2), "ab");
}

// The divisor latch and LCR against termios, both ways where both have the
// setting; a speed termios lacks is run at the nearest one and reported.
TEST(LineSettings, DivisorAndLineControlMapToTermios) {
  constexpr std::uint8_t k8N1 = Lcr::EightDataBits;
  const struct Row {
    const char* name;
    std::uint16_t divisor;
    std::uint8_t format;
    speed_t speed;
    tcflag_t cflag;
    bool both_ways;  // the termios side maps back to this divisor and format
    bool exact;      // termios has the speed
  } rows[] = {
      {"115200 8N1", 1, k8N1, B115200, CS8, true, true},
      {"57600 8N1", 2, k8N1, B57600, CS8, true, true},
      {"38400 8N1", 3, k8N1, B38400, CS8, true, true},
      {"9600 8N1", 12, k8N1, B9600, CS8, true, true},
      {"2400 7E1", 48, 0x02 | Lcr::ParityEnable | Lcr::EvenParity, B2400, CS7 | PARENB, true, true},
      {"1200 7O1", 96, 0x02 | Lcr::ParityEnable, B1200, CS7 | PARENB | PARODD, true, true},
      {"300 8N2", 384, k8N1 | Lcr::TwoStopBits, B300, CS8 | CSTOPB, true, true},
      {"110 5N1.5", 1047, 0x00 | Lcr::TwoStopBits, B110, CS5 | CSTOPB, true, true},
      {"50 6N1", 2304, 0x01, B50, CS6, true, true},
      {"134.5 7 mark", 857, 0x02 | Lcr::ParityEnable | Lcr::StickParity, B134, CS7 | PARENB | PARODD | CMSPAR,
       false, true},
      {"19200 7 space", 6, 0x02 | Lcr::ParityEnable | Lcr::EvenParity | Lcr::StickParity, B19200,
       CS7 | PARENB | CMSPAR, true, true},
      {"divisor 0 as 1", 0, k8N1, B115200, CS8, false, true},
      {"16457 bps: nearest 19200", 7, k8N1, B19200, CS8, false, false},
      {"28800 bps: nearest 38400", 4, k8N1, B38400, CS8, false, false},
      {"45 bps: nearest 50", 2560, k8N1, B50, CS8, false, false},
  };
  constexpr tcflag_t kFormat = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    termios mode{};
    mode.c_cflag = CLOCAL | CREAD | PARODD | CSTOPB;  // what the format must not keep
    EXPECT_EQ(platform::ApplyLineSettings({.divisor = row.divisor, .format = row.format}, mode), row.exact);
    EXPECT_EQ(::cfgetospeed(&mode), row.speed);
    EXPECT_EQ(::cfgetispeed(&mode), row.speed);
    EXPECT_EQ(mode.c_cflag & kFormat, row.cflag);
    EXPECT_EQ(mode.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    if (row.both_ways) {
      const platform::UartLineSettings back = platform::LineSettingsOf(mode);
      EXPECT_EQ(back.divisor, row.divisor);
      EXPECT_EQ(back.format, row.format);
    }
  }
  // Speeds beyond the divisor's reach give the nearest it has; B0 the power-on one.
  for (const speed_t speed : {B230400, B921600, B0}) {
    termios mode{};
    mode.c_cflag = CS8;
    ::cfsetspeed(&mode, speed);
    EXPECT_EQ(platform::LineSettingsOf(mode).divisor, 1) << "speed code " << speed;
  }
}

// ---------------------------------------------------------------------------
// COM ports on the bus

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetPcBus();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    for (int n = 1; n <= 8; ++n) platform::UnbindComPort(n);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string FdBinding(std::string_view options = "") const {
    return "fd:" + std::to_string(fds_[0]) + std::string(options);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(ComPortTest, EachPortHasItsAddressAndIrq) {
  const struct {
    int com;
    std::uint16_t base;
    std::uint8_t irq;
  } rows[] = {{1, 0x3F8, 4},  {2, 0x2F8, 3},  {3, 0x3E8, 4},  {4, 0x2E8, 3},
              {5, 0x4220, 3}, {6, 0x4228, 3}, {7, 0x5220, 3}, {8, 0x5228, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE("COM" + std::to_string(row.com));
    const std::string name = "TOLVN_COM" + std::to_string(row.com);
    ScopedEnv env(name.c_str(), FdBinding().c_str());
    std::string error;
    ASSERT_TRUE(platform::BindComPort(row.com, error)) << error;
    Uart* uart = platform::ComPortUart(row.com);
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->irq(), row.irq);
    EXPECT_EQ(uart->model(), UartModel::Uart16550A);
    // The scratch register answers at base+7: the UART is at that address.
    platform::outb(static_cast<std::uint16_t>(row.base + Reg::Scr), 0x5A);
    EXPECT_EQ(platform::inb(static_cast<std::uint16_t>(row.base + Reg::Scr)), 0x5A);
    EXPECT_EQ(platform::inb(static_cast<std::uint16_t>(row.base + Reg::Msr)) & Msr::Dcd, Msr::Dcd);
    platform::UnbindComPort(row.com);
    EXPECT_EQ(platform::ComPortUart(row.com), nullptr);
    EXPECT_EQ(platform::inb(static_cast<std::uint16_t>(row.base + Reg::Scr)), platform::kFloatingBus);
  }
}

TEST_F(ComPortTest, TheCallerReachesTheBoundPort) {
  ScopedEnv env("TOLVN_COM2", FdBinding(",16450").c_str());
  std::string error;
  ASSERT_TRUE(platform::BindComPort(2, error)) << error;
  ASSERT_EQ(platform::ComPortUart(2)->model(), UartModel::Uart16450);
  WritePeer(fds_[1], "Q");
  for (int i = 0; i < kRounds && (platform::inb(0x2F8 + Reg::Lsr) & Lsr::DataReady) == 0; ++i) platform::Idle(5ms);
  EXPECT_EQ(platform::inb(0x2F8 + Reg::Rbr), 'Q');
  platform::outb(0x2F8 + Reg::Thr, 'A');
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(fds_[1], 1), "A");
}

std::string g_taken_by_interrupt;
constexpr std::uint16_t kCom1Base = 0x3F8;
constexpr std::uint8_t kCom1Vector = 0x0C;
constexpr std::uint8_t kIrq4Bit = 0x10;

// A receive interrupt routine of the plainest kind: take every byte, EOI.
void TakeEveryByte() {
  while ((platform::inb(kCom1Base + Reg::Iir) & platform::Iir::NonePending) == 0) {
    while ((platform::inb(kCom1Base + Reg::Lsr) & Lsr::DataReady) != 0) {
      g_taken_by_interrupt.push_back(static_cast<char>(platform::inb(kCom1Base + Reg::Rbr)));
    }
  }
  platform::outb(platform::PicPort::MasterCommand, platform::kNonSpecificEoi);
}

// A UART without FIFO holds one byte; its interrupt routine empties it as the
// transport hands bytes over, so a whole block passes within one wait.
TEST_F(ComPortTest, AnInterruptDrivenReceiverTakesAWholeBlockAtOnce) {
  ScopedEnv env("TOLVN_COM1", FdBinding(",16450").c_str());
  std::string error;
  ASSERT_TRUE(platform::BindComPort(1, error)) << error;
  const platform::FarPointer saved_vector = platform::GetVector(kCom1Vector);
  platform::SetVector(kCom1Vector, platform::RegisterInterruptHandler(&TakeEveryByte));
  platform::outb(platform::PicPort::MasterMask,
                 static_cast<std::uint8_t>(platform::inb(platform::PicPort::MasterMask) & ~kIrq4Bit));
  platform::outb(kCom1Base + Reg::Ier, platform::Ier::ReceivedData);
  platform::outb(kCom1Base + Reg::Mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
  g_taken_by_interrupt.clear();

  const std::string block = Pattern(3000);
  WritePeer(fds_[1], block);
  for (int i = 0; i < 3 && g_taken_by_interrupt.size() < block.size(); ++i) platform::Idle(5ms);
  EXPECT_EQ(g_taken_by_interrupt.size(), block.size());
  EXPECT_TRUE(g_taken_by_interrupt == block);

  platform::outb(kCom1Base + Reg::Mcr, Mcr::Dtr | Mcr::Rts);
  platform::SetVector(kCom1Vector, saved_vector);
}

TEST_F(ComPortTest, NoneAndBadBindingsLeaveNoUart) {
  {
    ScopedEnv env("TOLVN_COM1", "none");
    std::string error;
    EXPECT_TRUE(platform::BindComPort(1, error));
    EXPECT_EQ(platform::ComPortUart(1), nullptr);
    EXPECT_EQ(platform::inb(0x3F8 + Reg::Lsr), platform::kFloatingBus);
    EXPECT_FALSE(platform::ComPortOnStdio(1));
  }
  {
    ScopedEnv env("TOLVN_COM1", "serial:1");
    std::string error;
    EXPECT_FALSE(platform::BindComPort(1, error));
    EXPECT_EQ(error, "TOLVN_COM1=serial:1: not a binding");
    EXPECT_EQ(platform::ComPortUart(1), nullptr);
  }
  {
    ScopedEnv env("TOLVN_COM1", "fd:999");
    std::string error;
    EXPECT_FALSE(platform::BindComPort(1, error));
    EXPECT_EQ(error.rfind("TOLVN_COM1=fd:999: ", 0), 0u) << error;
    EXPECT_EQ(platform::ComPortUart(1), nullptr);
    EXPECT_EQ(platform::inb(0x3F8 + Reg::Lsr), platform::kFloatingBus);
  }
  std::string error;
  EXPECT_FALSE(platform::BindComPort(0, error));
  EXPECT_FALSE(platform::BindComPort(9, error));
}

// A board that hands the line over itself: its binding is the port's unless
// TOLVN_COM<n> names one, and a message says where a bad one came from.
TEST_F(ComPortTest, AFallbackBindsThePortWhenNoSettingNamesOne) {
  ScopedEnv unset("TOLVN_COM4", std::nullopt);
  std::string error;
  platform::SetComPortFallback(4, FdBinding());
  EXPECT_FALSE(platform::ComPortOnStdio(4));
  ASSERT_TRUE(platform::BindComPort(4, error)) << error;
  ASSERT_NE(platform::ComPortUart(4), nullptr);
  platform::outb(0x2E8 + Reg::Thr, 'B');
  platform::Idle(0ms);
  EXPECT_EQ(ReadPeer(fds_[1], 1), "B");
  {
    ScopedEnv named("TOLVN_COM4", "none");
    ASSERT_TRUE(platform::BindComPort(4, error)) << error;
    EXPECT_EQ(platform::ComPortUart(4), nullptr);
  }
  platform::SetComPortFallback(4, "fd:999");
  EXPECT_FALSE(platform::BindComPort(4, error));
  EXPECT_EQ(error.rfind("COM4=fd:999: ", 0), 0u) << error;
  platform::SetComPortFallback(4, "");
  platform::UnbindComPort(4);
  EXPECT_TRUE(platform::ComPortOnStdio(4)) << "back to stdio";
}

TEST_F(ComPortTest, BindingAgainReplacesTheOldBinding) {
  ScopedEnv env("TOLVN_COM1", FdBinding().c_str());
  std::string error;
  ASSERT_TRUE(platform::BindComPort(1, error)) << error;
  {
    ScopedEnv none("TOLVN_COM1", "none");
    ASSERT_TRUE(platform::BindComPort(1, error)) << error;
    EXPECT_EQ(platform::ComPortUart(1), nullptr);
    EXPECT_EQ(platform::inb(0x3F8 + Reg::Lsr), platform::kFloatingBus);
  }
}

TEST_F(ComPortTest, OnStdioFollowsTheBinding) {
  {
    ScopedEnv env("TOLVN_COM3", std::nullopt);
    EXPECT_TRUE(platform::ComPortOnStdio(3));
  }
  {
    ScopedEnv env("TOLVN_COM3", "stdio,telnet");
    EXPECT_TRUE(platform::ComPortOnStdio(3));
  }
  {
    ScopedEnv env("TOLVN_COM3", FdBinding().c_str());
    std::string error;
    ASSERT_TRUE(platform::BindComPort(3, error)) << error;
    EXPECT_FALSE(platform::ComPortOnStdio(3));
  }
  EXPECT_FALSE(platform::ComPortOnStdio(9));
}

// Standard input or output under another binding is still the door's own:
// the descriptor numbers, and a terminal on standard input reached through
// another descriptor or its device path.
TEST_F(ComPortTest, OnStdioCountsTheStandardDescriptorsUnderOtherBindings) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(::dup2(slave, STDIN_FILENO), 0);
  int other_master = -1, other_slave = -1;
  char other_name[256] = {};
  ASSERT_EQ(::openpty(&other_master, &other_slave, other_name, nullptr, nullptr), 0);
  const struct {
    std::string binding;
    bool on_stdio;
  } rows[] = {
      {"fd:0", true},
      {"fd:1", true},
      {"fd:" + std::to_string(slave), true},
      {name, true},
      {"fd:" + std::to_string(other_slave), false},
      {other_name, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.binding);
    ScopedEnv env("TOLVN_COM3", row.binding.c_str());
    EXPECT_EQ(platform::ComPortOnStdio(3), row.on_stdio);
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  for (const int fd : {saved_stdin, master, slave, other_master, other_slave}) ::close(fd);
}

}  // namespace
