#include "door/runtime/caller_charset.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "door/runtime/caller.h"
#include "door/runtime/terminal.h"
#include "platform/cp437.h"
#include "scripted_port.h"

namespace {

using door::CallerCharset;
using door_testing::DoorTest;
using door_testing::ScreenRow;
using testing_support::SameBytes;
using testing_support::Visible;

// Characters 128-255 in order.
std::string HighCharacters() {
  std::string text;
  for (int c = 128; c <= 255; ++c) text.push_back(static_cast<char>(c));
  return text;
}

std::string GlyphsOf(std::string_view text) {
  std::string utf8;
  for (const char c : text) utf8 += platform::Cp437Glyph(static_cast<unsigned char>(c));
  return utf8;
}

class CallerCharsetTest : public DoorTest {
 protected:
  ~CallerCharsetTest() override { door::SetCallerLineCharset(CallerCharset::Cp437); }

  // Every whole character waiting on the port, taken.
  static std::string TakeCharacters() {
    std::string keys;
    dos::SerialPort* port = door::CallerPort();
    while (door::CallerCharacterWaiting(port)) keys.push_back(door::TakeCallerCharacter(port));
    return keys;
  }
};

// What a UTF-8 caller is sent: every character above 127 as its glyph, and
// reading those bytes back gives the characters again; the local screen keeps
// code page 437. A CP437 caller gets the bytes as they are.
TEST_F(CallerCharsetTest, OutputIsTranslatedForAUtf8CallerOnly) {
  const std::string text = "A" + HighCharacters() + "z";
  for (const CallerCharset charset : {CallerCharset::Cp437, CallerCharset::Utf8}) {
    const bool utf8 = charset == CallerCharset::Utf8;
    SCOPED_TRACE(utf8 ? "UTF8" : "CP437");
    OpenRemote();
    platform::Screen().Clear();
    dos::StartConsole();
    door::SetCallerLineCharset(charset);

    door::SendText(text, true);

    const std::string expected = (utf8 ? GlyphsOf(text) : text) + "\r\n";
    EXPECT_TRUE(SameBytes(expected, port.sent));
    EXPECT_EQ(ScreenRow(1), text.substr(0, 80)) << "the SysOp's screen shows code page 437";
    port.receive = port.sent.substr(0, port.sent.size() - 2);
    EXPECT_TRUE(SameBytes(text, TakeCharacters())) << "read back";
    door::ReleasePort();
  }
}

// The room a text needs is counted in the bytes it takes on the line, and an
// echo or a RIP text is translated like any text.
TEST_F(CallerCharsetTest, RoomEchoAndRipTextCountTranslatedBytes) {
  const std::string frame(10, '\xCD');  // 30 bytes in UTF-8
  struct Row {
    const char* name;
    CallerCharset charset;
    std::uint16_t room;
    std::function<void()> send;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"UTF8: 30 bytes and 3 to spare are sent", CallerCharset::Utf8, 33, [&] { door::SendText(frame); },
       GlyphsOf(frame)},
      {"UTF8: 32 free are too few", CallerCharset::Utf8, 32, [&] { door::SendText(frame); }, ""},
      {"CP437: 13 free suffice for the same text", CallerCharset::Cp437, 13, [&] { door::SendText(frame); }, frame},
      {"UTF8: an echoed letter", CallerCharset::Utf8, 2, [] { door::EchoChar('\x82'); }, "\xc3\xa9"},
      {"UTF8: an echo with too little room is dropped", CallerCharset::Utf8, 2, [] { door::EchoChar('\xCD'); }, ""},
      {"UTF8: a RIP text longer than 255 bytes once translated", CallerCharset::Utf8, 4092,
       [] { door::SendRip("!|" + std::string(100, '\xC4')); }, "!|" + GlyphsOf(std::string(100, '\xC4'))},
      {"CP437: a RIP text as it is", CallerCharset::Cp437, 4092, [] { door::SendRip("!|\xC4"); }, "!|\xC4"},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    door::SetCallerLineCharset(row.charset);
    port.room = row.room;
    row.send();
    EXPECT_TRUE(SameBytes(row.expected, port.sent));
  }
}

