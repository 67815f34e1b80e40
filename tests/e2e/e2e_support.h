// What the end-to-end tests share: where the built programs and the demo home
// are, the environment and argument lists of a child program, a program run
// on a pseudo-terminal driven through its screen copy and key FIFO, and
// loopback sockets.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/caller_line.h"

namespace e2e_support {

using testing_support::kResendInterval;
using testing_support::kStepTimeout;

// For a key sent right after bytes the program throws away, which as a rule
// goes with them, where a second key does no harm.
constexpr auto kDroppedKeyResend = std::chrono::milliseconds(400);

// The build directory from TOLVANE_BUILD_DIR; empty when it is not set.
std::string BuildDir();
// The built programs; empty when TOLVANE_BUILD_DIR is not set.
std::string DoorBinary();
std::string DszBinary();
std::string DrevikBinary();

// The demo home directory of the source tree.
std::filesystem::path DemoDir();

// The inherited environment less every TOLVN_ setting and every entry `drop`
// takes, followed by `added`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added,
                                          const std::function<bool(const char* entry)>& drop = {});

// The inherited environment less every TOLVN_ setting, every variable that
// `added` sets and every entry `drop` takes, followed by `added`: a variable
// of `added` is the child's only setting of it.
std::vector<std::string> ChildEnvironmentSetting(const std::vector<std::string>& added,
                                                 const std::function<bool(const char* entry)>& drop = {});

// Pointers to `strings`, ended by a null pointer, for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// The lines of `text` ended by CR LF (a last line without one is left out).
std::vector<std::string> SplitCrLfLines(const std::string& text);

// Starts `args` (argv[0] the program) in `dir` with exactly `environment`, its
// standard input and output on the given descriptors and its standard error
// in a new file at `stderr_path`; no other descriptor goes to it. With
// `controlling_tty` standard input becomes its controlling terminal. The
// process id, or -1 when fork failed.
pid_t SpawnOnDescriptors(std::vector<std::string> args, const std::string& dir, std::vector<std::string> environment,
                         int stdin_fd, int stdout_fd, const std::string& stderr_path, bool controlling_tty);

using testing_support::Backslash;
using testing_support::Tail;
using testing_support::Visible;

using testing_support::CallerLine;
using testing_support::PressUntilAnswered;
using testing_support::Received;
namespace telnet = testing_support::telnet;

// A loopback port nothing listens on now; -1 when none could be had.
int FreeLoopbackPort();
// One attempt to connect to `port` on loopback: the socket, or -1.
int TryConnectLoopback(int port);

// How a PtyProcess waits.
struct PtyOptions {
  // Who opens the key FIFO, for the failure message when it never does.
  std::string name = "the program";
  // Keeps everything written to the terminal and every screen seen during the
  // waits, so a notice shown for a moment can be looked for afterwards.
  bool keep_output = false;
  // A wait ends, failed, as soon as the program has ended. Without it a wait
  // goes on to its time-out.
  bool stop_waits_at_exit = false;
  // The program's file-size limit (RLIMIT_FSIZE, bytes), as `ulimit -f` sets it.
  rlim_t file_size_limit = RLIM_INFINITY;
};

// One run of a program with its terminal on a 25 by 80 pty, its screen read
// from its screen copy and keys written to its key FIFO. A program still
// running at the end is killed.
class PtyProcess {
 public:
  explicit PtyProcess(PtyOptions options);
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess();

  // Starts `program` with `args` (argv[0] included) in `dir` with exactly
  // `environment`.
  void Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
             std::vector<std::string> environment, const std::string& screen_copy, const std::string& fifo);

  // Waits until the screen copy holds every one of `texts`; false at the time-out.
  bool WaitForScreen(const std::vector<std::string>& texts) { return WaitForScreen(texts, {}); }
  // Waits until the screen copy holds every one of `present` and none of
  // `absent`; false at the time-out.
  bool WaitForScreen(const std::vector<std::string>& present, const std::vector<std::string>& absent);
  // Waits until `accepts` takes the screen copy; false at the time-out.
  bool WaitForScreenWhere(const std::function<bool(const std::string&)>& accepts);
  // Waits until `done` holds; false at the time-out.
  bool WaitFor(const std::function<bool()>& done) { return WaitUntil(done); }

  std::string Screen() const;
  // Everything written to the terminal so far (kept only with keep_output).
  const std::string& TerminalOutput();
  // True when a screen seen during the waits so far held `text` (kept only
  // with keep_output).
  bool SawOnScreen(std::string_view text) const;

  // Keys typed at the terminal.
  void Type(std::string_view keys);
  // One line of the key FIFO, which the program opens at start-up.
  void SendFifoLine(const std::string& line);

  // The exit code once the program has ended; -1 when it did not within the
  // time-out or did not exit normally.
  int WaitForExit();
  // The wait status once the program has ended; nullopt when it did not
  // within the time-out.
  std::optional<int> WaitForEnd();
  bool Running();
  pid_t pid() const { return pid_; }
  // The pty's mode as the program left it.
  termios TerminalMode() const;

 private:
  // Polls `done` while reading what the program writes to its terminal (a
  // full pty would stop it), waking at every output or every few milliseconds.
  bool WaitUntil(const std::function<bool()>& done);
  void Observe();
  void Drain();

  PtyOptions options_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;  // the wait status, once exited_
  int master_ = -1;
  int fifo_ = -1;
  std::string screen_copy_;
  std::string fifo_path_;
  std::string output_;
  std::vector<std::string> seen_;
};

}  // namespace e2e_support
