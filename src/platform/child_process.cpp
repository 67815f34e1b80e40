#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/dos_path.h"
#include "platform/idle.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kQuote = '"';
constexpr char kPathListSeparator = ':';
constexpr char kHostSeparator = '/';
constexpr char kDosSeparator = '\\';
constexpr char kDriveMark = ':';
constexpr int kFirstFreeFd = 3;  // above standard input, output and error
constexpr const char* kNullDevice = "/dev/null";
constexpr std::string_view kDosProgramExtensions[] = {".COM", ".EXE"};
constexpr int kSignalExitBase = 128;

// Reading the pseudo-terminal: bytes per read, and reads per wake-up so that
// a child writing without pause cannot keep the other devices waiting.
constexpr std::size_t kPtyChunk = 4096;
constexpr int kPtyReadsPerWake = 16;
// After the program exited: how long output from processes it left behind is
// still taken while it keeps coming, and the most that is waited for it. Real
// time, since the kernel's delivery of the last bytes does not follow a test clock.
constexpr std::chrono::milliseconds kDrainQuiet{100};
constexpr std::chrono::milliseconds kDrainLimit{1000};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool HasDirectoryPart(std::string_view name) {
  return name.find(kHostSeparator) != std::string_view::npos || name.find(kDosSeparator) != std::string_view::npos ||
         (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == kDriveMark);
}

// The name without a trailing .COM or .EXE (any case) on its last component;
// the name itself when it has neither.
std::string WithoutDosExtension(std::string_view name) {
  for (std::string_view ext : kDosProgramExtensions) {
    if (name.size() <= ext.size()) continue;
    const std::string_view tail = name.substr(name.size() - ext.size());
    const bool same =
        std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) { return UpperAscii(a) == b; });
    const char before = name[name.size() - ext.size() - 1];
    if (same && before != kHostSeparator && before != kDosSeparator)
      return std::string(name.substr(0, name.size() - ext.size()));
  }
  return std::string(name);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::vector<std::string> SearchDirectories() {
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(size);
    if (size > 0) {
      ::confstr(_CS_PATH, path.data(), size);
      path.pop_back();  // the terminating NUL
    }
  }
  std::vector<std::string> dirs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(kPathListSeparator, start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    dirs.push_back(dir.empty() ? "." : dir);  // an empty entry is the current directory
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dirs;
}



// argv or envp for posix_spawn: pointers into `strings`, NULL-terminated.
std::vector<char*> PointerList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}


// Spawn attributes every child gets: all signals at their defaults (a signal
// this program ignores, such as SIGPIPE, would otherwise stay ignored across
// exec) and nothing blocked.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_session) {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts the child; the spawn error (0 when it started).
int Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, pid_t& pid) {
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env;
  std::vector<char*> argv = PointerList(argv_strings);
  std::vector<char*> envp = PointerList(env_strings);
  return ::posix_spawn(&pid, path.c_str(), actions, attr, argv.data(), envp.data());
}

// Wakes Idle when the child has ended (a pidfd turns readable then); without
// one the wait notices the end at the next tick.
class ChildExit final : public IdleSource {
 public:
  explicit ChildExit(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) { AddIdleSource(this); }
  ~ChildExit() override {
    RemoveIdleSource(this);
    if (fd_ >= 0) ::close(fd_);
  }
  ChildExit(const ChildExit&) = delete;
  ChildExit& operator=(const ChildExit&) = delete;
  int PollFd() const override { return fd_; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short) override {}

 private:
  int fd_;
};

// The exit code of the child, waited for through Idle.
int WaitThroughIdle(pid_t pid) {
  const ChildExit exit_watch(pid);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCodeOf(status);
    if (r < 0 && errno != EINTR) return 0;
    Idle();
  }
}

// SIGINT and SIGQUIT ignored for the life of the object, then as they were.
class InterruptSignalsIgnored {
 public:
  InterruptSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved_int_);
    ::sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~InterruptSignalsIgnored() {
    ::sigaction(SIGINT, &saved_int_, nullptr);
    ::sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  InterruptSignalsIgnored(const InterruptSignalsIgnored&) = delete;
  InterruptSignalsIgnored& operator=(const InterruptSignalsIgnored&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

// A descriptor kept above the standard ones and closed on exec, so the file
// actions that put it on 1 and 2 are plain dup2 calls and no other child
// inherits it.
int PrivateFd(int fd) {
  if (fd >= kFirstFreeFd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  ::close(fd);
  return moved;
}

// The master side of the child's pseudo-terminal, read whenever Idle wakes.
class PtyReader : public IdleSource {
 public:
  PtyReader(int master, const std::function<void(std::uint8_t)>& output) : master_(master), output_(output) {}

  int PollFd() const override { return closed_ ? -1 : master_; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short revents) override {
    if (revents != 0) ReadAvailable();
  }

  // Reads what is there without waiting; true when anything came.
  bool ReadAvailable() {
    bool got = false;
    for (int i = 0; i < kPtyReadsPerWake && !closed_; ++i) {
      std::array<std::uint8_t, kPtyChunk> buffer{};
      const ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) {
        got = true;
        for (ssize_t k = 0; k < n; ++k) output_(buffer[static_cast<std::size_t>(k)]);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closed_ = true;  // EIO once every holder of the slave closed it: the normal end
    }
    return got;
  }
  bool Closed() const { return closed_; }

 private:
  int master_;
  const std::function<void(std::uint8_t)>& output_;
  bool closed_ = false;
};

}  // namespace

DosError DosErrorForErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
      return DosError::AccessDenied;
    case EMFILE:
    case ENFILE:
      return DosError::TooManyOpenFiles;
    default:
      return DosError::FileNotFound;
  }
}

