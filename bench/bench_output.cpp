// Output throughput of a long listing sent the door's way — line by line
// through SendText, the serial driver and the emulated UART to a socket —
// against writing the same lines to a socket directly. A reader thread drains
// the far end and checks that every byte arrived, in order. The ways are
// measured round by round, side by side, and the medians compared.
//
//   bench_output [--megabytes N] [--runs N]
//
// Prints its findings, then one "ROW|..." line per figure for bench/run.sh.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "door/runtime/caller.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/port_layer.h"
#include "dos/serial_driver.h"
#include "platform/com_ports.h"
#include "platform/idle.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kComNumber = 1;
constexpr std::size_t kRoomBeyondLine = 3;  // what SendText wants beyond the text: CR, LF and one spare
constexpr std::string_view kLineEnd = "\r\n";
constexpr auto kRunTimeout = std::chrono::seconds(120);
constexpr double kShareTarget = 0.50;          // of the direct throughput
constexpr double kMirroredShareTarget = 0.35;  // the same with the local screen mirrored
constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

struct Options {
  double megabytes = 2.0;
  int runs = 5;
};

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr, "bench_output: %s\nusage: bench_output [--megabytes N] [--runs N]\n", message);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const char* value = argv[++i];
    if (name == "--megabytes") {
      options.megabytes = std::atof(value);
    } else if (name == "--runs") {
      options.runs = std::atoi(value);
    } else {
      Usage("unknown option");
    }
  }
  if (options.megabytes < 0.1 || options.megabytes > 512) Usage("--megabytes must be 0.1..512");
  if (options.runs < 1 || options.runs > 20) Usage("--runs must be 1..20");
  return options;
}

std::uint64_t Fnv(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
  return hash;
}

