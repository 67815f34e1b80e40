// The built-in RIP scenes: the on-screen keyboard, the main-menu control
// panel, the number pad and the RIP welcome.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "door/runtime/screens.h"
#include "door/runtime/terminal.h"

namespace door {
namespace {

constexpr std::string_view kBase36Digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kRipNumberLimit = 36 * 36;

// A button that shows `label` and sends `sends` when clicked (an empty label
// draws an unlabelled button, an empty text sends nothing; "^M" is Enter).
struct RipKey {
  std::string_view label;
  std::string_view sends;
  int x0, x1;
  int y1 = 0;  // 0: the bottom of its row; the keypad's tall keys reach lower
};

struct RipKeyRow {
  int y0, y1;
  std::span<const RipKey> keys;
};

constexpr std::string_view kEnter = "^M";
constexpr std::string_view kBackspace = "\b";

constexpr std::array<RipKey, 20> kSymbolRow = {{
    {"~", "~", 10, 30},   {"`", "`", 40, 60},   {"!", "!", 70, 90},   {"@", "@", 100, 120},
    {"#", "#", 130, 150}, {"$", "$", 160, 180}, {"%", "%", 190, 210}, {"^", "^", 220, 240},
    {"&", "&", 250, 270}, {"*", "*", 280, 300}, {"(", "(", 310, 330}, {")", ")", 340, 360},
    {"_", "_", 370, 390}, {"-", "-", 400, 420}, {"+", "+", 430, 450}, {"=", "=", 460, 480},
    {"", "", 490, 510},   {"", "", 530, 560},   {"", "", 570, 600},   {"", "", 610, 640},
}};

constexpr std::array<RipKey, 16> kDigitRow = {{
    {"", "", 0, 30},
    {"1", "1", 40, 70},
    {"2", "2", 80, 110},
    {"3", "3", 120, 150},
    {"4", "4", 160, 190},
    {"5", "5", 200, 230},
    {"6", "6", 240, 270},
    {"7", "7", 280, 310},
    {"8", "8", 320, 350},
    {"9", "9", 360, 390},
    {"0", "0", 400, 430},
    {"Backspace", kBackspace, 440, 510},
    {"", "", 530, 550},
    {"/", "/", 560, 580},
    {"*", "*", 590, 610},
    {"-", "-", 620, 639},
}};

constexpr std::array<RipKey, 21> kTopLetterRow = {{
    {"", "", 0, 10},      {"Q", "Q", 20, 40},   {"W", "W", 50, 70},     {"E", "E", 80, 100},
    {"R", "R", 110, 130}, {"T", "T", 140, 160}, {"Y", "Y", 170, 190},   {"U", "U", 200, 220},
    {"I", "I", 230, 250}, {"O", "O", 260, 280}, {"P", "P", 290, 310},   {"{", "{", 320, 340},
    {"}", "}", 350, 370}, {"[", "[", 380, 400}, {"]", "]", 410, 430},   {"|", "|", 440, 470},
    {"\\", "\\", 480, 510}, {"7", "7", 530, 550}, {"8", "8", 560, 580}, {"9", "9", 590, 610},
    {"+", "+", 620, 639, 296},
}};

constexpr std::array<RipKey, 18> kMiddleLetterRow = {{
    {"", "", 0, 20},        {"A", "A", 30, 50},   {"S", "S", 60, 80},   {"D", "D", 90, 110},
    {"F", "F", 120, 140},   {"G", "G", 150, 170}, {"H", "H", 180, 200}, {"J", "J", 210, 230},
    {"K", "K", 240, 260},   {"L", "L", 270, 290}, {":", ":", 300, 320}, {";", ";", 330, 350},
    {"\"", "\"", 360, 380}, {"'", "'", 390, 410}, {"Enter", kEnter, 420, 510},
    {"4", "4", 530, 550},   {"5", "5", 560, 580}, {"6", "6", 590, 610},
}};

constexpr std::array<RipKey, 19> kBottomLetterRow = {{
    {"Sft", "", 0, 30},   {"Z", "Z", 40, 60},   {"X", "X", 70, 90},      {"C", "C", 100, 120},
    {"V", "V", 130, 150}, {"B", "B", 160, 180}, {"N", "N", 190, 210},    {"M", "M", 220, 240},
    {"<", "<", 250, 270}, {">", ">", 280, 300}, {",", ",", 310, 330},    {".", ".", 340, 360},
    {"?", "?", 370, 390}, {"/", "/", 400, 420}, {"Shift", "", 430, 510}, {"1", "1", 530, 550},
    {"2", "2", 560, 580}, {"3", "3", 590, 610}, {"En", kEnter, 620, 639, 328},
}};

constexpr std::array<RipKey, 7> kSpaceRow = {{
    {"Ctl", "", 10, 40},
    {"Alt", "", 60, 90},
    {"Space Bar", " ", 100, 420},
    {"Alt", "", 430, 460},
    {"Ctl", "", 480, 510},
    {"0", "0", 530, 580},
    {".", ".", 590, 610},
}};

constexpr std::array<RipKeyRow, 6> kKeyboardRows = {{
    {240, 248, kSymbolRow},
    {256, 264, kDigitRow},
    {272, 280, kTopLetterRow},
    {288, 296, kMiddleLetterRow},
    {304, 312, kBottomLetterRow},
    {320, 328, kSpaceRow},
}};

// RIP lines start with "!" and stay shorter than this.
constexpr std::size_t kRipLineLimit = 82;
constexpr int kButtonsPerLine = 3;

constexpr std::string_view kButtonCommand = "|1U";
constexpr std::string_view kNoHotKey = "00";
constexpr std::string_view kButtonFlags = "0";
constexpr std::string_view kButtonReserved = "0";
constexpr std::string_view kTextSeparator = "<>";

// In a RIP text a backslash in front of "!", "|" or "\" stands for that
// character. "^" needs none: a button's text ends at the "|" of the next
// command or at the line end, so the "^" key's lone caret has no letter after
// it to form a control code with ("^<" of its label is none either).
std::string RipEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '!' || c == '|' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string ButtonCommand(const RipKey& key, int y0, int row_y1) {
  std::string command{kButtonCommand};
  command += RipNumber(key.x0);
  command += RipNumber(y0);
  command += RipNumber(key.x1);
  command += RipNumber(key.y1 != 0 ? key.y1 : row_y1);
  command += kNoHotKey;
  command += kButtonFlags;
  command += kButtonReserved;
  command += kTextSeparator;
  command += RipEscaped(key.label);
  command += kTextSeparator;
  command += RipEscaped(key.sends);
  return command;
}

// Puts the commands on "!" lines, up to three a line and each line shorter
// than the limit.
std::vector<std::string> GroupIntoLines(const std::vector<std::string>& commands) {
  std::vector<std::string> lines;
  int on_line = 0;
  for (const std::string& command : commands) {
    if (lines.empty() || on_line == kButtonsPerLine || lines.back().size() + command.size() >= kRipLineLimit) {
      lines.emplace_back("!");
      on_line = 0;
    }
    lines.back() += command;
    ++on_line;
  }
  return lines;
}

void SendLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) SendRip(line, /*new_line=*/true);
}

}  // namespace

