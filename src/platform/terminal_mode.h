// The raw mode every terminal the programs drive is put in: the SysOp's
// display and a caller's tty. Bytes pass unchanged both ways; no echo, no line
// editing, no signals or flow control from keys (Ctrl-C, Ctrl-S, Ctrl-Z are keys).
#pragma once

#include <termios.h>

namespace platform {

inline termios RawTerminalMode(termios mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

}  // namespace platform
