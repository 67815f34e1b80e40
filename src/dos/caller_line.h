// The caller's line as the door sets it up: the COM port bound to its host
// transport, and the board's hang-up signals. The door reaches the host's COM
// port binding only through here.
#pragma once

#include <string>

#include "platform/com_ports.h"
#include "platform/transport.h"

namespace dos {

// Takes SIGHUP and SIGTERM as carrier loss from now on, then binds COM<n> to
// what TOLVN_COM<n> names; false with `error` set when the binding fails.
inline bool BindCallerLine(int com_number, std::string& error) {
  platform::InstallHangUpSignals();
  return platform::BindComPort(com_number, error);
}

// The line is the door's own standard input and output.
inline bool CallerLineOnStdio(int com_number) { return platform::ComPortOnStdio(com_number); }

// The board has signalled that the caller hung up.
inline bool LineHungUp() { return platform::HangUpSignalled(); }

}  // namespace dos
