#include "platform/key_decoder.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "platform/ascii.h"
#include "platform/cp437.h"

namespace platform {
namespace {

using State = KeyDecoder::State;

constexpr std::uint8_t kParamSeparator = ';';

// Byte classes of the terminal's input: C0 controls, printable ASCII, the
// parameter (0-9 ; < = > ?), intermediate (space to /) and final (@ to ~)
// bytes of a control sequence, and the UTF-8 lead and continuation bytes
// (bytes C0h, C1h and F5h-FFh never occur in UTF-8).
constexpr std::uint8_t kFirstByte = 0x00;
constexpr std::uint8_t kLastByte = 0xFF;
constexpr std::uint8_t kControlLast = 0x1F;
constexpr std::uint8_t kPrintableFirst = 0x20;
constexpr std::uint8_t kPrintableLast = 0x7E;
constexpr std::uint8_t kIntermediateFirst = 0x20;
constexpr std::uint8_t kParameterFirst = 0x30;
constexpr std::uint8_t kParameterLast = 0x3F;
constexpr std::uint8_t kFinalFirst = 0x40;
constexpr std::uint8_t kFinalLast = 0x7E;
constexpr std::uint8_t kContinuationFirst = 0x80;
constexpr std::uint8_t kContinuationLast = 0xBF;
constexpr std::uint8_t kLead2First = 0xC2;
constexpr std::uint8_t kLead2Last = 0xDF;
constexpr std::uint8_t kLead3First = 0xE0;
constexpr std::uint8_t kLead3Last = 0xEF;
constexpr std::uint8_t kLead4First = 0xF0;
constexpr std::uint8_t kLead4Last = 0xF4;

// xterm's modifier parameter is 1 + a bit set: 1 Shift, 2 Alt, 4 Control, 8 Meta.
constexpr int kModifierAltBit = 2;

enum class Action : std::uint8_t {
  Ignore,       // nothing to deliver for this byte
  Key,          // the byte is a key as it stands
  Control,      // a control byte: DEL and BS are Backspace, CR and LF Enter, NUL dropped
  Collect,      // the byte belongs to the sequence being read
  SetAlt,       // ESC ESC before a sequence: Alt held with that key
  AltLetter,    // ESC and a letter
  CsiDispatch,  // the final byte of ESC [ ...
  Ss3Dispatch,  // the final byte of ESC O ...
  LinuxDispatch,
  Utf8Lead,
  Utf8More,
  Utf8Last,
  EscapeAgain,  // an Escape key, then the byte once more in the next state
  Retry,        // the byte cannot go on: what was held is settled as on a time-out, then the byte once more in Ground
};

// What an unfinished state gives when no byte follows in time.
enum class Timeout : std::uint8_t { Nothing, Escape, TwoEscapes, EscapeBracket, AltO };

struct Transition {
  std::uint8_t first;
  std::uint8_t last;
  Action action;
  State next;
};

struct StateTable {
  std::span<const Transition> rows;  // first match wins; the last row takes every byte
  Timeout timeout;
};

constexpr Transition kGround[] = {
    {Ascii::Esc, Ascii::Esc, Action::Ignore, State::Escape},
    {Ascii::Cr, Ascii::Cr, Action::Control, State::AfterCr},
    {kFirstByte, kControlLast, Action::Control, State::Ground},
    {kPrintableFirst, kPrintableLast, Action::Key, State::Ground},
    {Ascii::Del, Ascii::Del, Action::Control, State::Ground},
    {kLead2First, kLead2Last, Action::Utf8Lead, State::Utf8Need1},
    {kLead3First, kLead3Last, Action::Utf8Lead, State::Utf8Need2},
    {kLead4First, kLead4Last, Action::Utf8Lead, State::Utf8Need3},
    {kFirstByte, kLastByte, Action::Ignore, State::Ground},  // stray continuation bytes, invalid leads
};

constexpr Transition kAfterCr[] = {
    {Ascii::Lf, Ascii::Lf, Action::Ignore, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kEscape[] = {
    {'[', '[', Action::Ignore, State::CsiEntry},
    {'O', 'O', Action::Ignore, State::Ss3},
    {Ascii::Esc, Ascii::Esc, Action::Ignore, State::EscEsc},
    {'A', 'Z', Action::AltLetter, State::Ground},
    {'a', 'z', Action::AltLetter, State::Ground},
    {kFirstByte, kLastByte, Action::EscapeAgain, State::Ground},
};

constexpr Transition kEscEsc[] = {
    {'[', '[', Action::SetAlt, State::CsiEntry},
    {'O', 'O', Action::SetAlt, State::Ss3},
    {kFirstByte, kLastByte, Action::EscapeAgain, State::Escape},
};

constexpr Transition kCsiEntry[] = {
    {'[', '[', Action::Ignore, State::LinuxFkey},
    {kIntermediateFirst, kParameterLast, Action::Collect, State::CsiParam},
    {kFinalFirst, kFinalLast, Action::CsiDispatch, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kCsiParam[] = {
    {kIntermediateFirst, kParameterLast, Action::Collect, State::CsiParam},
    {kFinalFirst, kFinalLast, Action::CsiDispatch, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kCsiIgnore[] = {
    {kIntermediateFirst, kParameterLast, Action::Ignore, State::CsiIgnore},
    {kFinalFirst, kFinalLast, Action::Ignore, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kSs3[] = {
    {kParameterFirst, kParameterLast, Action::Collect, State::Ss3Param},
    {kFinalFirst, kFinalLast, Action::Ss3Dispatch, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kSs3Param[] = {
    {kParameterFirst, kParameterLast, Action::Collect, State::Ss3Param},
    {kFinalFirst, kFinalLast, Action::Ss3Dispatch, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kLinuxFkey[] = {
    {kFinalFirst, kFinalLast, Action::LinuxDispatch, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kUtf8Need3[] = {
    {kContinuationFirst, kContinuationLast, Action::Utf8More, State::Utf8Need2},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kUtf8Need2[] = {
    {kContinuationFirst, kContinuationLast, Action::Utf8More, State::Utf8Need1},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

constexpr Transition kUtf8Need1[] = {
    {kContinuationFirst, kContinuationLast, Action::Utf8Last, State::Ground},
    {kFirstByte, kLastByte, Action::Retry, State::Ground},
};

// In the order of KeyDecoder::State.
constexpr StateTable kTables[] = {
    {kGround, Timeout::Nothing},         {kAfterCr, Timeout::Nothing},
    {kEscape, Timeout::Escape},          {kEscEsc, Timeout::TwoEscapes},
    {kCsiEntry, Timeout::EscapeBracket}, {kCsiParam, Timeout::Nothing},
    {kCsiIgnore, Timeout::Nothing},      {kSs3, Timeout::AltO},
    {kSs3Param, Timeout::Nothing},       {kLinuxFkey, Timeout::Nothing},
    {kUtf8Need3, Timeout::Nothing},      {kUtf8Need2, Timeout::Nothing},
    {kUtf8Need1, Timeout::Nothing},
};
static_assert(std::size(kTables) == static_cast<std::size_t>(State::Utf8Need1) + 1, "one table per state");

constexpr bool CoversEveryByte(std::span<const Transition> rows) {
  for (int b = kFirstByte; b <= kLastByte; ++b) {
    const bool covered =
        std::any_of(rows.begin(), rows.end(), [b](const Transition& t) { return t.first <= b && b <= t.last; });
    if (!covered) return false;
  }
  return true;
}

// Retry and EscapeAgain move only towards Ground or a state that takes the
// byte, so one byte needs at most this many passes.
constexpr int kMaxPasses = 3;

constexpr bool EveryStateTakesEveryByte() {
  for (const StateTable& table : kTables) {
    if (!CoversEveryByte(table.rows)) return false;
  }
  return true;
}
static_assert(EveryStateTakesEveryByte(), "no byte may leave the parser without a transition");

constexpr bool RetriesEndInGround() {
  for (const StateTable& table : kTables) {
    for (const Transition& t : table.rows) {
      if (t.action == Action::Retry && t.next != State::Ground) return false;
    }
  }
  return true;
}
static_assert(RetriesEndInGround(), "a retried byte is handled in Ground, which takes every byte");

const Transition& FindTransition(State state, std::uint8_t byte) {
  const StateTable& table = kTables[static_cast<std::size_t>(state)];
  for (const Transition& t : table.rows) {
    if (t.first <= byte && byte <= t.last) return t;
  }
  return table.rows.back();
}

// Parameters of a CSI or SS3 sequence: numbers separated by ';', an empty one
// read as 0. False for anything else (private markers, intermediates, too many).
constexpr std::size_t kMaxParams = 4;
constexpr int kParamLimit = 10000;

struct Params {
  std::array<int, kMaxParams> value{};
  std::size_t count = 0;
  int At(std::size_t i) const { return i < count ? value[i] : 0; }
};

bool ParseParams(const std::uint8_t* bytes, std::size_t length, Params& params) {
  params = Params{};
  if (length == 0) return true;
  params.count = 1;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == kParamSeparator) {
      if (params.count == kMaxParams) return false;
      ++params.count;
    } else if (b >= '0' && b <= '9') {
      int& v = params.value[params.count - 1];
      v = std::min(v * 10 + (b - '0'), kParamLimit);
    } else {
      return false;
    }
  }
  return true;
}

bool ModifierHasAlt(int modifier) { return modifier >= 2 && ((modifier - 1) & kModifierAltBit) != 0; }

// A key with Alt: only F1 has an Alt form the programs know; every other key
// is delivered as itself.
PcKey WithAlt(PcKey key, bool alt) {
  if (alt && key == ExtendedKey(ScanCode::F1)) return ExtendedKey(ScanCode::AltF1);
  return key;
}

// ESC [ n ~
std::optional<PcKey> TildeKey(int number) {
  constexpr std::pair<int, std::uint8_t> kKeys[] = {
      {1, ScanCode::Home},     {2, ScanCode::Insert}, {3, ScanCode::Delete}, {4, ScanCode::End},  {5, ScanCode::PageUp},
      {6, ScanCode::PageDown}, {7, ScanCode::Home},   {8, ScanCode::End},    {11, ScanCode::F1},  {12, ScanCode::F2},
      {13, ScanCode::F3},      {14, ScanCode::F4},    {15, ScanCode::F5},    {17, ScanCode::F6},  {18, ScanCode::F7},
      {19, ScanCode::F8},      {20, ScanCode::F9},    {21, ScanCode::F10},   {23, ScanCode::F11}, {24, ScanCode::F12},
  };
  for (const auto& [n, scan] : kKeys) {
    if (n == number) return ExtendedKey(scan);
  }
  return std::nullopt;
}

// The final letters shared by ESC [ 1;m X and ESC O X.
std::optional<PcKey> CursorOrFunctionKey(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A':
      return ExtendedKey(ScanCode::Up);
    case 'B':
      return ExtendedKey(ScanCode::Down);
    case 'C':
      return ExtendedKey(ScanCode::Right);
    case 'D':
      return ExtendedKey(ScanCode::Left);
    case 'H':
      return ExtendedKey(ScanCode::Home);
    case 'F':
      return ExtendedKey(ScanCode::End);
    case 'P':
      return ExtendedKey(ScanCode::F1);
    case 'Q':
      return ExtendedKey(ScanCode::F2);
    case 'R':
      return ExtendedKey(ScanCode::F3);
    case 'S':
      return ExtendedKey(ScanCode::F4);
    default:
      return std::nullopt;
  }
}

// The keypad in application mode: ESC O j..y are * + , - . / 0..9.
constexpr std::uint8_t kKeypadFirst = 'j';
constexpr std::uint8_t kKeypadLast = 'y';
constexpr std::string_view kKeypadChars = "*+,-./0123456789";
static_assert(kKeypadChars.size() == kKeypadLast - kKeypadFirst + 1);

void EmitControl(std::uint8_t byte, std::vector<PcKey>& out) {
  switch (byte) {
    case Ascii::Nul:
      return;
    case Ascii::Del:
    case Ascii::Bs:
      out.push_back(AsciiKeyOf(AsciiKey::Backspace));
      return;
    case Ascii::Cr:
    case Ascii::Lf:
      out.push_back(AsciiKeyOf(AsciiKey::Enter));
      return;
    default:
      out.push_back(AsciiKeyOf(byte));
      return;
  }
}

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;
constexpr std::uint8_t kContinuationBits = 0x3F;
constexpr int kContinuationShift = 6;

struct Utf8Lead {
  std::uint32_t bits;
  std::uint32_t min_code_point;  // a smaller value is an overlong form
};

// The payload bits of a lead byte and the smallest code point of its length.
Utf8Lead LeadOf(std::uint8_t byte) {
  if (byte >= kLead4First) return {byte & 0x07u, 0x10000};
  if (byte >= kLead3First) return {byte & 0x0Fu, 0x800};
  return {byte & 0x1Fu, 0x80};
}

bool ValidCodePoint(std::uint32_t cp, std::uint32_t min) {
  return cp >= min && cp <= kMaxCodePoint && !(cp >= kSurrogateFirst && cp <= kSurrogateLast);
}

// One code point of a well-formed UTF-8 text starting at `at`; `length` gets
// its byte count (1 for a malformed byte, so the caller skips it).
std::optional<std::uint32_t> DecodeUtf8(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  length = 1;
  if (lead < kContinuationFirst) return lead;
  if (lead < kLead2First || lead > kLead4Last) return std::nullopt;
  const std::size_t needed = lead >= kLead4First ? 3 : lead >= kLead3First ? 2 : 1;
  const Utf8Lead info = LeadOf(lead);
  std::uint32_t cp = info.bits;
  for (std::size_t i = 1; i <= needed; ++i) {
    if (at + i >= text.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(text[at + i]);
    if (b < kContinuationFirst || b > kContinuationLast) return std::nullopt;
    cp = (cp << kContinuationShift) | (b & kContinuationBits);
  }
  if (!ValidCodePoint(cp, info.min_code_point)) return std::nullopt;
  length = needed + 1;
  return cp;
}

constexpr int kFirstHighCharacter = 0x80;
constexpr int kCharacterCount = 0x100;

using ReverseEntry = std::pair<std::uint32_t, std::uint8_t>;

// Code points of code page 437's characters 128-255, sorted for lookup.
const std::vector<ReverseEntry>& ReverseCp437() {
  static const std::vector<ReverseEntry> table = [] {
    std::vector<ReverseEntry> entries;
    for (int c = kFirstHighCharacter; c < kCharacterCount; ++c) {
      const std::string_view glyph = Cp437Glyph(static_cast<unsigned char>(c));
      std::size_t length = 0;
      if (glyph.empty()) continue;
      if (const auto cp = DecodeUtf8(glyph, 0, length); cp && length == glyph.size()) {
        entries.emplace_back(*cp, static_cast<std::uint8_t>(c));
      }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ReverseEntry& a, const ReverseEntry& b) { return a.first < b.first; });
    return entries;
  }();
  return table;
}

}  // namespace

std::optional<std::uint8_t> Cp437FromCodePoint(std::uint32_t code_point) {
  const auto& table = ReverseCp437();
  const auto it = std::lower_bound(table.begin(), table.end(), code_point,
                                   [](const ReverseEntry& e, std::uint32_t cp) { return e.first < cp; });
  if (it == table.end() || it->first != code_point) return std::nullopt;
  return it->second;
}

std::string Utf8ToCp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto cp = DecodeUtf8(text, at, length);
    at += length;
    if (!cp) continue;
    if (*cp < kFirstHighCharacter) {
      out.push_back(static_cast<char>(*cp));
    } else if (const auto c = Cp437FromCodePoint(*cp)) {
      out.push_back(static_cast<char>(*c));
    }
  }
  return out;
}

std::vector<PcKey> KeyDecoder::Feed(std::string_view bytes, TimePoint now) {
  std::vector<PcKey> out;
  if (Pending() && now >= Deadline()) SettleNow(out);
  for (char ch : bytes) {
    Handle(static_cast<std::uint8_t>(ch), out);
    last_byte_ = now;
  }
  return out;
}

std::vector<PcKey> KeyDecoder::Settle(TimePoint now) {
  std::vector<PcKey> out;
  if (Pending() && now >= Deadline()) SettleNow(out);
  return out;
}

bool KeyDecoder::Pending() const { return state_ != State::Ground; }

void KeyDecoder::Enter(State next) {
  state_ = next;
  if (next == State::Ground) {
    sequence_length_ = 0;
    alt_ = false;
    code_point_ = 0;
    utf8_min_ = 0;
  }
}

void KeyDecoder::SettleNow(std::vector<PcKey>& out) {
  const PcKey escape = AsciiKeyOf(AsciiKey::Escape);
  // A sequence begun after ESC ESC owes the first Escape.
  const bool owes_escape = alt_;
  switch (kTables[static_cast<std::size_t>(state_)].timeout) {
    case Timeout::Nothing:
      break;
    case Timeout::Escape:
      out.push_back(escape);
      break;
    case Timeout::TwoEscapes:
      out.push_back(escape);
      out.push_back(escape);
      break;
    case Timeout::EscapeBracket:
      if (owes_escape) out.push_back(escape);
      out.push_back(escape);
      out.push_back(AsciiKeyOf('['));
      break;
    case Timeout::AltO:
      if (owes_escape) out.push_back(escape);
      out.push_back(ExtendedKey(AltLetterScan('O')));
      break;
  }
  Enter(State::Ground);
}

void KeyDecoder::Handle(std::uint8_t byte, std::vector<PcKey>& out) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const Transition& t = FindTransition(state_, byte);
    switch (t.action) {
      case Action::Ignore:
        break;
      case Action::Key:
        out.push_back(AsciiKeyOf(byte));
        break;
      case Action::Control:
        EmitControl(byte, out);
        break;
      case Action::Collect:
        if (sequence_length_ == kSequenceCap) {
          Enter(State::CsiIgnore);
          return;
        }
        sequence_[sequence_length_++] = byte;
        break;
      case Action::SetAlt:
        alt_ = true;
        break;
      case Action::AltLetter:
        out.push_back(ExtendedKey(AltLetterScan(static_cast<char>(byte))));
        break;
      case Action::CsiDispatch:
        DispatchCsi(byte, out);
        break;
      case Action::Ss3Dispatch:
        DispatchSs3(byte, out);
        break;
      case Action::LinuxDispatch:
        DispatchLinux(byte, out);
        break;
      case Action::Utf8Lead: {
        const Utf8Lead lead = LeadOf(byte);
        code_point_ = lead.bits;
        utf8_min_ = lead.min_code_point;
        break;
      }
      case Action::Utf8More:
        code_point_ = (code_point_ << kContinuationShift) | (byte & kContinuationBits);
        break;
      case Action::Utf8Last: {
        const std::uint32_t cp = (code_point_ << kContinuationShift) | (byte & kContinuationBits);
        if (ValidCodePoint(cp, utf8_min_)) {
          if (const auto c = Cp437FromCodePoint(cp)) out.push_back(AsciiKeyOf(*c));
        }
        break;
      }
      case Action::EscapeAgain:
        out.push_back(AsciiKeyOf(AsciiKey::Escape));
        Enter(t.next);
        continue;
      case Action::Retry:
        SettleNow(out);
        continue;
    }
    Enter(t.next);
    return;
  }
  // Not reached: the tables never send a byte round more than twice.
  Enter(State::Ground);
}

void KeyDecoder::DispatchCsi(std::uint8_t final_byte, std::vector<PcKey>& out) const {
  Params params;
  if (!ParseParams(sequence_, sequence_length_, params)) return;
  std::optional<PcKey> key;
  if (final_byte == '~') {
    key = TildeKey(params.At(0));
  } else if (final_byte == 'Z') {
    if (params.count == 0) key = ExtendedKey(ScanCode::ShiftTab);
  } else if (params.At(0) <= 1) {
    key = CursorOrFunctionKey(final_byte);
  }
  if (key) out.push_back(WithAlt(*key, alt_ || ModifierHasAlt(params.At(1))));
}

void KeyDecoder::DispatchSs3(std::uint8_t final_byte, std::vector<PcKey>& out) const {
  Params params;
  if (!ParseParams(sequence_, sequence_length_, params)) return;
  // Old xterms send the modifier alone (ESC O 3 P), newer ones as 1;m.
  const int modifier = params.count > 0 ? params.At(params.count - 1) : 0;
  if (final_byte >= kKeypadFirst && final_byte <= kKeypadLast) {
    out.push_back(AsciiKeyOf(static_cast<std::uint8_t>(kKeypadChars[final_byte - kKeypadFirst])));
    return;
  }
  if (final_byte == 'M') {
    out.push_back(AsciiKeyOf(AsciiKey::Enter));
    return;
  }
  if (final_byte == 'X') {
    out.push_back(AsciiKeyOf('='));
    return;
  }
  if (const auto key = CursorOrFunctionKey(final_byte)) out.push_back(WithAlt(*key, alt_ || ModifierHasAlt(modifier)));
}

void KeyDecoder::DispatchLinux(std::uint8_t final_byte, std::vector<PcKey>& out) const {
  if (final_byte < 'A' || final_byte > 'E') return;
  const auto scan = static_cast<std::uint8_t>(ScanCode::F1 + (final_byte - 'A'));
  out.push_back(WithAlt(ExtendedKey(scan), alt_));
}

}  // namespace platform
