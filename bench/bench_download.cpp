// Benchmark of downloads: a file sent by Zmodem, Ymodem or Xmodem through the
// built door to the real lrzsz receiver (`rz`, `rb` or `rx`) on the caller's
// end of a loopback line, against the sender dsz runs (`sz`, `sz --ymodem`,
// `sx`) sending the same file straight to that receiver over the same kind of
// line.
//
//   bench_download --door PATH --dsz PATH --demo DIR --work DIR [--megabytes N] [--runs N]
//                  [--protocol zmodem|ymodem|xmodem] [--lines both|pair|tcp]
//
// The door's call: a home directory (a copy of the demo) whose FILLED.DAT
// holds one record for the caller, the file in the filled directory, our dsz
// first on the door's PATH, and a drop file with time enough for the estimate.
// The door runs with COM1 bound to fd:3, one end of the line; the scripted
// caller on the other end answers "Would you like to download them now" with
// Y, the offer of the file with Y, the protocol menu with the protocol's key
// and "Log-off after transfer" with N. Zmodem: when the first Zmodem header
// (ZRQINIT) reaches the caller, the caller's end of the line is handed to
// `rz -b` as its standard input and output; the transfer is timed from that
// header to rz's exit. Ymodem and Xmodem senders say nothing until the
// receiver asks, so `rb -b` or `rx -b -c FILE` takes the line when the door's
// last text before the transfer has come, and the time runs from then (the
// door starting dsz, which becomes the sender, included). The received file is
// checked byte for byte (Xmodem's padding of the last block aside), and the
// call goes on until the door has written "DOWNLOADED" into the record; then
// the caller hangs up.
//
// The direct run does the same without the door: the command dsz runs
// (`sz -b --resume -- FILE`, `sz --ymodem -- FILE`, `sx -- FILE`) on one end of
// a new line, the caller's procedure on the other: for Zmodem wait for the
// ZRQINIT header, start rz and time to its exit; for the others time from
// just before the sender starts, the receiver started straight after it.
//
// Two kinds of line (--lines): a Unix socket pair, and a TCP connection on
// 127.0.0.1 (the socket a board hands a door). One unmeasured pair of runs
// first, then door and direct runs taking turns; medians. The door's own CPU
// time over the transfer (its pump between the line and dsz) comes from
// /proc/PID/schedstat; sz's from its wait status (through the door: the
// door's children's time once it has reaped dsz, which became sz).
//
// Prints its findings, then one "ROW|..." line per figure for bench/run.sh.
// Loopback only; every wait is bounded; the scratch directory is removed.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "door_session.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStepTimeout = seconds(15);       // one screen of the door to arrive
constexpr auto kHeaderTimeout = seconds(30);     // the first Zmodem header after the log-off answer
constexpr auto kTransferTimeout = seconds(300);  // the receiver to end
constexpr auto kRecordTimeout = seconds(15);     // the door to write "DOWNLOADED"
constexpr auto kExitTimeout = seconds(15);       // the door to end after the caller hangs up

constexpr int kDoorLineFd = 3;
constexpr int kExecFailed = 127;
constexpr int kMostKeyPrompts = 8;

constexpr std::string_view kCallerName = "BENCH CALLER";
constexpr std::string_view kFileName = "BENCH.BIN";
constexpr std::string_view kDownloaded = "DOWNLOADED";
// Time left in the drop file, in minutes: the door's estimate at 38400 bps is
// 220800 bytes a minute, so 20 MB needs about 95 and 1000 MB about 4750.
constexpr int kMinutesLeft = 9999;
constexpr std::size_t kMinutesLine = 7;

// The door's texts.
constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kDownloadNow = "Would you like to download them now <Y/n>? ";
constexpr std::string_view kYes = " Yes";
constexpr std::string_view kNo = " No";
constexpr std::string_view kProtocolMenu = "<X> Xmodem, <Y> Ymodem, <Z> Zmodem or <Q>uit:";
constexpr std::string_view kLogOff = "Log-off after transfer <y/N>? ";
constexpr std::string_view kBatchReady = "Ready to send the following files via ";
// The batch screen's last line: its rule.
constexpr std::string_view kRuleEnd = "================================================\r\n";
constexpr std::string_view kNoTime = "You don't have enough time to download ";
constexpr std::string_view kDszMissing = "DSZ not found. Can't start download.";
constexpr std::string_view kNothingWaiting = "none found.";
// The hex header ZRQINIT with which sz opens a Zmodem session: ZPAD ZPAD ZDLE
// 'B', then the frame type 00.
constexpr std::string_view kZrqinit = "**\x18" "B00";
// Xmodem pads the last block to its full size with SUB.
constexpr char kXmodemPad = '\x1A';
constexpr std::size_t kXmodemBlock = 128;

