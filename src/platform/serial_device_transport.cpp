#include "platform/serial_device_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/descriptor_transport.h"
#include "platform/terminal_mode.h"
#include "platform/transport_internal.h"

namespace platform {
namespace {

struct Speed {
  speed_t code;
  std::uint32_t bps;
};

// The speeds termios has, slowest first.
constexpr std::array kSpeeds = {
    Speed{B50, 50},         Speed{B75, 75},         Speed{B110, 110},       Speed{B134, 134},
    Speed{B150, 150},       Speed{B200, 200},       Speed{B300, 300},       Speed{B600, 600},
    Speed{B1200, 1200},     Speed{B1800, 1800},     Speed{B2400, 2400},     Speed{B4800, 4800},
    Speed{B9600, 9600},     Speed{B19200, 19200},   Speed{B38400, 38400},   Speed{B57600, 57600},
    Speed{B115200, 115200}, Speed{B230400, 230400}, Speed{B460800, 460800}, Speed{B921600, 921600},
};

// A speed within this many parts in a hundred of a divisor's is that divisor's speed.
constexpr double kSpeedTolerance = 0.01;

constexpr std::uint16_t kMaxDivisor = 0xFFFF;

double DivisorSpeed(std::uint16_t divisor) { return static_cast<double>(kBaudClock) / (divisor == 0 ? 1 : divisor); }

// A termios speed in bps; 0 for one not in the table (B0).
std::uint32_t BpsOf(speed_t code) {
  for (const Speed& speed : kSpeeds) {
    if (speed.code == code) return speed.bps;
  }
  return 0;
}

// How far apart two speeds are, as a ratio: what a receiver's sampling feels.
double Apart(double a, double b) { return a > b ? a / b : b / a; }

class DeviceIoctls final : public SerialDeviceControl {
 public:
  explicit DeviceIoctls(int fd) : fd_(fd) {}
  bool GetModemBits(int& bits) override { return ::ioctl(fd_, TIOCMGET, &bits) == 0; }
  bool SetModemBits(int bits) override { return ::ioctl(fd_, TIOCMSET, &bits) == 0; }
  bool GetMode(termios& mode) override { return ::tcgetattr(fd_, &mode) == 0; }
  bool SetMode(const termios& mode) override { return ::tcsetattr(fd_, TCSANOW, &mode) == 0; }
  void SendBreak() override { ::tcsendbreak(fd_, 0); }
  bool OutputQueued(int& bytes) override { return ::ioctl(fd_, TIOCOUTQ, &bytes) == 0; }

