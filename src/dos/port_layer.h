// Generic port operations built only on the DriverTable slots.
#pragma once

#include <cstdint>
#include <string_view>

#include "dos/port_core.h"
#include "dos/serial_port.h"
#include "platform/short_text.h"

namespace dos {

// Queues `text`. Unless the port has kSendPartial, the whole text must fit in
// the transmit buffer or nothing is queued (kBufferOverflow through RaiseError);
// otherwise characters are queued until the first one is refused and the rest
// is dropped. CommStatus tells which.
void SendString(SerialPort* port, const platform::ShortText<255>& text);

// Queues `text` as QueueChar would a character at a time, but with interrupts
// off throughout (in one driver call when the driver has QueueRun): the
// transmitter is started once, and the text leaves a byte per
// transmitter-empty interrupt when the flag comes back. Stops at the first
// character refused; CommStatus tells.
void QueueText(SerialPort* port, std::string_view text);
// Empties the receive buffer; the transmit buffer is kept.
void FlushInput(SerialPort* port);

// Free bytes in the transmit buffer.
std::uint16_t OutputRoom(SerialPort* port);

void EnableHardwareFlow(SerialPort* port, std::uint16_t stop_mark, std::uint16_t resume_mark, std::uint8_t options);

// Refreshes the modem status shadow, returns it, and clears the delta bits
// that `keep_mask` does not keep.
std::uint8_t ModemStatusMasked(SerialPort* port, std::uint8_t keep_mask);

bool CtsHigh(SerialPort* port);
bool CarrierPresent(SerialPort* port);

// The port's errors go to `handler`, which gets the port itself as its data.
void SetErrorHandler(SerialPort* port, ErrorHandler handler);

}  // namespace dos
