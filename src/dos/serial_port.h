// The record of one open serial port, its option bits, the CommStatus codes
// and the line-control encodings shared by the driver and the port layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/ascii.h"
#include "platform/int86.h"

namespace dos {

struct SerialPort;

// Bits of a port's 16-bit option word.
namespace port_option {
constexpr std::uint16_t kReserved1 = 0x0001;          // set by default, consulted by nothing
constexpr std::uint16_t kReserved2 = 0x0002;          // set by default, consulted by nothing
constexpr std::uint16_t kSendPartial = 0x0004;        // SendString queues until a character is refused
constexpr std::uint16_t kRestoreUartOnClose = 0x0010; // close writes back the UART state saved at open
constexpr std::uint16_t kDropLinesOnClose = 0x0020;   // close writes 0 to the modem control register
constexpr std::uint16_t kRaiseLinesOnOpen = 0x0040;   // OpenConfigured raises DTR and RTS (else lowers them)
constexpr std::uint16_t kSlaveController = 0x1000;    // kept by the driver: the IRQ is on the slave PIC
constexpr std::uint16_t kDefault = kRaiseLinesOnOpen | kDropLinesOnClose | kRestoreUartOnClose | kSendPartial |
                                   kReserved2 | kReserved1;  // 0x0077
}  // namespace port_option

using PortOptions = std::uint16_t;

// Codes left in CommStatus by the port operations (0 = success). Codes of
// kHandlerCodeBase and above are the ones passed to a port's error handler.
namespace comm_code {
constexpr std::uint16_t kSuccess = 0;
constexpr std::uint16_t kNoMemory = 8;              // no memory for the record or a buffer (open)
constexpr std::uint16_t kNoFreeEntry = 2900;        // four ports already open (open)
constexpr std::uint16_t kOverrunSeen = 2901;        // TakeChar: raised as kOverrun
constexpr std::uint16_t kParitySeen = 2902;         // TakeChar: raised as kParity
constexpr std::uint16_t kFramingSeen = 2903;        // TakeChar: raised as kFraming
constexpr std::uint16_t kOverflowSeen = 2921;       // TakeChar: raised as kBufferOverflow
constexpr std::uint16_t kFewerWaiting = 2922;       // TakeChar, LookAhead: fewer characters waiting than asked
constexpr std::uint16_t kBadBufferSize = 8901;      // a buffer size outside 10..65521 (open)
constexpr std::uint16_t kNotAvailable = 8905;       // the null driver: operation not available
constexpr std::uint16_t kNoUart = 8906;             // no UART answers at the port's base address (open)
constexpr std::uint16_t kOverrun = 12901;           // overrun error seen since the last report
constexpr std::uint16_t kParity = 12902;            // parity error seen
constexpr std::uint16_t kFraming = 12903;           // framing error seen
constexpr std::uint16_t kBufferOverflow = 12921;    // receive buffer overflowed, or transmit buffer full
constexpr std::uint16_t kFewerWaitingRaised = 12922;// what the handler sees before kFewerWaiting is left
constexpr std::uint16_t kFlowMarks = 18901;         // flow-control marks out of range
constexpr std::uint16_t kBadBaud = 18903;           // baud rate outside 110..115200
constexpr std::uint16_t kInvalidArgument = 18904;   // look-ahead beyond the buffer; hardware flow options 0

constexpr std::uint16_t kHandlerCodeBase = 10000;
}  // namespace comm_code

// Buffer sizes an open accepts.
constexpr std::uint16_t kMinBufferSize = 10;
constexpr std::uint16_t kMaxBufferSize = 65521;

constexpr std::uint8_t kDefaultXon = platform::Ascii::Xon;
constexpr std::uint8_t kDefaultXoff = platform::Ascii::Xoff;

// Modem status register bits (the shadow holds them with sticky deltas).
namespace modem_status {
constexpr std::uint8_t kDeltaCts = 0x01;
constexpr std::uint8_t kDeltaDsr = 0x02;
constexpr std::uint8_t kTrailingRing = 0x04;
constexpr std::uint8_t kDeltaDcd = 0x08;
constexpr std::uint8_t kCts = 0x10;
constexpr std::uint8_t kDsr = 0x20;
constexpr std::uint8_t kRing = 0x40;
constexpr std::uint8_t kDcd = 0x80;
constexpr std::uint8_t kKeepAll = 0xFF;
}  // namespace modem_status

// Options of ConfigureHardwareFlow: which lines carry flow control, and at
// which level. The send side names the modem status line that must be at its
// level before a character goes out; the receive side names the modem control
// line that is dropped while the receive buffer is too full.
namespace hardware_flow {
constexpr std::uint8_t kDtrReceive = 0x01;  // DTR carries receive flow, high = the remote may send
constexpr std::uint8_t kRtsReceive = 0x02;  // RTS carries receive flow, high = the remote may send
constexpr std::uint8_t kDsrSend = 0x04;     // DSR must be high to send
constexpr std::uint8_t kCtsSend = 0x08;     // CTS must be high to send
constexpr std::uint8_t kDtrLow = 0x10;      // with kDtrReceive: low = the remote may send
constexpr std::uint8_t kRtsLow = 0x20;      // with kRtsReceive: low = the remote may send
constexpr std::uint8_t kDsrLow = 0x40;      // with kDsrSend: DSR must be low instead
constexpr std::uint8_t kCtsLow = 0x80;      // with kCtsSend: CTS must be low instead
}  // namespace hardware_flow

// Software flow options of a port.
namespace software_flow {
constexpr std::uint8_t kSendXoff = 0x01;    // send XOFF/XON for the receive side
constexpr std::uint8_t kObeyRemote = 0x02;  // obey XOFF/XON from the remote
}  // namespace software_flow

// What HardwareFlowState and SoftwareFlowState report.
namespace flow_state {
constexpr std::uint8_t kOff = 0;
constexpr std::uint8_t kOn = 1;               // on, nothing held
constexpr std::uint8_t kSendHeld = 2;         // hardware: sending held by the lines; software: XOFF received
constexpr std::uint8_t kReceiveStopped = 3;   // hardware: receive lines at stop level; software: XOFF sent
constexpr std::uint8_t kBoth = 4;
}  // namespace flow_state

// Parity values and their line control register bits.
enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

constexpr std::uint8_t ParityBits(Parity p) {
  switch (p) {
    case Parity::None: return 0x00;
    case Parity::Odd: return 0x08;
    case Parity::Even: return 0x18;
    case Parity::Mark: return 0x28;
    case Parity::Space: return 0x38;
  }
  return 0x00;
}

constexpr std::string_view ParityName(Parity p) {
  switch (p) {
    case Parity::None: return "None";
    case Parity::Odd: return "Odd";
    case Parity::Even: return "Even";
    case Parity::Mark: return "Mark";
    case Parity::Space: return "Space";
  }
  return "None";
}

// Data bits 5..8 and stop bits 1..2 as line control register bits.
constexpr std::uint8_t DataBitsCode(std::uint8_t data_bits) { return static_cast<std::uint8_t>((data_bits - 5) & 0x03); }
constexpr std::uint8_t StopBitsCode(std::uint8_t stop_bits) { return stop_bits == 2 ? 0x04 : 0x00; }

// What classifying a base address finds.
enum class UartKind : std::uint8_t { NoUart = 0, Uart8250B = 1, Uart8250A16450 = 2, Uart16550 = 3, Uart16550A = 4 };

constexpr std::string_view UartKindName(UartKind kind) {
  switch (kind) {
    case UartKind::NoUart: return "No UART";
    case UartKind::Uart8250B: return "8250B";
    case UartKind::Uart8250A16450: return "8250A/16450";
    case UartKind::Uart16550: return "16550";
    case UartKind::Uart16550A: return "16550A";
  }
  return "No UART";
}

// Why sending is held.
enum class HoldReason : std::uint8_t { None = 0, HardwareFlow = 1, Xoff = 2 };

// The UART state saved at open and written back at close.
struct UartSaveArea {
  std::uint8_t interrupt_enable = 0;
  std::uint8_t modem_control = 0;
  std::uint8_t line_control = 0;
  std::uint8_t divisor_low = 0;
  std::uint8_t divisor_high = 0;
  std::uint8_t interrupt_identification = 0;  // written only for a 16550A; bits 7..6 = 11: FIFO was on
  platform::FarPointer vector;                // the handler installed for the port's IRQ
};

// The port's own close operation; it empties the pointer variable it is given.
using ClosePortProcedure = void (*)(SerialPort*& port_variable);

// Called by RaiseError with the port's handler data and the code by reference.
using ErrorHandler = void (*)(void* handler_data, std::uint16_t& code);

// One open port. The open operation allocates it and its two ring buffers; the
// close operation releases them. Positions point into the owned buffers; an end
// is start + size, where a position wraps back to the start.
struct SerialPort {
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  std::uint16_t base_address = 0;
  PortOptions options = port_option::kDefault;
  std::uint16_t receive_size = 0;
  std::uint16_t receive_count = 0;
  std::uint16_t transmit_size = 0;
  std::uint16_t transmit_count = 0;
  std::uint16_t overflow_count = 0;        // characters dropped on a full receive buffer since the last report
  std::uint16_t software_stop_mark = 0;    // receive count at which XOFF is sent
  std::uint16_t software_resume_mark = 0;  // receive count below which XON is sent
  std::uint16_t hardware_stop_mark = 0;    // receive count at which the receive-flow lines drop
  std::uint16_t hardware_resume_mark = 0;  // receive count below which they rise again
  std::uint32_t baud = 0;

