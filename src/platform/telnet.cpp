#include "platform/telnet.h"

#include <cstring>
#include <span>

#include "platform/ascii.h"
#include "platform/byte_table.h"

namespace platform {
namespace {

using State = TelnetSession::State;
using Action = TelnetSession::Action;
namespace Cmd = TelnetCommand;

// What a byte does in a state: bytes first..last run `action`, then the parser
// is in `next`.
using Transition = ByteTransition<Action, State>;

constexpr Transition kData[] = {
    {0x00, Ascii::Cr - 1, Action::Data, State::Data},
    {Ascii::Cr, Ascii::Cr, Action::Data, State::AfterCr},
    {Ascii::Cr + 1, Cmd::Iac - 1, Action::Data, State::Data},
    {Cmd::Iac, Cmd::Iac, Action::None, State::Command},
};

// The NUL or LF after a keyboard CR is part of the CR; anything else is read
// afresh as plain data.
constexpr Transition kAfterCr[] = {
    {Ascii::Nul, Ascii::Nul, Action::None, State::Data},
    {Ascii::Nul + 1, Ascii::Lf - 1, Action::Reprocess, State::Data},
    {Ascii::Lf, Ascii::Lf, Action::None, State::Data},
    {Ascii::Lf + 1, 0xFF, Action::Reprocess, State::Data},
};

// Transfer data from a client in binary mode: only IAC is special.
constexpr Transition kBinaryData[] = {
    {0x00, Cmd::Iac - 1, Action::Data, State::Data},
    {Cmd::Iac, Cmd::Iac, Action::None, State::Command},
};

// Transfer data from a client without binary mode: a data CR comes as CR NUL.
constexpr Transition kNvtData[] = {
    {0x00, Ascii::Cr - 1, Action::Data, State::Data},
    {Ascii::Cr, Ascii::Cr, Action::Data, State::AfterDataCr},
    {Ascii::Cr + 1, Cmd::Iac - 1, Action::Data, State::Data},
    {Cmd::Iac, Cmd::Iac, Action::None, State::Command},
};

constexpr Transition kAfterDataCr[] = {
    {Ascii::Nul, Ascii::Nul, Action::None, State::Data},
    {Ascii::Nul + 1, 0xFF, Action::Reprocess, State::Data},
};

// After IAC: every command without an option byte (NOP, GA, AYT, a stray SE,
// anything unknown) is swallowed.
constexpr Transition kCommand[] = {
    {0x00, Cmd::Sb - 1, Action::None, State::Data},
    {Cmd::Sb, Cmd::Sb, Action::SubBegin, State::Sub},
    {Cmd::Will, Cmd::Will, Action::None, State::Will},
    {Cmd::Wont, Cmd::Wont, Action::None, State::Wont},
    {Cmd::Do, Cmd::Do, Action::None, State::Do},
    {Cmd::Dont, Cmd::Dont, Action::None, State::Dont},
    {Cmd::Iac, Cmd::Iac, Action::Data, State::Data},
};

constexpr Transition kWill[] = {{0x00, 0xFF, Action::Will, State::Data}};
constexpr Transition kWont[] = {{0x00, 0xFF, Action::Wont, State::Data}};
constexpr Transition kDo[] = {{0x00, 0xFF, Action::Do, State::Data}};
constexpr Transition kDont[] = {{0x00, 0xFF, Action::Dont, State::Data}};

// A subnegotiation's bytes are kept up to a cap; only TERMINAL-TYPE's is read.
constexpr Transition kSub[] = {
    {0x00, Cmd::Iac - 1, Action::SubByte, State::Sub},
    {Cmd::Iac, Cmd::Iac, Action::None, State::SubCommand},
};

// IAC inside a subnegotiation: SE ends it, IAC IAC is an escaped byte of it,
// and any other command ends it and is carried out as a command.
constexpr Transition kSubCommand[] = {
    {0x00, Cmd::Se - 1, Action::Reprocess, State::Command},
    {Cmd::Se, Cmd::Se, Action::SubEnd, State::Data},
    {Cmd::Se + 1, Cmd::Iac - 1, Action::Reprocess, State::Command},
    {Cmd::Iac, Cmd::Iac, Action::SubByte, State::Sub},
};

// How plain data is read: typed at the keyboard, or a transfer program's data
// from a client in or out of binary mode.
enum class DataRule : std::uint8_t { Keyboard, BinaryData, NvtData };
constexpr DataRule kDataRules[] = {DataRule::Keyboard, DataRule::BinaryData, DataRule::NvtData};

constexpr std::span<const Transition> TableOf(State state, DataRule rule) {
  switch (state) {
    case State::Data:
      switch (rule) {
        case DataRule::Keyboard: return kData;
        case DataRule::BinaryData: return kBinaryData;
        case DataRule::NvtData: return kNvtData;
      }
      return kData;
    case State::AfterCr: return kAfterCr;
    case State::AfterDataCr: return kAfterDataCr;
    case State::Command: return kCommand;
    case State::Will: return kWill;
    case State::Wont: return kWont;
    case State::Do: return kDo;
    case State::Dont: return kDont;
    case State::Sub: return kSub;
    case State::SubCommand: return kSubCommand;
  }
  return kData;
}

static_assert(CoversEveryByte(kData) && CoversEveryByte(kAfterCr) && CoversEveryByte(kBinaryData) &&
              CoversEveryByte(kNvtData) && CoversEveryByte(kAfterDataCr) && CoversEveryByte(kCommand) &&
              CoversEveryByte(kWill) && CoversEveryByte(kWont) && CoversEveryByte(kDo) && CoversEveryByte(kDont) &&
              CoversEveryByte(kSub) && CoversEveryByte(kSubCommand));

// A state reached by Reprocess must not reprocess again, under any rule.
constexpr bool ReprocessesOnce() {
  for (DataRule rule : kDataRules) {
    for (State s : {State::Data, State::AfterCr, State::AfterDataCr, State::Command, State::Will, State::Wont,
                    State::Do, State::Dont, State::Sub, State::SubCommand}) {
      for (const Transition& t : TableOf(s, rule)) {
        if (t.action != Action::Reprocess) continue;
        for (const Transition& u : TableOf(t.next, rule)) {
          if (u.action == Action::Reprocess) return false;
        }
      }
    }
  }
  return true;
}
static_assert(ReprocessesOnce());

bool WeOffer(std::uint8_t option) {
  return option == TelnetOption::Echo || option == TelnetOption::SuppressGoAhead || option == TelnetOption::Binary;
}

// Option, verb and the longest name a terminal type has.
constexpr std::size_t kMaxSubnegotiation = 2 + TelnetTerminalType::kMaxName;

void AppendCommand(std::string& out, std::uint8_t command, std::uint8_t option) {
  out.push_back(static_cast<char>(Cmd::Iac));
  out.push_back(static_cast<char>(command));
  out.push_back(static_cast<char>(option));
}

}  // namespace

void TelnetSession::Start(std::string& replies) {
  for (std::uint8_t option : {TelnetOption::Echo, TelnetOption::SuppressGoAhead, TelnetOption::Binary}) {
    local_[option] = Side::WantYes;
    AppendCommand(replies, Cmd::Will, option);
  }
  remote_[TelnetOption::Binary] = Side::WantYes;
  AppendCommand(replies, Cmd::Do, TelnetOption::Binary);
}

void TelnetSession::Feed(std::uint8_t byte, std::string& data, std::string& replies) {
  Run(state_, byte, data, replies);
}

bool TelnetSession::CrIsPlainData() const { return transfer_data_ && RemoteOption(TelnetOption::Binary); }

void TelnetSession::FeedBlock(std::string_view bytes, std::string& data, std::string& replies) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Data) {
      // The run up to the next byte the parser must see: IAC, and CR unless
      // it is plain data.
      const char* stop = p;
      if (CrIsPlainData()) {
        const void* iac = std::memchr(p, Cmd::Iac, static_cast<std::size_t>(end - p));
        stop = iac != nullptr ? static_cast<const char*>(iac) : end;
      } else {
        while (stop < end && static_cast<std::uint8_t>(*stop) != Cmd::Iac && static_cast<std::uint8_t>(*stop) != Ascii::Cr) {
          ++stop;
        }
      }
      data.append(p, static_cast<std::size_t>(stop - p));
      p = stop;
      if (p == end) break;
    }
    Run(state_, static_cast<std::uint8_t>(*p++), data, replies);
  }
}

