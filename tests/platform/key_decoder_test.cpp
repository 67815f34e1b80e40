#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::AsciiKeyOf;
using platform::ExtendedKey;
using platform::kEscapeTimeout;
using platform::KeyDecoder;
using platform::PcKey;
namespace Scan = platform::ScanCode;
using Keys = std::vector<PcKey>;
using namespace std::chrono_literals;

PcKey A(char c) { return AsciiKeyOf(static_cast<std::uint8_t>(c)); }
PcKey Code(int ascii) { return AsciiKeyOf(static_cast<std::uint8_t>(ascii)); }
PcKey X(std::uint8_t scan) { return ExtendedKey(scan); }
const PcKey kEsc = Code(27);
const PcKey kEnter = Code(13);
const PcKey kBackspace = Code(8);
PcKey Alt(char letter) { return X(platform::AltLetterScan(letter)); }
PcKey F(int n) { return X(static_cast<std::uint8_t>(Scan::F1 + n - 1)); }
const PcKey kAltF1 = X(Scan::AltF1);

// Keys as text for failure messages: 'a' printable, #n other ASCII, 0:n extended.
std::string Text(const Keys& keys) {
  std::string out = "[";
  for (const PcKey& k : keys) {
    if (out.size() > 1) out += ' ';
    if (k.ascii == 0) {
      out += "0:" + std::to_string(k.scan);
    } else if (k.ascii >= 0x20 && k.ascii < 0x7F && k.scan == 0) {
      out += std::string("'") + static_cast<char>(k.ascii) + "'";
    } else {
      out += "#" + std::to_string(k.ascii) + (k.scan != 0 ? "/" + std::to_string(k.scan) : "");
    }
  }
  return out + "]";
}

