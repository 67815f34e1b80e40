// Benchmarks of requests: the built door searching every disc for a text, and
// 16 and then 255 doors appending their queues to one REQUESTS.DAT at once. Each door
// has its caller on a socket pair (COM1 bound to fd:3); the scripted caller
// answers every prompt as it arrives, as the door empties its input before
// each one, and types each key after the echo of the one before, as the door
// drops type-ahead. Loopback only; every wait is bounded; the generated home
// directories are removed at the end.
//
//   bench_requests --door PATH --demo DIR --work DIR [--megabytes N] [--small-megabytes N]
//                  [--runs N] [--idle-seconds N] [--only search|queues]
//   bench_requests --demo DIR --make-fixture DIR [--megabytes N]
//
// 1. All-disc text search: at the main menu T, a word that occurs nowhere,
//    Enter, then A at the area prompt; every page prompt and every disc's
//    "Press Enter to continue or <Q>uit." answered with Enter. Timed from the
//    A to the last disc's prompt, against the wall time of
//    `grep -F -i -c WORD` over the same listing files (both warmed by one
//    unmeasured run, then alternating runs; medians). The door's peak
//    resident memory is ru_maxrss from wait4 (its whole life), at two
//    listing sizes.
// 2. Concurrent queues: 16 doors in one home directory, each caller on a node
//    of its own tagging the first 50 files of an area in the listing browser,
//    all held at the main menu until every one has its 50 queued, then all
//    ended at once: one round by Q (Q, its Enter and the goodbye's key each
//    sent to all together), one by closing every line together; REQUESTS.DAT
//    is then checked record by record, CALLERS.DAT for each caller's count of
//    the day, ERRORS.LOG for lines. The same with 255 doors of 10 requests
//    each (nodes 1..255); before their Q round the CPU time of all 255 at the
//    main menu is summed over --idle-seconds of wall time.
//
// Prints its findings, then one "ROW|..." line per figure for bench/run.sh.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "door_session.h"
#include "listing_fixture.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStepTimeout = seconds(15);       // one screen of the door to arrive
constexpr auto kProgressTimeout = seconds(120);  // the search to show its next prompt
constexpr auto kExitTimeout = seconds(15);       // the door to end after the caller hangs up or quits
constexpr auto kAllExitTimeout = seconds(60);    // every door of a queue round to end
constexpr auto kGrepTimeout = seconds(600);

constexpr std::string_view kWord = "ZQXJVK";  // occurs in no generated listing
constexpr double kSearchTargetRatio = 1.0;     // door at most as long as grep
constexpr double kMemoryTargetMiB = 8.0;

// How many doors queue at once and how many requests each: a few long
// queues, and every node number a drop file can give with short ones.
struct QueueShape {
  int doors;
  std::size_t requests_each;
};
constexpr QueueShape kFewDoors{16, 50};
constexpr QueueShape kAllNodes{255, 10};
constexpr int kQueueDisc = 1;
constexpr int kQueueAreas = 20;  // door k tags in area (k - 1) % 20 + 1
constexpr double kIdleTargetCores = 0.3;  // all the doors at the menu together
// Descriptors the benchmark holds: its end of every door's line and a few
// of its own; asked for as the soft limit, within the hard one.
constexpr rlim_t kDescriptorsWanted = 4096;
constexpr int kFailuresShown = 8;  // the first callers' failures are shown, the rest counted

// The door's texts.
constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kMenuPrompt = "Please Enter Menu Selection or Area Number:";
constexpr std::string_view kTextPrompt = "Enter text to search for: ";
constexpr std::string_view kAreaPrompt = "Search which areas, <ENTER> for all, <A>ll Discs, or <Q>uit: ";
constexpr std::string_view kPagePrompt = "Press enter to continue, <Q>uit, Tag <LETTERS>: ";
constexpr std::string_view kDiscEnd = "Press Enter to continue or <Q>uit.";
constexpr std::string_view kNotFoundOnDisc = "\" not found on this disc.";
constexpr std::string_view kHeading = "Searching Disc #";
constexpr std::string_view kStopQuestion = "Stop searching <A>ll discs or <T>his disc: ";
constexpr std::string_view kListingMissing = "File listing not found.";
constexpr std::string_view kDiscFileMissing = "Necessary data file not found.";
constexpr std::string_view kTagLetters = "ABCDEFGHIJKLMNOPRSTUVWXY";
constexpr std::size_t kMarkerColumn = 18;

// REQUESTS.DAT: 53-byte records, texts with their length first.
namespace request_field {
constexpr std::size_t kSize = 53;
constexpr std::size_t kCallerName = 0, kCallerNameLength = 30;
constexpr std::size_t kFileName = 31, kFileNameLength = 12;
constexpr std::size_t kDisc = 44;
constexpr std::size_t kArea = 45;
constexpr std::size_t kFilled = 46;
constexpr std::size_t kDate = 47, kDateLength = 5;
}  // namespace request_field

struct Options {
  std::string door;
  std::string demo;
  std::string work;
  std::string make_fixture;
  double megabytes = 200;
  double small_megabytes = 20;
  int runs = 5;
  bool search = true;
  bool queues = true;
  int idle_seconds = 10;  // the idle window of the doors at the main menu
};

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr, "bench_requests: %s\n", message);
  std::fprintf(stderr,
               "usage: bench_requests --door PATH --demo DIR --work DIR [--megabytes N] [--small-megabytes N]\n"
               "                      [--runs N] [--idle-seconds N] [--only search|queues]\n"
               "       bench_requests --demo DIR --make-fixture DIR [--megabytes N]\n");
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
    } else if (name == "--make-fixture") {
      options.make_fixture = value;
    } else if (name == "--megabytes") {
      options.megabytes = std::atof(value.c_str());
    } else if (name == "--small-megabytes") {
      options.small_megabytes = std::atof(value.c_str());
    } else if (name == "--runs") {
      options.runs = std::atoi(value.c_str());
    } else if (name == "--idle-seconds") {
      options.idle_seconds = std::atoi(value.c_str());
    } else if (name == "--only") {
      options.search = value == "search";
      options.queues = value == "queues";
      if (!options.search && !options.queues) Usage("--only takes search or queues");
    } else {
      Usage("unknown option");
    }
  }
  if (options.demo.empty()) Usage("--demo is needed");
  if (options.megabytes < 1 || options.megabytes > 4000) Usage("--megabytes must be 1..4000");
  if (options.small_megabytes < 0 || options.small_megabytes > 4000) {
    Usage("--small-megabytes must be 0..4000 (0, or not below --megabytes: one size only)");
  }
  if (!options.make_fixture.empty()) return options;
  if (options.door.empty() || options.work.empty()) Usage("--door and --work are needed");
  if (options.runs < 1 || options.runs > 25) Usage("--runs must be 1..25");
  if (options.idle_seconds < 1 || options.idle_seconds > 120) Usage("--idle-seconds must be 1..120");
  return options;
}

