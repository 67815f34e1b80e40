// A scripted telnet caller for the built door: how much CPU the door uses
// while its caller sends nothing at the main menu (against `sleep` waiting as
// long), and how fast a typed key comes back (against a plain echo server on
// the same kind of socket). Loopback only; every wait is bounded and the run
// ends by itself.
//
//   bench_caller --door PATH --demo DIR --work DIR [--idle-seconds N] [--rounds N]
//
// Prints its findings, then one "ROW|..." line per figure for bench/run.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "door_session.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStepTimeout = std::chrono::seconds(15);    // one screen of the door to arrive
constexpr auto kEchoTimeout = std::chrono::seconds(2);     // one echo to arrive
constexpr auto kExitTimeout = std::chrono::seconds(10);    // the door to end after the caller hangs up
constexpr auto kConnectTimeout = std::chrono::seconds(10); // the door to start listening
constexpr auto kSettle = milliseconds(500);                // quiet time before the idle window
constexpr int kWarmUpRounds = 10;
constexpr double kIdleTargetRatio = 2.0;    // of sleep's CPU time over the same wait
constexpr double kEchoTargetMs = 2.0;       // p99 over the plain echo's p99

// The door's texts on the way to the main menu.
constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kDiscPrompt = "Enter disc number [1..3] or <Q>uit:";
constexpr std::string_view kMenuPrompt = "Please Enter Menu Selection or Area Number:";
// A disc a level-20 caller may use. The door discards type-ahead, so each key
// waits for the echo of the one before, as a person typing would.
constexpr std::string_view kDiscChoice = "3";
constexpr std::string_view kEnter = "\r";
constexpr std::string_view kRubOut = "\b \b";
constexpr char kBackspace = '\b';

namespace telnet {
constexpr std::uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr std::uint8_t Binary = 0, Echo = 1, SuppressGoAhead = 3;
}  // namespace telnet

struct Options {
  std::string door;
  std::string demo;
  std::string work;
  int idle_seconds = 10;
  int rounds = 300;
};

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr, "bench_caller: %s\n", message);
  std::fprintf(stderr,
               "usage: bench_caller --door PATH --demo DIR --work DIR [--idle-seconds N] [--rounds N]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const std::string value = argv[++i];
    if (name == "--door") {
      options.door = value;
    } else if (name == "--demo") {
      options.demo = value;
    } else if (name == "--work") {
      options.work = value;
    } else if (name == "--idle-seconds") {
      options.idle_seconds = std::atoi(value.c_str());
    } else if (name == "--rounds") {
      options.rounds = std::atoi(value.c_str());
    } else {
      Usage("unknown option");
    }
  }
  if (options.door.empty() || options.demo.empty() || options.work.empty()) Usage("--door, --demo and --work are needed");
  if (options.idle_seconds < 1 || options.idle_seconds > 120) Usage("--idle-seconds must be 1..120");
  if (options.rounds < 10 || options.rounds > 100000) Usage("--rounds must be 10..100000");
  return options;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A loopback port nobody listens on just now (the door binds it a moment later).
std::optional<std::uint16_t> FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  inet_pton(AF_INET, kLoopback, &address.sin_addr);
  socklen_t length = sizeof address;
  std::optional<std::uint16_t> port;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Connects to 127.0.0.1:port, retrying while nobody listens yet, until `timeout`.
int ConnectLoopback(std::uint16_t port, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, kLoopback, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    close(fd);
    usleep(20'000);
  }
  return -1;
}

