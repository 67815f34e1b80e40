// Benchmark of the fill copy: DREVIK's CopyRequestedFile copying one large
// requested file from a disc's area directory into the filled directory,
// against `cp` copying the same file to the same filesystem.
//
//   bench_fill_copy --demo DIR --work DIR [--megabytes N] [--runs N] [--tmpfs DIR]
//
// The copy is measured by calling CopyRequestedFile itself, linked from the
// filling utility's library, in a home directory set up as the SysOp's: a
// copy of the demo (its TOLVN.CFG read by the utility's own reader, so the
// filled directory is "filled\"), drive D: bound to a scratch "CD-ROM"
// through TOLVN_DRIVES, the file in D:\FILES, no SysOp console. This times
// exactly the copy (its screen, the free-space check, the block loop with the
// bar, the file date, the commit to disc and the rename of the work file), not
// DREVIK's menu, the insert-disc prompt or the request records around it.
// Each copy runs in a child process of its own with a time limit, so a copy
// that stopped at one of its "Press any key" messages cannot hold the
// benchmark; it is timed inside the child around the call.
//
// The file is fixed-seed random bytes. One unmeasured copy of each kind warms
// the page cache, then fill copies and `cp SOURCE DEST` take turns; before
// each run the last destination is removed and everything is synced, so no
// run pays for the write-back of the one before. Medians. Every fill copy is
// compared with the source byte for byte, and so is the first cp copy.
//
// The fill copy commits the new file to disc before it renames it into place
// (it must never leave part of a file under the requested name); cp does
// not. So the cp runs also time an fsync of cp's copy after cp has ended
// ("cp + fsync"), the same work the fill copy's commit does, and the target
// is set against that; plain cp is shown for information. And the whole
// comparison is made once more in a tmpfs directory (default /dev/shm, when
// it is a tmpfs; --tmpfs none skips it), where a commit costs nothing, so
// what the copy loop itself costs shows apart from the commit.
//
// Prints its findings, then one "ROW|..." line per figure for bench/run.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "door_session.h"
#include "dos/console.h"
#include "fill/fill_pass.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/dos_path.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kCopyTimeout = seconds(600);
constexpr double kTargetShare = 0.90;  // the fill copy at least 90% of the speed of cp + fsync

constexpr std::string_view kFileName = "BIG.BIN";
constexpr std::string_view kSourceDirectory = "D:\\FILES";
constexpr std::size_t kChunk = 4 * 1024 * 1024;
constexpr std::uint64_t kSeed = 200;

struct Options {
  std::string demo;
  std::string work;
  double megabytes = 200;
  int runs = 5;
  std::string tmpfs = "/dev/shm";
};

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr, "bench_fill_copy: %s\n", message);
  std::fprintf(stderr, "usage: bench_fill_copy --demo DIR --work DIR [--megabytes N] [--runs N] [--tmpfs DIR|none]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const std::string value = argv[++i];
    if (name == "--demo") {
      options.demo = value;
    } else if (name == "--work") {
      options.work = value;
    } else if (name == "--megabytes") {
      options.megabytes = std::atof(value.c_str());
    } else if (name == "--runs") {
      options.runs = std::atoi(value.c_str());
    } else if (name == "--tmpfs") {
      options.tmpfs = value == "none" ? std::string() : value;
    } else {
      Usage("unknown option");
    }
  }
  if (options.demo.empty() || options.work.empty()) Usage("--demo and --work are needed");
  // The benchmark works in the home directories it makes.
  options.demo = fs::absolute(options.demo).string();
  options.work = fs::absolute(options.work).string();
  // A DOS file's size is 32 bits.
  if (options.megabytes < 1 || options.megabytes > 4000) Usage("--megabytes must be 1..4000");
  if (options.runs < 1 || options.runs > 25) Usage("--runs must be 1..25");
  return options;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double CpuOf(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Rate(double megabytes, double elapsed) {
  return elapsed > 0 ? Fixed(megabytes / elapsed, 0) + " MB/s" : "-";
}

// Fixed-seed bytes (splitmix64) written in chunks.
bool WriteRandomFile(const std::string& path, std::uint64_t size, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> chunk(kChunk);
  std::uint64_t state = kSeed;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    for (std::size_t at = 0; at < count; at += 8) {
      state += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      for (std::size_t i = 0; i < 8 && at + i < count; ++i) {
        chunk[at + i] = static_cast<unsigned char>((z >> (8 * i)) & 0xFF);
      }
    }
    for (std::size_t written = 0; written < count;) {
      const ssize_t n = write(fd, chunk.data() + written, count - written);
      if (n <= 0) {
        error = "writing " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    done += count;
  }
  close(fd);
  return true;
}

// An empty text when `copy` holds exactly the bytes of `source`, else what differs.
std::string Compare(const std::string& source, const std::string& copy) {
  const int a = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  std::string difference;
  if (a < 0 || b < 0) {
    difference = "cannot open " + (a < 0 ? source : copy) + ": " + std::strerror(errno);
  } else {
    std::vector<char> left(kChunk), right(kChunk);
    std::uint64_t offset = 0;
    for (;;) {
      const ssize_t l = read(a, left.data(), left.size());
      ssize_t r = 0;
      // Fill the right side to the same length (reads may come short).
      while (l > 0 && r < l) {
        const ssize_t n = read(b, right.data() + r, static_cast<std::size_t>(l - r));
        if (n <= 0) break;
        r += n;
      }
      if (l < 0) {
        difference = "reading the source failed";
        break;
      }
      if (l == 0) {
        char extra = 0;
        if (read(b, &extra, 1) > 0) difference = "the copy is longer than the source";
        break;
      }
      if (r < l) {
        difference = "the copy ends at byte " + std::to_string(offset + static_cast<std::uint64_t>(r));
        break;
      }
      if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(l)) != 0) {
        const auto first = std::mismatch(left.begin(), left.begin() + l, right.begin()).first - left.begin();
        difference = "the copy differs from byte " + std::to_string(offset + static_cast<std::uint64_t>(first));
        break;
      }
      offset += static_cast<std::uint64_t>(l);
    }
  }
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return difference;
}

