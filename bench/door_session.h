// The built door with its caller on one end of a socket pair (COM1 bound to
// fd:3, no telnet), and the caller's end: what the door sent, kept as a
// plain copy without ANSI escape sequences, searched for the door's prompts.
// Every wait is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The caller's end of the line.
class CallerLine {
 public:
  explicit CallerLine(int fd) : fd_(fd) {}
  ~CallerLine() { Hangup(); }
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;

  void Hangup();
  bool Send(std::string_view bytes);
  // Waits at most `timeout` for bytes; false once the line has closed.
  bool Pump(Clock::duration timeout);
  // The position just after the first `text` at or after `from` in the plain
  // copy, waiting for it until `timeout`; nullopt at the time-out or when the
  // line closes.
  std::optional<std::size_t> WaitForText(std::string_view text, std::size_t from, Clock::duration timeout);

  const std::string& plain() const { return plain_; }
  std::size_t received_bytes() const { return received_; }
  bool closed() const { return closed_; }
  bool open() const { return fd_ >= 0; }

 private:
  void Keep(char byte);

  int fd_;
  bool closed_ = false;
  int escape_ = 0;
  std::size_t received_ = 0;
  std::string plain_;
};

struct DoorProcess {
  pid_t pid = -1;
  int caller_fd = -1;  // the caller's end of the socket pair
};

// Starts `door` in `home` with argv {door, drop_file}, COM1 on one end of a
// new socket pair, no SysOp console, output to `log`. Call only while no
// other thread runs (it forks).
std::optional<DoorProcess> StartDoor(const std::string& door, const std::string& home, const std::string& drop_file,
                                     const std::string& log, std::string& error);

// Starts `argv` (looked up on PATH) in `dir` with stdout to `out`, stderr to
// /dev/null.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& dir, const std::string& out);

// Waits for `pid` to end within `timeout`; its wait status (and its resource
// use in `usage`), or nullopt.
std::optional<int> WaitForExit(pid_t pid, Clock::duration timeout, rusage* usage = nullptr);
// Ends a child that did not end by itself: SIGTERM, then SIGKILL.
void Reap(pid_t pid);
std::string DescribeStatus(std::optional<int> status);

// A peak resident size from /proc/PID/status (VmHWM, in KiB).
std::optional<long> PeakResidentKiB(pid_t pid);
// This process's anonymous and shared resident memory (KiB): what a child
// forked now starts with, and so the least its ru_maxrss can be, since
// ru_maxrss also covers the forked copy before the exec.
std::optional<long> OwnCopiedKiB();

// The board's drop file for `name` on COM1 of `node`, level 20, colour, with
// `bbs_directory` as the board's directory.
std::string DropFile(const std::string& name, int node, const std::string& bbs_directory);

// The last `count` characters of `text`, control characters shown as ".".
std::string Tail(const std::string& text, std::size_t count);

// How often `text` occurs in `in`.
std::size_t CountOf(std::string_view in, std::string_view text);

double Seconds(Clock::duration d);
std::string Fixed(double value, int decimals);

// One line of the summary table run.sh prints.
void Row(std::string_view figure, std::string_view value, std::string_view baseline, std::string_view ratio,
         std::string_view target, std::string_view verdict);

}  // namespace bench