enum class Protocol { Zmodem, Ymodem, Xmodem };

// What differs between the protocols: the menu key, the door's last text
// before the transfer, the receiver and the direct sender.
struct ProtocolPlan {
  Protocol protocol;
  std::string_view name;
  std::string_view key;
  double target_share;  // the door's throughput against direct's, at least
};
constexpr ProtocolPlan kPlans[] = {
    {Protocol::Zmodem, "Zmodem", "Z", 0.95},
    {Protocol::Ymodem, "Ymodem", "Y", 0.80},
    {Protocol::Xmodem, "Xmodem", "X", 0.80},
};

struct Options {
  std::string door;
  std::string dsz;
  std::string demo;
  std::string work;
  double megabytes = 20;
  int runs = 5;
  const ProtocolPlan* plan = &kPlans[0];
  bool socket_pair = true;
  bool tcp = true;
};

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr, "bench_download: %s\n", message);
  std::fprintf(stderr,
               "usage: bench_download --door PATH --dsz PATH --demo DIR --work DIR [--megabytes N] [--runs N]\n"
               "                      [--protocol zmodem|ymodem|xmodem] [--lines both|pair|tcp]\n");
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
    } else if (name == "--dsz") {
      options.dsz = value;
    } else if (name == "--demo") {
      options.demo = value;
    } else if (name == "--work") {
      options.work = value;
    } else if (name == "--megabytes") {
      options.megabytes = std::atof(value.c_str());
    } else if (name == "--runs") {
      options.runs = std::atoi(value.c_str());
    } else if (name == "--protocol") {
      const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      };
      const auto plan = std::find_if(std::begin(kPlans), std::end(kPlans), [&](const ProtocolPlan& p) {
        return value.size() == p.name.size() && std::equal(value.begin(), value.end(), p.name.begin(), same);
      });
      if (plan == std::end(kPlans)) Usage("--protocol must be zmodem, ymodem or xmodem");
      options.plan = plan;
    } else if (name == "--lines") {
      if (value != "both" && value != "pair" && value != "tcp") Usage("--lines must be both, pair or tcp");
      options.socket_pair = value != "tcp";
      options.tcp = value != "pair";
    } else {
      Usage("unknown option");
    }
  }
  if (options.door.empty() || options.dsz.empty() || options.demo.empty() || options.work.empty()) {
    Usage("--door, --dsz, --demo and --work are needed");
  }
  // The door's record keeps sizes in 32 bits and its estimate must fit the time left.
  if (options.megabytes < 0.1 || options.megabytes > 1000) Usage("--megabytes must be 0.1..1000");
  if (options.runs < 1 || options.runs > 25) Usage("--runs must be 1..25");
  return options;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string LogTail(const std::string& path) { return Tail(ReadWhole(path), 300); }

// Fixed-seed bytes (splitmix64), the same in every run of the benchmark.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t at = 0; at < size; at += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t i = 0; i < 8 && at + i < size; ++i) bytes[at + i] = static_cast<char>((z >> (8 * i)) & 0xFF);
  }
  return bytes;
}

std::string MonthDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d", local.tm_mon + 1, local.tm_mday);
  return text;
}

// ---------------------------------------------------------------------------
// Lines and processes

enum class LineKind { SocketPair, Tcp };

const char* KindName(LineKind kind) { return kind == LineKind::SocketPair ? "socket pair" : "TCP loopback"; }

// The two ends of a line: the door's (or sz's) and the caller's.
struct Line {
  int near_end = -1;  // the sender's
  int far_end = -1;   // the caller's
};

void CloseLine(Line& line) {
  if (line.near_end >= 0) close(line.near_end);
  if (line.far_end >= 0) close(line.far_end);
  line = Line{};
}

