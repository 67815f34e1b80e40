// The far side of a COM port on this host: what TOLVN_COM<n> binds it to.
//   stdio             the door's standard input and output (the default)
//   fd:N              a socket or tty the BBS hands over as descriptor N
//   tcp:HOST:PORT     connect to a port the BBS opened
//   listen:HOST:PORT  wait for one caller (testing)
//   /dev/...          a serial device: raw mode, modem lines through ioctl, DTR drop hangs up
//   none              no UART at that address
// ",telnet" after a socket binding (stdio and fd:N when they are sockets, tcp,
// listen) adds telnet handling. ",8250b", ",16450", ",16550" or ",16550a"
// chooses the UART (16550A by default). Keywords are read in any case; HOST
// may be an IPv6 address in brackets ("[::1]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uart.h"

namespace platform {

struct TransportBinding {
  enum class Kind : std::uint8_t { Stdio, Fd, Tcp, Listen, Device, None };
  Kind kind = Kind::Stdio;
  int fd = -1;
  std::string host;
  std::uint16_t port = 0;
  std::string device;
  bool telnet = false;
  UartModel model = UartModel::Uart16550A;
};
// nullopt for a text that is no binding (the door reports it and treats the port as none).
std::optional<TransportBinding> ParseTransportBinding(std::string_view text);
// TOLVN_COM<n> when it is set and not empty.
std::optional<std::string> TransportSettingNamed(int com_number);
// TOLVN_COM<n>, or the default "stdio".
std::string TransportSettingFor(int com_number);

}  // namespace platform