DosError LocateProgram(const std::string& program, std::string& path) {
  path = FindProgram(program);
  if (!path.empty()) return DosError::None;
  if (!HasDirectoryPart(program)) return DosError::FileNotFound;
  const HostPath resolved = ResolveDosPath(program);
  struct stat st {};
  if (resolved.ok() && ::stat(resolved.path.c_str(), &st) == 0) return DosError::AccessDenied;
  return DosError::FileNotFound;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  return 0;
}

int SpawnWithDescriptors(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd, bool new_session,
                         int& pid) {
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in_fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);
  const SpawnAttributes attributes(new_session);
  pid_t child = 0;
  const int error = Spawn(path, args, env, actions.get(), attributes.get(), child);
  pid = child;
  return error;
}

std::string QuoteArgument(std::string_view argument) {
  if (argument.find_first_of(" \t") == std::string_view::npos) return std::string(argument);
  return std::string(1, kQuote) + std::string(argument) + std::string(1, kQuote);
}

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (char c : command_line) {
    if (c == kQuote) {
      quoted = !quoted;
      in_argument = true;
    } else if (IsBlank(c) && !quoted) {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else {
      current.push_back(c);
      in_argument = true;
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

std::string FindProgram(std::string_view name) {
  if (name.empty()) return {};
  if (HasDirectoryPart(name)) {
    std::vector<std::string> candidates;
    AddOnce(candidates, std::string(name));
    AddOnce(candidates, WithoutDosExtension(name));
    for (const std::string& candidate : candidates) {
      const HostPath resolved = ResolveDosPath(candidate);
      if (resolved.ok() && IsExecutableFile(resolved.path)) return resolved.path;
    }
    return {};
  }
  std::vector<std::string> forms;
  AddOnce(forms, std::string(name));
  AddOnce(forms, Lowered(name));
  AddOnce(forms, WithoutDosExtension(name));
  AddOnce(forms, Lowered(WithoutDosExtension(name)));
  const std::vector<std::string> dirs = SearchDirectories();
  for (const std::string& form : forms) {
    for (const std::string& dir : dirs) {
      std::string candidate = dir;
      if (candidate.back() != kHostSeparator) candidate.push_back(kHostSeparator);
      candidate += form;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return {};
}

ChildResult RunChildOnTerminal(const ChildTerminal& terminal, const std::string& program,
                               const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string path;
  if (const DosError error = LocateProgram(program, path); error != DosError::None) return {error, 0};
  // tcgetsid answers only for this process's own controlling terminal.
  const bool own_terminal = ::tcgetsid(terminal.input_fd) == ::getsid(0);
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), terminal.input_fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), terminal.output_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), terminal.output_fd, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), kFirstFreeFd);
  const SpawnAttributes attributes(!own_terminal);
  std::optional<InterruptSignalsIgnored> ignored;
  if (own_terminal) ignored.emplace();
  pid_t pid = 0;
  if (const int error = Spawn(path, args, env, actions.get(), attributes.get(), pid); error != 0) {
    return {DosErrorForErrno(error), 0};
  }
  return {DosError::None, WaitThroughIdle(pid)};
}

ChildResult RunChildOnPty(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::function<void(std::uint8_t)>& output,
                          PtySize size) {
  std::string path;
  if (const DosError error = LocateProgram(program, path); error != DosError::None) return {error, 0};

  int master = -1;
  int slave = -1;
  winsize window{};
  window.ws_row = size.rows;
  window.ws_col = size.columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &window) != 0) return {DosErrorForErrno(errno), 0};
  master = PrivateFd(master);
  slave = PrivateFd(slave);
  if (master < 0 || slave < 0) {
    const int error = errno;
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    return {DosErrorForErrno(error), 0};
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), slave, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), slave, STDERR_FILENO);
  const SpawnAttributes attributes(true);
  pid_t pid = 0;
  const int spawn_error = Spawn(path, args, env, actions.get(), attributes.get(), pid);
  ::close(slave);  // the child holds the only slave now, so its exit ends the master's input
  if (spawn_error != 0) {
    ::close(master);
    return {DosErrorForErrno(spawn_error), 0};
  }

  PtyReader reader(master, output);
  AddIdleSource(&reader);
  int status = 0;
  bool exited = false;
  using RealClock = std::chrono::steady_clock;
  RealClock::time_point drain_limit{};
  RealClock::time_point drain_until{};
  for (;;) {
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        exited = true;
        drain_limit = RealClock::now() + kDrainLimit;
        drain_until = RealClock::now() + kDrainQuiet;
      }
    }
    if (exited) {
      if (reader.ReadAvailable()) drain_until = std::min(drain_limit, RealClock::now() + kDrainQuiet);
      if (reader.Closed() || RealClock::now() >= drain_until) break;
    }
    Idle();
  }
  RemoveIdleSource(&reader);
  ::close(master);
  return {DosError::None, ExitCodeOf(status)};
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace platform
