#include "platform/serial_device_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/descriptor_transport.h"
#include "platform/terminal_mode.h"
#include "platform/transport_internal.h"

namespace platform {

SerialModemLines::SerialModemLines(int fd) : fd_(fd) {
  int bits = 0;
  supported_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
}

void SerialModemLines::Refresh() {
  if (!supported_) return;
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return;
  std::uint8_t lines = 0;
  if ((bits & TIOCM_CAR) != 0) lines |= Msr::Dcd;
  if ((bits & TIOCM_DSR) != 0) lines |= Msr::Dsr;
  if ((bits & TIOCM_CTS) != 0) lines |= Msr::Cts;
  if ((bits & TIOCM_RNG) != 0) lines |= Msr::Ri;
  levels_ = lines;
}

void SerialModemLines::SetDtr(bool on) {
  if (!supported_) return;
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return;
  bits = on ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
  ::ioctl(fd_, TIOCMSET, &bits);
}

// A serial line: raw mode at the speed it has, the modem lines read by us
// (CLOCAL, so the kernel never hangs the descriptor up behind our back).
std::unique_ptr<Transport> OpenSerialDevice(const TransportBinding& bound, Uart& uart, std::string& error) {
  const int fd = ::open(bound.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(bound.device);
    return nullptr;
  }
  termios mode{};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &mode) != 0) {
    error = bound.device + ": not a terminal";
    ::close(fd);
    return nullptr;
  }
  const int slot = SaveDescriptor(fd, &mode, nullptr);
  if (slot < 0) {
    error = "too many descriptors bound";
    ::close(fd);
    return nullptr;
  }
  termios raw = RawTerminalMode(mode);
  raw.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &raw);
  Endpoint ep;
  ep.in_fd = ep.out_fd = fd;
  ep.owned = true;
  ep.device = true;
  ep.saved_slots.push_back(slot);
  return MakeDescriptorTransport(uart, std::move(ep), false);
}

}  // namespace platform