// A TCP connection on 127.0.0.1: a listener on a free port, a connect, an accept.
std::optional<Line> TcpLine(std::string& error) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Line line;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("listening on 127.0.0.1: ") + std::strerror(errno);
  } else if ((line.far_end = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
             connect(line.far_end, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connecting to 127.0.0.1: ") + std::strerror(errno);
  } else if ((line.near_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
    error = std::string("accept: ") + std::strerror(errno);
  }
  close(listener);
  if (!error.empty()) {
    CloseLine(line);
    return std::nullopt;
  }
  return line;
}

std::optional<Line> MakeLine(LineKind kind, std::string& error) {
  if (kind == LineKind::Tcp) return TcpLine(error);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return std::nullopt;
  }
  return Line{ends[0], ends[1]};
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The inherited environment less every TOLVN_ setting and PATH, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOLVN_", 6) != 0 && std::strncmp(*e, "PATH=", 5) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Starts the door in `home` on `line_fd` (as fd 3, COM1 bound to fd:3), with
// `bin` first on its PATH, no SysOp console, output to `log`.
pid_t StartDoorOn(const std::string& door, const std::string& home, const std::string& bin, int line_fd,
                  const std::string& log) {
  const char* inherited_path = std::getenv("PATH");
  std::vector<std::string> environment =
      Environment({"PATH=" + bin + ":" + (inherited_path != nullptr ? inherited_path : "/usr/bin:/bin"),
                   "TOLVN_COM1=fd:" + std::to_string(kDoorLineFd), "TOLVN_CONSOLE=none"});
  std::vector<char*> envp = Pointers(environment);
  std::vector<std::string> args{door, "SFDOORS.DAT"};
  std::vector<char*> argp = Pointers(args);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(kExecFailed);
  if (line_fd == kDoorLineFd) {
    if (fcntl(kDoorLineFd, F_SETFD, 0) != 0) _exit(kExecFailed);
  } else if (dup2(line_fd, kDoorLineFd) < 0) {
    _exit(kExecFailed);
  }
  if (chdir(home.c_str()) != 0) _exit(kExecFailed);
  execve(argp[0], argp.data(), envp.data());
  _exit(kExecFailed);
}

// Starts `argv` (looked up on PATH) in `dir` with standard input and output
// on `line_fd`. Standard error goes to /dev/null: lrzsz writes a progress line
// there for every block (some 7 MB for 20 MB sent), and the null device is
// the cheapest place it can go, so the direct runs carry none of that cost.
pid_t StartOnLine(const std::vector<std::string>& argv, const std::string& dir, int line_fd) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int err = open("/dev/null", O_WRONLY);
  if (err < 0 || dup2(line_fd, 0) < 0 || dup2(line_fd, 1) < 0 || dup2(err, 2) < 0) _exit(kExecFailed);
  if (chdir(dir.c_str()) != 0) _exit(kExecFailed);
  execvp(argp[0], argp.data());
  _exit(kExecFailed);
}

// Two time fields of /proc/PID/stat added up (numbered from 1 as in proc(5):
// 14 utime, 15 stime, 16 cutime, 17 cstime), in seconds.
std::optional<double> StatSeconds(pid_t pid, std::size_t first, std::size_t second) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');  // the name may hold blanks and parentheses
  if (paren == std::string::npos || paren + 2 > stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> field;
  std::string word;
  while (fields >> word) field.push_back(word);
  constexpr std::size_t kFirstAfterName = 3;  // the state
  if (first < kFirstAfterName || second < kFirstAfterName || field.size() <= second - kFirstAfterName) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(field[first - kFirstAfterName].c_str(), nullptr) +
          std::strtod(field[second - kFirstAfterName].c_str(), nullptr)) /
         ticks;
}

// The CPU time a process has had so far, in seconds: from
// /proc/PID/schedstat (nanoseconds), else from its stat (clock ticks).
std::optional<double> OwnCpuSeconds(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (schedstat >> ns) return static_cast<double>(ns) / 1e9;
  return StatSeconds(pid, 14, 15);
}

// The CPU time of a process's reaped children, in seconds.
std::optional<double> ChildrenCpuSeconds(pid_t pid) { return StatSeconds(pid, 16, 17); }

