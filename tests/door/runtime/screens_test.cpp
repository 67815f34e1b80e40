#include "door/runtime/screens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::ScriptedPort;
using testing_support::TempDir;

// ---------------------------------------------------------------------------
// RIP texts

int Base36Value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'Z') return digit - 'A' + 10;
  return -1;
}

int RipValue(std::string_view two_digits) { return Base36Value(two_digits[0]) * 36 + Base36Value(two_digits[1]); }

TEST(RipNumber, TwoBase36Digits) {
  struct Row {
    int value;
    std::string_view digits;
  };
  const Row rows[] = {{0, "00"},    {9, "09"},   {10, "0A"},   {35, "0Z"},   {36, "10"},
                      {240, "6O"},  {639, "HR"}, {640, "HS"},  {1295, "ZZ"}, {-5, "00"},
                      {1296, "ZZ"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(door::RipNumber(row.value), row.digits);
  }
}

TEST(RipScenes, ControlPanelIsByteExact) {
  const std::vector<std::string> expected = {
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
      std::string("!|1U8W8MBE910000<>Backspace<>") + '\x08' + "|1UC88MEQ910000<>Enter<>^M|w0000270T10|#|#|#",
  };
  EXPECT_EQ(door::RipControlPanelLines(), expected);
}

TEST(RipScenes, NumberPadIsByteExact) {
  const std::vector<std::string> expected = {
      "!|w0000271610|v0000HR9P|*|1K|1B00000201DU03030309010B00020108000000|=00000001|W00",
      "!|Y00000100|1U0A8C0P8R1D00<>1<>1|1U1E8C1T8R1E00<>2<>2",
      "!|1U2I8C2X8R1F00<>3<>3|1U3M8C418R1G00<>4<>4|1U4Q8C558R1H00<>5<>5",
      "!|1U5U8C698R1I00<>6<>6|1U6Y8C7D8R1J00<>7<>7|1U828C8H8R1K00<>8<>8",
      "!|1U968C9L8R1L00<>9<>9|1UAA8CAP8R1C00<>0<>0",
      "!|1B00000201DU03010209010B00020108000000|1UBE8CBT8R0W00<>Q<>Q^M",
      std::string("!|1UC88CEQ8R0W00<>BackSpace<>") + '\x08' + "|1UF08CHI8R0W00<>Enter<>^M|w0000270W10|#|#|#",
  };
  EXPECT_EQ(door::RipNumberPadLines(), expected);
}

TEST(RipScenes, WelcomeIsByteExact) {
  const std::vector<std::string> expected = {
      "!|w0000000000|v0000HR9P|*|1K|1B000002010U030B0D0A020100020B02000000|=00000001|W00",
      "!|Y00000100|1U100QGA2T0000<><>^M|Y01000600|c0F|@4Y0TTolvane|Y00000100",
      "!|@6L3NTolvane v.99a|@4346The Off-line File Request Door for Spitfire",
      "!|1B00000201E603010209010B00020108000000|S0C0A|s73007300730073000A",
      "!|1U7M8BA48Q1U00<>Continue<>^M|#|#|#",
  };
  EXPECT_EQ(door::RipWelcomeLines(), expected);
}

// One button as a RIP line holds it, and as the key list describes it.
struct Button {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string hot_key, flags, label, sends;
  friend bool operator==(const Button&, const Button&) = default;
};

std::ostream& operator<<(std::ostream& out, const Button& b) {
  return out << "{" << b.x0 << "," << b.y0 << "-" << b.x1 << "," << b.y1 << " hot " << b.hot_key << " flags "
             << b.flags << " label \"" << b.label << "\" sends \"" << b.sends << "\"}";
}

// The commands of a RIP line after its "!": each starts at a "|" that no
// backslash escapes. The commands keep their escapes.
std::vector<std::string> RipCommands(std::string_view line) {
  std::vector<std::string> commands;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      commands.back() += c;
      commands.back() += line[++i];
    } else if (c == '|') {
      commands.emplace_back();
    } else {
      if (commands.empty()) commands.emplace_back();  // text before the first "|"
      commands.back() += c;
    }
  }
  return commands;
}

