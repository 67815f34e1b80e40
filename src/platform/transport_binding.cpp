#include "platform/transport_binding.h"

#include <climits>
#include <cstdlib>

namespace platform {
namespace {

using Kind = TransportBinding::Kind;

constexpr int kDecimalBase = 10;
constexpr unsigned kHighestPort = 65535;

constexpr std::string_view kSettingPrefix = "TOLVN_COM";
constexpr std::string_view kDefaultSetting = "stdio";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool TakePrefix(std::string_view& text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size() || !SameWord(text.substr(0, lower_prefix.size()), lower_prefix)) return false;
  text.remove_prefix(lower_prefix.size());
  return true;
}

// Decimal digits only (no sign, no blanks), at most `limit`.
std::optional<unsigned long> DecimalNumber(std::string_view text, unsigned long limit) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * kDecimalBase + static_cast<unsigned long>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

bool ParseHostPort(std::string_view text, TransportBinding& bound) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = DecimalNumber(text.substr(colon + 1), kHighestPort);
  if (!port || *port == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
  bound.host = std::string(host);
  bound.port = static_cast<std::uint16_t>(*port);
  return true;
}

bool ParseBinding(std::string_view text, TransportBinding& bound) {
  if (SameWord(text, "stdio")) {
    bound.kind = Kind::Stdio;
    return true;
  }
  if (SameWord(text, "none")) {
    bound.kind = Kind::None;
    return true;
  }
  if (TakePrefix(text, "fd:")) {
    const auto fd = DecimalNumber(text, INT_MAX);
    if (!fd) return false;
    bound.kind = Kind::Fd;
    bound.fd = static_cast<int>(*fd);
    return true;
  }
  if (TakePrefix(text, "tcp:")) {
    bound.kind = Kind::Tcp;
    return ParseHostPort(text, bound);
  }
  if (TakePrefix(text, "listen:")) {
    bound.kind = Kind::Listen;
    return ParseHostPort(text, bound);
  }
  if (text.size() > 1 && text.front() == '/') {
    bound.kind = Kind::Device;
    bound.device = std::string(text);
    return true;
  }
  return false;
}

std::optional<UartModel> ModelNamed(std::string_view name) {
  if (SameWord(name, "8250b")) return UartModel::Uart8250B;
  if (SameWord(name, "16450")) return UartModel::Uart16450;
  if (SameWord(name, "16550")) return UartModel::Uart16550;
  if (SameWord(name, "16550a")) return UartModel::Uart16550A;
  return std::nullopt;
}

bool CanCarryTelnet(Kind kind) {
  return kind == Kind::Stdio || kind == Kind::Fd || kind == Kind::Tcp || kind == Kind::Listen;
}

}  // namespace

std::optional<TransportBinding> ParseTransportBinding(std::string_view text) {
  TransportBinding bound;
  const std::size_t comma = text.find(',');
  if (!ParseBinding(text.substr(0, comma), bound)) return std::nullopt;
  if (comma == std::string_view::npos) return bound;
  if (bound.kind == Kind::None) return std::nullopt;  // no UART to choose, no line to talk telnet on
  bool model_given = false;
  std::string_view rest = text.substr(comma + 1);
  for (;;) {
    const std::size_t next = rest.find(',');
    const std::string_view option = rest.substr(0, next);
    if (SameWord(option, "telnet")) {
      if (bound.telnet || !CanCarryTelnet(bound.kind)) return std::nullopt;
      bound.telnet = true;
    } else if (const auto model = ModelNamed(option)) {
      if (model_given) return std::nullopt;
      model_given = true;
      bound.model = *model;
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) return bound;
    rest.remove_prefix(next + 1);
  }
}

std::optional<std::string> TransportSettingNamed(int com_number) {
  const std::string name = std::string(kSettingPrefix) + std::to_string(com_number);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string TransportSettingFor(int com_number) {
  return TransportSettingNamed(com_number).value_or(std::string(kDefaultSetting));
}

}  // namespace platform