void TelnetSession::Run(State state, std::uint8_t byte, std::string& data, std::string& replies) {
  const DataRule rule =
      !transfer_data_ ? DataRule::Keyboard : (CrIsPlainData() ? DataRule::BinaryData : DataRule::NvtData);
  for (const Transition& t : TableOf(state, rule)) {
    if (byte < t.first || byte > t.last) continue;
    state_ = t.next;
    switch (t.action) {
      case Action::None: break;
      case Action::Data: data.push_back(static_cast<char>(byte)); break;
      case Action::Reprocess: Run(t.next, byte, data, replies); break;
      case Action::Will:
      case Action::Wont:
      case Action::Do:
      case Action::Dont: Answer(t.action, byte, replies); break;
      case Action::SubBegin: sub_.clear(); break;
      case Action::SubByte:
        if (sub_.size() < kMaxSubnegotiation) sub_.push_back(static_cast<char>(byte));
        break;
      case Action::SubEnd: EndSubnegotiation(); break;
    }
    return;
  }
}

// Only a change of state is answered; a request for what is already so, and
// the refusal of what was never on, get no answer.
void TelnetSession::Answer(Action action, std::uint8_t option, std::string& replies) {
  switch (action) {
    case Action::Do:
      if (!WeOffer(option)) {
        Reply(Cmd::Wont, option, replies);
      } else if (local_[option] == Side::No) {
        local_[option] = Side::Yes;
        Reply(Cmd::Will, option, replies);
      } else {
        local_[option] = Side::Yes;
      }
      break;
    case Action::Dont:
      if (local_[option] == Side::Yes) Reply(Cmd::Wont, option, replies);
      local_[option] = Side::No;
      break;
    case Action::Will:
      if (!WeAcceptFromClient(option)) {
        Reply(Cmd::Dont, option, replies);
      } else if (remote_[option] == Side::No) {
        remote_[option] = Side::Yes;
        Reply(Cmd::Do, option, replies);
      } else if (remote_[option] == Side::WantYes) {
        remote_[option] = Side::Yes;
        // The client agrees to name its terminal: ask for the name.
        if (option == TelnetOption::TerminalType) {
          if (!transfer_data_) CloseOutputCr(replies);
          for (const std::uint8_t b : {Cmd::Iac, Cmd::Sb, TelnetOption::TerminalType, TelnetTerminalType::Send,
                                       Cmd::Iac, Cmd::Se}) {
            replies.push_back(static_cast<char>(b));
          }
        }
      }
      break;
    case Action::Wont:
      if (remote_[option] == Side::Yes) Reply(Cmd::Dont, option, replies);
      remote_[option] = Side::No;
      if (option == TelnetOption::TerminalType && terminal_type_asked_ == Asked::Waiting) {
        terminal_type_asked_ = Asked::Answered;
      }
      break;
    default: break;
  }
}

