// A serial device as the far end (a /dev/... binding): raw mode at the speed
// and format the board left, the UART's divisor latch and line control set
// from them and carried back to the device when the driver changes them, the
// UART's DTR and RTS driven on the device's lines, its CTS, DSR, RI and DCD
// read into the UART's modem status, and a break sent as a break.
//
// CRTSCTS stays off and CLOCAL on: the driver does RTS/CTS flow control
// itself through the lines, and the kernel never hangs the descriptor up.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/transport.h"

namespace platform {

// What the far end asks of the device; the device's own ioctls, or a fake
// modem in a test.
class SerialDeviceControl {
 public:
  virtual ~SerialDeviceControl() = default;
  // TIOCMGET and TIOCMSET, in TIOCM_* bits; false when the device has no
  // modem lines (a pty) or the call fails.
  virtual bool GetModemBits(int& bits) = 0;
  virtual bool SetModemBits(int bits) = 0;
  // tcgetattr and tcsetattr (at once).
  virtual bool GetMode(termios& mode) = 0;
  virtual bool SetMode(const termios& mode) = 0;
  // tcsendbreak: a break of the standard length, after what was written.
  virtual void SendBreak() = 0;
  // TIOCOUTQ: how many bytes written to the device have not yet left on the
  // line; false when the call fails.
  virtual bool OutputQueued(int& bytes) = 0;
};

// The ioctls of the open device `fd` (not owned).
std::unique_ptr<SerialDeviceControl> DeviceControlOf(int fd);

// The UART's side of a line's settings: its divisor latch (kBaudClock /
// divisor bps; 0 counts as 1) and LCR's format bits (Lcr::Format).
struct UartLineSettings {
  std::uint16_t divisor = kPowerOnDivisor;
  std::uint8_t format = Lcr::EightDataBits;
  bool operator==(const UartLineSettings&) const = default;
};

// The settings a device in `mode` runs at. A speed the divisor cannot make
// (above kBaudClock) gives the nearest divisor; B0 the power-on one.
UartLineSettings LineSettingsOf(const termios& mode);
// Puts `settings` into `mode`: the speed both ways, character size, stop bits
// and parity (mark and space as CMSPAR). A speed termios has no constant for
// (more than 1% from every one) gets the nearest it has; false then.
bool ApplyLineSettings(UartLineSettings settings, termios& mode);

// How many bytes may wait on a device in `mode` before the UART is told the
// line has no room: a few milliseconds of the line, and never less than a
// 16550A's FIFO and shift register. What waits there still reaches the modem
// after its CTS falls, so the mark is small; the transport refills the device
// as it drains, so below a few milliseconds the line would idle between refills.
std::size_t PaceMarkOf(const termios& mode);

// An open serial device's lines and mode, as the transport drives them. A
// device without modem lines (a pty) keeps DCD, DSR and CTS up and its outputs
// unchanged.
class SerialDeviceLine {
 public:
  // `name` is the device's path, for what it says on standard error.
  SerialDeviceLine(std::string name, std::unique_ptr<SerialDeviceControl> control);
  // Reads the modem lines as they are now.
  void Refresh();
  // As last read, in modem-status bits (Msr::Dcd, Dsr, Cts, Ri).
  std::uint8_t Levels() const { return levels_; }
  // Drives DTR and RTS as the UART's MCR has them.
  void SetOutputs(bool dtr, bool rts);
  // What the device runs at now; nothing when its mode cannot be read.
  std::optional<UartLineSettings> Settings();
  // Runs the device at the UART's settings; a speed it cannot do is kept at
  // the nearest it can, and standard error says so.
  void Apply(UartLineSettings settings);
  void SendBreak();
  // Bytes written that have not yet left on the line (0 when the device cannot
  // tell: a pty passes them on at once).
  std::size_t Queued();
  // PaceMarkOf the device's mode as last read or set.
  std::size_t PaceMark() const { return pace_mark_; }
  // How long the line takes to send `bytes` characters at its speed and format.
  std::chrono::microseconds SendTime(std::size_t bytes) const;

 private:
  void NoteMode(const termios& mode);

  std::string name_;
  std::unique_ptr<SerialDeviceControl> control_;
  bool has_lines_;
  std::size_t pace_mark_ = kTransmitFifoSize + 1;
  std::uint32_t chars_per_second_ = kBaudClock / 10;
  std::uint8_t levels_ = Msr::Dcd | Msr::Dsr | Msr::Cts;
};

// Plugs an open serial device into `uart`: `fd` carries the bytes (owned from
// here on), `line` its lines and mode. `saved_slot` puts the device's mode
// back at the end (-1: nothing to put back).
std::unique_ptr<Transport> MakeSerialDeviceTransport(Uart& uart, int fd, int saved_slot,
                                                     std::shared_ptr<SerialDeviceLine> line);

// Opens the device the binding names and plugs it into `uart`; nullptr and an
// error text when it cannot be opened or is no terminal.
std::unique_ptr<Transport> OpenSerialDevice(const TransportBinding& bound, Uart& uart, std::string& error);

}  // namespace platform