// The caller's end of the connection: decodes telnet (answering the door's
// negotiation the way a terminal program does), and keeps every data byte as
// it came and, for finding texts, a copy without ANSI escape sequences.
class Caller {
 public:
  Caller(int fd, bool telnet) : fd_(fd), telnet_(telnet) {}
  ~Caller() { Hangup(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  void Hangup() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const std::string& data() const { return data_; }
  const std::string& plain() const { return plain_; }
  bool closed() const { return closed_; }
  std::size_t negotiations_answered() const { return answers_; }

  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + kStepTimeout;
    while (sent < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 50);
      } else {
        return false;
      }
    }
    return sent == bytes.size();
  }

  // Waits at most `timeout` for bytes; false once the connection has ended.
  bool Pump(Clock::duration timeout) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<milliseconds>(timeout).count()));
    const int ready = poll(&p, 1, wait_ms);
    if (ready <= 0) return true;
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) Decode(buffer[i]);
        received_bytes_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) closed_ = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) closed_ = true;
      break;
    }
    return !closed_;
  }

  // Waits until `text` shows in the plain copy at or after `from`; the
  // position just after it, or nullopt at the time-out or the end of the call.
  std::optional<std::size_t> WaitForText(std::string_view text, std::size_t from, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t at = plain_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      const auto now = Clock::now();
      if (now >= deadline || !Pump(deadline - now)) return std::nullopt;
    }
  }

  // Waits until `bytes` have arrived as data from position `from` on; the
  // moment they were complete, or nullopt.
  std::optional<Clock::time_point> WaitForData(std::string_view bytes, std::size_t from, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (data_.size() >= from + bytes.size()) {
        const auto now = Clock::now();
        if (std::string_view(data_).substr(from, bytes.size()) != bytes) return std::nullopt;
        return now;
      }
      const auto now = Clock::now();
      if (now >= deadline || !Pump(deadline - now)) return std::nullopt;
    }
  }

  std::size_t received_bytes() const { return received_bytes_; }

 private:
  enum class State : std::uint8_t { Data, Iac, Option, Sub, SubIac };

  void Decode(std::uint8_t byte) {
    if (!telnet_) {
      Keep(byte);
      return;
    }
    switch (state_) {
      case State::Data:
        if (byte == telnet::Iac) {
          state_ = State::Iac;
        } else {
          Keep(byte);
        }
        return;
      case State::Iac:
        if (byte == telnet::Iac) {
          Keep(byte);
          state_ = State::Data;
        } else if (byte >= telnet::Will && byte <= telnet::Dont) {
          verb_ = byte;
          state_ = State::Option;
        } else if (byte == telnet::Sb) {
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA and the like carry nothing for us
        }
        return;
      case State::Option:
        Answer(verb_, byte);
        state_ = State::Data;
        return;
      case State::Sub:
        if (byte == telnet::Iac) state_ = State::SubIac;
        return;
      case State::SubIac:
        state_ = byte == telnet::Se ? State::Data : State::Sub;
        return;
    }
  }

  // Accepts what the door offers for a character-at-a-time session (it
  // echoes, no go-ahead, binary) and refuses the rest; answers each option
  // only when its state changes, so negotiation cannot loop.
  void Answer(std::uint8_t verb, std::uint8_t option) {
    const bool wanted = option == telnet::Binary || option == telnet::Echo || option == telnet::SuppressGoAhead;
    bool& remote = remote_on_[option];
    bool& local = local_on_[option];
    std::uint8_t reply = 0;
    if (verb == telnet::Will) {
      if (wanted && !remote) {
        remote = true;
        reply = telnet::Do;
      } else if (!wanted) {
        reply = telnet::Dont;
      }
    } else if (verb == telnet::Wont) {
      if (remote) {
        remote = false;
        reply = telnet::Dont;
      }
    } else if (verb == telnet::Do) {
      const bool we_do = option == telnet::Binary || option == telnet::SuppressGoAhead;
      if (we_do && !local) {
        local = true;
        reply = telnet::Will;
      } else if (!we_do) {
        reply = telnet::Wont;
      }
    } else if (verb == telnet::Dont) {
      if (local) {
        local = false;
        reply = telnet::Wont;
      }
    }
    if (reply == 0) return;
    const char answer[3] = {static_cast<char>(telnet::Iac), static_cast<char>(reply), static_cast<char>(option)};
    Send(std::string_view(answer, sizeof answer));
    ++answers_;
  }

  void Keep(std::uint8_t byte) {
    data_ += static_cast<char>(byte);
    // The plain copy drops ESC [ ... final and two-byte ESC sequences.
    constexpr std::uint8_t kEscape = 27;
    constexpr std::uint8_t kFirstFinal = 0x40, kLastFinal = 0x7E;  // the bytes that end a CSI sequence
    if (escape_ == 0) {
      if (byte == kEscape) {
        escape_ = 1;
      } else {
        plain_ += static_cast<char>(byte);
      }
    } else if (escape_ == 1) {
      escape_ = byte == '[' ? 2 : 0;
    } else if (byte >= kFirstFinal && byte <= kLastFinal) {
      escape_ = 0;
    }
  }

  int fd_;
  bool telnet_;
  bool closed_ = false;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  int escape_ = 0;
  bool remote_on_[256] = {};
  bool local_on_[256] = {};
  std::size_t answers_ = 0;
  std::size_t received_bytes_ = 0;
  std::string data_;
  std::string plain_;
};