Keys Concat(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Clock = KeyDecoder::TimePoint;
const Clock kStart = Clock{} + 1h;

// Feeds `pieces` one after another, `gap` apart, then lets the time-out pass.
Keys Decode(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  KeyDecoder decoder;
  Keys got;
  Clock now = kStart;
  for (const std::string& piece : pieces) {
    const Keys keys = decoder.Feed(piece, now);
    got.insert(got.end(), keys.begin(), keys.end());
    now += gap;
  }
  const Keys settled = decoder.Settle(now + kEscapeTimeout);
  got.insert(got.end(), settled.begin(), settled.end());
  EXPECT_FALSE(decoder.Pending()) << "left pending";
  return got;
}

struct Row {
  std::string name;
  std::string input;
  Keys expected;
};

std::vector<Row> Rows() {
  const std::string esc = "\x1b";
  return {
      {"plain text", "ab1 ~Z", {A('a'), A('b'), A('1'), A(' '), A('~'), A('Z')}},
      // Function keys, every form.
      {"F1 SS3", esc + "OP", {F(1)}},
      {"F2 SS3", esc + "OQ", {F(2)}},
      {"F3 SS3", esc + "OR", {F(3)}},
      {"F4 SS3", esc + "OS", {F(4)}},
      {"F1 VT220", esc + "[11~", {F(1)}},
      {"F2 VT220", esc + "[12~", {F(2)}},
      {"F3 VT220", esc + "[13~", {F(3)}},
      {"F4 VT220", esc + "[14~", {F(4)}},
      {"F5 VT220", esc + "[15~", {F(5)}},
      {"F1 linux", esc + "[[A", {F(1)}},
      {"F2 linux", esc + "[[B", {F(2)}},
      {"F3 linux", esc + "[[C", {F(3)}},
      {"F4 linux", esc + "[[D", {F(4)}},
      {"F5 linux", esc + "[[E", {F(5)}},
      {"F6", esc + "[17~", {X(64)}},
      {"F7", esc + "[18~", {X(65)}},
      {"F8", esc + "[19~", {X(66)}},
      {"F9", esc + "[20~", {X(67)}},
      {"F10", esc + "[21~", {X(68)}},
      {"F11", esc + "[23~", {X(Scan::F11)}},
      {"F12", esc + "[24~", {X(Scan::F12)}},
      // The cursor block.
      {"Home CSI H", esc + "[H", {X(71)}},
      {"Home 1~", esc + "[1~", {X(71)}},
      {"Home 7~", esc + "[7~", {X(71)}},
      {"Home SS3", esc + "OH", {X(71)}},
      {"End CSI F", esc + "[F", {X(79)}},
      {"End 4~", esc + "[4~", {X(79)}},
      {"End 8~", esc + "[8~", {X(79)}},
      {"End SS3", esc + "OF", {X(79)}},
      {"Up", esc + "[A", {X(72)}},
      {"Down", esc + "[B", {X(80)}},
      {"Right", esc + "[C", {X(77)}},
      {"Left", esc + "[D", {X(75)}},
      {"Up application mode", esc + "OA", {X(72)}},
      {"Down application mode", esc + "OB", {X(80)}},
      {"Right application mode", esc + "OC", {X(77)}},
      {"Left application mode", esc + "OD", {X(75)}},
      {"PgUp", esc + "[5~", {X(73)}},
      {"PgDn", esc + "[6~", {X(81)}},
      {"Ins", esc + "[2~", {X(82)}},
      {"Del", esc + "[3~", {X(83)}},
      {"Shift+Tab", esc + "[Z", {X(Scan::ShiftTab)}},
      // Keypad in application mode.
      {"keypad Enter", esc + "OM", {kEnter}},
      {"keypad 0 and 9", esc + "Op" + esc + "Oy", {A('0'), A('9')}},
      {"keypad star and equals", esc + "Oj" + esc + "OX", {A('*'), A('=')}},
      // Alt.
      {"Alt+c", esc + "c", {X(46)}},
      {"Alt+C", esc + "C", {X(46)}},
      {"Alt+d", esc + "d", {X(32)}},
      {"Alt+w", esc + "w", {X(17)}},
      {"Alt+O lower case", esc + "o", {X(24)}},
      {"Alt+F1 xterm", esc + "[1;3P", {kAltF1}},
      {"Alt+F1 VT220 form", esc + "[11;3~", {kAltF1}},
      {"Alt+F1 as ESC ESC SS3", esc + esc + "OP", {kAltF1}},
      {"Alt+F1 as ESC ESC CSI", esc + esc + "[11~", {kAltF1}},
      {"Alt+F1 old xterm SS3 modifier", esc + "O3P", {kAltF1}},
      {"Alt+F1 linux with ESC ESC", esc + esc + "[[A", {kAltF1}},
      {"Ctrl+Alt+F1", esc + "[1;7P", {kAltF1}},
      {"Meta+F1 is no Alt", esc + "[1;9P", {F(1)}},
      // Modifiers: the key itself, Alt kept only for F1.
      {"Shift+F1", esc + "[1;2P", {F(1)}},
      {"Ctrl+F2", esc + "[1;5Q", {F(2)}},
      {"Alt+F2 is F2", esc + "[1;3Q", {F(2)}},
      {"Shift+F6", esc + "[17;2~", {X(64)}},
      {"Ctrl+F10", esc + "[21;5~", {X(68)}},
      {"Alt+F7 is F7", esc + "[18;3~", {X(65)}},
      {"Ctrl+Up", esc + "[1;5A", {X(72)}},
      {"Alt+Home", esc + "[1;3H", {X(71)}},
      {"ESC ESC F2 is F2", esc + esc + "OQ", {F(2)}},
      {"ESC ESC Up is Up", esc + esc + "[A", {X(72)}},
      // Control bytes.
      {"DEL is Backspace", "\x7f", {kBackspace}},
      {"BS is Backspace", "\b", {kBackspace}},
      {"CR then DEL", "\r\x7f", {kEnter, kBackspace}},
      {"DEL cuts an unfinished sequence and is Backspace", esc + "[1\x7f", {kBackspace}},
      {"DEL after a UTF-8 lead byte is Backspace", "\xc3\x7f", {kBackspace}},
      {"CR is Enter", "\r", {kEnter}},
      {"lone LF is Enter", "\n", {kEnter}},
      {"CR LF is one Enter", "\r\n", {kEnter}},
      {"LF LF", "\n\n", {kEnter, kEnter}},
      {"CR CR", "\r\r", {kEnter, kEnter}},
      {"CR then a", "\ra", {kEnter, A('a')}},
      {"Tab", "\t", {Code(9)}},
      {"Ctrl+A", "\x01", {Code(1)}},
      {"NUL dropped", std::string(1, '\0') + "a", {A('a')}},
      // Escape alone and with bytes that start no sequence.
      {"lone Escape", esc, {kEsc}},
      {"Escape then digit", esc + "1", {kEsc, A('1')}},
      {"Escape then space", esc + " ", {kEsc, A(' ')}},
      {"Escape then Enter", esc + "\r", {kEsc, kEnter}},
      {"Escape then DEL", esc + "\x7f", {kEsc, kBackspace}},
      {"two Escapes", esc + esc, {kEsc, kEsc}},
      {"three Escapes", esc + esc + esc, {kEsc, kEsc, kEsc}},
      {"Escape then Alt+a", esc + esc + "a", {kEsc, Alt('a')}},
      {"Escape then digit after ESC ESC", esc + esc + "5", {kEsc, kEsc, A('5')}},
      {"ESC O alone is Alt+O", esc + "O", {X(24)}},
      {"ESC [ alone", esc + "[", {kEsc, A('[')}},
      {"ESC ESC [ alone", esc + esc + "[", {kEsc, kEsc, A('[')}},
      {"ESC ESC O alone", esc + esc + "O", {kEsc, X(24)}},
      {"Alt+O then Alt+O", esc + "O" + esc + "O", {X(24), X(24)}},
      {"ESC [ then Enter", esc + "[\r", {kEsc, A('['), kEnter}},
      {"Escape then UTF-8", esc + "\xc3\xa9", {kEsc, Code(130)}},
      // UTF-8 to code page 437.
      {"e acute", "\xc3\xa9", {Code(130)}},
      {"u umlaut", "\xc3\xbc", {Code(129)}},
      {"light shade", "\xe2\x96\x91", {Code(176)}},
      {"alpha", "\xce\xb1", {Code(224)}},
      {"no-break space", "\xc2\xa0", {Code(255)}},
      {"text with accents",
       "a\xc3\xa9"
       "b",
       {A('a'), Code(130), A('b')}},
      {"euro sign dropped",
       "\xe2\x82\xac"
       "x",
       {A('x')}},
      {"emoji dropped",
       "\xf0\x9f\x98\x80"
       "x",
       {A('x')}},
      {"stray continuation dropped",
       "\x80\xbf"
       "x",
       {A('x')}},
      {"truncated lead dropped",
       "\xc3"
       "a",
       {A('a')}},
      {"overlong two-byte dropped",
       "\xc0\x80"
       "x",
       {A('x')}},
      {"overlong three-byte e acute dropped",
       "\xe0\x83\xa9"
       "x",
       {A('x')}},
      {"surrogate dropped",
       "\xed\xa0\x80"
       "x",
       {A('x')}},
      {"invalid lead F5 dropped",
       "\xf5\x80\x80\x80"
       "x",
       {A('x')}},
      {"sequence after a cut UTF-8 character", "\xc3" + esc + "[A", {X(72)}},
      // Unknown and broken sequences are swallowed whole.
      {"unknown tilde number", esc + "[99~a", {A('a')}},
      {"device attributes reply",
       esc + "[?1;2c"
             "a",
       {A('a')}},
      {"cursor position report",
       esc + "[12;40R"
             "a",
       {A('a')}},
      {"SGR mouse report",
       esc + "[<0;10;20M"
             "a",
       {A('a')}},
      {"bracketed paste marks", esc + "[200~hi" + esc + "[201~", {A('h'), A('i')}},
      {"focus in",
       esc + "[I"
             "a",
       {A('a')}},
      {"unknown SS3 final",
       esc + "Oz"
             "a",
       {A('a')}},
      {"unknown linux final",
       esc + "[[Z"
             "a",
       {A('a')}},
      {"cursor key with a count",
       esc + "[2A"
             "a",
       {A('a')}},
      {"too many parameters",
       esc + "[1;2;3;4;5A"
             "a",
       {A('a')}},
      {"intermediate byte",
       esc + "[1$x"
             "a",
       {A('a')}},
      {"cut CSI then Enter", esc + "[1\r", {kEnter}},
      {"cut CSI then a new one", esc + "[1" + esc + "[A", {X(72)}},
      {"cut SS3 parameter then Escape", esc + "O3" + esc, {kEsc}},
      // Never stuck.
      {"long garbage CSI", esc + "[" + std::string(1000, '1') + "~a", {A('a')}},
      {"long garbage CSI of separators", esc + "[" + std::string(1000, ';') + "Ab", {A('b')}},
      {"long SS3 parameters", esc + "O" + std::string(100, '3') + "Pb", {A('b')}},
      {"long run of continuation bytes", std::string(1000, '\x80') + "a", {A('a')}},
      {"Escape storm then letter", std::string(100, '\x1b') + "x", Concat(Keys(99, kEsc), {Alt('x')})},
      {"Escape storm alone", std::string(40, '\x1b'), Keys(40, kEsc)},
  };
}

TEST(KeyDecoder, DecodesEveryRowWholeAndSplitAtEveryByte) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(Decode({row.input}, 1ms)), Text(row.expected)) << "fed whole";
    for (std::size_t cut = 1; cut < row.input.size(); ++cut) {
      EXPECT_EQ(Text(Decode({row.input.substr(0, cut), row.input.substr(cut)}, 1ms)), Text(row.expected))
          << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : row.input) bytes.emplace_back(1, c);
    EXPECT_EQ(Text(Decode(bytes, 1ms)), Text(row.expected)) << "one byte at a time";
  }
}

