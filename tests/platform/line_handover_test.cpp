#include "platform/line_handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/com_ports.h"
#include "platform/dos_error.h"
#include "platform/idle.h"
#include "platform/pc_bus.h"
#include "platform/telnet.h"
#include "platform/transport.h"
#include "platform/uart.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::DosError;
using platform::HandoverResult;
using platform::UartModel;
using Clock = std::chrono::steady_clock;
namespace Cmd = platform::TelnetCommand;
namespace Opt = platform::TelnetOption;
namespace Reg = platform::UartReg;
namespace Lsr = platform::Lsr;
namespace Msr = platform::Msr;

constexpr std::uint8_t kComIrq = 4;
constexpr std::uint8_t kTerminalType = 24;
// Bounds every wait of a test for the other side; no test relies on its length.
// A caller still waiting at its deadline hangs up, which ends the program.
constexpr auto kDeadline = 20s;
// The last resort against a link that never returns: the test binary ends.
constexpr unsigned kAlarmSeconds = 120;
// How long a test watches for bytes that must not come.
constexpr auto kQuietWatch = 200ms;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string EveryByteValue() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(generator() & 0xFF);
  return s;
}

// 0xFF doubled, as a telnet peer sends data.
std::string Escaped(std::string_view data) {
  std::string out;
  for (char c : data) {
    out.push_back(c);
    if (static_cast<std::uint8_t>(c) == Cmd::Iac) out.push_back(c);
  }
  return out;
}

// What a telnet transport offers when it opens.
std::string Offers() {
  return Bytes({Cmd::Iac, Cmd::Will, Opt::Echo, Cmd::Iac, Cmd::Will, Opt::SuppressGoAhead, Cmd::Iac, Cmd::Will,
                Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary});
}

// A telnet stream taken apart: the data, and the commands in order.
struct TelnetParts {
  std::string data;
  std::string commands;
};
TelnetParts SplitTelnet(std::string_view wire) {
  TelnetParts parts;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(wire[i]);
    if (b != Cmd::Iac || i + 1 >= wire.size()) {
      parts.data.push_back(wire[i]);
      continue;
    }
    const auto command = static_cast<std::uint8_t>(wire[i + 1]);
    if (command == Cmd::Iac) {
      parts.data.push_back(wire[i]);
      ++i;
    } else if (command >= Cmd::Will && command <= Cmd::Dont && i + 2 < wire.size()) {
      parts.commands.append(wire.substr(i, 3));
      i += 2;
    } else {
      parts.commands.append(wire.substr(i, 2));
      ++i;
    }
  }
  return parts;
}

// Writes everything to a non-blocking or blocking descriptor, waiting for room.
bool WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return true;
}

// The caller's side of the line, in a thread of its own: it sends its bytes,
// then either hangs up once they have come back (the program that echoes
// them is running then) or reads until it has `expect` bytes (slowly, when
// told) or the line closes, sending `answer` once `answer_after` bytes have
// come; at the deadline it hangs up.
struct PeerPlan {
  std::string send;
  std::size_t expect = 0;
  std::string answer;
  std::size_t answer_after = 0;
  bool hang_up_when_echoed = false;
  std::chrono::milliseconds read_after{0};
  std::size_t read_piece = 64 * 1024;
  std::chrono::milliseconds pause_between_reads{0};
};

PeerPlan SendAndRead(std::string send, std::size_t expect) {
  PeerPlan plan;
  plan.send = std::move(send);
  plan.expect = expect;
  return plan;
}

PeerPlan SendAndHangUpWhenEchoed(std::string send) {
  PeerPlan plan;
  plan.send = std::move(send);
  plan.expect = plan.send.size();
  plan.hang_up_when_echoed = true;
  return plan;
}

// Starts late, then takes small pieces with a pause after each.
PeerPlan ReadSlowly(std::size_t expect) {
  PeerPlan plan;
  plan.expect = expect;
  plan.read_after = 300ms;
  plan.read_piece = 16384;
  plan.pause_between_reads = 1ms;
  return plan;
}