std::string RipNumber(int value) {
  if (value < 0) value = 0;
  if (value >= kRipNumberLimit) value = kRipNumberLimit - 1;
  std::string digits;
  digits += kBase36Digits[static_cast<std::size_t>(value / 36)];
  digits += kBase36Digits[static_cast<std::size_t>(value % 36)];
  return digits;
}

std::vector<std::string> RipKeyboardLines() {
  std::vector<std::string> lines = {
      "!|1K|*|Q0008140H1D151L071K19170T0R0V1I1R|",
      "!|1B00000201DU030F000C030700000F07000000|Y00000100",
  };
  std::vector<std::string> commands;
  for (const RipKeyRow& row : kKeyboardRows) {
    for (const RipKey& key : row.keys) commands.push_back(ButtonCommand(key, row.y0, row.y1));
  }
  // The text window command closes the last button line; grouping it with the
  // last button keeps that line under the limit too.
  commands.back() += "|w0010271610";
  for (std::string& line : GroupIntoLines(commands)) lines.push_back(std::move(line));
  lines.emplace_back("!|Y07000300|1B00000200LC030F000C030A00000F07000000");
  lines.emplace_back("!|w00002I0S11|Y00000100");
  lines.emplace_back("!|1B00000201DU030F000C030700000F07000000|1UC874E67C0000<>Backspace<>\b|#|#|#");
  return lines;
}