// A process's CPU time so far (user + system), in seconds.
std::optional<double> ProcessCpuSeconds(pid_t pid) {
  clockid_t clock_id{};
  timespec now{};
  if (clock_getcpuclockid(pid, &clock_id) == 0 && clock_gettime(clock_id, &now) == 0) {
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  // Without the process clock: utime and stime from /proc, in clock ticks.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches so far: how often the process went to sleep.
std::optional<std::uint64_t> VoluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  constexpr std::string_view kKey = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.rfind(kKey, 0) == 0) return std::strtoull(line.c_str() + kKey.size(), nullptr, 10);
  }
  return std::nullopt;
}

// The board's drop file for a caller on COM1 of node 1 with 60 minutes.
std::string DropFile(const std::string& home) {
  std::vector<std::string> lines(34, "0");
  lines[1 - 1] = "1";
  lines[2 - 1] = "BENCH CALLER";
  lines[5 - 1] = "38400";
  lines[6 - 1] = "1";
  lines[7 - 1] = "60";
  lines[9 - 1] = home + "/";
  lines[10 - 1] = "TRUE";
  lines[11 - 1] = "20";
  lines[16 - 1] = "3600";
  lines[24 - 1] = "1";
  lines[31 - 1] = "Benchmark";
  lines[34 - 1] = "FALSE";
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Starts `argv` in `dir` with the inherited environment less every TOLVN_
// setting, plus `env`; standard input from /dev/null, output to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            const std::string& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOLVN_", 6) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  if (argp[0][0] == '/' || std::strchr(argp[0], '/') != nullptr) {
    execve(argp[0], argp.data(), envp.data());
  } else {
    environ = envp.data();
    execvp(argp[0], argp.data());
  }
  _exit(127);
}

struct IdleFigures {
  double window_seconds = 0;
  double door_cpu_seconds = 0;
  double sleep_cpu_seconds = 0;
  std::optional<std::uint64_t> door_wakeups;
  std::size_t bytes_during_window = 0;
};

// The caller sends nothing for `seconds`; `sleep` waits as long beside it.
std::optional<IdleFigures> MeasureIdle(pid_t door, Caller& caller, int seconds, std::string& failure) {
  IdleFigures figures;
  const auto cpu_before = ProcessCpuSeconds(door);
  const auto switches_before = VoluntarySwitches(door);
  const std::size_t bytes_before = caller.received_bytes();
  const auto start = Clock::now();
  const pid_t sleeper = Spawn({"sleep", std::to_string(seconds)}, "", {}, "/dev/null");
  if (sleeper < 0) {
    failure = "could not start sleep";
    return std::nullopt;
  }
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (!caller.Pump(end - Clock::now())) {
      failure = "the door dropped the connection during the idle wait";
      Reap(sleeper);
      return std::nullopt;
    }
  }
  const auto cpu_after = ProcessCpuSeconds(door);
  const auto switches_after = VoluntarySwitches(door);
  figures.window_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  const auto status = WaitForExit(sleeper, std::chrono::seconds(5), &usage);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    Reap(sleeper);
    failure = "sleep " + std::to_string(seconds) + " did not end normally (" + DescribeStatus(status) + ")";
    return std::nullopt;
  }
  if (!cpu_before || !cpu_after) {
    failure = "the door's CPU time could not be read";
    return std::nullopt;
  }
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  figures.door_cpu_seconds = *cpu_after - *cpu_before;
  figures.sleep_cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  if (switches_before && switches_after) figures.door_wakeups = *switches_after - *switches_before;
  figures.bytes_during_window = caller.received_bytes() - bytes_before;
  return figures;
}

struct Latencies {
  std::vector<double> ms;
  double Percentile(double p) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
  }
};

// One side of the echo benchmark: a connection, what comes back for a
// Backspace on it, and its round trips so far.
struct EchoPeer {
  const char* name;
  Caller* caller;
  std::string_view rub_out;
  Latencies latencies;
  std::string failure;
};

