#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::TelnetSession;
namespace Cmd = platform::TelnetCommand;
namespace Opt = platform::TelnetOption;

constexpr std::uint8_t kTerminalType = 24;
constexpr std::uint8_t kWindowSize = 31;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return "[" + out + "]";
}

struct Result {
  std::string data;
  std::string replies;
};

// A session that has made its offers at connect, fed `input` byte by byte.
Result FeedAfterOffers(const std::string& input) {
  TelnetSession session;
  std::string offers;
  session.Start(offers);
  Result r;
  for (char c : input) session.Feed(static_cast<std::uint8_t>(c), r.data, r.replies);
  return r;
}

TEST(TelnetOffers, AreEchoSuppressGoAheadAndBinaryBothWays) {
  TelnetSession session;
  std::string offers;
  session.Start(offers);
  EXPECT_EQ(Hex(offers), Hex(Bytes({Cmd::Iac, Cmd::Will, Opt::Echo, Cmd::Iac, Cmd::Will, Opt::SuppressGoAhead, Cmd::Iac,
                                    Cmd::Will, Opt::Binary, Cmd::Iac, Cmd::Do, Opt::Binary})));
}

TEST(TelnetInput, DataCommandsAndAnswers) {
  const struct {
    const char* name;
    std::string input;
    std::string data;
    std::string replies;
  } rows[] = {
      {"plain data passes", "hello", "hello", ""},
      {"IAC IAC is one 0xFF", Bytes({'a', Cmd::Iac, Cmd::Iac, 'b'}), Bytes({'a', 0xFF, 'b'}), ""},
      {"two escaped 0xFF", Bytes({Cmd::Iac, Cmd::Iac, Cmd::Iac, Cmd::Iac}), Bytes({0xFF, 0xFF}), ""},
      {"DO ECHO acknowledges our offer", Bytes({Cmd::Iac, Cmd::Do, Opt::Echo}), "", ""},
      {"DO SGA acknowledges our offer", Bytes({Cmd::Iac, Cmd::Do, Opt::SuppressGoAhead}), "", ""},
      {"DO and WILL BINARY acknowledge our offers",
       Bytes({Cmd::Iac, Cmd::Do, Opt::Binary, Cmd::Iac, Cmd::Will, Opt::Binary}), "", ""},
      {"DO ECHO again is not answered", Bytes({Cmd::Iac, Cmd::Do, Opt::Echo, Cmd::Iac, Cmd::Do, Opt::Echo}), "", ""},
      {"DONT ECHO refusing our offer is not answered", Bytes({Cmd::Iac, Cmd::Dont, Opt::Echo}), "", ""},
      {"DO ECHO after a refusal turns it on", Bytes({Cmd::Iac, Cmd::Dont, Opt::Echo, Cmd::Iac, Cmd::Do, Opt::Echo}), "",
       Bytes({Cmd::Iac, Cmd::Will, Opt::Echo})},
      {"DONT ECHO once on turns it off", Bytes({Cmd::Iac, Cmd::Do, Opt::Echo, Cmd::Iac, Cmd::Dont, Opt::Echo}), "",
       Bytes({Cmd::Iac, Cmd::Wont, Opt::Echo})},
      {"DONT ECHO twice is answered once",
       Bytes({Cmd::Iac, Cmd::Do, Opt::Echo, Cmd::Iac, Cmd::Dont, Opt::Echo, Cmd::Iac, Cmd::Dont, Opt::Echo}), "",
       Bytes({Cmd::Iac, Cmd::Wont, Opt::Echo})},
      {"DO of another option is refused", Bytes({Cmd::Iac, Cmd::Do, kTerminalType}), "",
       Bytes({Cmd::Iac, Cmd::Wont, kTerminalType})},
      {"WILL of another option is refused", Bytes({Cmd::Iac, Cmd::Will, kWindowSize}), "",
       Bytes({Cmd::Iac, Cmd::Dont, kWindowSize})},
      {"the client's WILL ECHO is refused", Bytes({Cmd::Iac, Cmd::Will, Opt::Echo}), "",
       Bytes({Cmd::Iac, Cmd::Dont, Opt::Echo})},
      {"the client's WILL SGA is refused", Bytes({Cmd::Iac, Cmd::Will, Opt::SuppressGoAhead}), "",
       Bytes({Cmd::Iac, Cmd::Dont, Opt::SuppressGoAhead})},
      {"WONT of an option never on is not answered", Bytes({Cmd::Iac, Cmd::Wont, kWindowSize}), "", ""},
      {"DONT of an option never on is not answered", Bytes({Cmd::Iac, Cmd::Dont, kTerminalType}), "", ""},
      {"WONT BINARY refusing our DO is not answered", Bytes({Cmd::Iac, Cmd::Wont, Opt::Binary}), "", ""},
      {"WILL BINARY after a refusal is accepted",
       Bytes({Cmd::Iac, Cmd::Wont, Opt::Binary, Cmd::Iac, Cmd::Will, Opt::Binary}), "",
       Bytes({Cmd::Iac, Cmd::Do, Opt::Binary})},
      {"WONT BINARY once on is answered", Bytes({Cmd::Iac, Cmd::Will, Opt::Binary, Cmd::Iac, Cmd::Wont, Opt::Binary}),
       "", Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary})},
      {"subnegotiation swallowed", Bytes({'a', Cmd::Iac, Cmd::Sb, kTerminalType, 0, 'v', 't', Cmd::Iac, Cmd::Se, 'b'}),
       "ab", ""},
      {"subnegotiation with an escaped 0xFF",
       Bytes({Cmd::Iac, Cmd::Sb, kTerminalType, Cmd::Iac, Cmd::Iac, 'x', Cmd::Iac, Cmd::Se, 'y'}), "y", ""},
      {"SE without IAC does not end a subnegotiation",
       Bytes({Cmd::Iac, Cmd::Sb, kWindowSize, Cmd::Se, 'x', Cmd::Iac, Cmd::Se, 'y'}), "y", ""},
      {"a command ends an unfinished subnegotiation",
       Bytes({Cmd::Iac, Cmd::Sb, kTerminalType, 'a', Cmd::Iac, Cmd::Will, kWindowSize, 'q'}), "q",
       Bytes({Cmd::Iac, Cmd::Dont, kWindowSize})},
      {"NOP, GA, AYT and friends swallowed",
       Bytes({'a',
              Cmd::Iac,
              Cmd::Nop,
              'b',
              Cmd::Iac,
              Cmd::GoAhead,
              'c',
              Cmd::Iac,
              Cmd::AreYouThere,
              Cmd::Iac,
              Cmd::DataMark,
              Cmd::Iac,
              Cmd::InterruptProcess,
              Cmd::Iac,
              Cmd::Break,
              Cmd::Iac,
              Cmd::EraseCharacter,
              Cmd::Iac,
              Cmd::EraseLine,
              Cmd::Iac,
              Cmd::AbortOutput,
              'd'}),
       "abcd", ""},
      {"a stray SE swallowed", Bytes({'a', Cmd::Iac, Cmd::Se, 'b'}), "ab", ""},
      {"an unknown command swallowed", Bytes({'a', Cmd::Iac, 0x05, 'b'}), "ab", ""},
      {"CR NUL is one CR", Bytes({'a', '\r', 0, 'b'}), "a\rb", ""},
      {"CR LF is one CR", "a\r\nb", "a\rb", ""},
      {"CR CR LF is two CRs", "\r\r\n", "\r\r", ""},
      {"CR before a letter stays", "\rx", "\rx", ""},
      {"CR then IAC IAC", Bytes({'\r', Cmd::Iac, Cmd::Iac}), Bytes({'\r', 0xFF}), ""},
      {"LF alone stays", "a\nb", "a\nb", ""},
      {"NUL alone stays", Bytes({'a', 0, 'b'}), Bytes({'a', 0, 'b'}), ""},
      {"LF after CR LF stays", "\r\n\n", "\r\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Result whole = FeedAfterOffers(row.input);
    EXPECT_EQ(Hex(whole.data), Hex(row.data));
    EXPECT_EQ(Hex(whole.replies), Hex(row.replies));
  }
}