std::string Unescaped(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

// A "1U" command: x0 y0 x1 y1, hot key, flag, reserved, "<>" label "<>" text.
std::optional<Button> ParseButton(std::string_view command) {
  if (command.substr(0, 2) != "1U" || command.size() < 2 + 8 + 2 + 1 + 1 + 4) return std::nullopt;
  Button b;
  b.x0 = RipValue(command.substr(2, 2));
  b.y0 = RipValue(command.substr(4, 2));
  b.x1 = RipValue(command.substr(6, 2));
  b.y1 = RipValue(command.substr(8, 2));
  b.hot_key = std::string(command.substr(10, 2));
  b.flags = std::string(command.substr(12, 2));
  const std::string_view text = command.substr(14);
  if (text.substr(0, 2) != "<>") return std::nullopt;
  const std::size_t second = text.find("<>", 2);
  if (second == std::string_view::npos) return std::nullopt;
  b.label = Unescaped(text.substr(2, second - 2));
  b.sends = Unescaped(text.substr(second + 2));
  return b;
}

// The keyboard's keys exactly as the key list gives them, row by row.
std::vector<Button> ListedKeys() {
  std::vector<Button> keys;
  const auto key = [&](std::string label, std::string sends, int x0, int x1, int y0, int y1) {
    keys.push_back(Button{x0, y0, x1, y1, "00", "00", std::move(label), std::move(sends)});
  };
  const auto same = [&](const std::string& label, int x0, int x1, int y0, int y1) { key(label, label, x0, x1, y0, y1); };
  const auto blank = [&](int x0, int x1, int y0, int y1) { key("", "", x0, x1, y0, y1); };
  const auto run = [&](std::vector<std::string> labels, int first_x0, int step, int width, int y0, int y1) {
    for (std::size_t k = 0; k < labels.size(); ++k) {
      const int x0 = first_x0 + step * static_cast<int>(k);
      same(labels[k], x0, x0 + width, y0, y1);
    }
  };

  run({"~", "`", "!", "@", "#", "$", "%", "^", "&", "*", "(", ")", "_", "-", "+", "="}, 10, 30, 20, 240, 248);
  blank(490, 510, 240, 248);
  blank(530, 560, 240, 248);
  blank(570, 600, 240, 248);
  blank(610, 640, 240, 248);

  blank(0, 30, 256, 264);
  run({"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}, 40, 40, 30, 256, 264);
  key("Backspace", "\b", 440, 510, 256, 264);
  blank(530, 550, 256, 264);
  same("/", 560, 580, 256, 264);
  same("*", 590, 610, 256, 264);
  same("-", 620, 639, 256, 264);

  blank(0, 10, 272, 280);
  run({"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "{", "}", "[", "]"}, 20, 30, 20, 272, 280);
  same("|", 440, 470, 272, 280);
  same("\\", 480, 510, 272, 280);
  same("7", 530, 550, 272, 280);
  same("8", 560, 580, 272, 280);
  same("9", 590, 610, 272, 280);
  same("+", 620, 639, 272, 296);

  blank(0, 20, 288, 296);
  run({"A", "S", "D", "F", "G", "H", "J", "K", "L", ":", ";", "\"", "'"}, 30, 30, 20, 288, 296);
  key("Enter", "^M", 420, 510, 288, 296);
  run({"4", "5", "6"}, 530, 30, 20, 288, 296);

  key("Sft", "", 0, 30, 304, 312);
  run({"Z", "X", "C", "V", "B", "N", "M", "<", ">", ",", ".", "?", "/"}, 40, 30, 20, 304, 312);
  key("Shift", "", 430, 510, 304, 312);
  run({"1", "2", "3"}, 530, 30, 20, 304, 312);
  key("En", "^M", 620, 639, 304, 328);

  key("Ctl", "", 10, 40, 320, 328);
  key("Alt", "", 60, 90, 320, 328);
  key("Space Bar", " ", 100, 420, 320, 328);
  key("Alt", "", 430, 460, 320, 328);
  key("Ctl", "", 480, 510, 320, 328);
  same("0", 530, 580, 320, 328);
  same(".", 590, 610, 320, 328);
  return keys;
}

class RipKeyboardTest : public testing::Test {
 protected:
  static constexpr std::size_t kOpeningLines = 2;
  static constexpr std::size_t kClosingLines = 3;
  const std::vector<std::string> lines_ = door::RipKeyboardLines();
};

TEST_F(RipKeyboardTest, FixedLinesAreByteExact) {
  ASSERT_GT(lines_.size(), kOpeningLines + kClosingLines);
  EXPECT_EQ(lines_[0], "!|1K|*|Q0008140H1D151L071K19170T0R0V1I1R|");
  EXPECT_EQ(lines_[1], "!|1B00000201DU030F000C030700000F07000000|Y00000100");
  const std::size_t n = lines_.size();
  EXPECT_EQ(lines_[n - 3], "!|Y07000300|1B00000200LC030F000C030A00000F07000000");
  EXPECT_EQ(lines_[n - 2], "!|w00002I0S11|Y00000100");
  EXPECT_EQ(lines_[n - 1],
            std::string("!|1B00000201DU030F000C030700000F07000000|1UC874E67C0000<>Backspace<>") + '\x08' + "|#|#|#");
}

TEST_F(RipKeyboardTest, EveryLineStartsWithBangAndStaysUnder82Characters) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + lines_[i]);
    ASSERT_FALSE(lines_[i].empty());
    EXPECT_EQ(lines_[i][0], '!');
    EXPECT_LT(lines_[i].size(), 82u);
  }
}

TEST_F(RipKeyboardTest, ButtonLinesHoldTheListedKeysInOrder) {
  const std::size_t last_button_line = lines_.size() - kClosingLines - 1;
  std::vector<Button> buttons;
  for (std::size_t i = kOpeningLines; i <= last_button_line; ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + lines_[i]);
    const std::vector<std::string> commands = RipCommands(lines_[i]);
    ASSERT_FALSE(commands.empty());
    EXPECT_LE(commands.size(), i == last_button_line ? 4u : 3u) << "about three buttons a line";
    for (std::size_t c = 0; c < commands.size(); ++c) {
      if (i == last_button_line && c + 1 == commands.size()) {
        EXPECT_EQ(commands[c], "w0010271610") << "the text window closes the last button line";
        continue;
      }
      const std::optional<Button> button = ParseButton(commands[c]);
      ASSERT_TRUE(button.has_value()) << "not a button: " << commands[c];
      buttons.push_back(*button);
    }
  }
  const std::vector<Button> listed = ListedKeys();
  ASSERT_EQ(buttons.size(), listed.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(buttons[k], listed[k]);
  }
}

TEST_F(RipKeyboardTest, SpecialKeysAreEscapedAsRipTextNeedsThem) {
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  struct Row {
    std::string_view name;
    std::string raw;
  };
  const Row rows[] = {
      {"exclamation mark", "0000<>\\!<>\\!"},
      {"bar", "0000<>\\|<>\\|"},
      {"backslash", "0000<>\\\\<>\\\\"},
      {"caret, sent as a lone caret", "0000<>^<>^"},
      {"Backspace sends character 8", std::string("0000<>Backspace<>") + '\x08'},
      {"Enter sends ^M", "0000<>Enter<>^M"},
      {"Space Bar sends a space", "0000<>Space Bar<> "},
      {"Shift sends nothing", "0000<>Shift<>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The text ends where the next command or the line begins.
    const bool found = all.find(row.raw + "|") != std::string::npos || all.find(row.raw + "\n") != std::string::npos;
    EXPECT_TRUE(found) << row.raw;
  }
}

// ---------------------------------------------------------------------------
// The welcome's logo box

// The cells a line of ANSI text fills: escape sequences take none, except the
// cursor-forward ones, which skip their count.
int Cells(std::string_view line) {
  int cells = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\033') {
      ++cells;
      continue;
    }
    std::size_t j = i + 2;  // past ESC [
    int number = 0;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) {
      number = line[j] == ';' ? 0 : number * 10 + (line[j] - '0');
      ++j;
    }
    if (j < line.size() && line[j] == 'C') cells += number;
    i = j;
  }
  return cells;
}

