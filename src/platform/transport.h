// A COM port's far end on this host: the transport that carries the UART's
// bytes and modem lines to what its binding (transport_binding.h) names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/idle.h"
#include "platform/transport_binding.h"
#include "platform/uart.h"

namespace platform {

// The line of a transport while a transfer program has it (line_handover.h);
// it must not outlive its transport. While it exists the transport reads and
// writes nothing itself and the UART gets no byte; what the UART sends
// meanwhile is kept for afterwards. Every call returns at once (the
// descriptors are polled by the caller). Destroying it gives the line back:
// the UART is fed and the peer written to as before.
class HandedLine {
 public:
  enum class Io : std::uint8_t { Done, WouldBlock, Lost };

  virtual ~HandedLine() = default;
  virtual int InputFd() const = 0;
  virtual int OutputFd() const = 0;
  // What the transport held when the line was handed over, each given once:
  // data read from the peer that the UART had not yet taken, and output
  // gathered for the peer (in line form, escaped as it goes out).
  virtual std::string TakeUnreadInput() = 0;
  virtual std::string TakeUnsentOutput() = 0;
  // Reads at most `limit` bytes from the peer: its data is appended to
  // `data`, and on a telnet line the answers to its commands to `line_out`.
  // Lost: end of input or an error, and the carrier is gone.
  virtual Io Read(std::size_t limit, std::string& data, std::string& line_out) = 0;
  // `data` in line form (0xFF doubled on telnet), appended to `line_out`.
  virtual void Encode(std::string_view data, std::string& line_out) const = 0;
  // Writes as much of `line` as the peer takes now; `written` tells how much.
  virtual Io Write(std::string_view line, std::size_t& written) = 0;
  // The carrier: connected, no hang-up signal, and on a device DCD up (its
  // lines are read at most once a tick).
  virtual bool CarrierUp() = 0;
  // What the program never took goes to the UART before anything read later;
  // output the peer has not taken yet (line form) goes out before anything
  // the UART sends from now on. Called at most once, before the end.
  virtual void GiveBack(std::string_view unread_input, std::string_view unsent_output) = 0;
  // True when the line is one socket both ways whose bytes pass unchanged
  // (no telnet, no device lines to watch): a program may be given the socket
  // itself.
  virtual bool PlainSocket() const { return false; }
};

// Connects a UART's far end to the host. Reading stops while the UART is not
// ready (RTS low or its FIFO full); output is gathered and written at Idle or
// when a few kilobytes are waiting, never a system call per byte; a write that
// would block keeps the rest and holds CTS low until the peer drains it. EOF or
// an error on the connection drops DCD ("carrier lost"); DTR dropped by the
// program hangs up.
//
// Modem inputs: DCD and DSR while connected; CTS while the gathered output
// takes more (also after the carrier is lost, when output is dropped unsent, so
// the driver never stalls). A device adds its own DCD, DSR, CTS and RI: its DCD
// falling is the carrier lost, and while its CTS is low nothing is written to it;
// it takes output at the line's pace (ReadyToTransmit), a few milliseconds ahead.
//
// A tty on stdio, fd or a device is in raw mode while bound, and every
// descriptor changed is put back when the transport goes, at the exit chain
// and on a fatal signal.
class Transport : public UartFarEnd, public IdleSource {
 public:
  ~Transport() override = default;
  virtual bool Connected() const = 0;
  // Hands the line to a transfer program; nullptr when the carrier is gone or
  // the line is already handed over.
  virtual std::unique_ptr<HandedLine> HandOver() = 0;
  // Telnet: asks the client for its terminal type; false on a line without
  // telnet, which has no way to ask.
  virtual bool AskTerminalType() { return false; }
  // The terminal type the client named: nullopt while its answer is awaited,
  // empty when it was not asked, refused or named none.
  virtual std::optional<std::string> TerminalType() const { return std::string(); }
};

// Opens the binding (a listen binding waits for its caller here) and plugs it
// into `uart`. Returns nullptr and an error text when it cannot be opened.
std::unique_ptr<Transport> OpenTransport(const TransportBinding& bound, Uart& uart, std::string& error);

// SIGHUP and SIGTERM: how a BBS ends a door whose caller hung up. After
// InstallHangUpSignals they drop the carrier of every transport at the next
// check point (Idle wakes for them). SIGPIPE is ignored, so a vanished peer
// is an error on the connection.
void InstallHangUpSignals();
bool HangUpSignalled();

}  // namespace platform