std::string SizeText(double megabytes) { return Fixed(megabytes, megabytes < 10 ? 1 : 0) + " MB"; }
std::string MiB(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 2) + " MB"; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first of `texts` to occur in the plain copy at or after `from`: its
// index and the position after it; waits until `timeout`.
std::optional<std::pair<std::size_t, std::size_t>> WaitForFirst(CallerLine& line,
                                                                std::initializer_list<std::string_view> texts,
                                                                std::size_t from, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  bool last_look = false;
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> first;
    std::size_t first_at = std::string::npos, index = 0;
    for (const std::string_view text : texts) {
      const std::size_t at = line.plain().find(text, from);
      if (at != std::string::npos && at < first_at) {
        first_at = at;
        first = std::make_pair(index, at + text.size());
      }
      ++index;
    }
    if (first || last_look) return first;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    last_look = !line.Pump(deadline - now);  // the last bytes may have come with the close
  }
}

std::string Missing(const CallerLine& line, std::string_view text, const char* where) {
  return "\"" + std::string(text) + "\" never came (" + where + "; " + std::to_string(line.received_bytes()) +
         " bytes received, line " + (line.closed() ? "closed" : "open") + ")";
}

// Types `keys` the way a person does: each key after the echo of the one
// before, since the door drops type-ahead with every key it takes. Enter is
// not echoed and is only sent. `mark` is where the echoes are looked for.
bool TypeKeys(CallerLine& line, std::string_view keys, std::size_t& mark, std::string& failure) {
  for (const char key : keys) {
    if (!line.Send(std::string_view(&key, 1))) {
      failure = "sending a key failed";
      return false;
    }
    if (key == '\r') continue;
    const auto echo = line.WaitForText(std::string_view(&key, 1), mark, kStepTimeout);
    if (!echo) {
      failure = Missing(line, std::string_view(&key, 1), "the echo of a typed key");
      return false;
    }
    mark = *echo;
  }
  return true;
}

// From the start of the call to the main-menu prompt of disc 1: the position
// after the prompt, or nullopt with `failure` set.
std::optional<std::size_t> ReachMainMenu(CallerLine& line, int discs, std::string& failure) {
  // The welcome, the SysOp's welcome file and the check for filled requests
  // each end with a key prompt before the disc menu comes.
  const std::string disc_prompt = "Enter disc number [1.." + std::to_string(discs) + "] or <Q>uit:";
  constexpr int kMostKeyPrompts = 8;
  std::size_t mark = 0;
  for (int prompts = 0;; ++prompts) {
    const auto next = WaitForFirst(line, {kPressAnyKey, disc_prompt}, mark, kStepTimeout);
    if (!next || prompts == kMostKeyPrompts) {
      failure = Missing(line, disc_prompt, "the way to the disc menu");
      return std::nullopt;
    }
    mark = next->second;
    if (next->first == 1) break;
    if (!line.Send(" ")) {
      failure = "sending a key at a key prompt failed";
      return std::nullopt;
    }
  }
  if (!TypeKeys(line, "1\r", mark, failure)) return std::nullopt;
  const auto menu = line.WaitForText(kMenuPrompt, mark, kStepTimeout);
  if (!menu) {
    failure = Missing(line, kMenuPrompt, "the main menu");
    return std::nullopt;
  }
  return menu;
}

// Ends the call: the caller hangs up, the door ends by itself.
std::optional<int> HangUpAndWait(CallerLine& line, pid_t pid, rusage& usage) {
  line.Hangup();
  const auto status = WaitForExit(pid, kExitTimeout, &usage);
  if (!status) Reap(pid);
  return status;
}

std::string LogTail(const std::string& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Tail(text, 400);
}

// ---------------------------------------------------------------------------
// 1. The all-disc text search

struct SearchRun {
  std::string failure;
  bool search_missing = false;  // the door's T came straight back to the main menu
  double seconds = 0;
  long maxrss_kib = 0;               // ru_maxrss from wait4
  std::optional<long> hwm_kib;       // VmHWM at the end of the search
  std::optional<long> launcher_kib;  // what the door's process had before its exec
  double cpu_seconds = 0;
  std::size_t headings = 0;
  std::size_t page_prompts = 0;
};