double CpuOf(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// The fixture

struct Fixture {
  std::string scratch;
  std::string home;
  std::string bin;       // holds the `dsz` link the door finds first on PATH
  std::string file;      // the file in the filled directory (host path)
  std::string received;  // the receiver's directory
  std::string contents;
  std::string drop_file;
};

std::string FilledDat() {
  door::FilledRecord record;
  record.caller_name = kCallerName;
  record.file_name = kFileName;
  record.date = MonthDay();
  const auto bytes = door::Encode(record);
  return std::string(bytes.begin(), bytes.end());
}

// The file name held by FILLED.DAT's first record.
std::optional<std::string> FirstRecordFileName(const std::string& home) {
  const std::string contents = ReadWhole(home + "/FILLED.DAT");
  if (contents.size() < door::FilledRecord::kSize) return std::nullopt;
  std::array<std::uint8_t, door::FilledRecord::kSize> bytes{};
  std::memcpy(bytes.data(), contents.data(), bytes.size());
  return door::DecodeFilled(bytes).file_name.str();
}

// The board's drop file, with time enough left for the estimate.
std::string DropFileWithTime(const std::string& bbs_directory) {
  const std::string standard = DropFile(std::string(kCallerName), 1, bbs_directory);
  std::string text;
  std::size_t line = 1, at = 0;
  while (at < standard.size()) {
    const std::size_t end = standard.find("\r\n", at);
    const std::string content = standard.substr(at, end - at);
    text += (line == kMinutesLine ? std::to_string(kMinutesLeft) : content) + "\r\n";
    at = end == std::string::npos ? standard.size() : end + 2;
    ++line;
  }
  return text;
}

bool MakeFixture(const Options& options, Fixture& fixture, std::string& error) {
  std::error_code fault;
  fs::create_directories(options.work, fault);
  std::string scratch_template = (fs::absolute(options.work) / "download-XXXXXX").string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    error = "cannot make a scratch directory in " + options.work + ": " + std::strerror(errno);
    return false;
  }
  fixture.scratch = scratch_template;
  fixture.home = fixture.scratch + "/home";
  fixture.bin = fixture.scratch + "/bin";
  fixture.received = fixture.scratch + "/received";
  fs::copy(options.demo, fixture.home, fs::copy_options::recursive, fault);
  if (fault) {
    error = "copying " + options.demo + ": " + fault.message();
    return false;
  }
  fs::create_directories(fixture.home + "/filled", fault);
  fs::create_directories(fixture.bin, fault);
  fs::create_directories(fixture.received, fault);
  fs::create_symlink(fs::absolute(options.dsz), fixture.bin + "/dsz", fault);
  if (fault) {
    error = "linking dsz: " + fault.message();
    return false;
  }
  fixture.contents = RandomBytes(static_cast<std::size_t>(options.megabytes * 1024 * 1024), 20);
  fixture.file = fixture.home + "/filled/" + std::string(kFileName);
  fixture.drop_file = DropFileWithTime(fixture.home + "/");
  if (!WriteWhole(fixture.file, fixture.contents) ||
      !WriteWhole(fixture.home + "/SFDOORS.DAT", fixture.drop_file)) {
    error = "cannot write the fixture in " + fixture.home;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One run

struct TransferRun {
  std::string failure;
  double seconds = 0;            // from the start (see Receive) to the receiver's exit
  double since_protocol = 0;     // door runs: from the protocol's key to the receiver's exit
  std::optional<double> door_cpu;    // the door's own CPU time over the transfer
  std::optional<double> sender_cpu;  // the sender's (sz or sx)
  double receiver_cpu = 0;           // the receiver's
  bool recorded = false;             // door runs: "DOWNLOADED" in the record
};

// The receiver on the caller's end, started in the received directory.
std::vector<std::string> ReceiverArgv(const ProtocolPlan& plan) {
  switch (plan.protocol) {
    case Protocol::Zmodem: return {"rz", "-b"};
    case Protocol::Ymodem: return {"rb", "-b"};
    case Protocol::Xmodem: break;
  }
  return {"rx", "-b", "-c", std::string(kFileName)};  // Xmodem sends no name
}

// The command dsz runs for the protocol, for the direct runs.
std::vector<std::string> DirectSenderArgv(const ProtocolPlan& plan, const std::string& file) {
  switch (plan.protocol) {
    case Protocol::Zmodem: return {"sz", "-b", "--resume", "--", file};
    case Protocol::Ymodem: return {"sz", "--ymodem", "--", file};
    case Protocol::Xmodem: break;
  }
  return {"sx", "--", file};
}

// Checks what the receiver left in the received directory, then empties it.
void CheckReceived(const Fixture& fixture, const ProtocolPlan& plan, TransferRun& run) {
  const std::string path = fixture.received + "/" + std::string(kFileName);
  std::string got = ReadWhole(path);
  const std::size_t size = fixture.contents.size();
  if (plan.protocol == Protocol::Xmodem && got.size() > size && got.size() - size < kXmodemBlock &&
      std::all_of(got.begin() + static_cast<std::ptrdiff_t>(size), got.end(), [](char c) { return c == kXmodemPad; })) {
    got.resize(size);
  }
  if (got.size() != size) {
    run.failure = "the receiver got " + std::to_string(got.size()) + " bytes of " + std::to_string(size);
  } else if (got != fixture.contents) {
    const auto mismatch = std::mismatch(got.begin(), got.end(), fixture.contents.begin());
    run.failure = "the received file differs from byte " + std::to_string(mismatch.first - got.begin());
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fixture.received, ignored)) fs::remove_all(entry.path(), ignored);
}

// The receiver takes the caller's end of the line; the time from `start_at`
// to its exit. Zmodem: the caller first waits for the first header and
// `start_at` is when it came (rz announces itself with ZRINIT as it starts,
// which is what sz waits for). The other protocols: `start_at` is what the
// caller set, and the receiver starts at once (its first request is what the
// sender waits for).
bool Receive(CallerLine& caller, int caller_fd, std::size_t from, const Fixture& fixture, const ProtocolPlan& plan,
             TransferRun& run, pid_t door, Clock::time_point& start_at) {
  if (plan.protocol == Protocol::Zmodem) {
    const auto header = caller.WaitForText(kZrqinit, from, kHeaderTimeout);
    if (!header) {
      run.failure = "no Zmodem header reached the caller within " + std::to_string(kHeaderTimeout.count()) +
                    " s (last text: [" + Tail(caller.plain(), 200) + "])";
      return false;
    }
    start_at = Clock::now();
  }
  const std::optional<double> door_cpu_before = door > 0 ? OwnCpuSeconds(door) : std::nullopt;
  const pid_t rz = StartOnLine(ReceiverArgv(plan), fixture.received, caller_fd);
  if (rz < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  rusage usage{};
  const auto status = WaitForExit(rz, kTransferTimeout, &usage);
  const auto done = Clock::now();
  if (door > 0) {
    const std::optional<double> door_cpu_after = OwnCpuSeconds(door);
    if (door_cpu_before && door_cpu_after) run.door_cpu = *door_cpu_after - *door_cpu_before;
  }
  if (!status) Reap(rz);
  run.seconds = Seconds(done - start_at);
  run.receiver_cpu = CpuOf(usage);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    run.failure = ReceiverArgv(plan).front() + " ended with " + DescribeStatus(status);
    return false;
  }
  CheckReceived(fixture, plan, run);
  return run.failure.empty();
}

// The first of `texts` at or after `from`: its index and the position after it.
std::optional<std::pair<std::size_t, std::size_t>> WaitForFirst(CallerLine& line,
                                                                const std::vector<std::string_view>& texts,
                                                                std::size_t from, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  bool last_look = false;
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> first;
    std::size_t first_at = std::string::npos;
    for (std::size_t index = 0; index < texts.size(); ++index) {
      const std::size_t at = line.plain().find(texts[index], from);
      if (at != std::string::npos && at < first_at) {
        first_at = at;
        first = std::make_pair(index, at + texts[index].size());
      }
    }
    if (first || last_look) return first;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    last_look = !line.Pump(deadline - now);
  }
}