// However the client's bytes are cut into reads, the result is the same.
TEST(TelnetInput, SplitAtEveryByteGivesTheSameResult) {
  const std::string input = Bytes({'a', Cmd::Iac, Cmd::Do, kTerminalType, '\r', '\n', Cmd::Iac, Cmd::Sb, kWindowSize, 1,
                                   Cmd::Iac, Cmd::Iac, Cmd::Iac, Cmd::Se, Cmd::Iac, Cmd::Iac, '\r', 0, 'z'});
  const Result whole = FeedAfterOffers(input);
  ASSERT_EQ(Hex(whole.data), Hex(Bytes({'a', '\r', 0xFF, '\r', 'z'})));
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TelnetSession session;
    std::string offers;
    session.Start(offers);
    Result parts;
    for (const std::string& part : {input.substr(0, cut), input.substr(cut)}) {
      for (char c : part) session.Feed(static_cast<std::uint8_t>(c), parts.data, parts.replies);
    }
    EXPECT_EQ(Hex(parts.data), Hex(whole.data));
    EXPECT_EQ(Hex(parts.replies), Hex(whole.replies));
  }
}

TEST(TelnetInput, LongSubnegotiationIsDroppedWhole) {
  std::string input = Bytes({Cmd::Iac, Cmd::Sb, kTerminalType});
  input.append(100000, 'x');
  input += Bytes({Cmd::Iac, Cmd::Se});
  input += "after";
  TelnetSession session;
  std::string offers;
  session.Start(offers);
  Result r;
  for (char c : input) session.Feed(static_cast<std::uint8_t>(c), r.data, r.replies);
  EXPECT_EQ(r.data, "after");
  EXPECT_EQ(r.replies, "");
  EXPECT_EQ(session.state(), TelnetSession::State::Data);
}