void RemoveAndSync(const std::vector<std::string>& paths) {
  std::error_code ignored;
  for (const std::string& path : paths) fs::remove(path, ignored);
  sync();
}

// The utility's start-up messages, should its configuration reader have any.
class BenchScreen final : public door::FillScreen {
 public:
  void ClearScreen() override {}
  void Write(std::string_view text) override { std::printf("   drevik: %.*s", static_cast<int>(text.size()), text.data()); }
  void WriteLine(std::string_view text) override {
    std::printf("   drevik: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  void SetTextColour(std::uint8_t) override {}
  char WaitKey() override { return 'N'; }  // the filled directory is there; nothing is asked
};

struct Fixture {
  std::string scratch;
  std::string home;
  std::string source;       // D:\FILES\BIG.BIN on the host
  std::string destination;  // the fill copy's
  std::string work_copy;    // its work name while it copies
  std::string cp_destination;
  std::uint64_t size = 0;
};

bool MakeFixture(const Options& options, const std::string& work, Fixture& fixture, std::string& error) {
  std::error_code fault;
  fs::create_directories(work, fault);
  // A tmpfs is shared with the rest of the system: the name says whose it is.
  const char* prefix = work == options.work ? "fill-XXXXXX" : "tolvane-bench-fill-XXXXXX";
  std::string scratch_template = (fs::absolute(work) / prefix).string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    error = "cannot make a scratch directory in " + work + ": " + std::strerror(errno);
    return false;
  }
  fixture.scratch = scratch_template;
  fixture.home = fixture.scratch + "/home";
  fs::copy(options.demo, fixture.home, fs::copy_options::recursive, fault);
  if (fault) {
    error = "copying " + options.demo + ": " + fault.message();
    return false;
  }
  fs::create_directories(fixture.home + "/filled", fault);
  fs::create_directories(fixture.home + "/copied-by-cp", fault);
  fs::create_directories(fixture.scratch + "/cdrom/FILES", fault);
  fixture.source = fixture.scratch + "/cdrom/FILES/" + std::string(kFileName);
  fixture.destination = fixture.home + "/filled/" + std::string(kFileName);
  fixture.work_copy = fixture.destination + std::string(fill::kCopyWorkSuffix);
  fixture.cp_destination = fixture.home + "/copied-by-cp/" + std::string(kFileName);
  fixture.size = static_cast<std::uint64_t>(options.megabytes * 1024 * 1024);
  // The source and two copies; a fill copy short of room would stop the
  // child at its "Not enough free disk space" key wait.
  const fs::space_info room = fs::space(fixture.scratch, fault);
  if (fault || room.available < 3 * fixture.size + kChunk) {
    error = "not enough free space in " + work + " for the source and two copies of " +
            std::to_string(fixture.size) + " bytes";
    return false;
  }
  return WriteRandomFile(fixture.source, fixture.size, error);
}

// The console as DREVIK's start-up leaves it, without a SysOp screen.
void StartConsole() {
  setenv("TOLVN_CONSOLE", "none", 1);
  unsetenv("TOLVN_SCREEN");
  unsetenv("TOLVN_KEYS");
  dos::StartConsole();
  platform::StartDisplay(platform::DisplaySettingsFromEnvironment(), false);
}

// The rest of the utility's run-wide state for `fixture`: the home directory
// as the current one, drive D: on its CD-ROM, TOLVN.CFG read.
bool EnterHome(const Fixture& fixture, std::string& error) {
  if (chdir(fixture.home.c_str()) != 0) {
    error = "cannot enter " + fixture.home + ": " + std::strerror(errno);
    return false;
  }
  const std::string drives = "D=" + fixture.scratch + "/cdrom";
  setenv("TOLVN_DRIVES", drives.c_str(), 1);
  platform::SetDrives(platform::ParseDriveTable(drives));
  BenchScreen screen;
  door::ReadFillConfig(fill::Settings(), screen);
  fill::SetDebugMode(false);
  return true;
}

struct CopyRun {
  std::string failure;
  double seconds = 0;
  double cpu = 0;
  double with_fsync = 0;  // cp runs: cp, then an fsync of its copy
};

// What the child reports through its pipe.
struct ChildReport {
  double seconds = 0;
  double cpu = 0;
  bool copied = false;
  bool filled = false;
};

CopyRun FillCopy(const Fixture& fixture) {
  CopyRun run;
  RemoveAndSync({fixture.destination, fixture.work_copy});
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    close(report_pipe[0]);
    close(report_pipe[1]);
    return run;
  }
  if (pid == 0) {
    close(report_pipe[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const fill::CopyOutcome outcome = fill::CopyRequestedFile(kFileName, kSourceDirectory);
    const auto end = Clock::now();
    getrusage(RUSAGE_SELF, &after);
    const ChildReport report{Seconds(end - start), CpuOf(after) - CpuOf(before), outcome.copied, outcome.filled};
    const bool sent = write(report_pipe[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    _exit(sent ? 0 : 1);  // not exit: the utility's exit chain belongs to the parent
  }
  close(report_pipe[1]);
  ChildReport report{};
  pollfd ready{report_pipe[0], POLLIN, 0};
  const bool reported = poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kCopyTimeout).count())) == 1 &&
                        read(report_pipe[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  close(report_pipe[0]);
  const auto status = WaitForExit(pid, reported ? seconds(15) : seconds(0));
  if (!status) Reap(pid);
  if (!reported) {
    run.failure = "CopyRequestedFile did not come back (" + DescribeStatus(status) + ")";
    return run;
  }
  if (!report.copied || !report.filled) {
    run.failure = std::string("CopyRequestedFile reported ") + (report.copied ? "copied" : "not copied") + ", " +
                  (report.filled ? "filled" : "not filled");
    return run;
  }
  if (fs::exists(fixture.work_copy)) {
    run.failure = "the work copy " + fixture.work_copy + " was left behind";
    return run;
  }
  run.failure = Compare(fixture.source, fixture.destination);
  run.seconds = report.seconds;
  run.cpu = report.cpu;
  return run;
}

CopyRun CpCopy(const Fixture& fixture, bool check) {
  CopyRun run;
  RemoveAndSync({fixture.cp_destination});
  const auto start = Clock::now();
  const pid_t pid = StartProgram({"cp", fixture.source, fixture.cp_destination}, "", "/dev/null");
  if (pid < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  rusage usage{};
  const auto status = WaitForExit(pid, kCopyTimeout, &usage);
  const auto copied = Clock::now();
  if (!status) Reap(pid);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    run.failure = "cp ended with " + DescribeStatus(status);
    return run;
  }
  const int fd = open(fixture.cp_destination.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    run.failure = "fsync of cp's copy: " + std::string(std::strerror(errno));
    if (fd >= 0) close(fd);
    return run;
  }
  close(fd);
  const auto synced = Clock::now();
  run.seconds = Seconds(copied - start);
  run.with_fsync = Seconds(synced - start);
  run.cpu = CpuOf(usage);
  if (check) run.failure = Compare(fixture.source, fixture.cp_destination);
  return run;
}

struct Figures {
  std::string failure;
  std::vector<double> fill_seconds, fill_cpu;
  std::vector<double> cp_seconds, cp_cpu, cp_with_fsync;
};

Figures Measure(const Options& options, const Fixture& fixture) {
  Figures figures;
  for (int number = 0; number <= options.runs; ++number) {
    for (const bool fill : {true, false}) {
      const CopyRun run = fill ? FillCopy(fixture) : CpCopy(fixture, number <= 1);
      const char* who = fill ? "fill copy" : "cp       ";
      if (!run.failure.empty()) {
        std::printf("   %s run %d: not measured: %s\n", who, number, run.failure.c_str());
        figures.failure = std::string(fill ? "fill copy: " : "cp: ") + run.failure;
        return figures;
      }
      std::printf("   %s run %d%s: %.3f s, %s, CPU %.3f s", who, number, number == 0 ? " (not counted)" : "",
                  run.seconds, Rate(options.megabytes, run.seconds).c_str(), run.cpu);
      if (fill) {
        std::printf("; checked byte for byte\n");
      } else {
        std::printf("; with an fsync after it %.3f s%s\n", run.with_fsync,
                    number <= 1 ? "; checked byte for byte" : "");
      }
      std::fflush(stdout);
      if (number == 0) continue;
      if (fill) {
        figures.fill_seconds.push_back(run.seconds);
        figures.fill_cpu.push_back(run.cpu);
      } else {
        figures.cp_seconds.push_back(run.seconds);
        figures.cp_cpu.push_back(run.cpu);
        figures.cp_with_fsync.push_back(run.with_fsync);
      }
    }
  }
  return figures;
}

// The judged row: the fill copy against cp + fsync; beside it, for
// information, against plain cp (and on a tmpfs, against cp alone).
void Rows(const Options& options, const Figures& f, bool on_tmpfs) {
  const std::string durable_name = "fill copy, durable, " + Fixed(options.megabytes, 0) + " MB";
  const std::string plain_name = on_tmpfs ? "  the same on tmpfs, commit free" : "  the same against plain cp";
  const std::string durable_target = ">= " + Fixed(kTargetShare * 100, 0) + "% of cp + fsync";
  const bool measured = f.failure.empty() && !f.fill_seconds.empty() && !f.cp_seconds.empty();
  if (!measured) {
    if (!on_tmpfs) Row(durable_name, "not measured", "cp + fsync: not measured", "-", durable_target, "not run");
    Row(plain_name, "not measured", "cp: not measured", "-", "(information)", "-");
    return;
  }
  const double fill_seconds = Median(f.fill_seconds);
  const double cp_seconds = Median(f.cp_seconds);
  const double synced_seconds = Median(f.cp_with_fsync);
  const std::string fill_value = Fixed(fill_seconds, 3) + " s, " + Rate(options.megabytes, fill_seconds);
  if (!on_tmpfs) {
    const double share = synced_seconds / fill_seconds;
    Row(durable_name, fill_value,
        "cp + fsync: " + Fixed(synced_seconds, 3) + " s, " + Rate(options.megabytes, synced_seconds),
        Fixed(100 * share, 0) + "% of cp + fsync", durable_target, share >= kTargetShare ? "met" : "NOT met");
  }
  Row(plain_name, fill_value, "cp: " + Fixed(cp_seconds, 3) + " s, " + Rate(options.megabytes, cp_seconds),
      Fixed(100 * cp_seconds / fill_seconds, 0) + "% of cp", "(information)", "-");
}

// The whole comparison in a scratch directory made in `work`.
Figures MeasureIn(const Options& options, const std::string& work) {
  Fixture fixture;
  std::string error;
  Figures figures;
  if (!MakeFixture(options, work, fixture, error) || !EnterHome(fixture, error)) {
    figures.failure = error;
  } else {
    figures = Measure(options, fixture);
  }
  if (!figures.failure.empty()) {
    std::printf("   not measured: %s\n", figures.failure.c_str());
  } else {
    std::printf("   medians: fill copy %.3f s (CPU %.3f s), cp %.3f s (CPU %.3f s), cp + fsync %.3f s\n",
                Median(figures.fill_seconds), Median(figures.fill_cpu), Median(figures.cp_seconds),
                Median(figures.cp_cpu), Median(figures.cp_with_fsync));
    std::printf("   spread: fill copy %.3f..%.3f s, cp %.3f..%.3f s\n",
                *std::min_element(figures.fill_seconds.begin(), figures.fill_seconds.end()),
                *std::max_element(figures.fill_seconds.begin(), figures.fill_seconds.end()),
                *std::min_element(figures.cp_seconds.begin(), figures.cp_seconds.end()),
                *std::max_element(figures.cp_seconds.begin(), figures.cp_seconds.end()));
  }
  std::fflush(stdout);
  std::error_code ignored;
  if (chdir("/") != 0) std::printf("   (cannot leave the scratch directory)\n");
  if (!fixture.scratch.empty()) fs::remove_all(fixture.scratch, ignored);
  return figures;
}

bool IsTmpfs(const std::string& dir) {
  struct statfs info {};
  return statfs(dir.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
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
  StartConsole();
  std::printf("a fill copy of %.0f MB against cp in %s, taking turns, %d counted runs each:\n", options.megabytes,
              options.work.c_str(), options.runs);
  PrintLoad();
  std::fflush(stdout);
  const Figures figures = MeasureIn(options, options.work);
  Rows(options, figures, false);
  if (!options.tmpfs.empty()) {
    std::printf("the same in %s, a tmpfs, where the fill copy's commit costs nothing:\n", options.tmpfs.c_str());
    std::fflush(stdout);
    if (IsTmpfs(options.tmpfs)) {
      Rows(options, MeasureIn(options, options.tmpfs), true);
    } else {
      std::printf("   not measured: %s is not a tmpfs\n", options.tmpfs.c_str());
    }
  }
  return figures.failure.empty() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::Run(bench::ParseOptions(argc, argv));
}