SearchRun RunDoorSearch(const Options& options, const FixtureSettings& settings, const std::string& home,
                        const std::string& log) {
  SearchRun run;
  run.launcher_kib = OwnCopiedKiB();
  const auto process = StartDoor(fs::absolute(options.door), home, "SFDOORS.DAT", log, run.failure);
  if (!process) return run;
  CallerLine line(process->caller_fd);
  rusage usage{};
  const auto finish = [&] {
    const auto status = HangUpAndWait(line, process->pid, usage);
    run.maxrss_kib = usage.ru_maxrss;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (run.failure.empty() && (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) {
      run.failure = "the door ended with " + DescribeStatus(status) + " after the hang-up";
    }
    if (!run.failure.empty()) {
      std::printf("     last text from the door: [%s]\n", Tail(line.plain(), 300).c_str());
      std::printf("     door output: [%s]\n", LogTail(log).c_str());
    }
    return run;
  };

  auto mark = ReachMainMenu(line, settings.discs, run.failure);
  if (!mark) return finish();
  if (!TypeKeys(line, "T\r", *mark, run.failure)) return finish();
  const auto asked = WaitForFirst(line, {kTextPrompt, kMenuPrompt}, *mark, kStepTimeout);
  if (!asked) {
    run.failure = Missing(line, kTextPrompt, "after T");
    return finish();
  }
  if (asked->first == 1) {
    run.search_missing = true;
    run.failure = "the door's T returned to the main menu without asking for a text: no search in this tolvn";
    return finish();
  }
  std::size_t typed = asked->second;
  if (!TypeKeys(line, std::string(kWord) + "\r", typed, run.failure)) return finish();
  const auto area_prompt = line.WaitForText(kAreaPrompt, typed, kStepTimeout);
  if (!area_prompt) {
    run.failure = Missing(line, kAreaPrompt, "after the search text");
    return finish();
  }

  const std::size_t search_start = *area_prompt;
  std::size_t position = search_start;
  int discs_done = 0;
  const auto start = Clock::now();
  if (!TypeKeys(line, "A\r", position, run.failure)) return finish();
  std::optional<Clock::time_point> end;
  while (!end) {
    const auto event = WaitForFirst(line, {kPagePrompt, kDiscEnd, kStopQuestion, kMenuPrompt}, position,
                                    kProgressTimeout);
    if (!event) {
      run.failure = "no prompt for " + std::to_string(kProgressTimeout.count()) + " s after disc " +
                    std::to_string(discs_done) + " (" + std::to_string(line.received_bytes()) + " bytes received)";
      return finish();
    }
    position = event->second;
    switch (event->first) {
      case 0:
        ++run.page_prompts;
        line.Send("\r");
        break;
      case 1:
        if (++discs_done == settings.discs) end = Clock::now();
        line.Send("\r");
        break;
      case 2:
        run.failure = "the door asked whether to stop searching";
        return finish();
      default:
        run.failure = "the main menu came back after " + std::to_string(discs_done) + " of " +
                      std::to_string(settings.discs) + " discs";
        return finish();
    }
  }
  run.seconds = Seconds(*end - start);
  const auto menu = line.WaitForText(kMenuPrompt, position, kStepTimeout);
  run.hwm_kib = PeakResidentKiB(process->pid);
  if (!menu) {
    run.failure = Missing(line, kMenuPrompt, "after the last disc");
    return finish();
  }
  const std::string_view shown = std::string_view(line.plain()).substr(search_start, *menu - search_start);
  run.headings = CountOf(shown, kHeading);
  const std::size_t not_found = CountOf(shown, kNotFoundOnDisc);
  const std::size_t missing = CountOf(shown, kListingMissing) + CountOf(shown, kDiscFileMissing);
  const auto areas = static_cast<std::size_t>(settings.discs * settings.areas);
  if (run.headings != areas || not_found != static_cast<std::size_t>(settings.discs) || missing != 0) {
    run.failure = "the search showed " + std::to_string(run.headings) + " area headings of " + std::to_string(areas) +
                  ", " + std::to_string(not_found) + " not-found messages of " + std::to_string(settings.discs) +
                  " and " + std::to_string(missing) + " missing-file messages";
  }
  return finish();
}

struct GrepRun {
  std::string failure;
  double seconds = 0;
  long maxrss_kib = 0;
};

GrepRun RunGrep(const Fixture& fixture, const std::string& out) {
  GrepRun run;
  std::vector<std::string> argv{"grep", "-F", "-i", "-c", std::string(kWord)};
  for (const Listing& listing : fixture.listings) argv.push_back(listing.path);
  const auto start = Clock::now();
  const pid_t pid = StartProgram(argv, fixture.home, out);
  if (pid < 0) {
    run.failure = "cannot start grep";
    return run;
  }
  rusage usage{};
  const auto status = WaitForExit(pid, kGrepTimeout, &usage);
  run.seconds = Seconds(Clock::now() - start);
  run.maxrss_kib = usage.ru_maxrss;
  constexpr int kNoLineSelected = 1;
  if (!status) {
    Reap(pid);
    run.failure = "grep did not end within " + std::to_string(kGrepTimeout.count()) + " s";
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != kNoLineSelected) {
    run.failure = "grep ended with " + DescribeStatus(status) + " (1, no line matched, was expected)";
  }
  return run;
}

struct SearchFigures {
  double megabytes = 0;
  bool door_measured = false;
  bool search_missing = false;
  bool grep_measured = false;
  double door_seconds = 0;
  double grep_seconds = 0;
  long door_maxrss_kib = 0;
  long grep_maxrss_kib = 0;
  std::optional<long> door_hwm_kib;
  std::string failure;
};

SearchFigures MeasureSearch(const Options& options, const std::string& scratch, double megabytes, bool door_there) {
  SearchFigures figures;
  figures.megabytes = megabytes;
  FixtureSettings settings;
  settings.listing_bytes = ListingBytesFor(megabytes, settings.discs, settings.areas);
  const std::string home = scratch + "/search-" + Fixed(megabytes, 0) + "mb";
  Fixture fixture;
  std::string error;
  const auto made_start = Clock::now();
  if (!WriteFixture(settings, options.demo, home, fixture, error)) {
    figures.failure = error;
    return figures;
  }
  {
    std::ofstream drop(home + "/SFDOORS.DAT", std::ios::binary);
    drop << DropFile("BENCH CALLER", 1, home + "/");
  }
  std::printf("fixture %s: %d discs x %d areas, %zu listings, %.1f MB, %llu file lines, written in %.1f s\n",
              SizeText(megabytes).c_str(), settings.discs, settings.areas, fixture.listings.size(),
              static_cast<double>(fixture.total_bytes) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(fixture.total_file_lines), Seconds(Clock::now() - made_start));
  std::fflush(stdout);

  const std::string log = scratch + "/door-search.log";
  const std::string grep_out = scratch + "/grep.out";
  std::vector<double> door_times, grep_times;
  bool door_usable = door_there;  // without the door grep is measured alone
  bool grep_usable = true;
  const auto door_run = [&](bool measured, int number) {
    if (!door_usable) return;
    const SearchRun run = RunDoorSearch(options, settings, home, log);
    if (!run.failure.empty()) {
      door_usable = false;
      figures.search_missing = run.search_missing;
      figures.failure = run.failure;
      std::printf("   door run %s: %s\n", measured ? std::to_string(number).c_str() : "(warm-up)", run.failure.c_str());
      return;
    }
    figures.door_maxrss_kib = std::max(figures.door_maxrss_kib, run.maxrss_kib);
    if (run.hwm_kib) figures.door_hwm_kib = std::max(figures.door_hwm_kib.value_or(0), *run.hwm_kib);
    std::printf("   door %s: search %.3f s, %zu area headings, %zu page prompts; peak RSS %s (ru_maxrss), "
                "%s (VmHWM after the search), %s copied from the benchmark at the fork; CPU %.3f s over the call\n",
                measured ? ("run " + std::to_string(number)).c_str() : "warm-up", run.seconds, run.headings,
                run.page_prompts, MiB(run.maxrss_kib).c_str(), run.hwm_kib ? MiB(*run.hwm_kib).c_str() : "-",
                run.launcher_kib ? MiB(*run.launcher_kib).c_str() : "-", run.cpu_seconds);
    if (run.launcher_kib && *run.launcher_kib * 10 >= run.maxrss_kib * 9) {
      std::printf("   (ru_maxrss is no more than the benchmark's own copy: it does not show the door's peak)\n");
    }
    if (measured) door_times.push_back(run.seconds);
  };
  const auto grep_run = [&](bool measured, int number) {
    if (!grep_usable) return;
    const GrepRun run = RunGrep(fixture, grep_out);
    if (!run.failure.empty()) {
      grep_usable = false;
      std::printf("   grep run: %s\n", run.failure.c_str());
      if (figures.failure.empty()) figures.failure = run.failure;
      return;
    }
    figures.grep_maxrss_kib = std::max(figures.grep_maxrss_kib, run.maxrss_kib);
    std::printf("   grep %s: %.3f s, peak RSS %s\n", measured ? ("run " + std::to_string(number)).c_str() : "warm-up",
                run.seconds, MiB(run.maxrss_kib).c_str());
    if (measured) grep_times.push_back(run.seconds);
  };
  grep_run(false, 0);
  door_run(false, 0);
  for (int r = 1; r <= options.runs; ++r) {
    door_run(true, r);
    grep_run(true, r);
  }
  std::fflush(stdout);
  figures.door_measured = door_usable && !door_times.empty();
  figures.grep_measured = grep_usable && !grep_times.empty();
  if (figures.door_measured) {
    figures.door_seconds = Median(door_times);
    std::printf("   door: median search %.3f s of %zu runs; peak RSS over all runs %s (ru_maxrss), %s (VmHWM)\n",
                figures.door_seconds, door_times.size(), MiB(figures.door_maxrss_kib).c_str(),
                figures.door_hwm_kib ? MiB(*figures.door_hwm_kib).c_str() : "-");
  }
  if (figures.grep_measured) {
    figures.grep_seconds = Median(grep_times);
    std::printf("   grep: median %.3f s of %zu runs\n", figures.grep_seconds, grep_times.size());
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return figures;
}

// ---------------------------------------------------------------------------
// 2. Concurrent queues

enum class Ending { Quit, HangUp };

struct QueueCaller {
  int number = 0;  // its node
  int area = 0;    // where it tags
  std::size_t requests = 0;  // how many it tags
  std::string name;
  std::string log;
  pid_t pid = -1;
  std::unique_ptr<CallerLine> line;
  std::size_t mark = 0;  // the plain copy up to here has been handled
  std::vector<std::string> tagged;
  std::string failure;
  std::optional<int> status;
};

std::string StripControls(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) < 32) ++first;
  std::size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) < 32) --last;
  return std::string(text.substr(first, last - first));
}