TEST(KeyDecoder, AltWithEveryLetterGivesItsScanCode) {
  const struct {
    char letter;
    int scan;
  } letters[] = {{'Q', 16}, {'W', 17}, {'E', 18}, {'R', 19}, {'T', 20}, {'Y', 21}, {'U', 22}, {'I', 23}, {'O', 24},
                 {'P', 25}, {'A', 30}, {'S', 31}, {'D', 32}, {'F', 33}, {'G', 34}, {'H', 35}, {'J', 36}, {'K', 37},
                 {'L', 38}, {'Z', 44}, {'X', 45}, {'C', 46}, {'V', 47}, {'B', 48}, {'N', 49}, {'M', 50}};
  for (const auto& l : letters) {
    for (const char c : {l.letter, static_cast<char>(l.letter - 'A' + 'a')}) {
      SCOPED_TRACE(std::string("Alt+") + c);
      const Keys expected{X(static_cast<std::uint8_t>(l.scan))};
      // ESC O is the start of a sequence; Alt+Shift+O is told from it by time.
      const Keys got = c == 'O' ? Decode({"\x1b"
                                          "O"},
                                         1ms)
                                : Decode({std::string("\x1b") + c}, 1ms);
      EXPECT_EQ(Text(got), Text(expected));
    }
  }
}

