#include "platform/signal_restore.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos_file.h"
#include "platform/dos_path.h"

namespace platform {
namespace {

// The tables the signal handler reads, and nothing else. A slot is filled
// before it is marked in use, and a terminal is put back before its slot is
// freed, so a signal at any moment finds each slot whole.
struct TerminalSlot {
  volatile sig_atomic_t in_use = 0;
  int fd = -1;
  bool has_mode = false;
  termios mode{};
  bool has_flags = false;
  int flags = 0;
  int output_fd = -1;
  std::array<char, kMostLeaveBytes> leave{};
  std::size_t leave_length = 0;
};
constexpr std::size_t kTerminalSlots = 32;
std::array<TerminalSlot, kTerminalSlots> g_terminals;

struct WorkFileSlot {
  volatile sig_atomic_t in_use = 0;
  std::array<char, PATH_MAX> path{};
};
constexpr std::size_t kWorkFileSlots = 8;
std::array<WorkFileSlot, kWorkFileSlots> g_work_files;

// The signals handled here. The first four are raised by the processor on a
// fault as well as sent; the last two only after InstallEndingSignals.
constexpr std::array<int, 9> kHandledSignals = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL, SIGABRT,
                                                SIGINT,  SIGQUIT, SIGTERM, SIGHUP};
constexpr std::size_t kProcessorFaults = 4;
constexpr std::size_t kFirstEndingSignal = 7;
std::array<struct sigaction, kHandledSignals.size()> g_previous{};
std::array<bool, kHandledSignals.size()> g_installed{};

constexpr std::size_t kAlternateStackSize = 64 * 1024;

void PutBack(const TerminalSlot& s) {
  if (s.output_fd >= 0 && s.leave_length > 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(s.output_fd, s.leave.data(), s.leave_length);
  }
  if (s.fd >= 0 && s.has_mode) ::tcsetattr(s.fd, TCSANOW, &s.mode);
  if (s.fd >= 0 && s.has_flags) ::fcntl(s.fd, F_SETFL, s.flags);
}

void PutBackEverything() {
  for (std::size_t i = kTerminalSlots; i-- > 0;) {
    TerminalSlot& s = g_terminals[i];
    if (s.in_use == 0) continue;
    s.in_use = 0;
    PutBack(s);
  }
  for (WorkFileSlot& w : g_work_files) {
    if (w.in_use == 0) continue;
    w.in_use = 0;
    ::unlink(w.path.data());
  }
}

std::size_t IndexOf(int number) {
  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    if (kHandledSignals[i] == number) return i;
  }
  return kHandledSignals.size();
}

void OnEndingSignal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  PutBackEverything();
  const std::size_t i = IndexOf(number);
  if (i < kHandledSignals.size()) ::sigaction(number, &g_previous[i], nullptr);
  // A fault raised by the processor happens again when the handler returns,
  // now reaching the previous handler; any other signal is raised again.
  const bool processor_fault = i < kProcessorFaults && info != nullptr && info->si_code > 0;
  if (!processor_fault) ::raise(number);
  errno = saved_errno;
}

// The handlers run on a stack of their own, so a terminal is given back even
// after a stack overflow (unless someone already set up such a stack).
void EnsureAlternateStack() {
  static bool done = false;
  if (done) return;
  done = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    static char alternate_stack[kAlternateStackSize];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
  }
}

void InstallHandlers(std::size_t end) {
  EnsureAlternateStack();
  struct sigaction action{};
  action.sa_sigaction = OnEndingSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // One ending signal at a time: a second waits until the first has ended the program.
  sigemptyset(&action.sa_mask);
  for (std::size_t i = kProcessorFaults; i < kHandledSignals.size(); ++i) sigaddset(&action.sa_mask, kHandledSignals[i]);
  for (std::size_t i = 0; i < end; ++i) {
    if (g_installed[i]) continue;
    g_installed[i] = true;
    ::sigaction(kHandledSignals[i], nullptr, &g_previous[i]);
    const bool ignored = g_previous[i].sa_handler == SIG_IGN && (g_previous[i].sa_flags & SA_SIGINFO) == 0;
    if (i >= kProcessorFaults && ignored) continue;
    ::sigaction(kHandledSignals[i], &action, nullptr);
  }
}

void InstallHoldHandlers() { InstallHandlers(kFirstEndingSignal); }

}  // namespace

int HoldTerminal(const HeldTerminal& terminal) {
  if (terminal.leave.size() > kMostLeaveBytes) return -1;
  InstallHoldHandlers();
  for (std::size_t i = 0; i < kTerminalSlots; ++i) {
    TerminalSlot& s = g_terminals[i];
    if (s.in_use != 0) continue;
    s.fd = terminal.fd;
    s.has_mode = terminal.mode != nullptr;
    if (terminal.mode != nullptr) s.mode = *terminal.mode;
    s.has_flags = terminal.flags != nullptr;
    if (terminal.flags != nullptr) s.flags = *terminal.flags;
    s.output_fd = terminal.output_fd;
    if (!terminal.leave.empty()) std::memcpy(s.leave.data(), terminal.leave.data(), terminal.leave.size());
    s.leave_length = terminal.leave.size();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.in_use = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void RestoreTerminal(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kTerminalSlots) return;
  TerminalSlot& s = g_terminals[static_cast<std::size_t>(slot)];
  if (s.in_use == 0) return;
  // Put back before the slot is freed: a signal meanwhile puts it back again.
  PutBack(s);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.in_use = 0;
}

void ReleaseTerminal(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kTerminalSlots) return;
  g_terminals[static_cast<std::size_t>(slot)].in_use = 0;
}

WorkFileHold::WorkFileHold(std::string_view path) {
  InstallHoldHandlers();
  const HostPath host = ResolveDosPath(path);
  if (!host.ok() || host.path.empty()) return;
  // The current directory may change while the file is held (after a shell).
  std::string full = host.path;
  if (full.front() != '/') {
    const std::string here = DosCurrentDir();
    if (here.empty()) return;
    full = here + "/" + full;
  }
  if (full.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < kWorkFileSlots; ++i) {
    WorkFileSlot& w = g_work_files[i];
    if (w.in_use != 0) continue;
    std::memcpy(w.path.data(), full.c_str(), full.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    w.in_use = 1;
    slot_ = static_cast<int>(i);
    return;
  }
}

void WorkFileHold::Release() {
  if (slot_ < 0) return;
  g_work_files[static_cast<std::size_t>(slot_)].in_use = 0;
  slot_ = -1;
}

void InstallEndingSignals() {
  InstallHandlers(kHandledSignals.size());
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace platform
