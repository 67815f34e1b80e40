// A modem a test plays on a serial device's far end: the lines (TIOCM_* bits:
// the transport drives DTR and RTS, the test CTS, DSR, DCD and RI), the
// device's mode and the breaks sent. The bytes go over a socketpair whose
// other end is `peer`; OpenFakeModemLine plugs the pair's first end into a UART.
// What the peer has not read yet is the device's output queue (TIOCOUTQ): the
// test reading the peer is the line sending.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/serial_device_transport.h"

namespace testing_support {

struct FakeModem {
  int bits = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;
  termios mode = EightBitsAt(B9600);
  int peer = -1;
  std::vector<int> breaks;  // at each break: how many bytes the peer could read

  static termios EightBitsAt(speed_t speed) {
    termios mode{};
    mode.c_cflag = CS8 | CLOCAL | CREAD;
    ::cfsetspeed(&mode, speed);
    return mode;
  }
  bool Sees(int bit) const { return (bits & bit) != 0; }
  void Set(int bit, bool on) { bits = on ? (bits | bit) : (bits & ~bit); }
};

class FakeModemControl final : public platform::SerialDeviceControl {
 public:
  explicit FakeModemControl(FakeModem& modem) : modem_(modem) {}
  bool GetModemBits(int& bits) override {
    bits = modem_.bits;
    return true;
  }
  bool SetModemBits(int bits) override {
    constexpr int kOutputs = TIOCM_DTR | TIOCM_RTS;
    modem_.bits = (modem_.bits & ~kOutputs) | (bits & kOutputs);
    return true;
  }
  bool GetMode(termios& mode) override {
    mode = modem_.mode;
    return true;
  }
  bool SetMode(const termios& mode) override {
    modem_.mode = mode;
    return true;
  }
  void SendBreak() override {
    int waiting = 0;
    ::ioctl(modem_.peer, FIONREAD, &waiting);
    modem_.breaks.push_back(waiting);
  }
  bool OutputQueued(int& bytes) override { return ::ioctl(modem_.peer, FIONREAD, &bytes) == 0; }

 private:
  FakeModem& modem_;
};

// The device transport on `uart` with `modem` as its device; modem.peer is
// the line's other end (the caller closes it). nullptr when no socketpair.
inline std::unique_ptr<platform::Transport> OpenFakeModemLine(platform::Uart& uart, FakeModem& modem) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  modem.peer = fds[1];
  auto line = std::make_shared<platform::SerialDeviceLine>("fake", std::make_unique<FakeModemControl>(modem));
  return platform::MakeSerialDeviceTransport(uart, fds[0], -1, std::move(line));
}

}  // namespace testing_support
