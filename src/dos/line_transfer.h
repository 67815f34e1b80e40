// Transfer programs on the caller's line: while one runs, the caller's bytes
// go straight between the COM port's transport and the program, past the
// emulated UART and the serial driver.
#pragma once

#include <cstdint>
#include <string>

namespace dos {

struct LineTransfer {
  std::uint16_t error = 0;    // DOS error when the program could not be started (2: not found), else 0
  int exit_code = -1;         // the program's exit code when it ran
  bool carrier_lost = false;  // the line dropped while it ran; the program was ended
};

// Runs `program` with `command_line` (split into arguments, never through a
// shell) with its standard input and output one end of a socket pair that is
// pumped to and from the transport of COM port `com_number` (telnet escaping
// kept on a telnet line: 0xFF doubled out, IAC IAC collapsed in, commands
// answered as before). Its standard error is shown in the console rectangle
// left..right, top..bottom (1-based) in `attribute`. Output the door gathered
// for the caller is written first; bytes the caller sends while the program
// runs are the program's. Carrier loss (the peer gone, a hang-up signal) ends
// the program. The serial driver's interrupt vectors are the caller's
// business: it hands them back before and takes them over after.
LineTransfer RunOnCallerLine(int com_number, const std::string& program, const std::string& command_line, int left,
                             int top, int right, int bottom, std::uint8_t attribute);

}  // namespace dos