// The client's terminal type, asked for or not: what the client's bytes
// bring back (replies after the question itself) and the name the session
// then holds ("?" while the answer is awaited). Each row is also fed split
// at every byte, which must give the same.
TEST(TelnetTerminalType, IsAskedForReadAndCapped) {
  namespace Tt = platform::TelnetTerminalType;
  const std::string kSend = Bytes({Cmd::Iac, Cmd::Sb, Opt::TerminalType, Tt::Send, Cmd::Iac, Cmd::Se});
  const std::string kWill = Bytes({Cmd::Iac, Cmd::Will, Opt::TerminalType});
  const auto is = [](std::string_view name) {
    return Bytes({Cmd::Iac, Cmd::Sb, Opt::TerminalType, Tt::Is}) + std::string(name) + Bytes({Cmd::Iac, Cmd::Se});
  };
  const struct {
    const char* name;
    bool ask;
    std::string input;
    std::string replies;
    std::string type;
  } rows[] = {
      {"not asked: nothing awaited", false, "", "", ""},
      {"not asked: the client's WILL is refused", false, kWill,
       Bytes({Cmd::Iac, Cmd::Dont, Opt::TerminalType}), ""},
      {"not asked: an IS answer is not read", false, is("XTERM"), "", ""},
      {"asked: awaited until the client answers", true, "", "", "?"},
      {"asked: WILL brings SEND", true, kWill, kSend, "?"},
      {"asked: the IS answer names the terminal", true, kWill + "ab" + is("XTERM-256COLOR") + "c", kSend,
       "XTERM-256COLOR"},
      {"asked: WONT is a refusal", true, Bytes({Cmd::Iac, Cmd::Wont, Opt::TerminalType}), "", ""},
      {"asked: an empty name", true, kWill + is(""), kSend, ""},
      {"asked: a name is cut at 40 characters", true, kWill + is(std::string(50, 'V')), kSend, std::string(40, 'V')},
      {"asked: unprintable bytes are dropped from the name", true, kWill + is("AN\x01SI\x80"), kSend, "ANSI"},
      {"asked: an escaped 0xFF in the name is dropped too", true,
       kWill + Bytes({Cmd::Iac, Cmd::Sb, Opt::TerminalType, Tt::Is, 'V', Cmd::Iac, Cmd::Iac, 'T', Cmd::Iac, Cmd::Se}),
       kSend, "VT"},
      {"asked: only the first answer counts", true, kWill + is("FIRST") + is("SECOND"), kSend, "FIRST"},
      {"asked: another option's subnegotiation is no answer", true,
       kWill + Bytes({Cmd::Iac, Cmd::Sb, kWindowSize, 0, 80, 0, 24, Cmd::Iac, Cmd::Se}), kSend, "?"},
  };
  const auto run = [](bool ask, const std::vector<std::string>& parts, std::string& data, std::string& replies) {
    TelnetSession session;
    std::string offers;
    session.Start(offers);
    if (ask) {
      std::string question;
      session.AskTerminalType(question);
      EXPECT_EQ(Hex(question), Hex(Bytes({Cmd::Iac, Cmd::Do, Opt::TerminalType})));
      session.AskTerminalType(question);
      EXPECT_EQ(question.size(), 3u) << "asked once only";
    }
    for (const std::string& part : parts) {
      for (char c : part) session.Feed(static_cast<std::uint8_t>(c), data, replies);
    }
    return session.TerminalType().value_or("?");
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data, replies;
    EXPECT_EQ(run(row.ask, {row.input}, data, replies), row.type);
    EXPECT_EQ(Hex(replies), Hex(row.replies));
    for (std::size_t cut = 1; cut < row.input.size(); ++cut) {
      std::string split_data, split_replies;
      EXPECT_EQ(run(row.ask, {row.input.substr(0, cut), row.input.substr(cut)}, split_data, split_replies), row.type)
          << "cut at " << cut;
      EXPECT_EQ(split_data, data) << "cut at " << cut;
    }
  }
}