// What a letter line shows: its characters without the escape sequences.
std::string Glyphs(std::string_view line) {
  std::string glyphs;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033') {
      while (i < line.size() && !(line[i] >= 'A' && line[i] <= 'z' && line[i] != '[')) ++i;
      continue;
    }
    glyphs += line[i];
  }
  return glyphs;
}

const std::string kTopEdge = "\xD5" + std::string(77, '\xCD') + "\xB8";
const std::string kBottomEdge = "\xD4" + std::string(77, '\xCD') + "\xBE";

TEST(WelcomeLogo, ColourBoxIs79CellsWithItsFixedParts) {
  const std::vector<std::string> lines = door::WelcomeLogoLines(true);
  ASSERT_EQ(lines.size(), 9u);
  const std::string empty = "\033[44m\xB3\033[77C\xB3\033[40m";
  EXPECT_EQ(lines[0], "\033[0;1;36;44m" + kTopEdge + "\033[40m");
  EXPECT_EQ(lines[1], empty);
  EXPECT_EQ(lines[7], empty);
  EXPECT_EQ(lines[8], "\033[44m" + kBottomEdge + "\033[40m");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(Cells(lines[i]), 79);
  }
  bool some_cells_on_black = false;
  for (std::size_t i = 2; i <= 6; ++i) {
    SCOPED_TRACE("letter line " + std::to_string(i));
    const std::string& line = lines[i];
    EXPECT_EQ(line.rfind("\033[44m\xB3\033[37m", 0), 0u) << "blue, the frame, then bright white";
    const std::string close = "\033[36m\xB3\033[40m";
    ASSERT_GE(line.size(), close.size());
    EXPECT_EQ(line.substr(line.size() - close.size()), close);
    // Inside: block characters and spaces, switched only between black and blue.
    const std::string inside = line.substr(11, line.size() - 11 - close.size());
    for (std::size_t j = 0; j < inside.size(); ++j) {
      if (inside[j] == '\033') {
        const std::string code = inside.substr(j, 5);
        EXPECT_TRUE(code == "\033[40m" || code == "\033[44m") << "unexpected code at " << j;
        if (code == "\033[40m") some_cells_on_black = true;
        j += 4;
        continue;
      }
      const auto c = static_cast<unsigned char>(inside[j]);
      EXPECT_TRUE(c == 219 || c == 223 || c == 220 || c == ' ') << "cell " << j << " is " << int{c};
    }
    EXPECT_NE(Glyphs(line).find_first_of("\xDB\xDF\xDC"), std::string::npos) << "the line draws letters";
    // The frame is drawn on blue: the last background before it is blue.
    const std::string body = line.substr(0, line.size() - close.size());
    const std::size_t last_black = body.rfind("\033[40m");
    if (last_black != std::string::npos) {
      EXPECT_NE(body.find("\033[44m", last_black), std::string::npos);
    }
  }
  EXPECT_TRUE(some_cells_on_black);
}

