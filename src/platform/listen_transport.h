// A listening socket as the far end (listen:HOST:PORT, for testing): the
// transport waits for one caller and then talks to that caller's socket.
#pragma once

#include <memory>
#include <string>

#include "platform/transport.h"

namespace platform {

// Listens at the binding's address until the first caller comes (or a
// hang-up signal ends the wait), then stops listening.
std::unique_ptr<Transport> OpenListeningCaller(const TransportBinding& bound, Uart& uart, std::string& error);

}  // namespace platform
