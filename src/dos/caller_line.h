// The caller's line as the door sets it up: the COM port bound to its host
// transport, and the board's hang-up signals. The door reaches the host's COM
// port binding only through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com_ports.h"
#include "platform/transport.h"
#include "platform/transport_binding.h"

namespace dos {

// Takes SIGHUP and SIGTERM as carrier loss from now on, then binds COM<n> to
// what TOLVN_COM<n> names, or when it names nothing to `board_line` (the line
// the board handed over, as a binding text; empty: stdio). False with `error`
// set when the binding fails.
inline bool BindCallerLine(int com_number, std::string_view board_line, std::string& error) {
  platform::InstallHangUpSignals();
  platform::SetComPortFallback(com_number, board_line);
  return platform::BindComPort(com_number, error);
}

// TOLVN_COM<n> names the port's line: what the board hands over is not used.
inline bool CallerLineNamedBySysOp(int com_number) { return platform::TransportSettingNamed(com_number).has_value(); }

// Why the descriptor a board hands over cannot carry the call; empty when it can.
inline std::string BoardDescriptorUnfit(int fd, bool telnet) { return platform::DescriptorUnfitForLine(fd, telnet); }

// The line is the door's own standard input and output.
inline bool CallerLineOnStdio(int com_number) { return platform::ComPortOnStdio(com_number); }

// Asks a telnet client on COM<n> for its terminal type; false when the line
// has no telnet (or no transport) to ask.
inline bool AskCallerTerminalType(int com_number) {
  platform::Transport* transport = platform::ComPortTransport(com_number);
  return transport != nullptr && transport->AskTerminalType();
}

// The terminal type the caller's client named: nullopt while awaited, empty
// when none was named.
inline std::optional<std::string> CallerTerminalType(int com_number) {
  const platform::Transport* transport = platform::ComPortTransport(com_number);
  return transport != nullptr ? transport->TerminalType() : std::string();
}

// The board has signalled that the caller hung up.
inline bool LineHungUp() { return platform::HangUpSignalled(); }

}  // namespace dos