// The file lines of one browser page as the caller sees them: tag letter,
// space, then the listing line, whose marker stands in column 18.
std::vector<std::pair<char, std::string>> FileLinesOnPage(std::string_view page) {
  std::vector<std::pair<char, std::string>> lines;
  std::size_t start = 0;
  while (start < page.size()) {
    std::size_t end = page.find('\n', start);
    if (end == std::string_view::npos) end = page.size();
    const std::string line = StripControls(page.substr(start, end - start));
    start = end + 1;
    constexpr std::size_t kLetterAndSpace = 2;
    if (line.size() > kLetterAndSpace + kMarkerColumn && kTagLetters.find(line[0]) != std::string_view::npos &&
        line[1] == ' ' && line[kLetterAndSpace + kMarkerColumn - 1] == ',') {
      lines.emplace_back(line[0], line.substr(kLetterAndSpace, 12));
    }
  }
  return lines;
}

// The caller browses its area, tags its first files page by page until it has
// its number of requests, leaves the listing with Q and waits at the main menu.
void QueueRequests(QueueCaller& caller, const Listing& listing) {
  CallerLine& line = *caller.line;
  const auto menu = ReachMainMenu(line, 1, caller.failure);
  if (!menu) return;
  std::size_t page_start = *menu;
  if (!TypeKeys(line, std::to_string(caller.area) + "\r", page_start, caller.failure)) return;
  std::size_t last_prompt = page_start;
  for (;;) {
    const auto event = WaitForFirst(line, {kPagePrompt, kMenuPrompt}, page_start, kStepTimeout);
    if (!event) {
      caller.failure = Missing(line, kPagePrompt, "in the browser");
      return;
    }
    if (event->first == 1) {
      caller.mark = event->second;
      const std::string banner = "You have requested " + std::to_string(caller.requests) + " file(s).";
      if (caller.tagged.size() < caller.requests) {
        caller.failure = "the browser ended after " + std::to_string(caller.tagged.size()) + " tags";
      } else if (line.plain().find(banner, last_prompt) == std::string::npos) {
        caller.failure = "no banner \"" + banner + "\" after the last tags";
      }
      return;
    }
    const std::size_t prompt_at = event->second - kPagePrompt.size();
    const auto file_lines = FileLinesOnPage(std::string_view(line.plain()).substr(page_start, prompt_at - page_start));
    std::string answer;
    for (std::size_t i = 0; i < file_lines.size() && caller.tagged.size() < caller.requests; ++i) {
      const auto& [letter, name] = file_lines[i];
      const std::size_t index = caller.tagged.size();
      if (letter != kTagLetters[i]) {
        caller.failure = std::string("file line ") + std::to_string(i + 1) + " of a page has the letter " + letter;
        return;
      }
      if (index >= listing.first_names.size() || name != listing.first_names[index]) {
        caller.failure = "file line " + std::to_string(index + 1) + " of the listing shows [" + name + "]";
        return;
      }
      answer += letter;
      caller.tagged.push_back(name);
    }
    if (caller.tagged.size() >= caller.requests) answer += 'Q';
    answer += '\r';
    last_prompt = event->second;
    page_start = event->second;
    if (!TypeKeys(line, answer, page_start, caller.failure)) return;
  }
}