// An answer at the keyboard goes after the NUL of a CR of ours still open, so
// the client reads the CR before the command. During a transfer the answers go
// among the program's bytes, and the door's CR waits with the door's output.
void TelnetSession::Reply(std::uint8_t command, std::uint8_t option, std::string& replies) {
  if (!transfer_data_) CloseOutputCr(replies);
  AppendCommand(replies, command, option);
}

bool TelnetSession::WeAcceptFromClient(std::uint8_t option) const {
  return option == TelnetOption::Binary || (option == TelnetOption::TerminalType && terminal_type_asked_ != Asked::No);
}

void TelnetSession::AskTerminalType(std::string& out) {
  if (terminal_type_asked_ != Asked::No) return;
  terminal_type_asked_ = Asked::Waiting;
  remote_[TelnetOption::TerminalType] = Side::WantYes;
  Reply(Cmd::Do, TelnetOption::TerminalType, out);
}

std::optional<std::string> TelnetSession::TerminalType() const {
  if (terminal_type_asked_ == Asked::Waiting) return std::nullopt;
  return terminal_type_;
}

// Only the first answer counts, and only its printable characters.
void TelnetSession::EndSubnegotiation() {
  const bool is_answer = sub_.size() >= 2 && static_cast<std::uint8_t>(sub_[0]) == TelnetOption::TerminalType &&
                         static_cast<std::uint8_t>(sub_[1]) == TelnetTerminalType::Is;
  if (!is_answer || terminal_type_asked_ != Asked::Waiting) return;
  terminal_type_asked_ = Asked::Answered;
  for (const char c : std::string_view(sub_).substr(2)) {
    if (c >= ' ' && c <= '~') terminal_type_.push_back(c);
  }
}

bool TelnetSession::SendsBinary() const { return local_[TelnetOption::Binary] != Side::No; }

bool TelnetSession::NulBefore(std::uint8_t byte) const { return output_cr_open_ && byte != Ascii::Lf; }

std::size_t TelnetSession::OutputSize(std::uint8_t byte) const {
  return 1u + (byte == Cmd::Iac ? 1u : 0u) + (NulBefore(byte) ? 1u : 0u);
}

void TelnetSession::AppendOutput(std::uint8_t byte, std::string& out) {
  if (NulBefore(byte)) out.push_back(static_cast<char>(Ascii::Nul));
  AppendEscaped(byte, out);
  output_cr_open_ = byte == Ascii::Cr && !SendsBinary();
}

void TelnetSession::CloseOutputCr(std::string& out) {
  if (!output_cr_open_) return;
  out.push_back(static_cast<char>(Ascii::Nul));
  output_cr_open_ = false;
}

void TelnetSession::AppendEscaped(std::uint8_t byte, std::string& out) {
  out.push_back(static_cast<char>(byte));
  if (byte == Cmd::Iac) out.push_back(static_cast<char>(byte));
}

void TelnetSession::AppendEscapedBlock(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const void* iac = std::memchr(p, Cmd::Iac, static_cast<std::size_t>(end - p));
    if (iac == nullptr) {
      out.append(p, static_cast<std::size_t>(end - p));
      return;
    }
    const char* at = static_cast<const char*>(iac);
    out.append(p, static_cast<std::size_t>(at - p) + 1);
    out.push_back(static_cast<char>(Cmd::Iac));
    p = at + 1;
  }
}

bool TelnetSession::LocalOption(std::uint8_t option) const { return local_[option] == Side::Yes; }

bool TelnetSession::RemoteOption(std::uint8_t option) const { return remote_[option] == Side::Yes; }

}  // namespace platform