std::string Missing(const CallerLine& line, std::string_view text, const char* where) {
  return "\"" + std::string(text) + "\" never came (" + where + "; " + std::to_string(line.received_bytes()) +
         " bytes received, line " + (line.closed() ? "closed" : "open") + "; last text: [" +
         Tail(line.plain(), 200) + "])";
}

// Sends `key` and waits for `echo` after `mark`.
bool Answer(CallerLine& line, std::string_view key, std::string_view echo, std::size_t& mark, std::string& failure) {
  if (!line.Send(key)) {
    failure = "sending a key failed";
    return false;
  }
  const auto at = line.WaitForText(echo, mark, kStepTimeout);
  if (!at) {
    failure = Missing(line, echo, "the answer's echo");
    return false;
  }
  mark = *at;
  return true;
}

// From the start of the call to the door's last text before the transfer:
// the position after it.
std::optional<std::size_t> ToTransfer(CallerLine& line, std::size_t size, const ProtocolPlan& plan,
                                      std::string& failure, Clock::time_point& protocol_at) {
  std::size_t mark = 0;
  // The welcome and the SysOp's welcome file each end with a key prompt.
  for (int prompts = 0;; ++prompts) {
    const auto next = WaitForFirst(line, {kPressAnyKey, kDownloadNow, kNothingWaiting}, mark, kStepTimeout);
    if (!next || prompts == kMostKeyPrompts) {
      failure = Missing(line, kDownloadNow, "at start-up: no offer of the waiting file");
      return std::nullopt;
    }
    mark = next->second;
    if (next->first == 1) break;
    if (next->first == 2) {
      failure = "the door found no waiting files (\"none found.\")";
      return std::nullopt;
    }
    if (!line.Send(" ")) {
      failure = "sending a key at a key prompt failed";
      return std::nullopt;
    }
  }
  if (!Answer(line, "Y", kYes, mark, failure)) return std::nullopt;
  const std::string offer =
      "Would you like to download " + std::string(kFileName) + " (" + std::to_string(size) + " bytes) <Y/n>?";
  const auto offered = WaitForFirst(line, {offer, kNoTime, kDszMissing}, mark, kStepTimeout);
  if (!offered || offered->first != 0) {
    failure = !offered ? Missing(line, offer, "after the download question")
                       : "the door said \"" + std::string(offered->first == 1 ? kNoTime : kDszMissing) + "\"";
    return std::nullopt;
  }
  mark = offered->second;
  if (!Answer(line, "Y", kYes, mark, failure)) return std::nullopt;
  const auto menu = line.WaitForText(kProtocolMenu, mark, kStepTimeout);
  if (!menu) {
    failure = Missing(line, kProtocolMenu, "after the offer");
    return std::nullopt;
  }
  mark = *menu;
  protocol_at = Clock::now();
  if (!Answer(line, plan.key, kLogOff, mark, failure)) return std::nullopt;
  if (!Answer(line, "N", kNo, mark, failure)) return std::nullopt;
  // Ymodem's batch screen ends with a rule below the file names; Xmodem's
  // one line names the file.
  std::vector<std::string> texts;
  if (plan.protocol == Protocol::Xmodem) {
    texts = {"Ready to send " + std::string(kFileName) + " via Xmodem...\r\n"};
  } else {
    texts = {std::string(kBatchReady) + std::string(plan.name) + "..."};
    if (plan.protocol == Protocol::Ymodem) texts.insert(texts.end(), {std::string(kFileName), std::string(kRuleEnd)});
  }
  for (const std::string& text : texts) {
    const auto at = line.WaitForText(text, mark, kStepTimeout);
    if (!at) {
      failure = Missing(line, text, "after the log-off answer");
      return std::nullopt;
    }
    mark = *at;
  }
  return mark;
}