// The CPU time of the doors waiting at the main menu, all together.
struct IdleFigures {
  bool measured = false;
  int doors = 0;
  double window_seconds = 0;
  double cpu_seconds = 0;  // the doors' together over the window
  double busiest_seconds = 0;  // the busiest door's
};

struct QueueFigures {
  QueueShape shape = kFewDoors;
  Ending ending = Ending::Quit;
  bool measured = false;
  IdleFigures idle;
  std::string failure;
  std::size_t expected = 0;
  std::size_t records = 0;
  std::size_t found = 0;
  std::size_t damaged = 0;
  std::size_t missing = 0;
  std::uint64_t file_size = 0;
  std::map<std::string, std::size_t> faults;
  double exit_spread_seconds = 0;
  // Places where the next record is another caller's: one fewer than the
  // callers when the queues went in one after the other, more when the
  // appends of several doors overlapped.
  std::size_t caller_changes = 0;
  // CALLERS.DAT: callers whose record of the day holds their count, and the
  // others (no record, several, or a wrong count); ERRORS.LOG's lines.
  std::size_t counts_right = 0;
  std::size_t counts_wrong = 0;
  std::size_t error_lines = 0;
};

// Today as REQUESTS.DAT writes it ("MM DD"), or as CALLERS.DAT does ("YYYYMMDD").
std::string Today(bool with_year = false) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  if (with_year) {
    std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  } else {
    std::snprintf(text, sizeof text, "%02d %02d", local.tm_mon + 1, local.tm_mday);
  }
  return text;
}

// A file of the home directory, its name in any case.
std::optional<fs::path> FileInHome(const std::string& home, std::string_view upper_name) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home, error)) {
    std::string name = entry.path().filename().string();
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (name == upper_name) return entry.path();
  }
  return std::nullopt;
}

std::string TextField(const std::uint8_t* record, std::size_t offset, std::size_t capacity, bool& fits) {
  const std::size_t length = record[offset];
  fits = length <= capacity;
  return std::string(reinterpret_cast<const char*>(record + offset + 1), std::min(length, capacity));
}

std::string HomeFileBytes(const std::string& home, std::string_view upper_name) {
  const auto path = FileInHome(home, upper_name);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CALLERS.DAT: 41-byte records, the caller's name, the day's count and the date.
namespace caller_field {
constexpr std::size_t kSize = 41;
constexpr std::size_t kName = 0, kNameLength = 30;
constexpr std::size_t kRequests = 31;
constexpr std::size_t kDate = 32, kDateLength = 8;
}  // namespace caller_field

// Every caller's record of the day in CALLERS.DAT against the requests it
// queued, and the lines the doors logged to ERRORS.LOG.
void CheckCallers(const std::string& home, const std::vector<QueueCaller>& callers, const std::set<std::string>& days,
                  QueueFigures& figures) {
  const std::string bytes = HomeFileBytes(home, "CALLERS.DAT");
  std::map<std::string, std::vector<std::uint8_t>> counts;
  for (std::size_t at = 0; at + caller_field::kSize <= bytes.size(); at += caller_field::kSize) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    bool name_fits = false, date_fits = false;
    const std::string name = TextField(record, caller_field::kName, caller_field::kNameLength, name_fits);
    const std::string date = TextField(record, caller_field::kDate, caller_field::kDateLength, date_fits);
    if (name_fits && date_fits && days.count(date) != 0) counts[name].push_back(record[caller_field::kRequests]);
  }
  for (const QueueCaller& caller : callers) {
    const auto found = counts.find(caller.name);
    const bool right = found != counts.end() && found->second.size() == 1 && found->second[0] == caller.requests;
    ++(right ? figures.counts_right : figures.counts_wrong);
  }
  if (bytes.size() % caller_field::kSize != 0) ++figures.counts_wrong;
  const std::string log = HomeFileBytes(home, "ERRORS.LOG");
  figures.error_lines = CountOf(log, "\n");
  if (figures.error_lines > 0) std::printf("   ERRORS.LOG ends: [%s]\n", Tail(log, 300).c_str());
}

// Every record of REQUESTS.DAT against what the callers queued.
void CheckRequests(const std::string& home, const std::vector<QueueCaller>& callers,
                   const std::set<std::string>& dates, QueueFigures& figures) {
  std::map<std::string, const QueueCaller*> by_name;
  for (const QueueCaller& caller : callers) by_name[caller.name] = &caller;
  figures.expected = 0;
  for (const QueueCaller& caller : callers) figures.expected += caller.requests;
  const auto path = FileInHome(home, "REQUESTS.DAT");
  std::string bytes;
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  figures.file_size = bytes.size();
  if (bytes.size() % request_field::kSize != 0) ++figures.faults["file size not a multiple of 53"];
  figures.records = bytes.size() / request_field::kSize;
  std::set<std::pair<std::string, std::string>> seen;
  std::string previous_name;
  for (std::size_t r = 0; r < figures.records; ++r) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(bytes.data() + r * request_field::kSize);
    bool name_fits = false, file_fits = false, date_fits = false;
    const std::string name = TextField(record, request_field::kCallerName, request_field::kCallerNameLength, name_fits);
    const std::string file = TextField(record, request_field::kFileName, request_field::kFileNameLength, file_fits);
    const std::string date = TextField(record, request_field::kDate, request_field::kDateLength, date_fits);
    if (r > 0 && name != previous_name) ++figures.caller_changes;
    previous_name = name;
    const auto caller = by_name.find(name);
    const char* fault = nullptr;
    if (!name_fits || caller == by_name.end()) {
      fault = "caller name not one of the callers";
    } else if (!file_fits || std::find(caller->second->tagged.begin(), caller->second->tagged.end(), file) ==
                                 caller->second->tagged.end()) {
      fault = "file name not one that caller queued";
    } else if (record[request_field::kDisc] != kQueueDisc || record[request_field::kArea] != caller->second->area) {
      fault = "disc or area not where the caller tagged";
    } else if (record[request_field::kFilled] != 0) {
      fault = "filled flag not 0";
    } else if (!date_fits || dates.count(date) == 0) {
      fault = "date not today's \"MM DD\"";
    } else if (!seen.emplace(name, file).second) {
      fault = "duplicate";
    }
    if (fault != nullptr) {
      ++figures.faults[fault];
      ++figures.damaged;
    }
  }
  if (figures.file_size % request_field::kSize != 0) ++figures.damaged;
  figures.found = seen.size();
  figures.missing = figures.expected - figures.found;
}