std::vector<std::string> RipControlPanelLines() {
  return {
      "!|w0000271610|v0000HR9P|1B00000201DU03030309010B00020108000000|=00000001|W00",
      "!|Y00000100|1U0A6Y0P7D1V00<>C<>C|1U0A7S0P872A00<>R<>R",
      "!|1U4G6Y4V7D2600<>N<>N|1U4G7S4V871X00<>E<>E|1U826Y8H7D1Y00<>F<>F",
      "!|1U827S8H871W00<>D<>D|1UBY6YCD7D2C00<>T<>T|1UBY7SCD872900<>Q<>Q",
      "!|1U0A8M0P911D00<>1<>1|1U148M1J911E00<>2<>2|1U1Y8M2D911F00<>3<>3",
      "!|1U2S8M37911G00<>4<>4|1U3M8M41911H00<>5<>5|1U4G8M4V911I00<>6<>6",
      "!|1U5A8M5P911J00<>7<>7|1U648M6J911K00<>8<>8|1U6Y8M7D911L00<>9<>9",
      "!|1U7S8M87911C00<>0<>0|c0F|@0Z73Color On/Off|@5572Change Disc",
      "!|@8S72File Search|@CO71Text Search|@0Z7WRequest File|@557WEdit Queue",
      "!|@8S7VDownload File|@CO7UQuit to BBS|1B00000201DU03010209010B00020108000000",
      "!|1U8W8MBE910000<>Backspace<>\b|1UC88MEQ910000<>Enter<>^M|w0000270T10|#|#|#",
  };
}

std::vector<std::string> RipNumberPadLines() {
  return {
      "!|w0000271610|v0000HR9P|*|1K|1B00000201DU03030309010B00020108000000|=00000001|W00",
      "!|Y00000100|1U0A8C0P8R1D00<>1<>1|1U1E8C1T8R1E00<>2<>2",
      "!|1U2I8C2X8R1F00<>3<>3|1U3M8C418R1G00<>4<>4|1U4Q8C558R1H00<>5<>5",
      "!|1U5U8C698R1I00<>6<>6|1U6Y8C7D8R1J00<>7<>7|1U828C8H8R1K00<>8<>8",
      "!|1U968C9L8R1L00<>9<>9|1UAA8CAP8R1C00<>0<>0",
      "!|1B00000201DU03010209010B00020108000000|1UBE8CBT8R0W00<>Q<>Q^M",
      "!|1UC88CEQ8R0W00<>BackSpace<>\b|1UF08CHI8R0W00<>Enter<>^M|w0000270W10|#|#|#",
  };
}

std::vector<std::string> RipWelcomeLines() {
  return {
      "!|w0000000000|v0000HR9P|*|1K|1B000002010U030B0D0A020100020B02000000|=00000001|W00",
      "!|Y00000100|1U100QGA2T0000<><>^M|Y01000600|c0F|@4Y0TTolvane|Y00000100",
      "!|@6L3NTolvane v.99a|@4346The Off-line File Request Door for Spitfire",
      "!|1B00000201E603010209010B00020108000000|S0C0A|s73007300730073000A",
      "!|1U7M8BA48Q1U00<>Continue<>^M|#|#|#",
  };
}

void ShowRipKeyboard() { SendLines(RipKeyboardLines()); }
void ShowRipControlPanel() { SendLines(RipControlPanelLines()); }
void ShowRipNumberPad() { SendLines(RipNumberPadLines()); }

}  // namespace door
