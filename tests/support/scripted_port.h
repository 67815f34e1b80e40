// A serial port scripted through the driver table, for the programs' tests:
// every byte queued is recorded with the (fake) time it was queued; room,
// CTS, carrier and received characters come from the test. The table in
// force before is put back at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dos/port_core.h"
#include "dos/serial_port.h"
#include "platform/clock.h"

namespace testing_support {

// One burst of characters from the caller; it becomes the receive buffer when
// the buffer is empty, with CTS as given for as long as it is there.
struct Arrival {
  std::string bytes;
  bool cts = true;
};

class ScriptedPort {
 public:
  ScriptedPort() : saved_(dos::Driver()) {
    instance_ = this;
    dos::InstallNullDriver();
    dos::DriverTable& d = dos::Driver();
    d.OpenAsFound = OpenAsFound;
    d.ShutPort = ShutPort;
    d.DriveModemLines = [](dos::SerialPort*, bool, bool) { Count(); dos::SetCommStatus(0); };
    d.ConfigureHardwareFlow = [](dos::SerialPort*, bool, std::uint16_t, std::uint16_t, std::uint8_t) {
      Count();
      dos::SetCommStatus(0);
    };
    d.QueueChar = QueueChar;
    d.HasInput = HasInput;
    d.TakeChar = TakeChar;
    d.BufferCounts = BufferCounts;
    d.FlushBuffers = FlushBuffers;
    d.ModemStatusShadow = ModemStatusShadow;
    d.RaiseError = [](dos::SerialPort*, std::uint16_t code) { Count(); dos::SetCommStatus(code); };
  }
  ~ScriptedPort() {
    dos::Driver() = saved_;
    instance_ = nullptr;
  }
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  static ScriptedPort& Get() { return *instance_; }

  // The far side.
  bool fail_open = false;
  std::uint16_t room = 4092;
  bool cts = true;
  bool carrier = true;
  std::deque<Arrival> arrivals;
  std::string receive;
  // Characters still accepted before QueueChar refuses them (-1: never refuses).
  int accept_before_refusing = -1;

  // What the door did.
  std::string sent;
  std::vector<std::int64_t> sent_at_ms;
  int calls = 0;  // every driver operation on the port
  int takes = 0;
  int refusals = 0;
  int flushes = 0;
  int shuts = 0;
  bool drop_lines_on_close = false;  // the option the port was shut with
  // Called as the door shuts the port, before the port is let go.
  std::function<void(const dos::SerialPort*)> on_shut;

  // The time the byte at `index` was queued; -1 beyond the end.
  std::int64_t SentAt(std::size_t index) const { return index < sent_at_ms.size() ? sent_at_ms[index] : -1; }

 private:
  static void Count() { ++instance_->calls; }

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicNow().time_since_epoch()).count();
  }

  static void OpenAsFound(dos::SerialPort*& variable, std::uint8_t, std::uint16_t, std::uint16_t) {
    ScriptedPort& p = Get();
    Count();
    if (p.fail_open) {
      dos::SetCommStatus(dos::comm_code::kNoUart);
      return;
    }
    p.port_.options = dos::port_option::kDefault;
    variable = &p.port_;
    dos::SetCommStatus(0);
  }
  static void ShutPort(dos::SerialPort*& variable) {
    ScriptedPort& p = Get();
    Count();
    ++p.shuts;
    if (p.on_shut) p.on_shut(variable);
    if (variable != nullptr) p.drop_lines_on_close = (variable->options & dos::port_option::kDropLinesOnClose) != 0;
    variable = nullptr;
    dos::SetCommStatus(0);
  }
  static void QueueChar(dos::SerialPort* port, std::uint8_t c) {
    ScriptedPort& p = Get();
    Count();
    if (p.accept_before_refusing == 0) {
      // As the driver does: the error goes to the port's handler, then stays in CommStatus.
      ++p.refusals;
      if (port->error_handler != nullptr && port->error_handler != dos::DefaultErrorHandler) {
        std::uint16_t code = dos::comm_code::kBufferOverflow;
        port->error_handler(port->handler_data, code);
      }
      dos::SetCommStatus(dos::comm_code::kBufferOverflow);
      return;
    }
    if (p.accept_before_refusing > 0) --p.accept_before_refusing;
    p.sent.push_back(static_cast<char>(c));
    p.sent_at_ms.push_back(NowMs());
    dos::SetCommStatus(0);
  }
  static bool HasInput(dos::SerialPort*) {
    ScriptedPort& p = Get();
    Count();
    if (p.receive.empty() && !p.arrivals.empty()) {
      p.receive = p.arrivals.front().bytes;
      p.cts = p.arrivals.front().cts;
      p.arrivals.pop_front();
    }
    dos::SetCommStatus(0);
    return !p.receive.empty();
  }
  static void TakeChar(dos::SerialPort*, std::uint8_t& c) {
    ScriptedPort& p = Get();
    Count();
    ++p.takes;
    if (p.receive.empty()) {
      dos::SetCommStatus(dos::comm_code::kFewerWaiting);
      return;
    }
    c = static_cast<std::uint8_t>(p.receive.front());
    p.receive.erase(0, 1);
    dos::SetCommStatus(0);
  }
  static void BufferCounts(dos::SerialPort*, std::uint16_t& receive_free, std::uint16_t& transmit_free,
                           std::uint16_t& receive_used, std::uint16_t& transmit_used) {
    ScriptedPort& p = Get();
    Count();
    receive_used = static_cast<std::uint16_t>(p.receive.size());
    receive_free = static_cast<std::uint16_t>(512 - receive_used);
    transmit_free = p.room;
    transmit_used = 0;
    dos::SetCommStatus(0);
  }
  static void FlushBuffers(dos::SerialPort*, bool flush_receive, bool) {
    ScriptedPort& p = Get();
    Count();
    if (flush_receive) {
      ++p.flushes;
      p.receive.clear();
    }
    dos::SetCommStatus(0);
  }
  static std::uint8_t ModemStatusShadow(dos::SerialPort*) {
    ScriptedPort& p = Get();
    Count();
    dos::SetCommStatus(0);
    return static_cast<std::uint8_t>((p.cts ? dos::modem_status::kCts : 0) |
                                     (p.carrier ? dos::modem_status::kDcd : 0));
  }

  inline static ScriptedPort* instance_ = nullptr;
  dos::DriverTable saved_;
  dos::SerialPort port_;
};

}  // namespace testing_support