// A process's CPU time so far, in seconds, from /proc/PID/schedstat.
std::optional<double> CpuSecondsOf(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (schedstat >> ns) return static_cast<double>(ns) / 1e9;
  return std::nullopt;
}

// The doors at the main menu, the caller sending nothing: the sum of their
// CPU time over `window` seconds of wall time. Lines that send something meanwhile
// are read, so no door waits on a full line.
IdleFigures MeasureIdleDoors(std::vector<QueueCaller>& callers, int window) {
  IdleFigures figures;
  std::vector<std::optional<double>> before;
  for (const QueueCaller& caller : callers) before.push_back(CpuSecondsOf(caller.pid));
  const auto start = Clock::now();
  const auto end = start + seconds(window);
  while (Clock::now() < end) {
    for (QueueCaller& caller : callers) caller.line->Pump(milliseconds(0));
    usleep(100'000);
  }
  figures.window_seconds = Seconds(Clock::now() - start);
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const auto after = CpuSecondsOf(callers[i].pid);
    if (!before[i] || !after) return figures;
    const double used = *after - *before[i];
    figures.cpu_seconds += used;
    figures.busiest_seconds = std::max(figures.busiest_seconds, used);
  }
  figures.doors = static_cast<int>(callers.size());
  figures.measured = true;
  return figures;
}

// Raises the soft descriptor limit so every door's line fits in this process.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsWanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kDescriptorsWanted : std::min(limit.rlim_max, kDescriptorsWanted);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::printf("   (the descriptor limit could not be raised)\n");
}