  std::unique_ptr<std::uint8_t[]> receive_buffer;
  std::uint8_t* receive_write = nullptr;  // where the interrupt routine stores the next character
  std::uint8_t* receive_read = nullptr;   // next character to hand out
  std::uint8_t* receive_end = nullptr;
  std::unique_ptr<std::uint8_t[]> transmit_buffer;
  std::uint8_t* transmit_write = nullptr;  // where the next queued character goes
  std::uint8_t* transmit_read = nullptr;   // next character to send
  std::uint8_t* transmit_end = nullptr;

  std::uint8_t com_index = 0;  // 0..7 = COM1..COM8
  std::uint8_t vector = 0;
  std::uint8_t irq = 0;
  std::uint8_t interrupt_enable_shadow = 0;
  std::uint8_t table_entry = 0;      // OpenPortTable entry holding this port, 1..4
  std::uint8_t interrupt_entry = 0;  // interrupt entry serving it, 1..4 (= table_entry)
  std::uint8_t modem_status_shadow = 0;   // delta bits 0x01 CTS, 0x02 DSR, 0x08 DCD stay until a caller clears them
  std::uint8_t modem_control_shadow = 0;  // last value written to the modem control register
  std::uint8_t line_status_shadow = 0;    // error bits stay set until reported
  std::uint8_t line_control_shadow = 0;
  std::uint8_t software_flow_options = 0;  // bit 0: send XOFF/XON for receiving; bit 1: obey the remote's
  bool xoff_received = false;
  bool xoff_sent = false;
  std::uint8_t xon_char = kDefaultXon;
  std::uint8_t xoff_char = kDefaultXoff;
  bool transmitter_idle = true;  // the next queued character must be started by hand
  bool transmit_interrupt_on = false;
  bool is_8250b = false;  // no scratch register
  Parity parity = Parity::None;
  std::uint8_t data_bits = 8;
  std::uint8_t stop_bits = 1;
  HoldReason hold_reason = HoldReason::None;
  std::uint8_t send_allowed_levels = 0;  // modem status levels required for sending (0x10 CTS, 0x20 DSR)
  std::uint8_t send_allowed_mask = 0;    // which modem status lines are checked
  std::uint8_t receive_flow_levels = 0;  // DTR (bit 0), RTS (bit 1) level meaning "the remote may send"
  std::uint8_t receive_flow_mask = 0;    // which of DTR, RTS carry receive flow
  bool receive_stopped = false;

  ClosePortProcedure close_procedure = nullptr;
  ErrorHandler error_handler = nullptr;
  void* handler_data = nullptr;
  UartSaveArea saved_uart;
};

}  // namespace dos
