#include "dos/port_layer.h"

#include "platform/interrupt_flag.h"

namespace dos {
namespace {

// Slot 19 is filled only by a real driver; before that an error just becomes
// the status, as RaiseError does for a port with the default handler.
void RaiseThroughDriver(SerialPort* port, std::uint16_t code) {
  if (Driver().RaiseError != nullptr) {
    Driver().RaiseError(port, code);
  } else {
    SetCommStatus(code);
  }
}

}  // namespace

void SendString(SerialPort* port, const platform::ShortText<255>& text) {
  SetCommStatus(comm_code::kSuccess);
  if ((port->options & port_option::kSendPartial) == 0 && OutputRoom(port) < text.size()) {
    RaiseThroughDriver(port, comm_code::kBufferOverflow);
    return;
  }
  for (const char c : text.view()) {
    Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    if (CommStatus() != comm_code::kSuccess) return;
  }
}

void QueueText(SerialPort* port, std::string_view text) {
  const platform::InterruptsOff off;
  if (Driver().QueueRun != nullptr) {
    Driver().QueueRun(port, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return;
  }
  SetCommStatus(comm_code::kSuccess);
  for (const char c : text) {
    Driver().QueueChar(port, static_cast<std::uint8_t>(c));
    if (CommStatus() != comm_code::kSuccess) return;
  }
}

void FlushInput(SerialPort* port) { Driver().FlushBuffers(port, /*flush_receive=*/true, /*flush_transmit=*/false); }

std::uint16_t OutputRoom(SerialPort* port) {
  std::uint16_t receive_free = 0, transmit_free = 0, receive_used = 0, transmit_used = 0;
  Driver().BufferCounts(port, receive_free, transmit_free, receive_used, transmit_used);
  return transmit_free;
}

void EnableHardwareFlow(SerialPort* port, std::uint16_t stop_mark, std::uint16_t resume_mark, std::uint8_t options) {
  Driver().ConfigureHardwareFlow(port, /*enable=*/true, stop_mark, resume_mark, options);
}

std::uint8_t ModemStatusMasked(SerialPort* port, std::uint8_t keep_mask) {
  std::uint8_t value = 0;
  {
    platform::InterruptsOff off;
    port->modem_status_shadow = Driver().ModemStatusShadow(port);
    value = port->modem_status_shadow;
  }
  {
    platform::InterruptsOff off;
    port->modem_status_shadow &= keep_mask;
  }
  return value;
}

bool CtsHigh(SerialPort* port) { return (ModemStatusMasked(port, modem_status::kKeepAll) & modem_status::kCts) != 0; }

bool CarrierPresent(SerialPort* port) {
  return (ModemStatusMasked(port, modem_status::kKeepAll) & modem_status::kDcd) != 0;
}

void SetErrorHandler(SerialPort* port, ErrorHandler handler) {
  port->error_handler = handler;
  port->handler_data = port;
}

}  // namespace dos
