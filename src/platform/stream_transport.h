// Stream sockets and pipes as the far end: the door's standard input and
// output, a descriptor the BBS hands over, a connection to the BBS's port,
// and a caller's socket accepted by a listen binding.
#pragma once

#include <memory>
#include <string>

#include "platform/transport.h"

namespace platform {

// stdio and fd:N: descriptors the transport does not own. A socket is used as
// it is; anything else is made non-blocking, a tty raw; both are put back.
std::unique_ptr<Transport> OpenDescriptors(int in_fd, int out_fd, const TransportBinding& bound, Uart& uart,
                                           std::string& error);
// tcp:HOST:PORT: connects (a hang-up signal ends the wait).
std::unique_ptr<Transport> OpenTcpConnection(const TransportBinding& bound, Uart& uart, std::string& error);
// A connected socket the transport then owns.
std::unique_ptr<Transport> AdoptSocket(int fd, const TransportBinding& bound, Uart& uart);

}  // namespace platform