TransferRun DoorRun(const Options& options, const Fixture& fixture, LineKind kind, int number) {
  const ProtocolPlan& plan = *options.plan;
  TransferRun run;
  const std::string tag = std::string(kind == LineKind::SocketPair ? "pair" : "tcp") + "-" + std::to_string(number);
  const std::string door_log = fixture.scratch + "/door-" + tag + ".log";
  if (!WriteWhole(fixture.home + "/FILLED.DAT", FilledDat())) {
    run.failure = "cannot write FILLED.DAT";
    return run;
  }
  auto line = MakeLine(kind, run.failure);
  if (!line) return run;
  const pid_t door = StartDoorOn(fs::absolute(options.door), fixture.home, fixture.bin, line->near_end, door_log);
  close(line->near_end);
  line->near_end = -1;
  if (door < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    CloseLine(*line);
    return run;
  }
  CallerLine caller(line->far_end);  // closes the caller's end when it goes
  const int caller_fd = line->far_end;
  line->far_end = -1;

  auto finish = [&]() {
    caller.Hangup();
    rusage usage{};
    const auto status = WaitForExit(door, kExitTimeout, &usage);
    if (!status) {
      Reap(door);
      if (run.failure.empty()) run.failure = "the door did not end within 15 s after the caller hung up";
    } else if (run.failure.empty() && (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) {
      run.failure = "the door ended with " + DescribeStatus(status);
    }
    if (!run.failure.empty()) run.failure += "; door output: [" + LogTail(door_log) + "]";
    return run;
  };

  Clock::time_point protocol_at{};
  const auto ready = ToTransfer(caller, fixture.contents.size(), plan, run.failure, protocol_at);
  if (!ready) return finish();
  Clock::time_point start_at = Clock::now();
  if (!Receive(caller, caller_fd, *ready, fixture, plan, run, door, start_at)) return finish();
  run.since_protocol = run.seconds + Seconds(start_at - protocol_at);

  // The door records the download once dsz has ended.
  const auto deadline = Clock::now() + kRecordTimeout;
  while (Clock::now() < deadline) {
    if (FirstRecordFileName(fixture.home) == std::string(kDownloaded)) {
      run.recorded = true;
      break;
    }
    caller.Pump(milliseconds(20));
  }
  if (!run.recorded) {
    run.failure = "FILLED.DAT's record was not marked \"" + std::string(kDownloaded) + "\" within " +
                  std::to_string(kRecordTimeout.count()) + " s";
  }
  run.sender_cpu = ChildrenCpuSeconds(door);  // dsz, which became sz, reaped by now
  return finish();
}

TransferRun DirectRun(const Fixture& fixture, const ProtocolPlan& plan, LineKind kind) {
  TransferRun run;
  auto line = MakeLine(kind, run.failure);
  if (!line) return run;
  Clock::time_point start_at = Clock::now();
  const pid_t sz = StartOnLine(DirectSenderArgv(plan, fixture.file), fixture.home, line->near_end);
  close(line->near_end);
  line->near_end = -1;
  if (sz < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    CloseLine(*line);
    return run;
  }
  CallerLine caller(line->far_end);
  const int caller_fd = line->far_end;
  line->far_end = -1;
  const bool received = Receive(caller, caller_fd, 0, fixture, plan, run, -1, start_at);
  caller.Hangup();
  rusage usage{};
  const auto status = WaitForExit(sz, received ? kExitTimeout : milliseconds(0), &usage);
  if (!status) Reap(sz);
  if (received && (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) {
    run.failure = "the sender ended with " + DescribeStatus(status);
  }
  if (status) run.sender_cpu = CpuOf(usage);
  return run;
}

// ---------------------------------------------------------------------------

struct KindFigures {
  LineKind kind = LineKind::SocketPair;
  std::string door_failure;    // why the door's runs stopped
  std::string direct_failure;  // why the direct runs stopped
  std::vector<double> door_seconds, door_since_protocol, door_cpu, door_sender_cpu;
  std::vector<double> direct_seconds, direct_sender_cpu;
  std::vector<double> door_receiver_cpu, direct_receiver_cpu;
};

std::string Rate(double megabytes, double elapsed) {
  return elapsed > 0 ? Fixed(megabytes / elapsed, 1) + " MB/s" : "-";
}

void Keep(const TransferRun& run, bool door, KindFigures& figures) {
  if (door) {
    figures.door_seconds.push_back(run.seconds);
    figures.door_since_protocol.push_back(run.since_protocol);
    if (run.door_cpu) figures.door_cpu.push_back(*run.door_cpu);
    if (run.sender_cpu) figures.door_sender_cpu.push_back(*run.sender_cpu);
    figures.door_receiver_cpu.push_back(run.receiver_cpu);
  } else {
    figures.direct_seconds.push_back(run.seconds);
    if (run.sender_cpu) figures.direct_sender_cpu.push_back(*run.sender_cpu);
    figures.direct_receiver_cpu.push_back(run.receiver_cpu);
  }
}

// Door and direct runs taking turns. A kind whose runs fail stops; the
// other goes on, so a door that cannot be measured still shows the baseline.
KindFigures Measure(const Options& options, const Fixture& fixture, LineKind kind, std::string door_failure) {
  KindFigures figures;
  figures.kind = kind;
  figures.door_failure = std::move(door_failure);
  // Run 0 of each is not counted: it brings the programs into the page cache.
  for (int number = 0; number <= options.runs; ++number) {
    for (const bool door : {true, false}) {
      std::string& failure = door ? figures.door_failure : figures.direct_failure;
      if (!failure.empty()) continue;
      const TransferRun run =
          door ? DoorRun(options, fixture, kind, number) : DirectRun(fixture, *options.plan, kind);
      const char* who = door ? "door  " : "direct";
      if (!run.failure.empty()) {
        std::printf("   %s run %d: not measured: %s\n", who, number, run.failure.c_str());
        std::fflush(stdout);
        failure = run.failure;
        continue;
      }
      std::printf("   %s run %d%s: %.3f s, %s", who, number, number == 0 ? " (not counted)" : "", run.seconds,
                  Rate(options.megabytes, run.seconds).c_str());
      if (door) {
        std::printf("; %.3f s from the %s; door CPU %s s; sender %s s", run.since_protocol,
                    std::string(options.plan->key).c_str(),
                    run.door_cpu ? Fixed(*run.door_cpu, 3).c_str() : "?",
                    run.sender_cpu ? Fixed(*run.sender_cpu, 3).c_str() : "?");
      } else {
        std::printf("; sender %s s", run.sender_cpu ? Fixed(*run.sender_cpu, 3).c_str() : "?");
      }
      std::printf("; receiver %.3f s CPU; file checked byte for byte%s\n", run.receiver_cpu,
                  door ? ", record DOWNLOADED" : "");
      std::fflush(stdout);
      if (number > 0) Keep(run, door, figures);
    }
  }
  return figures;
}

// The direct pair of programs, as the baseline column names it.
std::string DirectName(const ProtocolPlan& plan) {
  const std::vector<std::string> receiver = ReceiverArgv(plan);
  return (plan.protocol == Protocol::Xmodem ? "sx -> " : "sz -> ") + receiver.front();
}

void Rows(const Options& options, const KindFigures& f) {
  const ProtocolPlan& plan = *options.plan;
  const bool whole = options.megabytes == static_cast<double>(static_cast<long>(options.megabytes));
  const std::string size = Fixed(options.megabytes, whole || options.megabytes >= 10 ? 0 : 1) + " MB";
  const std::string name = std::string(plan.name) + " download, " + std::string(KindName(f.kind)) + ", " + size;
  const std::string target = ">= " + Fixed(plan.target_share * 100, 0) + "% of direct";
  const std::string direct = DirectName(plan);
  const std::string cpu_name = "  the door's own CPU over it";
  const bool door_measured = f.door_failure.empty() && !f.door_seconds.empty();
  const bool direct_measured = f.direct_failure.empty() && !f.direct_seconds.empty();
  const double door_seconds = door_measured ? Median(f.door_seconds) : 0;
  const double direct_seconds = direct_measured ? Median(f.direct_seconds) : 0;
  const std::string door_value =
      door_measured ? Fixed(door_seconds, 3) + " s, " + Rate(options.megabytes, door_seconds) : "not measured";
  const std::string baseline =
      direct_measured ? direct + ": " + Fixed(direct_seconds, 3) + " s, " + Rate(options.megabytes, direct_seconds)
                      : direct + ": not measured";
  if (!door_measured || !direct_measured) {
    Row(name, door_value, baseline, "-", target, door_measured ? "no baseline" : "not run");
  } else {
    const double share = direct_seconds / door_seconds;
    Row(name, door_value, baseline, Fixed(share * 100, 0) + "% of direct", target,
        share >= plan.target_share ? "met" : "NOT met");
  }
  const std::string sender_name = direct.substr(0, 2);
  const std::string sender = sender_name + ": " +
                             (f.direct_sender_cpu.empty() ? "-" : Fixed(Median(f.direct_sender_cpu), 3) + " s");
  if (!door_measured || f.door_cpu.empty()) {
    Row(cpu_name, "not measured", sender, "-", "(information)", "-");
    return;
  }
  const double cpu = Median(f.door_cpu);
  Row(cpu_name, Fixed(cpu, 3) + " s (" + Fixed(100 * cpu / door_seconds, 0) + "% of a core)", sender, "-",
      "(information)", "-");
}

// The host's load average: the transfers compete with whatever else runs.
void PrintLoad() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return;
  char text[128] = {};
  if (std::fgets(text, sizeof text, file) != nullptr) {
    std::printf("   (load average now: %.*s)\n", static_cast<int>(std::strcspn(text, "\n")), text);
  }
  std::fclose(file);
}

int Run(const Options& options) {
  Fixture fixture;
  std::string error;
  const bool door_there = access(fs::absolute(options.door).c_str(), X_OK) == 0;
  const bool dsz_there = access(fs::absolute(options.dsz).c_str(), X_OK) == 0;
  std::string door_failure;
  if (!door_there) door_failure = "the door " + options.door + " is not there";
  if (door_failure.empty() && !dsz_there) door_failure = "dsz " + options.dsz + " is not there";
  const bool fixture_made = MakeFixture(options, fixture, error);
  bool all_measured = fixture_made;
  std::vector<LineKind> kinds;
  if (options.socket_pair) kinds.push_back(LineKind::SocketPair);
  if (options.tcp) kinds.push_back(LineKind::Tcp);
  for (const LineKind kind : kinds) {
    std::printf("%s of %.1f MB by %s, door and direct taking turns, %d counted runs each:\n", KindName(kind),
                options.megabytes, std::string(options.plan->name).c_str(), options.runs);
    PrintLoad();
    std::fflush(stdout);
    KindFigures figures;
    figures.kind = kind;
    if (!fixture_made) {
      figures.door_failure = figures.direct_failure = error;
    } else {
      figures = Measure(options, fixture, kind, door_failure);
    }
    if (!figures.door_failure.empty() || !figures.direct_failure.empty()) {
      all_measured = false;
      if (!figures.door_failure.empty()) std::printf("   door: not measured: %s\n", figures.door_failure.c_str());
      if (!figures.direct_failure.empty()) {
        std::printf("   direct: not measured: %s\n", figures.direct_failure.c_str());
      }
    }
    if (!figures.door_seconds.empty() && !figures.direct_seconds.empty()) {
      std::printf("   medians: door %.3f s, direct %.3f s; door CPU %s s; sender CPU through the door %s s, "
                  "direct %s s; receiver CPU %.3f s and %.3f s\n",
                  Median(figures.door_seconds), Median(figures.direct_seconds),
                  figures.door_cpu.empty() ? "?" : Fixed(Median(figures.door_cpu), 3).c_str(),
                  figures.door_sender_cpu.empty() ? "?" : Fixed(Median(figures.door_sender_cpu), 3).c_str(),
                  figures.direct_sender_cpu.empty() ? "?" : Fixed(Median(figures.direct_sender_cpu), 3).c_str(),
                  Median(figures.door_receiver_cpu), Median(figures.direct_receiver_cpu));
      std::printf("   spread: door %.3f..%.3f s, direct %.3f..%.3f s\n",
                  *std::min_element(figures.door_seconds.begin(), figures.door_seconds.end()),
                  *std::max_element(figures.door_seconds.begin(), figures.door_seconds.end()),
                  *std::min_element(figures.direct_seconds.begin(), figures.direct_seconds.end()),
                  *std::max_element(figures.direct_seconds.begin(), figures.direct_seconds.end()));
      std::printf("   from the %s to the receiver's exit (the door starting dsz, which becomes the sender, "
                  "included): median %.3f s\n",
                  std::string(options.plan->key).c_str(), Median(figures.door_since_protocol));
    }
    std::fflush(stdout);
    Rows(options, figures);
  }
  std::error_code ignored;
  if (!fixture.scratch.empty()) fs::remove_all(fixture.scratch, ignored);
  return all_measured ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::Run(bench::ParseOptions(argc, argv));
}