// Pieces with the Escape time-out passing between them.
TEST(KeyDecoder, TimeOutBetweenPiecesSettlesWhatWasHeld) {
  const std::string esc = "\x1b";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    Keys expected;
  } rows[] = {
      {"ESC, later a letter", {esc, "a"}, {kEsc, A('a')}},
      {"ESC, later a sequence's rest", {esc, "[17~"}, {kEsc, A('['), A('1'), A('7'), A('~')}},
      {"ESC ESC, later a letter", {esc + esc, "a"}, {kEsc, kEsc, A('a')}},
      {"ESC O, later P", {esc + "O", "P"}, {X(24), A('P')}},
      {"ESC [, later A", {esc + "[", "A"}, {kEsc, A('['), A('A')}},
      {"cut CSI dropped, later its final", {esc + "[1", "~"}, {A('~')}},
      {"cut modifier form dropped", {esc + "[1;3", "P"}, {A('P')}},
      {"ESC ESC [, later the rest", {esc + esc + "[", "11~"}, {kEsc, kEsc, A('['), A('1'), A('1'), A('~')}},
      {"CR, later LF", {"\r", "\n"}, {kEnter, kEnter}},
      {"UTF-8 cut by time", {"\xc3", "\xa9"}, {}},
      {"long CSI without final, later a letter", {esc + "[" + std::string(500, '1'), "a"}, {A('a')}},
      {"Escape storm, later a letter", {std::string(5, '\x1b'), "x"}, Concat(Keys(5, kEsc), {A('x')})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(Decode(row.pieces, kEscapeTimeout)), Text(row.expected));
  }
}

TEST(KeyDecoder, LoneEscapeWaitsForTheTimeOutOnly) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.Feed("\x1b", kStart).empty());
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(decoder.Deadline(), kStart + kEscapeTimeout);
  EXPECT_TRUE(decoder.Settle(kStart + kEscapeTimeout - 1ms).empty());
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(Text(decoder.Settle(kStart + kEscapeTimeout)), Text({kEsc}));
  EXPECT_FALSE(decoder.Pending());
  EXPECT_TRUE(decoder.Settle(kStart + 1h).empty());
}

TEST(KeyDecoder, TheTimeOutCountsFromTheLastByte) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.Feed("\x1b[1", kStart).empty());
  EXPECT_TRUE(decoder.Feed(";3", kStart + 40ms).empty());
  // 80 ms after the first byte but 40 after the last: the sequence is still open.
  EXPECT_EQ(Text(decoder.Feed("P", kStart + 80ms)), Text({kAltF1}));
}

TEST(Utf8ToCp437, KeepsAsciiMapsCp437CharactersDropsTheRest) {
  const struct {
    const char* name;
    std::string utf8;
    std::string cp437;
  } rows[] = {
      {"ASCII", "Hello, world!", "Hello, world!"},
      {"accents", "caf\xc3\xa9 M\xc3\xbcller", "caf\x82 M\x81ller"},
      {"box drawing", "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97", "\xc9\xcd\xbb"},
      {"characters code page 437 lacks",
       "a\xe2\x82\xac"
       "b\xf0\x9f\x98\x80"
       "c",
       "abc"},
      {"malformed bytes",
       "a\x80\xc3"
       "b\xff"
       "c",
       "abc"},
      {"cut at the end", "a\xe2\x96", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::Utf8ToCp437(row.utf8), row.cp437);
  }
}

TEST(Cp437FromCodePoint, IsTheInverseOfTheGlyphTableAbove127) {
  EXPECT_EQ(platform::Cp437FromCodePoint(0xE9), std::uint8_t{130});
  EXPECT_EQ(platform::Cp437FromCodePoint(0x2588), std::uint8_t{219});  // full block
  EXPECT_EQ(platform::Cp437FromCodePoint(0x41), std::nullopt);         // ASCII is not looked up here
  EXPECT_EQ(platform::Cp437FromCodePoint(0x20AC), std::nullopt);
}

}  // namespace
