#include "platform/stream_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/descriptor_transport.h"
#include "platform/terminal_mode.h"
#include "platform/transport_internal.h"

namespace platform {
namespace {

constexpr int kConnectTimeoutMs = 30000;

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

// A descriptor the transport does not own: a socket is used as it is (every
// call says MSG_DONTWAIT); anything else is made non-blocking, and a tty is
// put in raw mode; both are recorded to be put back.
bool PrepareDescriptor(int fd, bool set_raw, Endpoint& ep, std::string& error) {
  if (IsSocket(fd)) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    error = ErrnoText("descriptor " + std::to_string(fd));
    return false;
  }
  termios mode{};
  const bool raw = set_raw && ::isatty(fd) != 0 && ::tcgetattr(fd, &mode) == 0;
  const int slot = SaveDescriptor(fd, raw ? &mode : nullptr, &flags);
  if (slot < 0) {
    error = "too many descriptors bound";
    return false;
  }
  ep.saved_slots.push_back(slot);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = ErrnoText("descriptor " + std::to_string(fd));
    return false;
  }
  if (raw) {
    const termios raw_mode = RawTerminalMode(mode);
    ::tcsetattr(fd, TCSANOW, &raw_mode);
  }
  return true;
}

int ConnectTo(const TransportBinding& bound, std::string& error) {
  AddressList list;
  if (!Resolve(bound, false, list, error)) return -1;
  error = "cannot connect to " + AddressText(bound);
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, kConnectTimeoutMs)) {
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0) errno = so_error;
      connected = so_error == 0;
    }
    if (connected) {
      NoDelay(fd);
      return fd;
    }
    error = ErrnoText("cannot connect to " + AddressText(bound));
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::unique_ptr<Transport> OpenDescriptors(int in_fd, int out_fd, const TransportBinding& bound, Uart& uart,
                                           std::string& error) {
  for (int fd : {in_fd, out_fd}) {
    if (::fcntl(fd, F_GETFD) < 0) {
      error = ErrnoText("descriptor " + std::to_string(fd));
      return nullptr;
    }
  }
  Endpoint ep;
  ep.in_fd = in_fd;
  ep.out_fd = out_fd;
  ep.in_socket = IsSocket(in_fd);
  ep.out_socket = IsSocket(out_fd);
  // A board's TCP socket sends each small write (an acknowledgement) at once.
  if (ep.out_socket) NoDelay(out_fd);
  if (bound.telnet && !(ep.in_socket && ep.out_socket)) {
    error = "telnet needs a socket";
    return nullptr;
  }
  const bool ok = PrepareDescriptor(in_fd, true, ep, error) &&
                  (out_fd == in_fd || PrepareDescriptor(out_fd, !SameTerminal(in_fd, out_fd), ep, error));
  if (!ok) {
    for (auto it = ep.saved_slots.rbegin(); it != ep.saved_slots.rend(); ++it) RestoreDescriptor(*it);
    return nullptr;
  }
  return MakeDescriptorTransport(uart, std::move(ep), bound.telnet);
}

std::unique_ptr<Transport> OpenTcpConnection(const TransportBinding& bound, Uart& uart, std::string& error) {
  const int fd = ConnectTo(bound, error);
  return fd >= 0 ? AdoptSocket(fd, bound, uart) : nullptr;
}

std::unique_ptr<Transport> AdoptSocket(int fd, const TransportBinding& bound, Uart& uart) {
  Endpoint ep;
  ep.in_fd = ep.out_fd = fd;
  ep.in_socket = ep.out_socket = true;
  ep.owned = true;
  return MakeDescriptorTransport(uart, std::move(ep), bound.telnet);
}

}  // namespace platform