TEST(WelcomeLogo, MonochromeBoxIsTheSameBoxWithoutColours) {
  const std::vector<std::string> plain = door::WelcomeLogoLines(false);
  const std::vector<std::string> colour = door::WelcomeLogoLines(true);
  ASSERT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain[0], kTopEdge);
  EXPECT_EQ(plain[1], "\xB3" + std::string(77, ' ') + "\xB3");
  EXPECT_EQ(plain[7], kBottomEdge);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(plain[i].size(), 79u);
    EXPECT_EQ(plain[i].find('\033'), std::string::npos);
  }
  for (std::size_t i = 2; i <= 6; ++i) {
    SCOPED_TRACE("letter line " + std::to_string(i));
    EXPECT_EQ(plain[i], Glyphs(colour[i])) << "the same letters as in colour";
  }
}

// ---------------------------------------------------------------------------
// A scripted caller's port behind the driver slots: support/scripted_port.h.

// The drop file of the call, which the notes of the call's end look at.
std::string g_drop_file;

void AppendToFile(const std::string& path, std::string_view text) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

bool DropFileRewritten(const std::string& path) { return ReadFile(path).find("\r\n1500\r\n") != std::string::npos; }

// Moves the fake clock on at every idle without blocking; a wait that has not
// ended after half a minute of real time stops the test instead of hanging
// it. Optionally keeps every distinct picture of the local screen in a file.
class ClockStepper : public platform::IdleSource {
 public:
  explicit ClockStepper(testing_support::FakeClock& clock) : clock_(clock) { platform::AddIdleSource(this); }
  ~ClockStepper() override { platform::RemoveIdleSource(this); }
  ClockStepper(const ClockStepper&) = delete;
  ClockStepper& operator=(const ClockStepper&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override;

  std::string snapshots_file;

 private:
  static constexpr std::chrono::seconds kStuck{30};
  testing_support::FakeClock& clock_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::string last_snapshot_;
};

std::string LocalScreen() {
  std::string text;
  const platform::Video& screen = platform::Screen();
  for (int row = 0; row < platform::kScreenRows; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      text += static_cast<char>(screen.At(row, column).character);
    }
    text += '\n';
  }
  return text;
}

void ClockStepper::OnPoll(short) {
  clock_.Advance(55ms);
  if (std::chrono::steady_clock::now() - created_ > kStuck) {
    std::fputs("a wait never ended\n", stderr);
    std::_Exit(99);
  }
  if (!snapshots_file.empty()) {
    std::string now = LocalScreen();
    if (now != last_snapshot_) {
      AppendToFile(snapshots_file, now + "=====\n");
      last_snapshot_ = std::move(now);
    }
  }
}

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kWhite = "\033[1;37m";
constexpr std::string_view kPressAnyKey = "Press any key to continue...";

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + std::string(kCrLf);
  return text;
}

std::string NewLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += kCrLf;
  return text;
}

// A remote caller on the scripted port, a home directory, a fake clock.
class ScreensTest : public testing::Test {
 protected:
  void SetUp() override {
    port_.room = 4000;

    clock_.SetTime(14, 5, 0);
    platform::Screen().Clear();
    dos::StartConsole();
    dos::StartAnsiConsole();
    door::StartTerminal();
    platform::ClearKeyBuffer();

    door::SetHomeDirectory(home_.path() + "/");
    door::TheDoorConfig().board_name = "Test Board";
    door::TheDoorConfig().log_file = "Tolvn.log";
    door::Caller& caller = door::TheCaller();
    caller = door::Caller{};
    caller.name = "JOHN DOE";
    caller.com_port = 1;
    caller.colour = true;
    caller.display_suffix = "CLR";
    caller.time_credit = 1200;
    caller.drop_file_path = home_.File("SFDOORS.DAT");
    g_drop_file = caller.drop_file_path.str();
    door::SetLocalMode(false);
    door::SetHangUpOnExit(false);
    dos::StartTimerSeconds(door::CallTimer(), 3600);
    door::Counts() = door::RequestCounts{};
    door::SetRipFileShowing(false);
    door::SetLocalEcho(true);
    door::SetInactivitySeconds(180);
    door::SetWriteRequestQueue(nullptr);
    door::OpenCallerPort();
    ASSERT_TRUE(door::PortOpen());
  }

  void TearDown() override {
    door::ReleasePort();
    door::SetLocalMode(false);
    door::SetWriteRequestQueue(nullptr);
  }

  void Monochrome() {
    door::TheCaller().colour = false;
    door::TheCaller().display_suffix = "BBS";
  }
  void Rip() { door::TheCaller().rip = true; }
  static void PushLocalKey(char c) { platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(c), 0}); }

  TempDir home_;
  testing_support::FakeClock clock_;
  ClockStepper stepper_{clock_};
  ScriptedPort port_;
};

// What every welcome sends before the screen files, up to the key's echo.
std::string TextWelcome(bool colour, char key) {
  std::string text = "\033[2J\033[H";
  if (!colour) text += kWhite;
  text += Lines(door::WelcomeLogoLines(colour));
  text += NewLines(3);
  text += "\033[33C\033[37mTolvane v.99a\r\n";
  text += "\033[19CThe Off-Line File Request Door for Spitfire\r\n";
  text += NewLines(1);
  text += kWhite;
  text += NewLines(5);
  text += kPressAnyKey;
  text += key;
  text += kCrLf;
  return text;
}

