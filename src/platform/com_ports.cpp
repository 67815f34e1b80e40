#include "platform/com_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>

#include "platform/pc_bus.h"

namespace platform {
namespace {

constexpr int kFirstComPort = 1;
constexpr int kLastComPort = 8;

// Where each COM port's UART sits and the IRQ it raises: the AT set, since the
// BIOS of this host is an AT's.
struct ComPortResources {
  std::uint16_t base;
  std::uint8_t irq;
};
constexpr std::array<ComPortResources, kLastComPort> kComPortResources = {{
    {0x3F8, 4},
    {0x2F8, 3},
    {0x3E8, 4},
    {0x2E8, 3},
    {0x4220, 3},
    {0x4228, 3},
    {0x5220, 3},
    {0x5228, 3},
}};

// A line that is the terminal of standard input or output under another
// name: a descriptor the board duplicated, or the terminal's device path.
bool OnStandardTerminal(const struct stat& line) {
  if (!S_ISCHR(line.st_mode)) return false;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    struct stat standard {};
    if (::fstat(fd, &standard) == 0 && S_ISCHR(standard.st_mode) && standard.st_rdev == line.st_rdev) return true;
  }
  return false;
}

struct ComPort {
  std::optional<TransportBinding> bound;
  std::unique_ptr<Uart> uart;
  std::unique_ptr<Transport> transport;
};

// Never destroyed: the exit chain still talks to the UARTs after static
// objects are gone.
std::array<ComPort, kLastComPort>& Ports() {
  static auto* const ports = new std::array<ComPort, kLastComPort>;
  return *ports;
}

bool ValidNumber(int com_number) { return com_number >= kFirstComPort && com_number <= kLastComPort; }

ComPort& PortOf(int com_number) { return Ports()[static_cast<std::size_t>(com_number - kFirstComPort)]; }

std::string& FallbackOf(int com_number) {
  static auto* const fallbacks = new std::array<std::string, kLastComPort>;
  return (*fallbacks)[static_cast<std::size_t>(com_number - kFirstComPort)];
}

// The port's setting, and how a message names it: TOLVN_COM<n> when it is
// set, else the fallback (named as COM<n>), else stdio.
std::string SettingOf(int com_number, std::string* named) {
  const std::optional<std::string> given = TransportSettingNamed(com_number);
  const bool fallback = !given && !FallbackOf(com_number).empty();
  std::string setting = fallback ? FallbackOf(com_number) : TransportSettingFor(com_number);
  if (named != nullptr) *named = (fallback ? "COM" : "TOLVN_COM") + std::to_string(com_number) + "=" + setting;
  return setting;
}

}  // namespace

bool BindComPort(int com_number, std::string& error) {
  if (!ValidNumber(com_number)) {
    error = "COM" + std::to_string(com_number) + ": no such port";
    return false;
  }
  UnbindComPort(com_number);
  std::string named;
  const std::string setting = SettingOf(com_number, &named);
  std::optional<TransportBinding> bound = ParseTransportBinding(setting);
  if (!bound) {
    error = named + ": not a binding";
    return false;
  }
  ComPort& port = PortOf(com_number);
  if (bound->kind == TransportBinding::Kind::None) {
    port.bound = bound;
    return true;
  }
  const ComPortResources& resources = kComPortResources[static_cast<std::size_t>(com_number - kFirstComPort)];
  auto uart = std::make_unique<Uart>(bound->model, resources.irq);
  std::string why;
  std::unique_ptr<Transport> transport = OpenTransport(*bound, *uart, why);
  if (!transport) {
    error = named + ": " + why;
    return false;
  }
  AttachDevice(resources.base, UartReg::Count, uart.get());
  port.bound = bound;
  port.uart = std::move(uart);
  port.transport = std::move(transport);
  return true;
}

void UnbindComPort(int com_number) {
  if (!ValidNumber(com_number)) return;
  ComPort& port = PortOf(com_number);
  if (port.uart) DetachDevice(port.uart.get());
  port.transport.reset();  // before its UART: it lets go of the UART's far end
  port.uart.reset();
  port.bound.reset();
}

void SetComPortFallback(int com_number, std::string_view setting) {
  if (ValidNumber(com_number)) FallbackOf(com_number) = setting;
}

std::string DescriptorUnfitForLine(int fd, bool telnet) {
  const std::string descriptor = "descriptor " + std::to_string(fd);
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0) return descriptor + " is not open";
  if ((flags & O_ACCMODE) != O_RDWR) return descriptor + " is not open for reading and writing";
  struct stat line {};
  if (telnet && (::fstat(fd, &line) != 0 || !S_ISSOCK(line.st_mode))) return descriptor + " is not a socket";
  return {};
}

Uart* ComPortUart(int com_number) {
  if (!ValidNumber(com_number)) return nullptr;
  return PortOf(com_number).uart.get();
}

Transport* ComPortTransport(int com_number) {
  if (!ValidNumber(com_number)) return nullptr;
  return PortOf(com_number).transport.get();
}

bool ComPortOnStdio(int com_number) {
  if (!ValidNumber(com_number)) return false;
  const ComPort& port = PortOf(com_number);
  const std::optional<TransportBinding> bound =
      port.bound ? port.bound : ParseTransportBinding(SettingOf(com_number, nullptr));
  if (!bound) return false;
  struct stat line {};
  switch (bound->kind) {
    case TransportBinding::Kind::Stdio: return true;
    case TransportBinding::Kind::Fd:
      if (bound->fd == STDIN_FILENO || bound->fd == STDOUT_FILENO) return true;
      return ::fstat(bound->fd, &line) == 0 && OnStandardTerminal(line);
    case TransportBinding::Kind::Device: return ::stat(bound->device.c_str(), &line) == 0 && OnStandardTerminal(line);
    default: return false;
  }
}

}  // namespace platform