class Peer {
 public:
  Peer(int fd, PeerPlan plan) : fd_(fd), plan_(std::move(plan)), thread_([this] { Main(); }) {}
  ~Peer() { Join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // What it received. The door idles meanwhile, so output the link gave
  // back to the transport at the end still goes out.
  const std::string& Received() {
    while (!done_) platform::Idle(5ms);
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Main() {
    Talk();
    done_ = true;
  }

  void Talk() {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    if (!WriteAll(fd_, plan_.send, deadline)) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    std::this_thread::sleep_for(plan_.read_after);
    std::string piece(plan_.read_piece, '\0');
    while (received_.size() < plan_.expect && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, piece.data(), piece.size(), MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) continue;
      received_.append(piece.data(), static_cast<std::size_t>(n));
      if (!plan_.answer.empty() && received_.size() >= plan_.answer_after) {
        if (!WriteAll(fd_, plan_.answer, deadline)) break;
        plan_.answer.clear();
      }
      std::this_thread::sleep_for(plan_.pause_between_reads);
    }
    if (plan_.hang_up_when_echoed || received_.size() < plan_.expect) ::shutdown(fd_, SHUT_RDWR);
  }

  int fd_;
  PeerPlan plan_;
  std::string received_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// What arrives on `fd` within `watch`.
std::string ReadFor(int fd, std::chrono::milliseconds watch) {
  std::string got;
  const Clock::time_point end = Clock::now() + watch;
  char block[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  return got;
}

// A transport on one end of a socket pair with a UART on its near side; the
// other end is the caller. The program's standard error is kept as the
// screen would get it.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ::alarm(kAlarmSeconds); }
  void TearDown() override {
    Close();
    ::alarm(0);
  }

  void Open(std::string_view options = "", UartModel model = UartModel::Uart16550A) {
    uart_ = std::make_unique<platform::Uart>(model, kComIrq);
    if (model == UartModel::Uart16550A) uart_->Out(Reg::Fcr, platform::Fcr::Enable);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local_ = fds[0];
    peer_ = fds[1];
    const auto bound = platform::ParseTransportBinding("fd:" + std::to_string(local_) + std::string(options));
    ASSERT_TRUE(bound.has_value());
    std::string error;
    transport_ = platform::OpenTransport(*bound, *uart_, error);
    ASSERT_NE(transport_, nullptr) << error;
  }
  void Close() {
    transport_.reset();
    uart_.reset();
    if (local_ >= 0) ::close(local_);
    if (peer_ >= 0) ::close(peer_);
    local_ = peer_ = -1;
    screen_.clear();
  }

  HandoverResult Run(const std::string& program, const std::vector<std::string>& args) {
    return platform::RunOnLine(*transport_, program, args, platform::CurrentEnvironment(),
                               [this](std::uint8_t c) { screen_.push_back(static_cast<char>(c)); });
  }

  // What the UART holds, taken out of it.
  std::string TakeFromUart() {
    std::string got;
    while ((uart_->In(Reg::Lsr) & Lsr::DataReady) != 0) got.push_back(static_cast<char>(uart_->In(Reg::Rbr)));
    return got;
  }
  // Idles until the UART has given `size` bytes, or the deadline.
  std::string TakeFromUartUntil(std::size_t size) {
    std::string got;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (got.size() < size && Clock::now() < deadline) {
      got += TakeFromUart();
      if (got.size() < size) platform::Idle(5ms);
    }
    return got;
  }

  std::unique_ptr<platform::Uart> uart_;
  std::unique_ptr<platform::Transport> transport_;
  int local_ = -1;
  int peer_ = -1;
  std::string screen_;
};

// ---------------------------------------------------------------------------
// Bytes both ways

TEST_F(LinkTest, EveryByteValueGoesBothWaysUnchangedOnAPlainLine) {
  Open();
  std::string data;
  for (int i = 0; i < 4; ++i) data += EveryByteValue();
  data += Bytes({'\r', 0, '\r', '\n', 0xFF, 0xFF, '\r'});
  Peer peer(peer_, SendAndRead(data, data.size()));

  const HandoverResult result = Run("/usr/bin/head", {"-c", std::to_string(data.size())});

  EXPECT_EQ(result.error, DosError::None);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_EQ(peer.Received(), data);
  EXPECT_EQ(TakeFromUart(), "") << "the caller's bytes reached the UART";
  EXPECT_EQ(screen_, "");
  EXPECT_TRUE(transport_->Connected());
}

// On a telnet line the program sees the caller's data without telnet, and the
// caller gets the program's bytes with 0xFF doubled and the answers to its
// commands; the program sees its input echoed by `head`.
TEST_F(LinkTest, TelnetIsTakenOutComingInAndPutInGoingOut) {
  const std::string binary_on = Bytes({Cmd::Iac, Cmd::Will, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary});
  const std::string binary_refused = Bytes({Cmd::Iac, Cmd::Wont, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary});
  const std::string every_byte = EveryByteValue() + EveryByteValue();
  struct Row {
    const char* name;
    std::string input;         // what the caller sends, after its answers to the offers
    std::string program_gets;  // what the program reads
    std::string answers;       // the commands the caller gets back after the offers
  };
  const Row rows[] = {
      {"every byte value, 0xFF doubled both ways", binary_on + Escaped(every_byte), every_byte, ""},
      {"a command in the middle of the data is answered, not passed on",
       binary_on + "abc" + Bytes({Cmd::Iac, Cmd::Nop}) + "def" + Bytes({Cmd::Iac, Cmd::Do, kTerminalType}) + "ghi",
       "abcdefghi", Bytes({Cmd::Iac, Cmd::Wont, kTerminalType})},
      {"a subnegotiation in the middle is dropped",
       binary_on + "ab" + Bytes({Cmd::Iac, Cmd::Sb, kTerminalType, 0, 'x', Cmd::Iac, Cmd::Iac, Cmd::Iac, Cmd::Se}) +
           "cd",
       "abcd", ""},
      {"in binary mode CR NUL and CR LF are data", binary_on + Bytes({'a', '\r', 0, '\r', '\n', '\r', '\r', 'b'}),
       Bytes({'a', '\r', 0, '\r', '\n', '\r', '\r', 'b'}), ""},
      {"without binary mode CR NUL is one CR and CR LF stays",
       binary_refused + Bytes({'a', '\r', 0, 'b', '\r', '\n', 'c', '\r', 0xFF, 0xFF}),
       Bytes({'a', '\r', 'b', '\r', '\n', 'c', '\r', 0xFF}), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Close();
    Open(",telnet");
    const std::size_t expect = Offers().size() + row.answers.size() + Escaped(row.program_gets).size();
    Peer peer(peer_, SendAndRead(row.input, expect));

    const HandoverResult result = Run("/usr/bin/head", {"-c", std::to_string(row.program_gets.size())});

    EXPECT_EQ(result.error, DosError::None);
    EXPECT_EQ(result.exit_code, 0);
    const std::string& received = peer.Received();
    const TelnetParts parts = SplitTelnet(received);
    EXPECT_EQ(parts.data, row.program_gets);
    EXPECT_EQ(parts.commands, Offers() + row.answers);
    EXPECT_EQ(received.size(), expect);
    EXPECT_EQ(TakeFromUart(), "");
  }
}

// A command the caller began before the run ends during it, and the keyboard
// rules are back afterwards: the parser's state carries over both ways.
TEST_F(LinkTest, TheTelnetParserCarriesItsStateAcrossTheRun) {
  Open(",telnet");
  ASSERT_TRUE(WriteAll(peer_, Bytes({'x', 'y', Cmd::Iac}), Clock::now() + kDeadline));
  EXPECT_EQ(TakeFromUartUntil(2), "xy");

  Peer peer(peer_, SendAndRead(Bytes({Cmd::Do, kTerminalType}) + "abc", Offers().size() + 3 + 3));
  const HandoverResult result = Run("/usr/bin/head", {"-c", "3"});
  EXPECT_EQ(result.exit_code, 0);
  const TelnetParts parts = SplitTelnet(peer.Received());
  EXPECT_EQ(parts.data, "abc");
  EXPECT_EQ(parts.commands, Offers() + Bytes({Cmd::Iac, Cmd::Wont, kTerminalType}));

  ASSERT_TRUE(WriteAll(peer_, "\r\nz", Clock::now() + kDeadline));
  EXPECT_EQ(TakeFromUartUntil(2), "\rz") << "CR LF is one CR at the keyboard again";
}

// The block parser the link reads with agrees with the byte-by-byte one,
// however the bytes are cut, for each way of reading data.
TEST(TelnetBlocks, ReadAsTheirBytesOneByOne) {
  const std::string input =
      Bytes({'a', '\r', 0, 'b', '\r', '\n', Cmd::Iac, Cmd::Iac, 'c', '\r', Cmd::Iac, Cmd::Do, kTerminalType, '\r', '\r',
             0, Cmd::Iac, Cmd::Sb, kTerminalType, 1, Cmd::Iac, Cmd::Se, 'z', '\r'});
  const struct {
    const char* name;
    bool transfer;
    std::string setup;  // the client's answer about binary mode
  } modes[] = {
      {"keyboard", false, Bytes({Cmd::Iac, Cmd::Will, Opt::Binary})},
      {"transfer data in binary mode", true, Bytes({Cmd::Iac, Cmd::Will, Opt::Binary})},
      {"transfer data without binary mode", true, Bytes({Cmd::Iac, Cmd::Wont, Opt::Binary})},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    platform::TelnetSession bytewise;
    std::string offers;
    bytewise.Start(offers);
    bytewise.SetTransferData(mode.transfer);
    std::string data, replies;
    for (char c : mode.setup + input) bytewise.Feed(static_cast<std::uint8_t>(c), data, replies);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      platform::TelnetSession blockwise;
      blockwise.Start(offers);
      blockwise.SetTransferData(mode.transfer);
      std::string block_data, block_replies;
      blockwise.FeedBlock(mode.setup, block_data, block_replies);
      blockwise.FeedBlock(std::string_view(input).substr(0, cut), block_data, block_replies);
      blockwise.FeedBlock(std::string_view(input).substr(cut), block_data, block_replies);
      EXPECT_EQ(block_data, data);
      EXPECT_EQ(block_replies, replies);
      EXPECT_EQ(blockwise.state(), bytewise.state());
    }
  }
}

// ---------------------------------------------------------------------------
// The line before, during and after the run

TEST_F(LinkTest, OutputTheDoorGatheredGoesOutBeforeTheProgramsBytes) {
  Open();
  for (char c : std::string("BANNER")) {
    for (int i = 0; i < 1000 && (uart_->In(Reg::Lsr) & Lsr::ThrEmpty) == 0; ++i) {
    }
    uart_->Out(Reg::Thr, static_cast<std::uint8_t>(c));
  }
  ASSERT_EQ(uart_->TransmitterHolds(), 1u);  // the last byte is still in the UART when the line is handed on
  Peer peer(peer_, SendAndRead("echo", 10));
  const HandoverResult result = Run("/usr/bin/head", {"-c", "4"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(peer.Received(), "BANNERecho");
}

// To a client that refused BINARY, a CR the door left waiting for its next
// byte gets its NUL before the program's first byte.
TEST_F(LinkTest, ADoorCrLeftOpenIsClosedBeforeTheProgramsBytes) {
  Open(",telnet");
  ASSERT_TRUE(WriteAll(peer_, Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary, 'k'}), Clock::now() + kDeadline));
  ASSERT_EQ(TakeFromUartUntil(1), "k");  // the refusal has been read
  for (char c : std::string("OK\r")) uart_->Out(Reg::Thr, static_cast<std::uint8_t>(c));
  Peer peer(peer_, SendAndRead("echo", Offers().size() + 8));
  const HandoverResult result = Run("/usr/bin/head", {"-c", "4"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(peer.Received(), Offers() + Bytes({'O', 'K', '\r', 0, 'e', 'c', 'h', 'o'}));
}

// What the transport had read but the UART had not taken is the program's;
// the UART keeps what it held, gets nothing while the program runs, and gets
// the caller's bytes again afterwards.
TEST_F(LinkTest, TheUartGetsNothingDuringTheRunAndEverythingAfter) {
  Open("", UartModel::Uart16450);  // a holding register of one byte
  ASSERT_TRUE(WriteAll(peer_, "0123456789", Clock::now() + kDeadline));
  for (int i = 0; i < 100 && (uart_->In(Reg::Lsr) & Lsr::DataReady) == 0; ++i) platform::Idle(5ms);
  ASSERT_NE(uart_->In(Reg::Lsr) & Lsr::DataReady, 0);

  Peer peer(peer_, SendAndRead("abc", 12));
  const HandoverResult result = Run("/usr/bin/head", {"-c", "12"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(peer.Received(), "123456789abc");
  EXPECT_EQ(TakeFromUart(), "0");

  ASSERT_TRUE(WriteAll(peer_, "Z", Clock::now() + kDeadline));
  EXPECT_EQ(TakeFromUartUntil(1), "Z");
  uart_->Out(Reg::Thr, 'Q');
  platform::Idle(0ms);
  EXPECT_EQ(ReadFor(peer_, kQuietWatch), "Q");
}

// A caller that reads slowly holds the program back, and what the program
// wrote before it exited still reaches the caller that starts reading late;
// nothing is lost either way.
TEST_F(LinkTest, ASlowCallerGetsEveryByte) {
  const struct {
    const char* name;
    std::size_t size;  // random bytes, then a run of 0xFF
    std::chrono::milliseconds read_after;
  } rows[] = {
      {"more than every buffer holds", 2 * 1024 * 1024, 300ms},
      // Small enough for the buffers on the way to hold all of it, so the
      // program exits while most of it waits.
      {"the program exits long before the caller reads", 320 * 1024, 1500ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Close();
    testing_support::TempDir dir;
    std::string data = RandomBytes(row.size, 7);
    data.append(50000, static_cast<char>(0xFF));
    dir.Write("data", data);
    Open(",telnet");
    const std::string expected = Offers() + Escaped(data);
    PeerPlan plan = ReadSlowly(expected.size());
    plan.read_after = row.read_after;
    Peer peer(peer_, plan);

    const HandoverResult result = Run("/usr/bin/cat", {dir.File("data")});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.carrier_lost);
    const std::string& received = peer.Received();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes differ";
  }
}

// A lone byte each way goes on at once: the program writes one and waits for
// the caller's answer to it before it writes the next. Nothing here depends
// on how soon: a byte held back for more to come is never answered, and the
// caller stops at its deadline. The same on the socket the board may have
// left non-blocking, which the program must still see blocking.
TEST_F(LinkTest, ALoneByteGoesOnAtOnceEachWay) {
  const struct {
    const char* name;
    const char* line;  // binding options
    bool non_blocking;
  } rows[] = {
      {"a plain line", "", false},
      {"a plain line on a non-blocking socket", "", true},
      {"a telnet line", ",telnet", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Close();
    Open(row.line);
    if (row.non_blocking) {
      ASSERT_EQ(::fcntl(local_, F_SETFL, ::fcntl(local_, F_GETFL) | O_NONBLOCK), 0);
    }
    const std::string greeting = std::string_view(row.line).empty() ? "" : Offers();
    PeerPlan plan;
    plan.expect = greeting.size() + 2;
    plan.answer = "k";
    plan.answer_after = greeting.size() + 1;
    Peer peer(peer_, plan);

    // Its input's file status flags go to the screen first (octal, in fdinfo).
    const HandoverResult result = Run(
        "/bin/sh",
        {"-c", "/usr/bin/grep flags /proc/self/fdinfo/0 >&2; printf x && /usr/bin/head -c 1 >/dev/null && printf y"});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.carrier_lost);
    EXPECT_EQ(peer.Received(), greeting + "xy");
    EXPECT_EQ(TakeFromUart(), "") << "the answer was the program's";
    const std::size_t flags = screen_.find("flags:");
    ASSERT_NE(flags, std::string::npos) << screen_;
    EXPECT_EQ(std::stoul(screen_.substr(flags + 6), nullptr, 8) & O_NONBLOCK, 0u)
        << "the program's input does not block";
    if (row.non_blocking) {
      EXPECT_NE(::fcntl(local_, F_GETFL) & O_NONBLOCK, 0) << "the socket is left blocking";
    }
  }
}

// Whether process `pid` has ended (gone, or a zombie not yet reaped).
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A program that has the caller's socket itself leaves no process behind
// with it: one it started in the background is ended with it, and the door
// has the line back.
TEST_F(LinkTest, NothingTheProgramLeftBehindKeepsAPlainLine) {
  Open();
  const HandoverResult result = Run("/bin/sh", {"-c", "/usr/bin/sleep 60 0<&1 & echo $! >&2"});
  EXPECT_EQ(result.exit_code, 0);
  const auto left = static_cast<pid_t>(std::atol(screen_.c_str()));
  ASSERT_GT(left, 0) << screen_;
  const Clock::time_point deadline = Clock::now() + kDeadline;
  while (!ProcessEnded(left) && Clock::now() < deadline) platform::Idle(5ms);
  EXPECT_TRUE(ProcessEnded(left)) << "the background process still runs";
  if (!ProcessEnded(left)) ::kill(left, SIGKILL);
  ASSERT_TRUE(WriteAll(peer_, "Z", Clock::now() + kDeadline));
  EXPECT_EQ(TakeFromUartUntil(1), "Z");
}

// ---------------------------------------------------------------------------
// Standard error, exit codes, programs that cannot start

TEST_F(LinkTest, StandardErrorGoesToTheScreenNeverToTheCaller) {
  Open();
  const HandoverResult result = Run("/usr/bin/ls", {"/nonexistent-tolvane-link"});
  EXPECT_EQ(result.error, DosError::None);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(screen_.find("/nonexistent-tolvane-link"), std::string::npos) << screen_;
  EXPECT_EQ(ReadFor(peer_, kQuietWatch), "");
}

TEST_F(LinkTest, TheProgramsExitCodeComesBack) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
  } rows[] = {
      {"/usr/bin/true", {}, 0},
      {"/usr/bin/false", {}, 1},
      {"/usr/bin/ls", {"/nonexistent-tolvane-link"}, 2},
      {"/usr/bin/head", {"-c", "1", "/nonexistent-tolvane-link"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    Close();
    Open();
    const HandoverResult result = Run(row.program, row.args);
    EXPECT_EQ(result.error, DosError::None);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_FALSE(result.carrier_lost);
  }
}

// A program that cannot start runs nothing and sends nothing; the door's own
// output stays with the transport and goes out as before.
TEST_F(LinkTest, AProgramThatCannotStartGivesItsDosError) {
  testing_support::TempDir dir;
  dir.Write("plain.txt", "not a program");
  ::chmod(dir.File("plain.txt").c_str(), 0644);
  const struct {
    const char* name;
    std::string program;
    DosError error;
  } rows[] = {
      {"no such file", dir.File("missing"), DosError::FileNotFound},
      {"no such program along PATH", "tolvane-no-such-program", DosError::FileNotFound},
      {"a file that is not executable", dir.File("plain.txt"), DosError::AccessDenied},
      {"a directory", dir.path(), DosError::AccessDenied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Close();
    Open();
    uart_->Out(Reg::Thr, 'D');
    const HandoverResult result = Run(row.program, {});
    EXPECT_EQ(result.error, row.error);
    EXPECT_FALSE(result.carrier_lost);
    EXPECT_EQ(screen_, "");
    EXPECT_EQ(ReadFor(peer_, kQuietWatch), "") << "sent before the door's next wait";
    platform::Idle(0ms);
    EXPECT_EQ(ReadFor(peer_, kQuietWatch), "D");
    EXPECT_TRUE(transport_->Connected());
  }
}

TEST_F(LinkTest, ALineWithoutCarrierIsNotHandedOver) {
  Open();
  ::shutdown(peer_, SHUT_RDWR);
  for (int i = 0; i < 100 && transport_->Connected(); ++i) platform::Idle(5ms);
  ASSERT_FALSE(transport_->Connected());
  testing_support::TempDir dir;
  const HandoverResult result = Run("/usr/bin/touch", {dir.File("ran")});
  EXPECT_EQ(result.error, DosError::InvalidHandle);
  EXPECT_FALSE(dir.Exists("ran"));
}

// ---------------------------------------------------------------------------
// Carrier loss

// On a plain line the program has the socket itself and would see the end of
// input on its own, so there it is one that goes on after its input ends.
TEST_F(LinkTest, TheCallerHangingUpEndsTheProgram) {
  const std::vector<std::string> echo_then_wait = {"-c", "/usr/bin/cat; exec /usr/bin/sleep 60"};
  std::vector<std::string> ignoring_term = {"--ignore-signal=TERM", "/bin/sh"};
  ignoring_term.insert(ignoring_term.end(), echo_then_wait.begin(), echo_then_wait.end());
  const struct {
    const char* name;
    const char* line;  // binding options
    std::string program;
    std::vector<std::string> args;
    int exit_code;
  } rows[] = {
      {"telnet: a program that ends on SIGTERM", ",telnet", "/usr/bin/cat", {}, 128 + SIGTERM},
      {"telnet: a program that ignores SIGTERM", ",telnet", "/usr/bin/env", {"--ignore-signal=TERM", "/usr/bin/cat"},
       128 + SIGKILL},
      {"plain: a program that ends on SIGTERM", "", "/bin/sh", echo_then_wait, 128 + SIGTERM},
      {"plain: a program that ignores SIGTERM", "", "/usr/bin/env", ignoring_term, 128 + SIGKILL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Close();
    Open(row.line);
    const std::size_t offers = std::string_view(row.line).empty() ? 0 : Offers().size();
    PeerPlan plan = SendAndHangUpWhenEchoed("some data");
    plan.expect += offers;
    Peer peer(peer_, plan);
    const HandoverResult result = Run(row.program, row.args);
    EXPECT_EQ(result.error, DosError::None);
    EXPECT_TRUE(result.carrier_lost);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_FALSE(transport_->Connected());
    EXPECT_EQ(uart_->ModemInputs() & Msr::Dcd, 0) << "the door does not see the carrier lost";
    EXPECT_EQ(TakeFromUart(), "");
  }
}

// A serial line whose far side goes away (here the master of a pty).
TEST(LinkOnADevice, ALineThatGoesAwayEndsTheProgram) {
  ::alarm(kAlarmSeconds);
  int master = -1;
  int slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);  // the program must not hold the line up
  ::close(slave);
  platform::Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  auto transport = platform::OpenTransport(*platform::ParseTransportBinding(name), uart, error);
  ASSERT_NE(transport, nullptr) << error;
  std::thread hang_up([master] {
    std::this_thread::sleep_for(200ms);
    ::close(master);
  });
  const HandoverResult result =
      platform::RunOnLine(*transport, "/usr/bin/cat", {}, platform::CurrentEnvironment(), nullptr);
  hang_up.join();
  ::alarm(0);
  EXPECT_TRUE(result.carrier_lost);
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  EXPECT_FALSE(transport->Connected());
}

void HangUpSignalDuringARun(int number) {
  ::alarm(kAlarmSeconds);
  platform::InstallHangUpSignals();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::_Exit(2);
  platform::Uart uart(UartModel::Uart16550A, kComIrq);
  std::string error;
  auto transport = platform::OpenTransport(*platform::ParseTransportBinding("fd:" + std::to_string(fds[0])), uart, error);
  if (!transport) std::_Exit(3);
  // The board's signal comes once cat has sent a byte back: it runs then.
  std::thread board([number, caller = fds[1]] {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    char echoed = 0;
    if (WriteAll(caller, "x", deadline)) {
      for (pollfd p{caller, POLLIN, 0}; ::recv(caller, &echoed, 1, MSG_DONTWAIT) != 1 && Clock::now() < deadline;) {
        ::poll(&p, 1, 50);
      }
    }
    ::kill(::getpid(), number);
  });
  const HandoverResult result =
      platform::RunOnLine(*transport, "/usr/bin/cat", {}, platform::CurrentEnvironment(), nullptr);
  board.join();
  const bool ended = result.error == DosError::None && result.carrier_lost && result.exit_code == 128 + SIGTERM;
  const bool door_sees_it = !transport->Connected() && (uart.ModemInputs() & Msr::Dcd) == 0;
  std::_Exit(!ended ? 4 : !door_sees_it ? 5 : 0);
}

// The board's hang-up signals during a run are carrier loss as at any other time.
TEST(LinkHangUpSignals, EndTheProgramAndDropTheCarrier) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    EXPECT_EXIT(HangUpSignalDuringARun(number), ::testing::ExitedWithCode(0), "");
  }
}

TEST(LinkOnComPorts, APortWithoutATransportHasNoLine) {
  platform::ResetPcBus();
  testing_support::TempDir dir;
  ::setenv("TOLVN_COM3", "none", 1);
  std::string error;
  ASSERT_TRUE(platform::BindComPort(3, error)) << error;
  for (int com : {3, 4}) {  // bound to none, and never bound
    SCOPED_TRACE("COM" + std::to_string(com));
    const HandoverResult result =
        platform::RunOnComPort(com, "/usr/bin/touch", {dir.File("ran")}, platform::CurrentEnvironment(), nullptr);
    EXPECT_EQ(result.error, DosError::InvalidHandle);
    EXPECT_FALSE(dir.Exists("ran"));
  }
  platform::UnbindComPort(3);
  ::unsetenv("TOLVN_COM3");
}

// ---------------------------------------------------------------------------
// Zmodem with lrzsz: sz through the link, rz on the caller's side

// A child of the test, killed and reaped if the test leaves it running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int line_fd, const std::string& dir) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, line_fd, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, line_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> strings = argv;
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Its exit code; -1 if it does not end by the deadline (it is killed then).
  int Wait() {
    if (pid_ <= 0) return exit_code_;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(5ms);
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// The caller's terminal on a telnet line, between the line and rz: it turns
// binary mode on, takes telnet out of what comes from the line (IAC IAC is one
// 0xFF, commands kept aside), doubles 0xFF in what rz sends, and puts an
// IAC NOP and an IAC DO <terminal type> into the middle of every block of
// rz's bytes (the link must answer the DO and pass neither on to sz). It ends
// when rz has closed its side and the line has been quiet for a moment, or at
// the deadline (then it hangs up the line, which ends sz).
class TelnetRelay {
 public:
  TelnetRelay(int line_fd, int rz_fd) : line_(line_fd), rz_(rz_fd), thread_([this] { Main(); }) {}
  ~TelnetRelay() { Join(); }
  TelnetRelay(const TelnetRelay&) = delete;
  TelnetRelay& operator=(const TelnetRelay&) = delete;

  const std::string& Commands() {
    Join();
    return commands_;
  }
  int Injected() {
    Join();
    return injected_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Main() {
    ::fcntl(line_, F_SETFL, ::fcntl(line_, F_GETFL) | O_NONBLOCK);
    ::fcntl(rz_, F_SETFL, ::fcntl(rz_, F_GETFL) | O_NONBLOCK);
    to_line_ = Bytes({Cmd::Iac, Cmd::Will, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Echo,
                      Cmd::Iac, Cmd::Do, Opt::SuppressGoAhead});
    const Clock::time_point deadline = Clock::now() + kDeadline;
    Clock::time_point quiet_since = Clock::now();
    bool rz_closed = false;
    char block[65536];
    while (Clock::now() < deadline) {
      if (rz_closed && to_rz_.empty() && to_line_.empty() && Clock::now() - quiet_since > kQuietWatch) return;
      pollfd p[2] = {{line_, static_cast<short>(POLLIN | (to_line_.empty() ? 0 : POLLOUT)), 0},
                     {rz_, static_cast<short>((rz_closed ? 0 : POLLIN) | (to_rz_.empty() ? 0 : POLLOUT)), 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        const ssize_t n = ::recv(line_, block, sizeof block, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0) FromLine(std::string_view(block, static_cast<std::size_t>(n)));
        quiet_since = Clock::now();
      }
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !rz_closed) {
        const ssize_t n = ::recv(rz_, block, sizeof block, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          rz_closed = true;
        } else if (n > 0) {
          const std::string_view got(block, static_cast<std::size_t>(n));
          to_line_ += Escaped(got.substr(0, got.size() / 2));
          to_line_ += Bytes({Cmd::Iac, Cmd::Nop, Cmd::Iac, Cmd::Do, kTerminalType});
          ++injected_;
          to_line_ += Escaped(got.substr(got.size() / 2));
        }
      }
      Flush(line_, to_line_);
      if (!rz_closed) Flush(rz_, to_rz_);
      if (rz_closed) to_rz_.clear();
    }
    ::shutdown(line_, SHUT_RDWR);
  }

  void FromLine(std::string_view bytes) {
    for (char c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      switch (state_) {
        case State::Data:
          if (b == Cmd::Iac) {
            state_ = State::Iac;
          } else {
            to_rz_.push_back(c);
          }
          break;
        case State::Iac:
          if (b == Cmd::Iac) {
            to_rz_.push_back(c);
            state_ = State::Data;
          } else if (b >= Cmd::Will && b <= Cmd::Dont) {
            commands_ += Bytes({Cmd::Iac, b});
            state_ = State::Option;
          } else {
            commands_ += Bytes({Cmd::Iac, b});
            state_ = State::Data;
          }
          break;
        case State::Option:
          commands_.push_back(c);
          state_ = State::Data;
          break;
      }
    }
  }

  static void Flush(int fd, std::string& pending) {
    while (!pending.empty()) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return;
      pending.erase(0, static_cast<std::size_t>(n));
    }
  }

  enum class State : std::uint8_t { Data, Iac, Option };
  int line_;
  int rz_;
  State state_ = State::Data;
  std::string to_line_;
  std::string to_rz_;
  std::string commands_;
  int injected_ = 0;
  std::thread thread_;
};

class ZmodemTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (platform::FindProgram("sz").empty() || platform::FindProgram("rz").empty()) GTEST_SKIP() << "lrzsz missing";
    send_dir_.Write("random.bin", data_);
    ::mkdir(receive_dir_.File("in").c_str(), 0755);
  }
  std::string Received() const { return testing_support::ReadFile(receive_dir_.File("in/random.bin")); }

  const std::string data_ = RandomBytes(1024 * 1024, 42);
  testing_support::TempDir send_dir_;
  testing_support::TempDir receive_dir_;
};

TEST_F(ZmodemTest, AFileOfRandomBytesArrivesWholeOnAPlainLine) {
  Open();
  Child rz({"/usr/bin/rz", "-q", "-y"}, peer_, receive_dir_.File("in"));
  ASSERT_TRUE(rz.started());

  const HandoverResult result = Run("sz", {"-q", send_dir_.File("random.bin")});

  EXPECT_EQ(result.error, DosError::None);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_EQ(rz.Wait(), 0);
  const std::string received = Received();
  EXPECT_EQ(received.size(), data_.size());
  EXPECT_TRUE(received == data_) << "the file differs";
  EXPECT_EQ(TakeFromUart(), "");
}

TEST_F(ZmodemTest, AFileOfRandomBytesArrivesWholeOnATelnetLine) {
  Open(",telnet");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child rz({"/usr/bin/rz", "-q", "-y"}, pair[1], receive_dir_.File("in"));
  ::close(pair[1]);
  ASSERT_TRUE(rz.started());
  TelnetRelay relay(peer_, pair[0]);

  const HandoverResult result = Run("sz", {"-q", send_dir_.File("random.bin")});

  EXPECT_EQ(result.error, DosError::None);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_EQ(rz.Wait(), 0);
  const std::string received = Received();
  EXPECT_EQ(received.size(), data_.size());
  EXPECT_TRUE(received == data_) << "the file differs";
  ASSERT_GT(relay.Injected(), 0);
  std::string answers;
  for (int i = 0; i < relay.Injected(); ++i) answers += Bytes({Cmd::Iac, Cmd::Wont, kTerminalType});
  EXPECT_EQ(relay.Commands(), Offers() + answers);
  ::close(pair[0]);
  EXPECT_EQ(TakeFromUart(), "");
}

}  // namespace