std::string RipWelcome(char key) {
  std::string text = "\r\n!|1K|*\r\n";
  text += Lines(door::RipWelcomeLines());
  text += key;
  return text;
}

TEST_F(ScreensTest, ColourWelcomeWithOnlyTheMonochromeFileShowsIt) {
  home_.Write("WELCOME.BBS", "Hello in mono\r\nSecond line\r\n");
  PushLocalKey('x');
  door::ShowWelcome();
  EXPECT_EQ(port_.sent, TextWelcome(true, 'x') + "\033[2J\033[H" + std::string(kWhite) + "Hello in mono\r\nSecond line\r\n");
  EXPECT_FALSE(door::RipFileShowing());
}

TEST_F(ScreensTest, MonochromeWelcomePrefersItsOwnFile) {
  Monochrome();
  home_.Write("WELCOME.BBS", "mono\r\n");
  home_.Write("WELCOME.CLR", "colour\r\n");
  PushLocalKey('y');
  door::ShowWelcome();
  EXPECT_EQ(port_.sent, TextWelcome(false, 'y') + "\033[2J\033[H" + std::string(kWhite) + "mono\r\n");
}

TEST_F(ScreensTest, WelcomeWithoutScreenFilesEndsAfterTheKey) {
  PushLocalKey('z');
  door::ShowWelcome();
  EXPECT_EQ(port_.sent, TextWelcome(true, 'z'));
  EXPECT_NE(LocalScreen().find(std::string(kPressAnyKey) + "z"), std::string::npos);
}

TEST_F(ScreensTest, RipWelcomeWithOnlyTheRipFileSendsTheSceneAndNothingMore) {
  Rip();
  home_.Write("WELCOME.RIP", "!|first rip line\r\n!|second rip line\r\n");  // found as Welcome.Rip
  PushLocalKey('x');
  door::ShowRipWelcome();
  EXPECT_EQ(port_.sent, RipWelcome('x') + "!|first rip line\r\n!|second rip line\r\n");
  EXPECT_FALSE(door::RipFileShowing());
  // The SysOp saw the colour welcome meanwhile: the box in bright cyan on blue.
  EXPECT_EQ(platform::Screen().At(0, 0), (platform::Cell{213, 0x1B}));
  EXPECT_EQ(platform::Screen().At(0, 78), (platform::Cell{184, 0x1B}));
  EXPECT_NE(LocalScreen().find("Tolvane v.99a"), std::string::npos);
}

TEST_F(ScreensTest, RipWelcomeWithBothFilesShowsTheTextLocallyOnly) {
  Rip();
  home_.Write("Welcome.Rip", "!|the rip scene\r\n");
  home_.Write("WELCOME.CLR", "Only the SysOp reads this\r\n");
  PushLocalKey('x');
  door::ShowRipWelcome();
  EXPECT_EQ(port_.sent, RipWelcome('x') + "!|the rip scene\r\n");
  EXPECT_NE(LocalScreen().find("Only the SysOp reads this"), std::string::npos);
  EXPECT_FALSE(door::RipFileShowing());
}

TEST_F(ScreensTest, RipFileIsNotLookedForForOtherCallers) {
  home_.Write("Welcome.Rip", "!|the rip scene\r\n");
  PushLocalKey('x');
  door::ShowWelcome();
  EXPECT_EQ(port_.sent, TextWelcome(true, 'x'));
}

// ---------------------------------------------------------------------------
// EndCall, run in a child that ends through the exit chain.

const std::string kDashes(40, '-');

std::string DropFileLines() {
  std::string text;
  for (int n = 1; n <= 34; ++n) text += (n == 16 ? std::string("1200") : "line " + std::to_string(n)) + "\r\n";
  return text;
}

// The whole goodbye a caller gets, from what comes before the built-in lines.
std::string Goodbye(std::string_view before_title, bool colour = true) {
  std::string text(before_title);
  text += NewLines(2);
  text += colour ? "\033[1;32m" : kWhite;  // light green, bright white for monochrome callers
  text += std::string(32, ' ') + "Tolvane v.99a\r\n";
  text += std::string(19, ' ') + "The Off-Line File Request Door for Spitfire\r\n";
  text += NewLines(12);
  text += kWhite;
  text += "Now returning to Test Board\r\n";
  text += kCrLf;
  text += "\033[2J\033[H";  // the screen cleared at the very end
  return text;
}

std::string g_notes_file;
platform::ExitProcedure g_previous_exit = nullptr;

// The fake clock's monotonic time.
long MillisecondsNow() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicNow().time_since_epoch()).count());
}

void NoteExit() {
  platform::SetExitProcedure(g_previous_exit);
  AppendToFile(g_notes_file, "exit after " + std::to_string(MillisecondsNow()) + " ms\n");
  if (g_previous_exit != nullptr) g_previous_exit();
}

std::string g_callers_file;

void NoteQueueWritten(bool announce) {
  AppendToFile(g_notes_file, std::string("queue written, announce ") + (announce ? "on" : "off") + ", caller records " +
                                 std::to_string(ReadFile(g_callers_file).size() / door::CallerRecord::kSize) +
                                 ", drop file " + (DropFileRewritten(g_drop_file) ? "new" : "old") + "\n");
}

class EndCallTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    cwd_ = std::make_unique<testing_support::ScopedCurrentDir>(home_.path());
    home_.Write("SFDOORS.DAT", DropFileLines());
    g_notes_file = home_.File("notes.txt");
    // Closing the port writes what was sent to sent.bin and notes it.
    port_.on_shut = [this, transcript = home_.File("sent.bin")](const dos::SerialPort* shut) {
      testing_support::WriteFile(transcript, port_.sent);
      AppendToFile(g_notes_file, std::string("port released, drop file ") +
                                     (DropFileRewritten(g_drop_file) ? "new" : "old") +
                                     ((shut->options & dos::port_option::kDropLinesOnClose) != 0 ? ", hung up" : "") +
                                     "\n");
    };
    g_callers_file = home_.File("CALLERS.DAT");
    door::FindTodaysCallerRecord();  // as at start-up: CALLERS.DAT created empty
  }
  void TearDown() override {
    cwd_.reset();
    ScreensTest::TearDown();
  }

  // Runs EndCall in a child; the exit chain notes the end.
  void EndCallInChild(int expected_code) {
    EXPECT_EXIT(
        {
          g_previous_exit = platform::CurrentExitProcedure();
          platform::SetExitProcedure(NoteExit);
          door::EndCall();
        },
        testing::ExitedWithCode(expected_code), "");
  }

  std::string Sent() const { return ReadFile(home_.File("sent.bin")); }
  std::string Notes() const { return ReadFile(home_.File("notes.txt")); }
  // The fake clock's time when the child ended.
  long EndedAfterMs() const {
    const std::string notes = Notes();
    const std::size_t at = notes.find("exit after ");
    return at == std::string::npos ? -1 : std::stol(notes.substr(at + 11));
  }

  std::unique_ptr<testing_support::ScopedCurrentDir> cwd_;
};

TEST_F(EndCallTest, RunsTheGoodbyeThenTheFileWorkInOrderAndExitsWithZero) {
  home_.Write("GOODBYE.CLR", "See you soon\r\nBye\r\n");
  door::Counts().queue_count = 2;
  door::Counts().requests_this_call = 2;
  door::Counts().used_earlier_today = 1;
  door::TheCaller().minutes_adjustment = 5;
  door::SetWriteRequestQueue(NoteQueueWritten);
  PushLocalKey('k');

  EndCallInChild(0);

  EXPECT_EQ(Sent(), Goodbye("\033[2J\033[H" + std::string(kWhite) + "See you soon\r\nBye\r\n" + std::string(kPressAnyKey) +
                            "\033[2J\033[H"));
  EXPECT_EQ(ReadFile(home_.File("TOLVN.LOG")),
            std::string(10, ' ') + "\xFE JOHN DOE exited Tolvane at 14:05\r\n" + std::string(10, ' ') + "\xFE " +
                kDashes + "\r\n");
  const std::string callers = ReadFile(home_.File("CALLERS.DAT"));
  ASSERT_EQ(callers.size(), door::CallerRecord::kSize);
  std::array<std::uint8_t, door::CallerRecord::kSize> bytes{};
  std::copy(callers.begin(), callers.end(), bytes.begin());
  const door::CallerRecord record = door::DecodeCaller(bytes);
  EXPECT_EQ(record.caller_name, "JOHN DOE");
  EXPECT_EQ(record.requests, 3);
  EXPECT_EQ(record.date, "20261222");
  std::string rewritten = DropFileLines();
  rewritten.replace(rewritten.find("\r\n1200\r\n"), 8, "\r\n1500\r\n");
  EXPECT_EQ(ReadFile(home_.File("SFDOORS.DAT")), rewritten);
  EXPECT_FALSE(home_.Exists("SFDOORS.NEW"));
  const std::string notes = Notes();
  EXPECT_EQ(notes.substr(0, notes.find("exit after")),
            "queue written, announce off, caller records 0, drop file old\n"
            "port released, drop file new\n");
  EXPECT_NE(notes.find("exit after"), std::string::npos);
}

TEST_F(EndCallTest, WritesTheQueueOnlyWhenRequestsArePending) {
  door::SetWriteRequestQueue(NoteQueueWritten);
  EndCallInChild(0);
  EXPECT_EQ(Notes().find("queue written"), std::string::npos);
  EXPECT_NE(Notes().find("port released"), std::string::npos);
}

