// The transport over one or two descriptors, whatever far end opened them:
// output gathered and written in blocks, input fed to the UART as it takes it,
// the carrier, the hand-over to a transfer program, and the descriptors put
// back at the end.
#pragma once

#include <memory>
#include <vector>

#include "platform/transport.h"

namespace platform {

class SerialDeviceLine;

struct Endpoint {
  int in_fd = -1;
  int out_fd = -1;
  bool in_socket = false;
  bool out_socket = false;
  bool owned = false;   // closed with the transport (tcp, listen, device)
  std::shared_ptr<SerialDeviceLine> device;  // a serial line: its modem lines and mode
  std::vector<int> saved_slots;  // RestoreDescriptor puts each back, last first
};

// Plugs the endpoint into `uart`; the transport owns what the endpoint says.
std::unique_ptr<Transport> MakeDescriptorTransport(Uart& uart, Endpoint endpoint, bool telnet);

}  // namespace platform
