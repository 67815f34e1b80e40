/*
 * Runs programs as child processes for the tests and watches them until a condition holds or time
 * runs out. The environment and argument helpers prepare what execve needs; a child then starts
 * either on given descriptors or, through PtyProcess, on a new pty. In PtyProcess the public waits
 * all go through WaitUntil, which empties the terminal, records the screen if asked, and tests the
 * condition. Start must come before the waits, because they use the master descriptor, process id
 * and paths it sets.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "support/temp_dir.h"

extern char** environ;

namespace e2e_support {

namespace fs = std::filesystem;

std::string BuildDir() {
  const char* build = std::getenv("TOLVANE_BUILD_DIR");
  return build == nullptr ? std::string() : std::string(build);
}

namespace {
std::string Built(const std::string& path) { return BuildDir().empty() ? std::string() : BuildDir() + path; }
}  // namespace

std::string DoorBinary() { return Built("/src/door/core/tolvn"); }
std::string DszBinary() { return Built("/src/tools/dsz/dsz"); }
std::string DrevikBinary() { return Built("/src/fill/drevik"); }

fs::path DemoDir() { return fs::path(__FILE__).parent_path() / "../../demo"; }

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added,
                                          const std::function<bool(const char* entry)>& drop) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    // An empty `drop`, the default, has to be tested before the call, since calling an empty
    // std::function throws.
    if (std::strncmp(*e, "TOLVN_", 6) == 0 || (drop && drop(*e))) continue;
    environment.emplace_back(*e);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

namespace {
// An entry without "=" is its own name: find gives npos and substr then takes the whole string.
std::string VariableName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }
}  // namespace

std::vector<std::string> ChildEnvironmentSetting(const std::vector<std::string>& added,
                                                 const std::function<bool(const char* entry)>& drop) {
  // With "TZ=TST3" added, the set holds "TZ" and an inherited "TZ=UTC" is left out. Were both
  // passed on, the inherited one would come first, where getenv usually finds it.
  std::set<std::string> overridden;
  for (const std::string& e : added) overridden.insert(VariableName(e));
  return ChildEnvironment(added, [&](const char* entry) {
    return (drop && drop(entry)) || overridden.count(VariableName(entry)) != 0;
  });
}

// The pointers lead into the strings' own buffers, so `strings` must outlive them and stay
// unchanged until execve has been called.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> SplitCrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\nb\r\nc" gives "a" and "b": `start` moves from 0 to 3 to 6, and no line end follows the
  // "c".
  for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

pid_t SpawnOnDescriptors(std::vector<std::string> args, const std::string& dir, std::vector<std::string> environment,
                         int stdin_fd, int stdout_fd, const std::string& stderr_path, bool controlling_tty) {
  // Both arrays are built before fork, so the child has no memory to allocate between fork and
  // execve.
  std::vector<char*> envp = CStrings(environment);
  std::vector<char*> argv = CStrings(args);
  const pid_t pid = fork();
  if (pid == 0) {
    // setsid comes first because only a session leader can take a controlling terminal. The exit
    // codes tell the failures apart: 125 for the terminal, 126 for descriptors or directory, 127
    // for execve.
    if (controlling_tty && (setsid() < 0 || ioctl(stdin_fd, TIOCSCTTY, 0) != 0)) _exit(125);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(stdin_fd, STDIN_FILENO) < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    // This must follow the dup2 calls: by now descriptors 0 to 2 hold their own copies, so the
    // originals can go.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv.front(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

namespace {
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}
}  // namespace

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  // Closing the socket gives the port up again, so the number returned is not reserved.
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

int TryConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(port);
  // The caller owns the connected socket and has to close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// --- PtyProcess ------------------------------------------------------------------

PtyProcess::PtyProcess(PtyOptions options) : options_(std::move(options)) {}

PtyProcess::~PtyProcess() {
  // Once the program has been reaped its process id may belong to another process, so kill is
  // skipped then. The waitpid after the kill keeps a zombie from staying behind.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (fifo_ >= 0) close(fifo_);
}

void PtyProcess::Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                       std::vector<std::string> environment, const std::string& screen_copy,
                       const std::string& fifo) {
  screen_copy_ = screen_copy;
  fifo_path_ = fifo;
  std::vector<char*> envp = CStrings(environment);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv = CStrings(argv_text);

  int slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, &size), 0);
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    close(master_);
    // login_tty starts a new session, makes the slave its controlling terminal and puts it on
    // descriptors 0 to 2.
    if (login_tty(slave) != 0 || chdir(dir.c_str()) != 0) _exit(126);
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its limit again.
    const rlimit file_size{options_.file_size_limit, options_.file_size_limit};
    if (options_.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held its own slave descriptor, the master would not report that the program's
  // side had closed.
  close(slave);
  // Drain reads until nothing is left; on a blocking master that last read would hang the test.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

bool PtyProcess::WaitForScreen(const std::vector<std::string>& present, const std::vector<std::string>& absent) {
  return WaitUntil([&] {
    // The copy is read once per attempt, so `present` and `absent` are judged against the same
    // screen.
    const std::string screen = Screen();
    for (const std::string& text : present) {
      if (screen.find(text) == std::string::npos) return false;
    }
    for (const std::string& text : absent) {
      if (screen.find(text) != std::string::npos) return false;
    }
    return true;
  });
}

bool PtyProcess::WaitForScreenWhere(const std::function<bool(const std::string&)>& accepts) {
  return WaitUntil([&] { return accepts(Screen()); });
}

std::string PtyProcess::Screen() const { return testing_support::ReadFile(screen_copy_); }

const std::string& PtyProcess::TerminalOutput() {
  // The reference is to the live buffer, which later waits extend; copy it to compare output
  // before and after a step.
  Drain();
  return output_;
}

bool PtyProcess::SawOnScreen(std::string_view text) const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [&](const std::string& screen) { return screen.find(text) != std::string::npos; });
}

void PtyProcess::Type(std::string_view keys) {
  ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void PtyProcess::SendFifoLine(const std::string& line) {
  if (fifo_ < 0) {
    ASSERT_TRUE(WaitUntil([&] {
      // A non-blocking open for writing fails while no process has the FIFO open for reading, so
      // retrying it waits for the program. The descriptor is then kept for later lines, as closing
      // it could show the reader an end of file.
      fifo_ = open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fifo_ >= 0;
    })) << options_.name
        << " never opened the key FIFO";
  }
  const std::string text = line + "\n";
  ASSERT_EQ(write(fifo_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

int PtyProcess::WaitForExit() {
  // The status kept when the program was reaped, by this wait or an earlier
  // one, so every wait for the exit gives the real exit code.
  const bool ended = WaitUntil([&] { return !Running(); });
  // A program ended by a signal has no exit code and also gives -1; WaitForEnd returns the raw
  // status, in which the signal can be seen.
  if (!ended || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::optional<int> PtyProcess::WaitForEnd() {
  if (!WaitUntil([&] { return !Running(); })) return std::nullopt;
  return status_;
}

termios PtyProcess::TerminalMode() const {
  // The master reports the mode of its terminal, the program's side.
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

bool PtyProcess::Running() {
  // A child can be reaped once. Another waitpid would fail and make the program look as if it were
  // still running, so `exited_` settles the answer.
  if (exited_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

bool PtyProcess::WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Drain();
    // Recording comes before the test, so a screen that changes again soon after is already kept.
    if (options_.keep_output) Observe();
    if (done()) return true;
    if (options_.stop_waits_at_exit && exited_) return false;
    pollfd fd{master_, POLLIN, 0};
    // Output wakes the poll early; a change to the screen copy file does not, so the wait is cut
    // off after 20 ms to look again.
    poll(&fd, 1, 20);
  }
  // One last test after the deadline counts a change that came during the final poll.
  Drain();
  return done();
}

void PtyProcess::Observe() {
  if (screen_copy_.empty()) return;
  std::string screen = Screen();
  // Only repeats in a row are dropped: screens A, A, B, A are kept as A, B, A.
  if (seen_.empty() || seen_.back() != screen) seen_.push_back(std::move(screen));
}

void PtyProcess::Drain() {
  char buffer[4096];
  // Output is read even when it is not kept, because a full pty would block the program. The loop
  // ends at 0 or an error, such as EAGAIN when nothing is waiting.
  for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) {
    if (options_.keep_output) output_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace e2e_support
