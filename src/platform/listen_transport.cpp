#include "platform/listen_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/stream_transport.h"
#include "platform/transport_internal.h"

namespace platform {
namespace {

constexpr int kListenBacklog = 1;

// Listens at the address, takes the first caller and stops listening.
int AcceptOne(const TransportBinding& bound, std::string& error) {
  AddressList list;
  if (!Resolve(bound, true, list, error)) return -1;
  int listener = -1;
  error = "cannot listen at " + AddressText(bound);
  for (const addrinfo* a = list.head; a != nullptr && listener < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
      listener = fd;
    } else {
      error = ErrnoText("cannot listen at " + AddressText(bound));
      ::close(fd);
    }
  }
  if (listener < 0) return -1;
  int caller = -1;
  while (caller < 0) {
    if (!WaitFor(listener, POLLIN, -1)) {
      error = ErrnoText("no caller at " + AddressText(bound));
      break;
    }
    caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      error = ErrnoText("no caller at " + AddressText(bound));
      break;
    }
  }
  ::close(listener);
  if (caller >= 0) NoDelay(caller);
  return caller;
}

}  // namespace

std::unique_ptr<Transport> OpenListeningCaller(const TransportBinding& bound, Uart& uart, std::string& error) {
  const int fd = AcceptOne(bound, error);
  return fd >= 0 ? AdoptSocket(fd, bound, uart) : nullptr;
}

}  // namespace platform
