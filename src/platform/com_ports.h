// COM ports on the host: an emulated UART on the PC bus at the port's usual
// address and IRQ, with the transport TOLVN_COM<n> names on its far side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/transport.h"
#include "platform/uart.h"

namespace platform {

// Binds COM<n> (1..8): an unbound port, or one bound to "none", has no UART
// (reads of its registers answer 0xFF, as on a PC without that port). Returns
// false with `error` set when the binding is bad or cannot be opened (the port
// is then left without a UART).
bool BindComPort(int com_number, std::string& error);

// The binding COM<n> takes when TOLVN_COM<n> names none, in place of stdio:
// the line a board handed over itself. An empty setting goes back to stdio.
void SetComPortFallback(int com_number, std::string_view setting);

// Why descriptor `fd` cannot carry a caller's line: it is not open, not open
// for reading and writing, or (for telnet) not a socket. Empty when it can.
std::string DescriptorUnfitForLine(int fd, bool telnet);
void UnbindComPort(int com_number);

// The UART of a bound port, or nullptr (tests inject bytes through it).
Uart* ComPortUart(int com_number);
// The transport on the far side of a bound port, or nullptr (unbound, none).
Transport* ComPortTransport(int com_number);

// True when the port's line is the door's standard input or output: bound to
// stdio, or to a descriptor or device that is one of them (fd:0, fd:1, or the
// same terminal under another descriptor or its device path).
bool ComPortOnStdio(int com_number);

}  // namespace platform
