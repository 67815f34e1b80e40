// A serial device as the far end (a /dev/... binding): raw mode at the speed
// it has, and its modem lines read and DTR set through ioctl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/transport.h"

namespace platform {

// The modem lines of an open serial device. A device that has none (a pty)
// keeps DCD, DSR and CTS up and DTR unchanged.
class SerialModemLines {
 public:
  explicit SerialModemLines(int fd);
  // Reads the lines as they are now.
  void Refresh();
  void SetDtr(bool on);
  // As last read, in modem-status bits (Msr::Dcd, Dsr, Cts, Ri).
  std::uint8_t Levels() const { return levels_; }

 private:
  int fd_;
  bool supported_;
  std::uint8_t levels_ = Msr::Dcd | Msr::Dsr | Msr::Cts;
};

// Opens the device the binding names and plugs it into `uart`; nullptr and an
// error text when it cannot be opened or is no terminal.
std::unique_ptr<Transport> OpenSerialDevice(const TransportBinding& bound, Uart& uart, std::string& error);

}  // namespace platform