TEST(TelnetOptions, StateFollowsTheAnswers) {
  TelnetSession session;
  std::string offers;
  session.Start(offers);
  EXPECT_FALSE(session.LocalOption(Opt::Echo));  // offered, not yet accepted
  std::string data, replies;
  for (int b :
       {Cmd::Iac, Cmd::Do, Opt::Echo, Cmd::Iac, Cmd::Dont, Opt::SuppressGoAhead, Cmd::Iac, Cmd::Will, Opt::Binary}) {
    session.Feed(static_cast<std::uint8_t>(b), data, replies);
  }
  EXPECT_TRUE(session.LocalOption(Opt::Echo));
  EXPECT_FALSE(session.LocalOption(Opt::SuppressGoAhead));
  EXPECT_TRUE(session.RemoteOption(Opt::Binary));
  EXPECT_FALSE(session.LocalOption(Opt::Binary));
}

TEST(TelnetOutput, DoublesIacOnly) {
  std::string out;
  for (int b : std::initializer_list<int>{'a', 0xFF, 0xFE, 0x00, 0xFF})
    TelnetSession::AppendEscaped(static_cast<std::uint8_t>(b), out);
  EXPECT_EQ(Hex(out), Hex(Bytes({'a', 0xFF, 0xFF, 0xFE, 0x00, 0xFF, 0xFF})));
}


// The client's part of the negotiation of our BINARY offer, and whether our
// data then goes out in binary mode.
struct OutputMode {
  const char* name;
  std::string answer;   // what the client sends after our offers
  std::string replies;  // what we answer to that
  bool binary;
};

const OutputMode kOutputModes[] = {
    {"binary agreed", Bytes({Cmd::Iac, Cmd::Do, Opt::Binary}), "", true},
    {"offer not answered yet", "", "", true},
    {"binary refused", Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary}), "", false},
    {"binary agreed, then turned off", Bytes({Cmd::Iac, Cmd::Do, Opt::Binary, Cmd::Iac, Cmd::Dont, Opt::Binary}),
     Bytes({Cmd::Iac, Cmd::Wont, Opt::Binary}), false},
};

// What goes out for each step, the steps apart: our data (AppendOutput), the
// client's bytes (with our answers going out), the end of our data before
// something else (CloseOutputCr), a transfer program's data starting or ending.
enum class StepKind { Data, Client, Close, TransferOn, TransferOff };
struct Step {
  StepKind kind;
  std::string bytes;
};

std::string Sent(TelnetSession& session, const std::vector<Step>& steps) {
  std::string shown;
  for (const Step& step : steps) {
    std::string out;
    if (step.kind == StepKind::Client) {
      std::string data;
      for (char c : step.bytes) session.Feed(static_cast<std::uint8_t>(c), data, out);
    } else if (step.kind == StepKind::Close) {
      session.CloseOutputCr(out);
    } else if (step.kind == StepKind::TransferOn || step.kind == StepKind::TransferOff) {
      session.SetTransferData(step.kind == StepKind::TransferOn);
    } else {
      for (char c : step.bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        const std::size_t before = out.size();
        const std::size_t size = session.OutputSize(byte);
        session.AppendOutput(byte, out);
        EXPECT_EQ(out.size() - before, size) << "OutputSize of " << Hex(std::string(1, c));
      }
    }
    if (!shown.empty()) shown += " | ";
    shown += Hex(out);
  }
  return shown;
}