// A file listing as boards keep them: name, size, date, description, with
// the file-line mark at column 18 and now and then a continuation line.
// The same listing every run (a fixed pseudo-random sequence).
std::vector<std::string> GenerateListing(std::size_t at_least_bytes) {
  static constexpr std::string_view kWords[] = {
      "terminal", "program",  "with",    "ZMODEM",   "support", "door",    "for",      "BBS",     "games",
      "utility",  "archive",  "viewer",  "ANSI",     "editor",  "fast",    "shareware", "version", "update",
      "source",   "included", "Pascal",  "compiler", "library", "modem",   "scripts",  "offline", "mail",
      "reader",   "QWK",      "packets", "FidoNet",  "nodelist", "tools",  "the",      "and",     "new"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  static constexpr std::string_view kExtensions[] = {"ZIP", "ARJ", "LZH", "EXE", "TXT"};
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1103515245U + 12345U;
    return (state >> 16) % bound;
  };
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < at_least_bytes) {
    std::string line;
    if (!lines.empty() && next(6) == 0) {
      line.assign(31, ' ');
      line += "| ";
    } else {
      std::string name;
      const std::uint32_t length = 3 + next(6);
      for (std::uint32_t i = 0; i < length; ++i) name += static_cast<char>('A' + next(26));
      name += ".";
      name += kExtensions[next(5)];
      name.resize(17, ' ');
      char rest[48];
      std::snprintf(rest, sizeof rest, ",%8u  %02u-%02u-%02u  ", 1000 + next(900000), 1 + next(12), 1 + next(28),
                    90 + next(8));
      line = name + rest;
    }
    const std::size_t width = 60 + next(18);
    while (line.size() < width) {
      line += kWords[next(kWordCount)];
      line += ' ';
    }
    // Cut at a word's end within the width a listing line keeps.
    constexpr std::size_t kLongestLine = 78;
    if (line.size() > kLongestLine) line.resize(line.rfind(' ', kLongestLine) + 1);
    while (line.back() == ' ') line.pop_back();
    total += line.size() + kLineEnd.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Drains one end of a socket pair until `expected` bytes have come (or the
// time-out), keeping their count and hash and when the last one came.
class Reader {
 public:
  Reader(int fd, std::size_t expected) : fd_(fd), expected_(expected), thread_([this] { Drain(); }) {}
  ~Reader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool done() const { return done_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t count() const { return count_; }
  std::uint64_t hash() const { return hash_; }
  Clock::time_point last() const { return last_; }

 private:
  void Drain() {
    std::vector<char> buffer(1 << 16);
    const auto deadline = Clock::now() + kRunTimeout;
    while (count_ < expected_ && !stop_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const std::size_t want = std::min(buffer.size(), expected_ - count_);
      const ssize_t n = read(fd_, buffer.data(), want);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      hash_ = Fnv(hash_, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      count_ += static_cast<std::size_t>(n);
      last_ = Clock::now();
    }
    done_ = true;
  }

  int fd_;
  std::size_t expected_;
  std::size_t count_ = 0;
  std::uint64_t hash_ = kFnvOffset;
  Clock::time_point last_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct RunResult {
  bool complete = false;  // every byte arrived, in order
  double seconds = 0;
  std::size_t received = 0;
  std::string failure;
};

RunResult Judge(Reader& reader, Clock::time_point start, std::size_t expected, std::uint64_t expected_hash) {
  reader.Join();
  RunResult result;
  result.received = reader.count();
  result.seconds = std::chrono::duration<double>(reader.last() - start).count();
  if (reader.count() != expected) {
    result.failure = std::to_string(reader.count()) + " of " + std::to_string(expected) + " bytes arrived";
  } else if (reader.hash() != expected_hash) {
    result.failure = "the bytes arrived changed or out of order";
  } else {
    result.complete = true;
  }
  return result;
}

// The listing as one text, each line but the last with its line end (SendDirect
// adds the last).
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += kLineEnd;
    text += lines[i];
  }
  return text;
}

// The same lines written to the socket directly, one write per line.
RunResult SendDirect(const std::vector<std::string>& lines, std::size_t expected, std::uint64_t expected_hash) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {false, 0, 0, "socketpair failed"};
  // Non-blocking, so a reader that gave up cannot hold the writer for ever.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  Reader reader(pair[1], expected);
  const auto start = Clock::now();
  const auto deadline = start + kRunTimeout;
  std::string line;
  bool failed = false;
  for (const std::string& text : lines) {
    line = text;
    line += kLineEnd;
    std::size_t written = 0;
    while (written < line.size() && !failed) {
      const ssize_t n = write(pair[0], line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{pair[0], POLLOUT, 0};
        poll(&p, 1, 100);
        failed = Clock::now() >= deadline;
      } else {
        failed = true;
      }
    }
    if (failed) break;
  }
  RunResult result = Judge(reader, start, expected, expected_hash);
  close(pair[0]);
  close(pair[1]);
  return result;
}

// The lines through the door's output path. SendText drops a text for which
// the transmit buffer has no room, so each line waits for room first, giving
// its time back through Idle as the door's own waits do.
RunResult SendThroughDriver(int reader_fd, const std::vector<std::string>& lines, std::size_t expected,
                            std::uint64_t expected_hash, std::size_t& waits) {
  dos::SerialPort* port = door::CallerPort();
  if (port == nullptr) return {false, 0, 0, "the caller's port is not open"};
  Reader reader(reader_fd, expected);
  const auto start = Clock::now();
  const auto deadline = start + kRunTimeout;
  waits = 0;
  bool timed_out = false;
  for (const std::string& line : lines) {
    while (dos::OutputRoom(port) < line.size() + kRoomBeyondLine) {
      platform::Idle();
      ++waits;
      if (Clock::now() >= deadline || !door::PortOpen()) {
        timed_out = true;
        break;
      }
    }
    if (timed_out) break;
    door::SendText(line, true);
  }
  // What is still queued leaves at the next check points.
  while (!reader.done() && Clock::now() < deadline && door::PortOpen()) {
    platform::Idle(std::chrono::milliseconds(1));
  }
  RunResult result = Judge(reader, start, expected, expected_hash);
  if (!door::PortOpen()) result.failure += result.failure.empty() ? "the port closed" : "; the port closed";
  if (!result.failure.empty()) result.complete = false;
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Row(const std::string& figure, const std::string& value, const std::string& baseline, const std::string& ratio,
         const std::string& target, const std::string& verdict) {
  std::printf("ROW|%s|%s|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), baseline.c_str(), ratio.c_str(),
              target.c_str(), verdict.c_str());
  std::fflush(stdout);
}

// Binds COM1 to one end of a socket pair and opens it as the door opens its
// caller's port; the other end is left in `far_end`.
bool OpenDoorPort(int& far_end, std::string& failure) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    failure = "socketpair failed";
    return false;
  }
  far_end = pair[1];
  const std::string binding = "fd:" + std::to_string(pair[0]);
  setenv(("TOLVN_COM" + std::to_string(kComNumber)).c_str(), binding.c_str(), 1);
  std::string error;
  if (!platform::BindComPort(kComNumber, error)) {
    failure = "BindComPort(" + binding + "): " + error;
    return false;
  }
  dos::StartPortCore();
  dos::StartSerialDriver();
  dos::InstallUartDriver();
  dos::StartConsole();
  dos::StartAnsiConsole();
  door::SetLocalMode(false);
  door::SetRipFileShowing(false);
  door::TheCaller().com_port = kComNumber;
  door::OpenCallerPort();
  if (!door::PortOpen()) {
    failure = "OpenCallerPort failed (CommStatus " + std::to_string(dos::CommStatus()) + ")";
    return false;
  }
  return true;
}

int Run(const Options& options) {
  const auto lines = GenerateListing(static_cast<std::size_t>(options.megabytes * 1e6));
  std::size_t expected = 0;
  std::uint64_t expected_hash = kFnvOffset;
  for (const std::string& line : lines) {
    expected += line.size() + kLineEnd.size();
    expected_hash = Fnv(Fnv(expected_hash, line), kLineEnd);
  }
  std::printf("listing: %zu lines, %zu bytes; %d rounds of all four, the median counts\n", lines.size(), expected,
              options.runs);
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) std::printf("  %s\n", lines[i].c_str());

  const std::string figure = "output throughput, " + Fixed(static_cast<double>(expected) / 1e6, 1) + " MB listing";
  const std::string target = ">= " + Fixed(kShareTarget * 100, 0) + "% of direct";
  const std::string mirrored_target = ">= " + Fixed(kMirroredShareTarget * 100, 0) + "% of direct";

  // Each round measures all four side by side, so a change in the machine's
  // load between them moves every figure of the round alike.
  int far_end = -1;
  std::string failure;
  const bool port_open = OpenDoorPort(far_end, failure);
  if (!port_open) std::printf("through the driver: not run: %s\n", failure.c_str());
  const std::vector<std::string> whole{Joined(lines)};
  std::vector<double> direct, bulk, driver, mirrored;
  bool driver_failed = false;
  const auto direct_run = [&](int run, const char* label, const std::vector<std::string>& writes,
                              std::vector<double>& results) {
    const RunResult result = SendDirect(writes, expected, expected_hash);
    if (!result.complete) {
      std::printf("round %d: %s: %s\n", run + 1, label, result.failure.c_str());
      return;
    }
    results.push_back(static_cast<double>(expected) / result.seconds);
    std::printf("round %d: %s %.3f s, %.1f MB/s\n", run + 1, label, result.seconds, results.back() / 1e6);
  };
  for (int run = 0; run < options.runs; ++run) {
    direct_run(run, "direct", lines, direct);
    // For comparison only: the whole listing in as few writes as the socket takes.
    direct_run(run, "direct in one write", whole, bulk);
    if (!port_open || driver_failed) continue;
    for (const bool local_echo : {false, true}) {
      if (!door::PortOpen()) break;
      door::SetLocalEcho(local_echo);
      std::vector<double>& results = local_echo ? mirrored : driver;
      const char* label = local_echo ? "driver + local screen" : "driver";
      std::size_t waits = 0;
      const RunResult through = SendThroughDriver(far_end, lines, expected, expected_hash, waits);
      if (!through.complete) {
        std::printf("round %d: %s: %s\n", run + 1, label, through.failure.c_str());
        driver_failed = true;  // what is left in the stream would upset the next run
        break;
      }
      results.push_back(static_cast<double>(expected) / through.seconds);
      std::printf("round %d: %s %.3f s, %.1f MB/s, %zu waits for room\n", run + 1, label, through.seconds,
                  results.back() / 1e6, waits);
    }
  }
  if (port_open) door::ReleasePort();
  if (far_end >= 0) close(far_end);

  const std::string baseline = direct.empty() ? "direct: not measured" : "direct: " + Fixed(Median(direct) / 1e6, 1) + " MB/s";
  if (driver.empty()) {
    Row(figure, "not measured", baseline, "-", target, "not run");
  } else {
    const double value = Median(driver);
    std::string ratio = "-", verdict = "no baseline";
    if (!direct.empty()) {
      const double share = value / Median(direct);
      ratio = Fixed(share * 100, 1) + "% of direct";
      verdict = share >= kShareTarget ? "met" : "NOT met";
    }
    Row(figure, Fixed(value / 1e6, 1) + " MB/s", baseline, ratio, target, verdict);
  }
  if (!mirrored.empty()) {
    const double value = Median(mirrored);
    std::string ratio = "-", verdict = "no baseline";
    if (!direct.empty()) {
      const double share = value / Median(direct);
      ratio = Fixed(share * 100, 1) + "% of direct";
      verdict = share >= kMirroredShareTarget ? "met" : "NOT met";
    }
    Row("  the same, mirrored on the local screen", Fixed(value / 1e6, 1) + " MB/s", baseline, ratio,
        mirrored_target, verdict);
  } else if (!driver.empty()) {
    Row("  the same, mirrored on the local screen", "not measured", baseline, "-", mirrored_target, "not run");
  }
  if (!bulk.empty()) {
    Row("  direct in one write of the whole listing", Fixed(Median(bulk) / 1e6, 1) + " MB/s", "-", "-",
        "(information)", "-");
  }
  return !driver.empty() && !direct.empty() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::Run(bench::ParseOptions(argc, argv));
}
