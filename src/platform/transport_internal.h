// What the far ends of a transport share among themselves; no file outside
// the transport's own includes it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/signal_restore.h"
#include "platform/transport_binding.h"

namespace platform {

// Set by SIGHUP and SIGTERM once InstallHangUpSignals has run.
extern volatile std::sig_atomic_t g_hang_up_signalled;

// Waits for `fd` to report `events`, or for a hang-up signal; false with
// errno set (ETIMEDOUT, EINTR) when it does not come.
bool WaitFor(int fd, short events, int timeout_ms);

inline std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Descriptors as they were found: put back when the transport goes, at the
// exit chain and from a signal that ends the program.

// Saves what `fd` is now; -1 when no more can be held.
inline int SaveDescriptor(int fd, const termios* mode, const int* flags) {
  return HoldTerminal({.fd = fd, .mode = mode, .flags = flags, .output_fd = -1, .leave = {}});
}

inline void RestoreDescriptor(int slot) { RestoreTerminal(slot); }

// The addresses a tcp or listen binding names.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

inline bool Resolve(const TransportBinding& bound, bool passive, AddressList& list, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string port = std::to_string(bound.port);
  const int rc = ::getaddrinfo(bound.host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) {
    error = bound.host + ": " + ::gai_strerror(rc);
    return false;
  }
  return true;
}

inline std::string AddressText(const TransportBinding& bound) {
  return bound.host + ":" + std::to_string(bound.port);
}

inline void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace platform
