// Telnet on a caller's socket: the option negotiation this host offers and
// answers, and a parser that takes the client's byte stream one byte at a time
// (so a command split across reads is understood) and hands back only data.
//
// Offered at connect: WILL ECHO, WILL SUPPRESS-GO-AHEAD, WILL BINARY and
// DO BINARY; the client's DO for those and its WILL BINARY are accepted, every
// other option is refused (DO x → WONT x, WILL x → DONT x). Only a change of
// an option's state is answered, so two sides can never answer each other in a
// loop. Subnegotiations and every other command (NOP, GA, AYT ...) are
// swallowed; IAC IAC is one 0xFF data byte; CR NUL and CR LF are one CR.
//
// The client's TERMINAL-TYPE is asked for only when the program wants it
// (AskTerminalType: DO TERMINAL-TYPE, and SEND once the client agrees); its
// IS answer is the one subnegotiation read, kept to the 40 characters a name
// may have.
//
// While the line carries a transfer program's data (SetTransferData), CR is
// read as the client sends data: a client in binary mode (it WILL BINARY)
// sends every byte as it is, so CR and what follows it are plain data; a
// client without binary mode sends a data CR as CR NUL, so only the NUL goes.
// A CR of the keyboard still waiting for its NUL or LF when the mode changes
// keeps its rule for the next byte, and the state carries over both ways.
//
// Going out, 0xFF is doubled and, once the client has refused our BINARY
// offer (DONT BINARY), a CR not followed by LF goes as CR NUL. While the offer
// is unanswered our data goes as in binary mode, since a client that takes it
// reads all that follows our WILL BINARY as binary. The CR itself is never
// held back: it goes out at once, and the byte after it decides whether a NUL
// goes first. A CR still open when something other than our data follows (an
// answer to the client, a transfer program's bytes) gets its NUL then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace TelnetCommand {
constexpr std::uint8_t Se = 240, Nop = 241, DataMark = 242, Break = 243, InterruptProcess = 244, AbortOutput = 245,
                       AreYouThere = 246, EraseCharacter = 247, EraseLine = 248, GoAhead = 249, Sb = 250, Will = 251,
                       Wont = 252, Do = 253, Dont = 254, Iac = 255;
}  // namespace TelnetCommand

namespace TelnetOption {
constexpr std::uint8_t Binary = 0, Echo = 1, SuppressGoAhead = 3, TerminalType = 24;
}  // namespace TelnetOption

// The TERMINAL-TYPE subnegotiation's verbs.
namespace TelnetTerminalType {
constexpr std::uint8_t Is = 0, Send = 1;
constexpr std::size_t kMaxName = 40;
}  // namespace TelnetTerminalType

class TelnetSession {
 public:
  // The parser's states, and what a transition does with its byte (Reprocess
  // hands the byte on to the state the transition leads to).
  // AfterCr follows a keyboard CR (its NUL or LF is dropped), AfterDataCr a
  // transfer data CR from a client without binary mode (its NUL is dropped).
  enum class State : std::uint8_t { Data, AfterCr, AfterDataCr, Command, Will, Wont, Do, Dont, Sub, SubCommand };
  enum class Action : std::uint8_t { None, Data, Will, Wont, Do, Dont, Reprocess, SubBegin, SubByte, SubEnd };

  // Our offers, sent once when the connection is made.
  void Start(std::string& replies);

  // One byte from the client: data goes to `data`, answers to `replies`.
  void Feed(std::uint8_t byte, std::string& data, std::string& replies);
  // A block of bytes from the client, as Feed byte by byte; runs of plain data
  // are copied whole.
  void FeedBlock(std::string_view bytes, std::string& data, std::string& replies);

  // Whether the client's bytes are a transfer program's data (see above).
  void SetTransferData(bool on) { transfer_data_ = on; }
  bool TransferData() const { return transfer_data_; }

  // A data byte of ours going out to the client, as described above.
  void AppendOutput(std::uint8_t byte, std::string& out);
  // How many bytes AppendOutput adds for `byte`.
  std::size_t OutputSize(std::uint8_t byte) const;
  // A CR of ours still waiting for the byte after it gets its NUL now.
  void CloseOutputCr(std::string& out);
  // Whether a CR of ours waits for the byte after it (which may then need a NUL first).
  bool OutputCrOpen() const { return output_cr_open_; }
  // Whether our data goes out in binary mode: offered and not refused.
  bool SendsBinary() const;

  // Asks the client for its terminal type (once; later calls add nothing).
  void AskTerminalType(std::string& out);
  // The name the client gave; empty when it was not asked, refused or gave
  // none, nullopt while its answer is awaited.
  std::optional<std::string> TerminalType() const;

  // A data byte of ours going out (0xFF doubled).
  static void AppendEscaped(std::uint8_t byte, std::string& out);
  // A block of data going out, 0xFF doubled, copied in runs.
  static void AppendEscapedBlock(std::string_view bytes, std::string& out);

  // Whether an option is on: on our side (we WILL) or on the client's (it WILL).
  bool LocalOption(std::uint8_t option) const;
  bool RemoteOption(std::uint8_t option) const;
  State state() const { return state_; }

 private:
  // An option's state on one side: off, asked for by us and not yet answered, on.
  enum class Side : std::uint8_t { No, WantYes, Yes };

  // How far the client's terminal type is.
  enum class Asked : std::uint8_t { No, Waiting, Answered };

  void Run(State state, std::uint8_t byte, std::string& data, std::string& replies);
  // A subnegotiation has ended: a TERMINAL-TYPE IS answer gives the name.
  void EndSubnegotiation();
  // The client's WILL is taken for BINARY, and for TERMINAL-TYPE once asked.
  bool WeAcceptFromClient(std::uint8_t option) const;
  // Whether a CR in plain data is data with nothing to follow it.
  bool CrIsPlainData() const;
  void Answer(Action action, std::uint8_t option, std::string& replies);
  void Reply(std::uint8_t command, std::uint8_t option, std::string& replies);
  // Whether a NUL must go out before `byte`, after a CR of ours.
  bool NulBefore(std::uint8_t byte) const;

  State state_ = State::Data;
  bool transfer_data_ = false;
  bool output_cr_open_ = false;  // our last data byte was a CR sent without binary mode
  Asked terminal_type_asked_ = Asked::No;
  std::string terminal_type_;
  std::string sub_;  // the subnegotiation being read, capped
  std::array<Side, 256> local_{};
  std::array<Side, 256> remote_{};
};

}  // namespace platform