TEST(TelnetOutput, ACrNotFollowedByLfIsCrNulUnlessBinary) {
  const struct {
    const char* name;
    std::vector<std::string> writes;  // our data, cut where it is written out
    std::vector<std::string> binary;  // what goes out for each, in binary mode
    std::vector<std::string> nvt;     // and without
  } rows[] = {
      {"CR LF stays", {"a\r\nb"}, {"a\r\nb"}, {"a\r\nb"}},
      {"CR before a letter", {"\rx"}, {"\rx"}, {Bytes({'\r', 0, 'x'})}},
      {"CR ending a write goes with it, its NUL with the next byte", {"ab\r", "x"}, {"ab\r", "x"},
       {"ab\r", Bytes({0, 'x'})}},
      {"CR ending a write, LF in the next", {"ab\r", "\ncd"}, {"ab\r", "\ncd"}, {"ab\r", "\ncd"}},
      {"CR CR LF", {"\r\r\n"}, {"\r\r\n"}, {Bytes({'\r', 0, '\r', '\n'})}},
      {"0xFF after CR", {Bytes({'\r', 0xFF})}, {Bytes({'\r', 0xFF, 0xFF})}, {Bytes({'\r', 0, 0xFF, 0xFF})}},
      {"CR NUL in the data keeps its NUL", {Bytes({'\r', 0, 'z'})}, {Bytes({'\r', 0, 'z'})},
       {Bytes({'\r', 0, 0, 'z'})}},
      {"LF and NUL alone stay", {Bytes({'\n', 0, 'q'})}, {Bytes({'\n', 0, 'q'})}, {Bytes({'\n', 0, 'q'})}},
  };
  for (const OutputMode& mode : kOutputModes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(mode.name) + ": " + row.name);
      TelnetSession session;
      std::string offers;
      session.Start(offers);
      std::vector<Step> steps{{StepKind::Client, mode.answer}};
      for (const std::string& w : row.writes) steps.push_back({StepKind::Data, w});
      std::string expected = Hex(mode.replies);
      for (const std::string& w : mode.binary ? row.binary : row.nvt) expected += " | " + Hex(w);
      EXPECT_EQ(Sent(session, steps), expected);
      EXPECT_EQ(session.SendsBinary(), mode.binary);
    }
  }
}

// A CR of ours still open when something other than our data goes out.
TEST(TelnetOutput, AnOpenCrGetsItsNulBeforeWhatIsNotOurData) {
  using K = StepKind;
  const std::string refuse = Bytes({Cmd::Iac, Cmd::Dont, Opt::Binary});
  const struct {
    const char* name;
    std::vector<Step> steps;  // after our offers
    std::string sent;
  } rows[] = {
      {"an answer to the client follows the NUL",
       {{K::Client, refuse}, {K::Data, "\r"}, {K::Client, Bytes({Cmd::Iac, Cmd::Do, kTerminalType})}, {K::Data, "x"}},
       "[] | [0D] | [00 FF FC 18] | [78]"},
      {"a command with no answer leaves the CR open",
       {{K::Client, refuse}, {K::Data, "\r"}, {K::Client, Bytes({Cmd::Iac, Cmd::Nop})}, {K::Data, "\n"}},
       "[] | [0D] | [] | [0A]"},
      {"binary agreed while a CR is open: the NUL goes before our WILL",
       {{K::Client, refuse}, {K::Data, "\r"}, {K::Client, Bytes({Cmd::Iac, Cmd::Do, Opt::Binary})}, {K::Data, "\rx"}},
       "[] | [0D] | [00 FF FB 00] | [0D 78]"},
      {"closing an open CR sends its NUL once",
       {{K::Client, refuse}, {K::Data, "a\r"}, {K::Close, ""}, {K::Close, ""}, {K::Data, "x"}},
       "[] | [61 0D] | [00] | [] | [78]"},
      {"closing without an open CR sends nothing", {{K::Client, refuse}, {K::Data, "\r\n"}, {K::Close, ""}},
       "[] | [0D 0A] | []"},
      {"in binary mode there is nothing to close",
       {{K::Client, Bytes({Cmd::Iac, Cmd::Do, Opt::Binary})}, {K::Data, "\r"}, {K::Close, ""}, {K::Data, "x"}},
       "[] | [0D] | [] | [78]"},
      {"an answer during a transfer leaves the door's CR for the door's next byte",
       {{K::Client, refuse},
        {K::Data, "\r"},
        {K::TransferOn, ""},
        {K::Client, Bytes({Cmd::Iac, Cmd::Do, kTerminalType})},
        {K::TransferOff, ""},
        {K::Data, "x"}},
       "[] | [0D] | [] | [FF FC 18] | [] | [00 78]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TelnetSession session;
    std::string offers;
    session.Start(offers);
    EXPECT_EQ(Sent(session, row.steps), row.sent);
  }
}

}  // namespace