QueueFigures MeasureQueues(const Options& options, const std::string& scratch, QueueShape shape, Ending ending,
                           bool measure_idle) {
  QueueFigures figures;
  figures.shape = shape;
  figures.ending = ending;
  const std::string label = std::to_string(shape.doors) + (ending == Ending::Quit ? "-quit" : "-hangup");
  const std::string home = scratch + "/queues-" + label;
  FixtureSettings settings;
  settings.discs = 1;
  settings.areas = kQueueAreas;
  settings.listing_bytes = 24 * 1024;
  settings.names_kept = 64;
  Fixture fixture;
  std::error_code ignored;
  if (!WriteFixture(settings, options.demo, home, fixture, figures.failure)) return figures;
  for (const Listing& listing : fixture.listings) {
    if (listing.first_names.size() < shape.requests_each) {
      figures.failure = "a generated listing is too short";
      return figures;
    }
  }

  std::vector<QueueCaller> callers(static_cast<std::size_t>(shape.doors));
  std::set<std::string> dates{Today()};
  std::set<std::string> days{Today(true)};
  const int digits = static_cast<int>(std::to_string(shape.doors).size());
  for (int k = 0; k < shape.doors; ++k) {
    QueueCaller& caller = callers[static_cast<std::size_t>(k)];
    caller.number = k + 1;
    caller.area = k % kQueueAreas + 1;
    caller.requests = shape.requests_each;
    std::string number = std::to_string(k + 1);
    number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');
    caller.name = "BENCH CALLER " + number;
    caller.log = scratch + "/door-queue-" + label + "-" + std::to_string(k + 1) + ".log";
    const std::string node = "NODE" + std::to_string(k + 1);
    fs::create_directories(home + "/" + node, ignored);
    std::ofstream(home + "/" + node + "/SFDOORS.DAT", std::ios::binary)
        << DropFile(caller.name, k + 1, home + "/" + node + "/");
  }
  // All doors are started before any thread runs (starting one forks).
  for (QueueCaller& caller : callers) {
    std::string error;
    const auto process = StartDoor(fs::absolute(options.door), home, "NODE" + std::to_string(caller.number) +
                                   "/SFDOORS.DAT", caller.log, error);
    if (!process) {
      caller.failure = error;
      continue;
    }
    caller.pid = process->pid;
    caller.line = std::make_unique<CallerLine>(process->caller_fd);
  }
  {
    std::vector<std::thread> threads;
    for (QueueCaller& caller : callers) {
      if (caller.line) {
        threads.emplace_back(QueueRequests, std::ref(caller),
                             std::cref(fixture.listings[static_cast<std::size_t>(caller.area - 1)]));
      }
    }
    for (std::thread& thread : threads) thread.join();
  }
  bool all_queued = true;
  int failures_shown = 0;
  for (const QueueCaller& caller : callers) {
    if (!caller.failure.empty()) {
      if (++failures_shown <= kFailuresShown) {
        std::printf("   caller %d: %s\n", caller.number, caller.failure.c_str());
        if (all_queued && caller.line) {
          std::printf("     last text from the door: [%s]\n", Tail(caller.line->plain(), 300).c_str());
        }
      }
      all_queued = false;
    }
  }
  if (failures_shown > kFailuresShown) std::printf("   (%d more callers failed)\n", failures_shown - kFailuresShown);
  std::printf("   %s: %d doors at the main menu with %zu requests queued each\n",
              all_queued ? "all queued" : "not all queued", shape.doors, shape.requests_each);
  std::fflush(stdout);
  if (all_queued && measure_idle) {
    figures.idle = MeasureIdleDoors(callers, options.idle_seconds);
    if (figures.idle.measured) {
      std::printf("   idle at the main menu: %d doors used %.3f s CPU together in %.2f s (%.3f of one core); "
                  "the busiest %.3f s\n",
                  figures.idle.doors, figures.idle.cpu_seconds, figures.idle.window_seconds,
                  figures.idle.cpu_seconds / figures.idle.window_seconds, figures.idle.busiest_seconds);
    }
  }

  // All calls end at the same moment.
  // Each key goes to every door before any echo is waited for, as the door
  // takes a key only after it has echoed the one before.
  const auto to_all = [&](std::string_view key, bool echoed) {
    for (QueueCaller& caller : callers) {
      if (!caller.line->Send(key)) {
        caller.failure = "sending a key failed";
        all_queued = false;
      }
    }
    if (!echoed) return;
    for (QueueCaller& caller : callers) {
      const auto echo = caller.line->WaitForText(key, caller.mark, kStepTimeout);
      if (!echo) {
        caller.failure = Missing(*caller.line, key, "the echo of a typed key");
        all_queued = false;
      } else {
        caller.mark = *echo;
      }
    }
  };
  if (all_queued && ending == Ending::Quit) {
    to_all("Q", true);
    const auto enters_start = Clock::now();
    to_all("\r", false);
    const double enters_ms = Seconds(Clock::now() - enters_start) * 1e3;
    for (QueueCaller& caller : callers) {
      if (!caller.line->WaitForText(kPressAnyKey, caller.mark, kStepTimeout)) {
        caller.failure = Missing(*caller.line, kPressAnyKey, "the goodbye");
        all_queued = false;
      }
    }
    const auto keys_start = Clock::now();
    for (QueueCaller& caller : callers) caller.line->Send(" ");
    std::printf("   Q's Enter sent to all within %.3f ms; at the goodbye prompt a key sent to all within %.3f ms\n",
                enters_ms, Seconds(Clock::now() - keys_start) * 1e3);
  } else {
    const auto hangups_start = Clock::now();
    for (QueueCaller& caller : callers) {
      if (caller.line) caller.line->Hangup();
    }
    if (all_queued) {
      std::printf("   all %d lines closed within %.3f ms\n", shape.doors, Seconds(Clock::now() - hangups_start) * 1e3);
    }
  }

  // Every door ends by itself; the spread of their ends is shown.
  const auto deadline = Clock::now() + kAllExitTimeout;
  std::optional<Clock::time_point> first_exit, last_exit;
  std::size_t running = 0;
  for (const QueueCaller& caller : callers) running += caller.pid > 0 ? 1 : 0;
  while (running > 0 && Clock::now() < deadline) {
    for (QueueCaller& caller : callers) {
      if (caller.pid <= 0 || caller.status) continue;
      if (const auto status = WaitForExit(caller.pid, milliseconds(0))) {
        caller.status = status;
        const auto now = Clock::now();
        if (!first_exit) first_exit = now;
        last_exit = now;
        --running;
      }
    }
    usleep(1'000);
  }
  // Doors still running are all told to end first, then reaped one by one.
  for (const QueueCaller& caller : callers) {
    if (caller.pid > 0 && !caller.status) kill(caller.pid, SIGTERM);
  }
  int ends_shown = 0;
  for (QueueCaller& caller : callers) {
    if (caller.line) caller.line->Hangup();
    if (caller.pid > 0 && !caller.status) {
      Reap(caller.pid);
      if (caller.failure.empty()) {
        caller.failure = "the door did not end within " + std::to_string(kAllExitTimeout.count()) + " s";
      }
      all_queued = false;
    } else if (caller.status && (!WIFEXITED(*caller.status) || WEXITSTATUS(*caller.status) != 0)) {
      if (caller.failure.empty()) caller.failure = "the door ended with " + DescribeStatus(caller.status);
      if (++ends_shown <= kFailuresShown) {
        std::printf("   caller %d: %s; door output: [%s]\n", caller.number, caller.failure.c_str(),
                    LogTail(caller.log).c_str());
      }
      all_queued = false;
    }
  }
  if (ends_shown > kFailuresShown) std::printf("   (%d more doors ended badly)\n", ends_shown - kFailuresShown);
  if (first_exit && last_exit) figures.exit_spread_seconds = Seconds(*last_exit - *first_exit);
  dates.insert(Today());
  days.insert(Today(true));
  CheckRequests(home, callers, dates, figures);
  CheckCallers(home, callers, days, figures);
  figures.measured = all_queued;
  if (!all_queued && figures.failure.empty()) figures.failure = "not every door queued its requests and ended";
  std::printf("   REQUESTS.DAT: %llu bytes, %zu records; expected %zu, found %zu, damaged %zu, missing %zu; "
              "the doors ended within %.3f s of each other\n",
              static_cast<unsigned long long>(figures.file_size), figures.records, figures.expected, figures.found,
              figures.damaged, figures.missing, figures.exit_spread_seconds);
  std::printf("   record order: %zu changes of caller from one record to the next (%d if no two queues "
              "were written at the same time)\n",
              figures.caller_changes, shape.doors - 1);
  for (const auto& [fault, count] : figures.faults) std::printf("     %zu x %s\n", count, fault.c_str());
  std::printf("   CALLERS.DAT: %zu callers with the day's count right, %zu without; ERRORS.LOG: %zu lines\n",
              figures.counts_right, figures.counts_wrong, figures.error_lines);
  fs::remove_all(home, ignored);
  return figures;
}

// ---------------------------------------------------------------------------

void SearchRows(const std::vector<SearchFigures>& sizes) {
  const std::string time_target = "<= " + Fixed(kSearchTargetRatio, 1) + "x grep";
  const std::string memory_target = "< " + Fixed(kMemoryTargetMiB, 0) + " MB";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const SearchFigures& f = sizes[i];
    const bool judged = i == 0;  // the full-size fixture; the smaller one is shown beside it
    const std::string name = "all-disc text search, " + SizeText(f.megabytes);
    const std::string baseline = f.grep_measured ? "grep: " + Fixed(f.grep_seconds, 3) + " s" : "grep: not measured";
    if (!f.door_measured) {
      Row(name, "not measured", baseline, "-", judged ? time_target : "-", judged ? "not run" : "-");
    } else if (!f.grep_measured || f.grep_seconds <= 0) {
      Row(name, Fixed(f.door_seconds, 3) + " s", baseline, "-", judged ? time_target : "-",
          judged ? "no baseline" : "-");
    } else {
      const double ratio = f.door_seconds / f.grep_seconds;
      Row(name, Fixed(f.door_seconds, 3) + " s", baseline, Fixed(ratio, 2) + "x grep", judged ? time_target : "-",
          judged ? (ratio <= kSearchTargetRatio ? "met" : "NOT met") : "-");
    }
  }
  for (const SearchFigures& f : sizes) {
    const std::string name = "door peak RSS, " + SizeText(f.megabytes) + " listings";
    const std::string baseline = f.grep_measured ? "grep: " + MiB(f.grep_maxrss_kib) : "-";
    if (!f.door_measured) {
      Row(name, "not measured", baseline, "-", memory_target, "not run");
      continue;
    }
    std::string ratio = "-";
    if (&f != &sizes.back() && sizes.back().door_measured && sizes.back().door_maxrss_kib > 0) {
      ratio = Fixed(static_cast<double>(f.door_maxrss_kib) / static_cast<double>(sizes.back().door_maxrss_kib), 2) +
              "x of " + SizeText(sizes.back().megabytes);
    }
    const double mib = static_cast<double>(f.door_maxrss_kib) / 1024.0;
    Row(name, MiB(f.door_maxrss_kib), baseline, ratio, memory_target, mib < kMemoryTargetMiB ? "met" : "NOT met");
  }
}

