// Transfer programs on the caller's line: while one runs, the caller's bytes
// go straight between the COM port's transport and the program, past the
// emulated UART and the serial driver.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos_error.h"

namespace dos {

struct LineTransfer {
  // Why nothing ran, else 0: the program's DOS error (2 not found, 5 access
  // denied), 6 when the port has no line (unbound, bound to none, or the
  // carrier already gone), 99 (kBadWindow) for a bad rectangle.
  std::uint16_t error = 0;
  int exit_code = -1;         // the program's exit code when it ran
  bool carrier_lost = false;  // the line dropped while it ran; the program was ended
};

// The error of a port without a line.
constexpr std::uint16_t kNoLine = platform::Code(platform::DosError::InvalidHandle);

// Runs `program` with `command_line` (split into arguments, never through a
// shell) with its standard input and output one end of a socket pair that is
// pumped to and from the transport of COM port `com_number` (telnet escaping
// kept on a telnet line: 0xFF doubled out, IAC IAC collapsed in, commands
// answered as before). Its standard error is shown in the console rectangle
// left..right, top..bottom (1-based) in `attribute`. Output the door gathered
// for the caller is written first; bytes the caller sends while the program
// runs are the program's. Carrier loss (the peer gone, a hang-up signal) ends
// the program. The emulated UART and the serial driver see nothing of the
// line meanwhile, so their interrupt vectors stay as they are; what is still
// in the driver's transmit buffer is not sent first, so the caller lets it
// drain before.
LineTransfer RunOnCallerLine(int com_number, const std::string& program, const std::string& command_line, int left,
                             int top, int right, int bottom, std::uint8_t attribute);

// The same for a program run without a window (the external protocol): its
// standard error is shown on the whole screen in the console's current text
// attribute, from where the cursor is.
LineTransfer RunOnCallerLineFullScreen(int com_number, const std::string& program, const std::string& command_line);

}  // namespace dos