TEST_F(EndCallTest, GoodbyeScreenFileChoices) {
  struct Row {
    std::string_view name;
    bool rip, colour;
    std::vector<std::pair<std::string, std::string>> files;
    std::string sent_before_title;  // what the caller gets before the built-in goodbye lines
    std::string shown_locally;      // a text the SysOp sees during the goodbye ("" for none)
  };
  const std::string clear_white = "\033[2J\033[H" + std::string(kWhite);
  const std::string press_then_clear = std::string(kPressAnyKey) + "\033[2J\033[H";
  const std::string rip_reset = "\r\n!|1K|*\r\n";
  const std::vector<Row> rows = {
      {"colour caller with only GOODBYE.BBS", false, true, {{"GOODBYE.BBS", "mono bye\r\n"}},
       clear_white + "mono bye\r\n" + press_then_clear, "mono bye"},
      {"monochrome caller with both text files", false, false,
       {{"GOODBYE.BBS", "mono bye\r\n"}, {"GOODBYE.CLR", "colour bye\r\n"}},
       clear_white + "mono bye\r\n" + press_then_clear, "mono bye"},
      {"monochrome caller with only GOODBYE.CLR", false, false, {{"GOODBYE.CLR", "colour bye\r\n"}},
       clear_white + "colour bye\r\n" + press_then_clear, "colour bye"},
      {"no goodbye file: the screen is only cleared and no key is waited for", false, true, {}, "\033[2J\033[H\033[2J\033[H", ""},
      {"RIP caller with both files: the text goes to the local screen only", true, true,
       {{"Goodbye.Rip", "!|rip bye\r\n"}, {"GOODBYE.CLR", "colour bye\r\n"}},
       rip_reset + "!|rip bye\r\n" + rip_reset, "colour bye"},
      {"RIP caller with only the RIP file", true, true, {{"GOODBYE.RIP", "!|rip bye\r\n"}},
       rip_reset + "!|rip bye\r\n" + rip_reset, ""},
      {"RIP caller without a RIP file gets the text file", true, true, {{"GOODBYE.CLR", "colour bye\r\n"}},
       clear_white + "colour bye\r\n" + press_then_clear + rip_reset, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    door::SetHomeDirectory(scratch.path() + "/");
    door::FindTodaysCallerRecord();
    for (const auto& [name, text] : row.files) scratch.Write(name, text);
    door::TheCaller().rip = row.rip;
    door::TheCaller().colour = row.colour;
    door::TheCaller().display_suffix = row.colour ? "CLR" : "BBS";
    std::filesystem::remove(home_.File("sent.bin"));
    home_.Write("SFDOORS.DAT", DropFileLines());
    // No key: the wait ends by inactivity, and the SysOp's screen is seen meanwhile.
    stepper_.snapshots_file = scratch.File("screens.txt");
    door::SetInactivitySeconds(2);

    EndCallInChild(0);

    EXPECT_EQ(Sent(), Goodbye(row.sent_before_title, row.colour));
    if (!row.shown_locally.empty()) {
      const std::string screens = ReadFile(scratch.File("screens.txt"));
      EXPECT_NE(screens.find(row.shown_locally), std::string::npos) << "the SysOp sees the goodbye text";
      EXPECT_NE(screens.find(std::string(kPressAnyKey)), std::string::npos);
    }
  }
  stepper_.snapshots_file.clear();
}

TEST_F(EndCallTest, GoodbyeWaitEnds) {
  struct Row {
    std::string_view name;
    bool key;
    bool carrier;
    std::int32_t inactivity_seconds;
    long at_least_ms, below_ms;  // fake time until the program ended, the 800 ms pause included
  };
  const Row rows[] = {
      {"at a key, which it does not read", true, true, 600, 800, 5000},
      {"after the inactivity limit without a key", false, true, 3, 3000 + 800, 10000},
      {"when the carrier drops", false, false, 600, 800, 5000},
  };
  home_.Write("GOODBYE.CLR", "Bye\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ClearKeyBuffer();
    if (row.key) PushLocalKey('k');
    port_.carrier = row.carrier;
    door::SetInactivitySeconds(row.inactivity_seconds);
    std::filesystem::remove(home_.File("notes.txt"));
    home_.Write("SFDOORS.DAT", DropFileLines());

    const long started = MillisecondsNow();
    EndCallInChild(0);

    const long ended_after = EndedAfterMs() - started;
    EXPECT_GE(ended_after, row.at_least_ms);
    EXPECT_LT(ended_after, row.below_ms);
    EXPECT_NE(Sent().find("Bye\r\n" + std::string(kPressAnyKey) + "\033[2J\033[H"), std::string::npos);
  }
}

// The goodbye's pause code (character 16) waits for a key like any other
// wait; an ending it meets there goes on with the closing work, once.
TEST_F(EndCallTest, AnEndingMetAtTheGoodbyesPauseCodeGoesOnWithTheClosingWork) {
  struct Row {
    std::string_view name;
    bool carrier;
    std::uint32_t seconds_left;
    std::int32_t inactivity_seconds;
    std::uint8_t sysop_scan_code;  // a SysOp key pressed at the pause, 0 for none
    bool hang_up;                  // the line is dropped when the port is released
  };
  const Row rows[] = {
      {"the carrier drops", false, 3600, 600, 0, false},
      {"the time is up", true, 0, 600, 0, false},
      {"inactivity", true, 3600, 2, 0, false},
      {"F10 does not begin another ending", true, 3600, 2, platform::ScanCode::F10, false},
      {"Alt+F1 hangs up at the end", true, 3600, 2, platform::ScanCode::AltF1, true},
  };
  const std::string goodbye_title = std::string(32, ' ') + "Tolvane v.99a";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home_.Write("GOODBYE.CLR", std::string("Bye\x10") + "After the pause\r\n");
    home_.Write("SFDOORS.DAT", DropFileLines());
    std::filesystem::remove(home_.File("sent.bin"));
    std::filesystem::remove(home_.File("notes.txt"));
    std::filesystem::remove(home_.File("CALLERS.DAT"));
    door::FindTodaysCallerRecord();
    platform::ClearKeyBuffer();
    if (row.sysop_scan_code != 0) platform::PushKey(platform::PcKey{0, row.sysop_scan_code});
    port_.carrier = row.carrier;
    dos::StartTimerSeconds(door::CallTimer(), row.seconds_left);
    door::SetInactivitySeconds(row.inactivity_seconds);
    door::Counts().queue_count = 1;
    door::Counts().requests_this_call = 1;
    door::TheCaller().minutes_adjustment = 5;
    door::SetWriteRequestQueue(NoteQueueWritten);

    EndCallInChild(0);

    const std::string sent = Sent();
    EXPECT_NE(sent.find("Bye" + std::string(kPressAnyKey) + "\r\nAfter the pause\r\n"), std::string::npos) << sent;
    const std::size_t title = sent.find(goodbye_title);
    EXPECT_NE(title, std::string::npos);
    EXPECT_EQ(sent.find(goodbye_title, title + 1), std::string::npos) << "the goodbye ran twice";
    EXPECT_EQ(ReadFile(home_.File("CALLERS.DAT")).size(), door::CallerRecord::kSize);
    EXPECT_TRUE(DropFileRewritten(home_.File("SFDOORS.DAT")));
    const std::string notes = Notes();
    EXPECT_NE(notes.find("queue written, announce off"), std::string::npos) << notes;
    EXPECT_NE(notes.find("port released"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("hung up") != std::string::npos, row.hang_up) << notes;
  }
}

// A call ended for inactivity has nobody to wait for: the goodbye's pause
// code and its "Press any key" do not each wait out the limit again.
TEST_F(EndCallTest, AnInactiveCallerIsNotWaitedForAgainAtTheGoodbye) {
  home_.Write("GOODBYE.CLR", std::string("Bye\x10") + "After the pause\r\n");
  door::SetInactivitySeconds(30);
  door::TheCaller().minutes_adjustment = 5;
  const long started = MillisecondsNow();
  EXPECT_EXIT(
      {
        g_previous_exit = platform::CurrentExitProcedure();
        platform::SetExitProcedure(NoteExit);
        door::GetKey();
      },
      testing::ExitedWithCode(0), "");
  const long ended_after = EndedAfterMs() - started;
  EXPECT_GE(ended_after, 30000 + 1000 + 800);  // the limit, the time-out's pause, the return's pause
  EXPECT_LT(ended_after, 30000 + 10000);
  EXPECT_NE(Sent().find("Inactivity time-out. Returning to Test Board"), std::string::npos);
  EXPECT_NE(Sent().find("After the pause"), std::string::npos);
  EXPECT_TRUE(DropFileRewritten(home_.File("SFDOORS.DAT")));
  EXPECT_EQ(ReadFile(home_.File("CALLERS.DAT")).size(), door::CallerRecord::kSize);
}

TEST_F(EndCallTest, RipCallerWhoseCarrierDroppedStillGetsTheFileWorkDone) {
  Rip();
  home_.Write("Goodbye.Rip", "!|rip bye\r\n");
  port_.carrier = false;  // no carrier: the RIP output ends the call again
  door::Counts().requests_this_call = 1;
  door::TheCaller().minutes_adjustment = 5;

  EndCallInChild(0);

  EXPECT_EQ(ReadFile(home_.File("CALLERS.DAT")).size(), door::CallerRecord::kSize);
  EXPECT_NE(ReadFile(home_.File("TOLVN.LOG")).find("JOHN DOE exited Tolvane at 14:05"), std::string::npos);
  EXPECT_TRUE(DropFileRewritten(home_.File("SFDOORS.DAT")));
  EXPECT_NE(Notes().find("port released"), std::string::npos);
  EXPECT_EQ(Sent().find("!|rip bye"), std::string::npos) << "nothing more is sent to a caller who is gone";
}

TEST_F(EndCallTest, MissingDropFileEndsWithOneAfterTheCallerRecord) {
  std::filesystem::remove(home_.File("SFDOORS.DAT"));
  EndCallInChild(1);
  EXPECT_EQ(ReadFile(home_.File("CALLERS.DAT")).size(), door::CallerRecord::kSize);
  EXPECT_NE(ReadFile(home_.File("ERRORS.LOG")).find("SFDOORS.DAT not found."), std::string::npos);
}

TEST_F(EndCallTest, LocalCallWritesNoLogNoRecordNoDropFileAndKeepsThePort) {
  door::ReleasePort();
  door::StartLocalMode();
  std::filesystem::remove(home_.File("SFDOORS.DAT"));  // a rewrite would end with 1
  EndCallInChild(0);
  EXPECT_FALSE(home_.Exists("TOLVN.LOG"));
  EXPECT_EQ(ReadFile(home_.File("CALLERS.DAT")).size(), 0u);
  EXPECT_FALSE(home_.Exists("SFDOORS.NEW"));
}

}  // namespace