// Types a digit, times its echo, and rubs it out again (the rub-out's echo is
// awaited but not timed). False, with the peer's failure set, when anything
// but the expected bytes comes back.
bool EchoRound(EchoPeer& peer, char digit, int round) {
  Caller& caller = *peer.caller;
  const std::size_t mark = caller.data().size();
  const auto sent = Clock::now();
  if (!caller.Send(std::string_view(&digit, 1))) {
    peer.failure = "sending a key failed";
    return false;
  }
  const auto echoed = caller.WaitForData(std::string_view(&digit, 1), mark, kEchoTimeout);
  if (!echoed) {
    peer.failure = "no echo of '" + std::string(1, digit) + "' within 2 s (round " + std::to_string(round) + ")";
    return false;
  }
  if (round >= 0) peer.latencies.ms.push_back(Ms(*echoed - sent));
  if (!caller.Send(std::string_view(&kBackspace, 1)) || !caller.WaitForData(peer.rub_out, mark + 1, kEchoTimeout)) {
    peer.failure = "no rub-out after Backspace (round " + std::to_string(round) + ")";
    return false;
  }
  if (caller.data().size() != mark + 1 + peer.rub_out.size()) {
    peer.failure = "unexpected bytes with the echo (round " + std::to_string(round) + ")";
    return false;
  }
  return true;
}

// The peers take turns round by round, so both see the machine in the same
// state; a peer that fails drops out and the others go on.
void MeasureEcho(std::vector<EchoPeer*> peers, int rounds) {
  for (int round = -kWarmUpRounds; round < rounds; ++round) {
    const char digit = static_cast<char>('1' + (round + kWarmUpRounds) % 9);
    for (EchoPeer* peer : peers) {
      if (peer->failure.empty()) EchoRound(*peer, digit, round);
    }
  }
}

// A plain echo server in a child process: one connection, every byte back.
struct EchoServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

std::optional<EchoServer> StartEchoServer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, kLoopback, &address.sin_addr);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return std::nullopt;
  }
  EchoServer server;
  server.port = ntohs(address.sin_port);
  server.pid = fork();
  if (server.pid < 0) {
    close(listener);
    return std::nullopt;
  }
  if (server.pid == 0) {
    alarm(600);  // never outlives a stuck benchmark
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(1);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
    }
    _exit(0);
  }
  close(listener);
  return server;
}