std::string QueueRowName(QueueShape shape, Ending ending) {
  return std::to_string(shape.doors) + " doors x " + std::to_string(shape.requests_each) + " requests, " +
         (ending == Ending::Quit ? "all Q at once" : "all hung up at once");
}

void QueueRow(const QueueFigures& f) {
  const std::string name = QueueRowName(f.shape, f.ending);
  const std::string target = "all found, none damaged";
  const std::size_t expected = static_cast<std::size_t>(f.shape.doors) * f.shape.requests_each;
  if (!f.measured && f.records == 0 && f.found == 0) {
    Row(name, "not measured", std::to_string(expected) + " expected", "-", target, "not run");
    return;
  }
  const bool met = f.measured && f.found == f.expected && f.damaged == 0 && f.missing == 0;
  const bool counts_kept = f.counts_wrong == 0 && f.error_lines == 0;
  Row(name,
      std::to_string(f.found) + " found, " + std::to_string(f.damaged) + " damaged, " + std::to_string(f.missing) +
          " missing",
      std::to_string(f.expected) + " expected", Fixed(100.0 * static_cast<double>(f.found) /
                                                          static_cast<double>(std::max<std::size_t>(f.expected, 1)),
                                                      0) + "% found",
      target, !f.measured ? "not run" : !met ? "NOT met" : counts_kept ? "met" : "NOT met (CALLERS.DAT, ERRORS.LOG)");
}

std::string IdleRowName(QueueShape shape) { return std::to_string(shape.doors) + " doors idle at the main menu, together"; }

void IdleRow(QueueShape shape, const IdleFigures& f) {
  const std::string name = IdleRowName(shape);
  const std::string target = "< " + Fixed(kIdleTargetCores, 1) + " of one core";
  if (!f.measured || f.window_seconds <= 0) {
    Row(name, "not measured", "-", "-", target, "not run");
    return;
  }
  const double cores = f.cpu_seconds / f.window_seconds;
  Row(name, Fixed(f.cpu_seconds, 3) + " s CPU in " + Fixed(f.window_seconds, 1) + " s",
      "busiest door: " + Fixed(f.busiest_seconds * 1e3, 1) + " ms", Fixed(cores, 3) + " of one core", target,
      cores < kIdleTargetCores ? "met" : "NOT met");
}

int MakeFixtureOnly(const Options& options) {
  FixtureSettings settings;
  settings.listing_bytes = ListingBytesFor(options.megabytes, settings.discs, settings.areas);
  Fixture fixture;
  std::string error;
  const auto start = Clock::now();
  if (!WriteFixture(settings, options.demo, options.make_fixture, fixture, error)) {
    std::fprintf(stderr, "bench_requests: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %zu listings, %llu bytes, %llu file lines, written in %.2f s\n", options.make_fixture.c_str(),
              fixture.listings.size(), static_cast<unsigned long long>(fixture.total_bytes),
              static_cast<unsigned long long>(fixture.total_file_lines), Seconds(Clock::now() - start));
  return 0;
}

int Run(const Options& options) {
  std::error_code error;
  fs::create_directories(options.work, error);
  std::string scratch_template = (fs::absolute(options.work) / "requests-XXXXXX").string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a scratch directory in %s: %s\n", options.work.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string scratch = scratch_template;
  const bool door_there = access(fs::absolute(options.door).c_str(), X_OK) == 0;
  if (!door_there) std::printf("door %s is missing: only grep is measured\n", options.door.c_str());
  bool all_ran = door_there;

  if (options.search) {
    std::vector<SearchFigures> sizes;
    std::vector<double> megabytes{options.megabytes};
    if (options.small_megabytes > 0 && options.small_megabytes < options.megabytes) {
      megabytes.push_back(options.small_megabytes);
    }
    for (const double size : megabytes) {
      std::printf("all-disc text search for %s, %s of listings:\n", std::string(kWord).c_str(), SizeText(size).c_str());
      std::fflush(stdout);
      SearchFigures figures;
      figures.megabytes = size;
      figures = MeasureSearch(options, scratch, size, door_there);
      if (!figures.failure.empty()) std::printf("   not measured: %s\n", figures.failure.c_str());
      if (!figures.door_measured || !figures.grep_measured) all_ran = false;
      sizes.push_back(figures);
      if (figures.search_missing) {
        std::printf("   (the other size is not tried: this tolvn has no search)\n");
        break;
      }
    }
    while (sizes.size() < megabytes.size()) {
      SearchFigures skipped;
      skipped.megabytes = megabytes[sizes.size()];
      sizes.push_back(skipped);
    }
    SearchRows(sizes);
  }
  if (options.queues) {
    RaiseDescriptorLimit();
    for (const QueueShape shape : {kFewDoors, kAllNodes}) {
      for (const Ending ending : {Ending::Quit, Ending::HangUp}) {
        // The idle doors are measured once, in the first round of every node.
        const bool measure_idle = shape.doors == kAllNodes.doors && ending == Ending::Quit;
        std::printf("%d doors queueing %zu requests each, then %s:\n", shape.doors, shape.requests_each,
                    ending == Ending::Quit ? "all Q at once" : "all hung up at once");
        std::fflush(stdout);
        QueueFigures figures;
        figures.shape = shape;
        figures.ending = ending;
        if (door_there) figures = MeasureQueues(options, scratch, shape, ending, measure_idle);
        if (!figures.failure.empty()) std::printf("   not measured: %s\n", figures.failure.c_str());
        if (!figures.measured) all_ran = false;
        QueueRow(figures);
        if (measure_idle) {
          if (!figures.idle.measured) all_ran = false;
          IdleRow(shape, figures.idle);
        }
      }
    }
  }
  fs::remove_all(scratch, error);
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const bench::Options options = bench::ParseOptions(argc, argv);
  if (!options.make_fixture.empty()) return bench::MakeFixtureOnly(options);
  return bench::Run(options);
}
