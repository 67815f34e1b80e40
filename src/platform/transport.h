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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/idle.h"
#include "platform/uart.h"

namespace platform {

struct TransportSpec {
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
std::optional<TransportSpec> ParseTransportSpec(std::string_view text);
// TOLVN_COM<n>, or the default "stdio".
std::string TransportSettingFor(int com_number);

// Connects a UART's far end to the host. Reading stops while the UART is not
// ready (RTS low or its FIFO full); output is gathered and written at Idle or
// when a few kilobytes are waiting, never a system call per byte; a write that
// would block keeps the rest and holds CTS low until the peer drains it. EOF or
// an error on the connection drops DCD ("carrier lost"); DTR dropped by the
// program hangs up.
//
// Modem inputs: DCD and DSR while connected; CTS while the gathered output
// takes more (also after the carrier is lost, when output is dropped unsent, so
// the driver never stalls). A device adds its own DCD, DSR, CTS and RI.
//
// A tty on stdio, fd or a device is in raw mode while bound, and every
// descriptor changed is put back when the transport goes, at the exit chain
// and on a fatal signal.
class Transport : public UartFarEnd, public IdleSource {
 public:
  ~Transport() override = default;
  virtual bool Connected() const = 0;
};

// Opens the binding (a listen binding waits for its caller here) and plugs it
// into `uart`. Returns nullptr and an error text when it cannot be opened.
std::unique_ptr<Transport> OpenTransport(const TransportSpec& bound, Uart& uart, std::string& error);

// SIGHUP and SIGTERM: how a BBS ends a door whose caller hung up. After
// InstallHangUpSignals they drop the carrier of every transport at the next
// check point (Idle wakes for them). SIGPIPE is ignored, so a vanished peer
// is an error on the connection.
void InstallHangUpSignals();
bool HangUpSignalled();

}  // namespace platform
