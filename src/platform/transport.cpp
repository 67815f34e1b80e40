#include "platform/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/listen_transport.h"
#include "platform/serial_device_transport.h"
#include "platform/stream_transport.h"
#include "platform/transport_internal.h"

namespace platform {

// SIGHUP and SIGTERM: a flag, and a byte in a pipe that Idle polls, so a wait
// ends at once.

volatile std::sig_atomic_t g_hang_up_signalled = 0;

namespace {

int g_wake_read = -1;
int g_wake_write = -1;

void OnHangUpSignal(int) {
  const int saved_errno = errno;
  g_hang_up_signalled = 1;
  if (g_wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_write, &byte, 1);
  }
  errno = saved_errno;
}

class WakeSource final : public IdleSource {
 public:
  int PollFd() const override { return g_wake_read; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short revents) override {
    if ((revents & POLLIN) == 0) return;
    char sink[64];
    while (::read(g_wake_read, sink, sizeof sink) > 0) {
    }
  }
};

}  // namespace

bool WaitFor(int fd, short events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (g_hang_up_signalled != 0) {
      errno = EINTR;
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {g_wake_read, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, g_wake_read >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

std::unique_ptr<Transport> OpenTransport(const TransportBinding& bound, Uart& uart, std::string& error) {
  using Kind = TransportBinding::Kind;
  switch (bound.kind) {
    case Kind::Stdio:
      return OpenDescriptors(STDIN_FILENO, STDOUT_FILENO, bound, uart, error);
    case Kind::Fd:
      return OpenDescriptors(bound.fd, bound.fd, bound, uart, error);
    case Kind::Tcp:
      return OpenTcpConnection(bound, uart, error);
    case Kind::Listen:
      return OpenListeningCaller(bound, uart, error);
    case Kind::Device:
      return OpenSerialDevice(bound, uart, error);
    case Kind::None:
      break;
  }
  error = "no line";
  return nullptr;
}

void InstallHangUpSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read = fds[0];
    g_wake_write = fds[1];
    static auto* const wake = new WakeSource;  // never destroyed: the pipe outlives every wait
    AddIdleSource(wake);
  }
  struct sigaction action {};
  action.sa_handler = OnHangUpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool HangUpSignalled() { return g_hang_up_signalled != 0; }

}  // namespace platform
