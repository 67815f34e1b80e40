// The telnet parser on a caller's socket. A block is parsed as its bytes one
// at a time would be, wherever the reads split it; answers are whole option
// commands (or the request for the terminal type, when asked); a terminal
// type read is short and printable; and a transfer program's data sent
// escaped comes back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/telnet.h"
#include "support/fuzz_support.h"

namespace {

using platform::TelnetSession;
using fuzz_support::Visible;
namespace Cmd = platform::TelnetCommand;

// Whole option commands, and the one subnegotiation this host sends: the
// request for the client's terminal type.
void CheckReplies(std::string_view replies) {
  const std::string send_terminal_type{static_cast<char>(Cmd::Iac),
                                       static_cast<char>(Cmd::Sb),
                                       static_cast<char>(platform::TelnetOption::TerminalType),
                                       static_cast<char>(platform::TelnetTerminalType::Send),
                                       static_cast<char>(Cmd::Iac),
                                       static_cast<char>(Cmd::Se)};
  for (std::size_t at = 0; at < replies.size();) {
    if (replies.substr(at, 2) == send_terminal_type.substr(0, 2)) {
      FUZZ_CHECK(replies.substr(at, send_terminal_type.size()) == send_terminal_type,
                 "not the terminal type request: " + Visible(replies.substr(at)));
      at += send_terminal_type.size();
      continue;
    }
    FUZZ_CHECK(at + 3 <= replies.size(), "a torn answer " + Visible(replies.substr(at)));
    const auto verb = static_cast<std::uint8_t>(replies[at + 1]);
    FUZZ_CHECK(static_cast<std::uint8_t>(replies[at]) == Cmd::Iac && verb >= Cmd::Will && verb <= Cmd::Dont,
               "not an option command: " + Visible(replies.substr(at, 3)));
    at += 3;
  }
}

void CheckSameSessions(const TelnetSession& a, const TelnetSession& b, std::string_view what) {
  FUZZ_CHECK(a.state() == b.state(), std::string(what) + ": the parsers end in different states");
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<std::uint8_t>(option);
    FUZZ_CHECK(a.LocalOption(o) == b.LocalOption(o) && a.RemoteOption(o) == b.RemoteOption(o),
               std::string(what) + ": option " + std::to_string(option) + " differs");
  }
  FUZZ_CHECK(a.TerminalType() == b.TerminalType(), std::string(what) + ": the terminal types differ");
  if (const auto name = a.TerminalType()) {
    FUZZ_CHECK(name->size() <= platform::TelnetTerminalType::kMaxName, "a terminal type of " +
                                                                          std::to_string(name->size()) + " characters");
    for (const char c : *name) FUZZ_CHECK(c >= ' ' && c <= '~', "an unprintable terminal type " + Visible(*name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);

  TelnetSession by_block;
  TelnetSession by_byte;
  TelnetSession whole;
  std::string block_data, block_replies, byte_data, byte_replies, whole_data, whole_replies;
  by_block.Start(block_replies);
  by_byte.Start(byte_replies);
  whole.Start(whole_replies);
  // The door may ask for the terminal type before the client's bytes come.
  if (provider.ConsumeBool()) {
    by_block.AskTerminalType(block_replies);
    by_byte.AskTerminalType(byte_replies);
    whole.AskTerminalType(whole_replies);
  }
  CheckReplies(block_replies);

  std::string all;
  bool mode_changed = false;
  bool transfer = false;
  while (provider.remaining_bytes() > 0) {
    if (provider.ConsumeBool()) {
      transfer = !transfer;
      mode_changed = true;
    }
    by_block.SetTransferData(transfer);
    by_byte.SetTransferData(transfer);
    const std::string chunk = provider.ConsumeRandomLengthString(64);
    by_block.FeedBlock(chunk, block_data, block_replies);
    for (const char c : chunk) by_byte.Feed(static_cast<std::uint8_t>(c), byte_data, byte_replies);
    all += chunk;
  }
  FUZZ_CHECK(block_data == byte_data, "data " + Visible(block_data) + " by block, " + Visible(byte_data) + " by byte");
  FUZZ_CHECK(block_replies == byte_replies, "answers " + Visible(block_replies) + " by block, " + Visible(byte_replies));
  CheckSameSessions(by_block, by_byte, "block and byte");
  CheckReplies(block_replies);

  if (!mode_changed) {
    whole.FeedBlock(all, whole_data, whole_replies);
    FUZZ_CHECK(whole_data == block_data, "one read gives " + Visible(whole_data) + ", many " + Visible(block_data));
    FUZZ_CHECK(whole_replies == block_replies, "one read answers " + Visible(whole_replies));
    CheckSameSessions(whole, by_block, "one read and many");
  }

  // A transfer program's bytes, escaped as they go out, read by a peer whose
  // client is in binary mode.
  std::string escaped;
  TelnetSession::AppendEscapedBlock(all, escaped);
  std::string one_at_a_time;
  for (const char c : all) TelnetSession::AppendEscaped(static_cast<std::uint8_t>(c), one_at_a_time);
  FUZZ_CHECK(escaped == one_at_a_time, "escaping a block differs from escaping its bytes");
  TelnetSession peer;
  std::string peer_data, peer_replies;
  peer.Start(peer_replies);
  const std::string will_binary{static_cast<char>(Cmd::Iac), static_cast<char>(Cmd::Will), 0};
  peer.FeedBlock(will_binary, peer_data, peer_replies);
  FUZZ_CHECK(peer.RemoteOption(platform::TelnetOption::Binary), "binary mode refused");
  peer.SetTransferData(true);
  peer.FeedBlock(escaped, peer_data, peer_replies);
  FUZZ_CHECK(peer_data == all, "sent " + Visible(all) + ", read " + Visible(peer_data));
  return 0;
}