// A UTF-8 caller's bytes, read whole and cut into two reads at every byte:
// the characters they give. A cut inside a character gives nothing until the
// rest has come.
TEST_F(CallerCharsetTest, Utf8InputWholeAndSplitAtEveryByte) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ASCII", "q1 ", "q1 "},
      {"letters", "\xc3\xa9\xc3\xbc", "\x82\x81"},
      {"frame characters", "\xe2\x95\x90\xe2\x95\x91", "\xcd\xba"},
      {"overlong form dropped, letter kept", "\xc0\xaf" "A", "A"},
      {"cut short by ASCII, which is kept", "\xe2\x95" "A", "A"},
      {"stray continuation then a letter", "\xbf\xc3\xa9", "\x82"},
      {"outside code page 437", "\xe2\x82\xac" "e", "e"},
      {"four-byte character outside code page 437", "\xf0\x9f\x98\x80" "k", "k"},
  };
  OpenRemote();
  door::SetCallerLineCharset(CallerCharset::Utf8);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    door::FlushCallerInput(door::CallerPort());
    port.receive = row.input;
    EXPECT_TRUE(SameBytes(row.expected, TakeCharacters())) << "whole";
    for (std::size_t cut = 1; cut < row.input.size(); ++cut) {
      port.receive = row.input.substr(0, cut);
      std::string keys = TakeCharacters();
      port.receive = row.input.substr(cut);
      keys += TakeCharacters();
      EXPECT_TRUE(SameBytes(row.expected, keys)) << "cut at " << cut;
    }
  }
}

// Through the door's key wait: a character split across two reads is one
// key, echoed in UTF-8; a malformed byte does not eat the key after it.
TEST_F(CallerCharsetTest, KeyWaitTakesSplitCharactersAndSkipsMalformedBytes) {
  OpenRemote();
  door::SetCallerLineCharset(CallerCharset::Utf8);
  port.arrivals.push_back({"\xe2\x95"});
  port.arrivals.push_back({"\x90"});
  EXPECT_EQ(door::GetKey(), '\xCD');

  port.arrivals.push_back({"\xc3"});
  port.arrivals.push_back({"y"});
  ForgetPortActivity();
  EXPECT_EQ(door::GetKey(), 'y');
  EXPECT_EQ(Visible(port.sent), "y") << "the echo";
}

// The test an AUTO call starts with, against a scripted terminal that gives
// one answer per question as the question goes out.
TEST_F(CallerCharsetTest, AutoAsksTheTerminalAndTellsTheSetsApart) {
  struct Row {
    const char* name;
    std::vector<std::string> answers;  // to the first question, the second
    CallerCharset charset;
    std::string sent;
    std::string log_line;
  };
  const std::string ask = "\033[6n";
  const std::string test_char = "\xc3\xa2";
  const std::string erase_one = "\033[5;10H \033[5;10H";
  const std::string erase_two = "\033[5;10H  \033[5;10H";
  const std::vector<Row> rows = {
      {"moved by one: UTF-8", {"\033[5;10R", "\033[5;11R"}, CallerCharset::Utf8, ask + test_char + ask + erase_one,
       "Terminal type not named; UTF-8 caller"},
      {"moved by two: CP437", {"\033[5;10R", "\033[5;12R"}, CallerCharset::Cp437, ask + test_char + ask + erase_two,
       "Terminal type not named; CP437 caller (moved 2)"},
      {"no answer: CP437, nothing written", {}, CallerCharset::Cp437, ask,
       "Terminal type not named; CP437 caller (no answer)"},
      {"only the first answered: CP437, two columns erased", {"\033[5;10R"}, CallerCharset::Cp437,
       ask + test_char + ask + erase_two, "Terminal type not named; CP437 caller (no answer)"},
      {"not moved: CP437", {"\033[5;10R", "\033[5;10R"}, CallerCharset::Cp437, ask + test_char + ask + erase_two,
       "Terminal type not named; CP437 caller (moved 0)"},
      {"wrapped to the next row: CP437", {"\033[5;10R", "\033[6;1R"}, CallerCharset::Cp437,
       ask + test_char + ask + erase_two, "Terminal type not named; CP437 caller (moved to another row)"},
      {"keys and a broken report around the answers", {"ab\033[5;10R", "\033[5;1x\033[5;11R"}, CallerCharset::Utf8,
       ask + test_char + ask + erase_one, "Terminal type not named; UTF-8 caller"},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    port.receive.clear();
    door::SetCallerLineCharset(CallerCharset::Utf8);  // the test starts from CP437 whatever was before
    std::size_t asked = 0;
    ticker.probe = [&] {
      std::size_t questions = 0;
      for (std::size_t at = port.sent.find(ask); at != std::string::npos; at = port.sent.find(ask, at + ask.size())) {
        ++questions;
      }
      while (asked < questions) {
        if (asked < row.answers.size()) port.receive += row.answers[asked];
        ++asked;
      }
    };
    const door::CallerTerminal found = door::FindCallerTerminal(1);
    ticker.probe = nullptr;

    EXPECT_EQ(static_cast<int>(found.charset), static_cast<int>(row.charset));
    EXPECT_EQ(static_cast<int>(door::CallerLineCharset()), static_cast<int>(row.charset));
    EXPECT_TRUE(SameBytes(row.sent, port.sent));
    EXPECT_EQ(door::CallerTerminalLogLine(found), row.log_line);
    EXPECT_FALSE(door::KeyWaiting()) << "an answer or a byte around it reached the door as a key";
  }
}

}  // namespace