int Run(const Options& options) {
  // A scratch directory of this run's own under --work: removed again when
  // everything ran, kept (with the door's output) when something did not.
  std::error_code error;
  fs::create_directories(options.work, error);
  std::string scratch_template = (fs::absolute(options.work) / "run-XXXXXX").string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a scratch directory in %s: %s\n", options.work.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string scratch = scratch_template;
  const std::string home = scratch + "/home";
  fs::copy(options.demo, home, fs::copy_options::recursive, error);
  if (error) {
    std::fprintf(stderr, "cannot copy %s to %s: %s\n", options.demo.c_str(), home.c_str(), error.message().c_str());
    return 1;
  }
  {
    std::ofstream drop(home + "/SFDOORS.DAT", std::ios::binary);
    drop << DropFile(home);
  }
  const std::string log = scratch + "/door-output.log";
  const std::string door_program = fs::absolute(options.door);

  bool all_ran = true;
  const std::string idle_name = "idle CPU, " + std::to_string(options.idle_seconds) + " s at the main menu";
  const std::string idle_target = "<= " + Fixed(kIdleTargetRatio, 0) + "x sleep";
  const std::string echo_target = "p99 within " + Fixed(kEchoTargetMs, 0) + " ms of plain";

  // The plain echo server is connected first and waits while the door is
  // brought to its main menu; then both echo in turns.
  std::optional<EchoServer> server = StartEchoServer();
  std::optional<Caller> plain_caller;
  EchoPeer plain{"plain echo", nullptr, std::string_view(&kBackspace, 1), {}, {}};
  if (!server) {
    plain.failure = "could not start the echo server";
  } else if (const int fd = ConnectLoopback(server->port, kConnectTimeout); fd < 0) {
    plain.failure = "could not connect to the echo server";
  } else {
    plain_caller.emplace(fd, false);
    plain.caller = &*plain_caller;
  }
  const auto plain_measured = [&] { return plain.failure.empty() && !plain.latencies.ms.empty(); };
  const auto finish_plain = [&] {
    if (plain.caller != nullptr && plain.failure.empty() && plain.latencies.ms.empty()) {
      MeasureEcho({&plain}, options.rounds);  // alone: the door never got that far
    }
    if (plain_caller) plain_caller->Hangup();
    if (server) Reap(server->pid);
    if (plain_measured()) {
      std::printf("plain echo over TCP loopback, %d rounds: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", options.rounds,
                  plain.latencies.Percentile(0.50), plain.latencies.Percentile(0.99), plain.latencies.Percentile(1.0));
    } else {
      std::printf("plain echo: not measured: %s\n", plain.failure.c_str());
    }
  };

  const auto port = FreeLoopbackPort();
  const auto not_run = [&](const std::string& why) {
    std::printf("door benchmarks not run: %s\n", why.c_str());
    fs::remove_all(scratch, error);  // the door never ran in it
    finish_plain();
    const auto baseline = [&](double p) {
      return plain_measured() ? "plain: " + Fixed(plain.latencies.Percentile(p), 3) + " ms" : std::string("-");
    };
    Row(idle_name, "not measured", "-", "-", idle_target, "not run");
    Row("key echo p50", "not measured", baseline(0.50), "-", "-", "-");
    Row("key echo p99", "not measured", baseline(0.99), "-", echo_target, "not run");
    return 1;
  };
  if (access(door_program.c_str(), X_OK) != 0) return not_run(door_program + " is missing");
  if (!port) return not_run("no free loopback port");
  const std::string binding = std::string("TOLVN_COM1=listen:") + kLoopback + ":" + std::to_string(*port) + ",telnet";
  std::printf("door: %s SFDOORS.DAT in %s, %s, TOLVN_CONSOLE=none\n", door_program.c_str(), home.c_str(),
              binding.c_str());
  std::fflush(stdout);
  const pid_t door = Spawn({door_program, "SFDOORS.DAT"}, home, {binding, "TOLVN_CONSOLE=none"}, log);
  if (door < 0) return not_run("cannot start the door");

  std::string failure;
  std::optional<IdleFigures> idle;
  EchoPeer door_echo{"door", nullptr, kRubOut, {}, {}};
  std::optional<int> door_end;  // the door's wait status once it has been reaped
  const int fd = ConnectLoopback(*port, kConnectTimeout);
  if (fd < 0) {
    door_end = WaitForExit(door, milliseconds(0));
    failure = "the door never accepted a connection on " + std::string(kLoopback) + ":" + std::to_string(*port) +
              " (" + DescribeStatus(door_end) + ")";
  }
  std::optional<Caller> caller;
  if (fd >= 0) caller.emplace(fd, true);

  // Welcome, the welcome file, the check for waiting files, the disc menu, the main menu.
  std::size_t mark = 0;
  const auto step = [&](std::string_view text, std::string_view reply, const char* where) {
    if (!failure.empty()) return;
    const auto found = caller->WaitForText(text, mark, kStepTimeout);
    if (!found) {
      failure = std::string("\"") + std::string(text) + "\" never came (" + where + "; " +
                std::to_string(caller->received_bytes()) + " bytes received, connection " +
                (caller->closed() ? "closed" : "open") + ")";
      return;
    }
    mark = *found;
    if (!reply.empty() && !caller->Send(reply)) failure = std::string("sending failed at ") + where;
  };
  step(kPressAnyKey, " ", "the welcome");
  step(kPressAnyKey, " ", "the welcome file");
  // The check for filled requests ends with "Press any key to continue..."
  // or "Press any key...", whatever it found.
  step("Press any key", " ", "the check for waiting files");
  step(kDiscPrompt, kDiscChoice, "the disc menu");
  step(kDiscChoice, kEnter, "the disc number's echo");
  step(kMenuPrompt, "", "the main menu");
  if (failure.empty()) {
    // Whatever follows the prompt (nothing, normally) before the quiet wait.
    const auto settle_end = Clock::now() + kSettle;
    while (Clock::now() < settle_end && caller->Pump(settle_end - Clock::now())) {
    }
    std::printf("door reached the main menu prompt: %zu bytes received, %zu telnet answers sent\n",
                caller->received_bytes(), caller->negotiations_answered());
    idle = MeasureIdle(door, *caller, options.idle_seconds, failure);
  }
  if (idle) {
    std::printf(
        "idle at the main menu: door %.3f ms CPU in %.2f s (%.4f%% of one core)%s, %zu bytes sent meanwhile; "
        "sleep %d: %.3f ms CPU over its life\n",
        idle->door_cpu_seconds * 1e3, idle->window_seconds, 100.0 * idle->door_cpu_seconds / idle->window_seconds,
        idle->door_wakeups ? (", " + std::to_string(*idle->door_wakeups) + " wake-ups").c_str() : "",
        idle->bytes_during_window, options.idle_seconds, idle->sleep_cpu_seconds * 1e3);
    door_echo.caller = &*caller;
    std::vector<EchoPeer*> peers{&door_echo};
    if (plain.caller != nullptr) peers.push_back(&plain);
    MeasureEcho(peers, options.rounds);
    if (!door_echo.failure.empty()) failure = door_echo.failure;
  }
  const bool door_echo_measured = door_echo.caller != nullptr && door_echo.failure.empty();
  if (door_echo_measured) {
    std::printf("door key echo over TCP loopback + telnet, %d rounds: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                options.rounds, door_echo.latencies.Percentile(0.50), door_echo.latencies.Percentile(0.99),
                door_echo.latencies.Percentile(1.0));
  }
  finish_plain();
  if (!failure.empty()) {
    std::printf("door benchmarks stopped: %s\n", failure.c_str());
    if (caller) std::printf("last text from the door: [%s]\n", Tail(caller->plain(), 300).c_str());
    std::printf("door output log and home directory kept in %s\n", scratch.c_str());
  }

  // The caller hangs up; the door ends the call by itself.
  if (caller) caller->Hangup();
  const auto status = door_end ? door_end : WaitForExit(door, kExitTimeout);
  std::printf("door after the hang-up: %s\n", DescribeStatus(status).c_str());
  if (!status) Reap(door);

  if (idle) {
    const double percent = 100.0 * idle->door_cpu_seconds / idle->window_seconds;
    const std::string ratio = idle->sleep_cpu_seconds > 0
                                  ? Fixed(idle->door_cpu_seconds / idle->sleep_cpu_seconds, 1) + "x sleep"
                                  : "-";
    const std::string wakeups = idle->door_wakeups ? ", " + std::to_string(*idle->door_wakeups) + " wake-ups" : "";
    Row(idle_name, Fixed(idle->door_cpu_seconds * 1e3, 2) + " ms (" + Fixed(percent, 3) + "% core" + wakeups + ")",
        "sleep: " + Fixed(idle->sleep_cpu_seconds * 1e3, 2) + " ms", ratio, idle_target,
        idle->door_cpu_seconds <= kIdleTargetRatio * idle->sleep_cpu_seconds ? "met" : "NOT met");
  } else {
    all_ran = false;
    Row(idle_name, "not measured", "-", "-", idle_target, "not run");
  }
  const auto echo_row = [&](const char* name, double p, bool judged) {
    const std::string baseline =
        plain_measured() ? "plain: " + Fixed(plain.latencies.Percentile(p), 3) + " ms" : "plain: not measured";
    if (!door_echo_measured) {
      Row(name, "not measured", baseline, "-", judged ? echo_target : "-", judged ? "not run" : "-");
      return;
    }
    const double value = door_echo.latencies.Percentile(p);
    std::string ratio = "-", verdict = judged ? "no baseline" : "-";
    if (plain_measured()) {
      const double base = plain.latencies.Percentile(p);
      char difference[32];
      std::snprintf(difference, sizeof difference, "%+.3f ms", value - base);
      ratio = difference;
      if (judged) verdict = value - base <= kEchoTargetMs ? "met" : "NOT met";
    }
    Row(name, Fixed(value, 3) + " ms", baseline, ratio, judged ? echo_target : "-", verdict);
  };
  echo_row("key echo p50", 0.50, false);
  echo_row("key echo p99", 0.99, true);
  if (!door_echo_measured || !plain_measured()) all_ran = false;
  if (all_ran) fs::remove_all(scratch, error);
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::Run(bench::ParseOptions(argc, argv));
}