 private:
  int fd_;
};

// The line's window a device may hold (see PaceMarkOf).
constexpr std::chrono::milliseconds kPaceWindow{5};

// Characters a second the line carries in `mode`: a start bit, the data bits,
// parity and the stop bits each. An unknown speed counts as the divisor's fastest.
std::uint32_t CharactersPerSecond(const termios& mode) {
  std::uint32_t bps = BpsOf(::cfgetospeed(&mode));
  if (bps == 0) bps = kBaudClock;
  std::uint32_t bits = 1;
  switch (mode.c_cflag & CSIZE) {
    case CS5: bits += 5; break;
    case CS6: bits += 6; break;
    case CS7: bits += 7; break;
    default: bits += 8; break;
  }
  if ((mode.c_cflag & PARENB) != 0) ++bits;
  bits += (mode.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return std::max<std::uint32_t>(1, bps / bits);
}

}  // namespace

std::size_t PaceMarkOf(const termios& mode) {
  const std::size_t window = CharactersPerSecond(mode) * kPaceWindow.count() / 1000;
  return std::max(kTransmitFifoSize + 1, window);
}

std::unique_ptr<SerialDeviceControl> DeviceControlOf(int fd) { return std::make_unique<DeviceIoctls>(fd); }

UartLineSettings LineSettingsOf(const termios& mode) {
  UartLineSettings settings;
  const std::uint32_t bps = BpsOf(::cfgetospeed(&mode));
  if (bps != 0) {
    const std::uint32_t divisor = (kBaudClock + bps / 2) / bps;
    settings.divisor = static_cast<std::uint16_t>(divisor == 0 ? 1 : divisor > kMaxDivisor ? kMaxDivisor : divisor);
  }
  std::uint8_t format = 0;
  switch (mode.c_cflag & CSIZE) {
    case CS5: format = 0; break;
    case CS6: format = 1; break;
    case CS7: format = 2; break;
    default: format = Lcr::WordLength; break;
  }
  if ((mode.c_cflag & CSTOPB) != 0) format |= Lcr::TwoStopBits;
  if ((mode.c_cflag & PARENB) != 0) {
    format |= Lcr::ParityEnable;
    const bool odd = (mode.c_cflag & PARODD) != 0;
    if ((mode.c_cflag & CMSPAR) != 0) format |= Lcr::StickParity;
    if (!odd) format |= Lcr::EvenParity;
  }
  settings.format = format;
  return settings;
}

bool ApplyLineSettings(UartLineSettings settings, termios& mode) {
  const double wanted = DivisorSpeed(settings.divisor);
  const Speed* nearest = &kSpeeds.front();
  for (const Speed& speed : kSpeeds) {
    if (Apart(speed.bps, wanted) < Apart(nearest->bps, wanted)) nearest = &speed;
  }
  ::cfsetspeed(&mode, nearest->code);

  constexpr std::array kSizes = {CS5, CS6, CS7, CS8};
  const std::uint8_t format = settings.format;
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  mode.c_cflag |= kSizes[format & Lcr::WordLength];
  if ((format & Lcr::TwoStopBits) != 0) mode.c_cflag |= CSTOPB;
  if ((format & Lcr::ParityEnable) != 0) {
    mode.c_cflag |= PARENB;
    if ((format & Lcr::EvenParity) == 0) mode.c_cflag |= PARODD;
    if ((format & Lcr::StickParity) != 0) mode.c_cflag |= CMSPAR;
  }
  return Apart(nearest->bps, wanted) <= 1.0 + kSpeedTolerance;
}

SerialDeviceLine::SerialDeviceLine(std::string name, std::unique_ptr<SerialDeviceControl> control)
    : name_(std::move(name)), control_(std::move(control)) {
  int bits = 0;
  has_lines_ = control_->GetModemBits(bits);
  termios mode{};
  if (control_->GetMode(mode)) NoteMode(mode);
}

void SerialDeviceLine::NoteMode(const termios& mode) {
  chars_per_second_ = CharactersPerSecond(mode);
  pace_mark_ = PaceMarkOf(mode);
}

void SerialDeviceLine::Refresh() {
  int bits = 0;
  if (!has_lines_ || !control_->GetModemBits(bits)) return;
  std::uint8_t lines = 0;
  if ((bits & TIOCM_CAR) != 0) lines |= Msr::Dcd;
  if ((bits & TIOCM_DSR) != 0) lines |= Msr::Dsr;
  if ((bits & TIOCM_CTS) != 0) lines |= Msr::Cts;
  if ((bits & TIOCM_RNG) != 0) lines |= Msr::Ri;
  levels_ = lines;
}

void SerialDeviceLine::SetOutputs(bool dtr, bool rts) {
  int bits = 0;
  if (!has_lines_ || !control_->GetModemBits(bits)) return;
  const int wanted = (bits & ~(TIOCM_DTR | TIOCM_RTS)) | (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  if (wanted != bits) control_->SetModemBits(wanted);
}

std::optional<UartLineSettings> SerialDeviceLine::Settings() {
  termios mode{};
  if (!control_->GetMode(mode)) return std::nullopt;
  NoteMode(mode);
  return LineSettingsOf(mode);
}

void SerialDeviceLine::Apply(UartLineSettings settings) {
  termios mode{};
  if (!control_->GetMode(mode)) return;
  const bool exact = ApplyLineSettings(settings, mode);
  if (control_->SetMode(mode)) NoteMode(mode);
  if (!exact) {
    std::fprintf(stderr, "%s: %.0f bps is no speed the line has; it runs at %u bps\n", name_.c_str(),
                 DivisorSpeed(settings.divisor), static_cast<unsigned>(BpsOf(::cfgetospeed(&mode))));
  }
}

void SerialDeviceLine::SendBreak() { control_->SendBreak(); }

std::size_t SerialDeviceLine::Queued() {
  int bytes = 0;
  if (!control_->OutputQueued(bytes) || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

std::chrono::microseconds SerialDeviceLine::SendTime(std::size_t bytes) const {
  return std::chrono::microseconds(bytes * 1'000'000 / chars_per_second_);
}

std::unique_ptr<Transport> MakeSerialDeviceTransport(Uart& uart, int fd, int saved_slot,
                                                     std::shared_ptr<SerialDeviceLine> line) {
  Endpoint ep;
  ep.in_fd = ep.out_fd = fd;
  ep.owned = true;
  ep.device = std::move(line);
  if (saved_slot >= 0) ep.saved_slots.push_back(saved_slot);
  return MakeDescriptorTransport(uart, std::move(ep), false);
}

// A serial line: raw mode at the speed and format it has, the modem lines
// read by us (CLOCAL, so the kernel never hangs the descriptor up behind our
// back; no CRTSCTS, since the driver does RTS/CTS itself).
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
  // Raw mode would make the character size 8 bits: the format the board left is kept.
  termios raw = RawTerminalMode(mode);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
  raw.c_cflag |= (mode.c_cflag & (CSIZE | PARENB)) | CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &raw);
  return MakeSerialDeviceTransport(uart, fd, slot, std::make_shared<SerialDeviceLine>(bound.device, DeviceControlOf(fd)));
}

}  // namespace platform
