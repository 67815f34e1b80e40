#include "platform/transport_binding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/uart.h"
#include "support/scoped_env.h"

namespace {

using platform::ParseTransportBinding;
using platform::TransportBinding;
using platform::UartModel;
using testing_support::ScopedEnv;

// A reading in short: the kind and what is not default ("" for no binding).
std::string Describe(const std::optional<TransportBinding>& bound) {
  if (!bound) return "";
  static const char* const kinds[] = {"stdio", "fd", "tcp", "listen", "device", "none"};
  static const char* const models[] = {"8250b", "16450", "16550", "16550a"};
  std::string out = kinds[static_cast<int>(bound->kind)];
  if (bound->fd != -1) out += " " + std::to_string(bound->fd);
  if (!bound->host.empty()) out += " " + bound->host;
  if (bound->port != 0) out += " " + std::to_string(bound->port);
  if (!bound->device.empty()) out += " " + bound->device;
  if (bound->telnet) out += " telnet";
  if (bound->model != UartModel::Uart16550A) out += std::string(" ") + models[static_cast<int>(bound->model)];
  return out;
}

TEST(ParseTransportBinding, ReadsEveryBinding) {
  const struct {
    const char* text;
    const char* reading;
  } rows[] = {
      {"stdio", "stdio"},
      {"STDIO", "stdio"},
      {"stdio,telnet", "stdio telnet"},
      {"fd:0", "fd 0"},
      {"fd:17", "fd 17"},
      {"FD:5,Telnet", "fd 5 telnet"},
      {"fd:2147483647", "fd 2147483647"},
      {"tcp:127.0.0.1:2323", "tcp 127.0.0.1 2323"},
      {"tcp:localhost:1", "tcp localhost 1"},
      {"tcp:[::1]:65535,telnet", "tcp ::1 65535 telnet"},
      {"listen:127.0.0.1:23,telnet", "listen 127.0.0.1 23 telnet"},
      {"listen:0.0.0.0:2000", "listen 0.0.0.0 2000"},
      {"/dev/ttyS0", "device /dev/ttyS0"},
      {"/dev/ttyUSB0,16550", "device /dev/ttyUSB0 16550"},
      {"none", "none"},
      {"None", "none"},
      {"stdio,8250b", "stdio 8250b"},
      {"stdio,16450", "stdio 16450"},
      {"stdio,16550A", "stdio"},
      {"tcp:h:9,telnet,16450", "tcp h 9 telnet 16450"},
      {"tcp:h:9,16450,telnet", "tcp h 9 telnet 16450"},
      {"", ""},
      {"stdin", ""},
      {" stdio", ""},
      {"stdio,", ""},
      {"stdio,,telnet", ""},
      {"stdio,telnet,telnet", ""},
      {"stdio,16550,16450", ""},
      {"stdio,16650", ""},
      {"stdio,ssh", ""},
      {"fd:", ""},
      {"fd:-1", ""},
      {"fd:+3", ""},
      {"fd:3x", ""},
      {"fd:2147483648", ""},
      {"tcp:", ""},
      {"tcp:host", ""},
      {"tcp::23", ""},
      {"tcp:host:", ""},
      {"tcp:host:0", ""},
      {"tcp:host:65536", ""},
      {"tcp:host:23a", ""},
      {"tcp:::1:23", ""},
      {"tcp:[]:23", ""},
      {"listen:127.0.0.1", ""},
      {"listen::2323", ""},
      {"/", ""},
      {"dev/ttyS0", ""},
      {"/dev/ttyS0,telnet", ""},
      {"none,telnet", ""},
      {"none,16550", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    EXPECT_EQ(Describe(ParseTransportBinding(row.text)), row.reading);
  }
}

TEST(TransportSettingFor, IsTheVariableOrStdio) {
  {
    ScopedEnv env("TOLVN_COM7", std::nullopt);
    EXPECT_EQ(platform::TransportSettingFor(7), "stdio");
  }
  {
    ScopedEnv env("TOLVN_COM7", "");
    EXPECT_EQ(platform::TransportSettingFor(7), "stdio");
  }
  {
    ScopedEnv env("TOLVN_COM7", "tcp:127.0.0.1:23,telnet");
    EXPECT_EQ(platform::TransportSettingFor(7), "tcp:127.0.0.1:23,telnet");
  }
}

}  // namespace
