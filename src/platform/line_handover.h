// The caller's line handed to a transfer program past the UART. The program's
// standard input and output are one end of a socket pair; this module pumps
// the other end to and from the transport's descriptors (telnet escaping kept
// on a telnet line, in bulk), so the program talks to the caller as if it
// owned the serial port. On a plain socket line (no telnet, not a device)
// with nothing read ahead the program gets the socket itself, so no other
// process delays its blocks or the caller's acknowledgements; the line is
// then only watched for the caller going, and when the program has exited
// whatever of its process group is left is killed, so nothing keeps the
// line. Its standard error is a pipe whose bytes go to the caller's
// `error_output` (the local screen), never to the caller.
//
// Order on the line: output the transport had gathered for the peer goes out
// first, then the program's. Data the transport had read but the UART had not
// taken is the program's; what the program never took goes back to the UART,
// and so does every byte the peer sends after the run. Nothing reaches the
// UART while the program runs.
//
// The program ends on its own, or is ended when the carrier goes (end of
// input or an error on the line, a hang-up signal, DCD dropped on a device):
// SIGTERM to its process group, SIGKILL after a short grace. The transport
// then shows the loss to the UART as it always does. Every wait goes through
// Idle, so the display and the other devices are served while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos_error.h"
#include "platform/transport.h"

namespace platform {

struct [[nodiscard]] HandoverResult {
  // Not started: 2 not found (or not startable), 5 not executable, 6 no line
  // to hand over (no transport, or its carrier already gone).
  DosError error = DosError::None;
  int exit_code = -1;         // the program's exit code (128 + signal when a signal ended it)
  bool carrier_lost = false;  // the carrier dropped while it ran, and it was ended
};

// Receives the program's standard error, byte by byte, as it comes.
using ErrorOutput = std::function<void(std::uint8_t)>;

// Runs `program` (found as FindProgram finds it) with `args` (argv[1..]) and
// the environment `env` on the line of `transport`, and waits for it.
HandoverResult RunOnLine(Transport& transport, const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const ErrorOutput& error_output);

// The same on the transport bound to COM<n>.
HandoverResult RunOnComPort(int com_number, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const ErrorOutput& error_output);

}  // namespace platform
