// The built door for callers on UTF-8 terminals: with CALLERCHARSET UTF8 the
// frames of the screens reach the caller as UTF-8 and the caller's keys work;
// with AUTO the door tells a UTF-8 terminal from a code page 437 one by the
// cursor positions it answers, and logs the telnet client's terminal type.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "door_call.h"
#include "door_texts.h"
#include "e2e_support.h"
#include "platform/cp437.h"

namespace {

namespace fs = std::filesystem;
using e2e_support::CallerHome;
using e2e_support::DoorCall;
using e2e_support::kDiscPrompt;
using e2e_support::kGoodbyeThanks;
using e2e_support::kMenuPromptText;
using e2e_support::kPressAnyKey;
using e2e_support::kReturning;
using e2e_support::kWaitingCheck;
using testing_support::ReadFile;
using testing_support::SameBytes;
using testing_support::Visible;
using testing_support::WriteFile;

constexpr std::string_view kDoubleHorizontal = "\xe2\x95\x90";  // character 205

// Code page 437 text as a UTF-8 terminal must get it.
std::string Utf8Of(std::string_view cp437) {
  std::string utf8;
  for (const char c : cp437) {
    const auto byte = static_cast<unsigned char>(c);
    utf8 += byte < 0x80 ? std::string_view(&c, 1) : platform::Cp437Glyph(byte);
  }
  return utf8;
}

// `data` read as UTF-8 into code page 437: when it comes back the same as
// Utf8Of that, the door sent nothing but the UTF-8 of its characters.
std::string Cp437Of(std::string_view data) {
  platform::Utf8ToCp437 decoder;
  std::string cp437;
  for (const char c : data) {
    if (const auto key = decoder.Feed(static_cast<std::uint8_t>(c))) cp437.push_back(*key);
  }
  return cp437;
}

// The home's TOLVN.CFG with CALLERCHARSET `value` as its last setting.
void SetCallerCharset(const CallerHome& home, std::string_view value) {
  const std::string path = home.home() + "/TOLVN.CFG";
  std::string config = ReadFile(path);
  const std::size_t sec = config.find("\r\nSEC ");
  ASSERT_NE(sec, std::string::npos) << "the demo's TOLVN.CFG has its SEC line";
  config.insert(sec + 2, "CALLERCHARSET " + std::string(value) + "\r\n");
  WriteFile(path, config);
}

class CallerCharsetE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e_support::BuildDir().empty()) << "TOLVANE_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(e2e_support::DoorBinary())) << e2e_support::DoorBinary();
  }
};

TEST_F(CallerCharsetE2eTest, AUtf8CallerGetsTheMenuFramesAsUtf8AndItsKeysWork) {
  CallerHome home;
  ASSERT_NO_FATAL_FAILURE(SetCallerCharset(home, "UTF8"));
  DoorCall call(home);
  call.Start(/*telnet=*/false);
  auto& caller = call.caller();

  auto at = call.ThroughWelcome();
  ASSERT_TRUE(at);
  at = caller.WaitFor(kWaitingCheck, *at);
  if (at) at = caller.WaitFor(kPressAnyKey, *at);
  ASSERT_TRUE(at) << call.Context();
  caller.Send(" ");
  at = caller.WaitFor(kDiscPrompt, *at);
  if (at) at = caller.Press("3", "3", *at);
  const std::size_t menu_from = at.value_or(0);
  if (at) at = caller.Press("\r", std::string(kMenuPromptText), *at);
  ASSERT_TRUE(at) << call.Context();

  // The main menu of disc 3 as its file holds it, frame and all, in UTF-8.
  const std::string menu_file = ReadFile(home.home() + "/MENU3.CLR");
  const std::string first_row = menu_file.substr(0, menu_file.find("\r\n") + 2);
  ASSERT_NE(first_row.find('\xCD'), std::string::npos) << "the menu's first row is its frame";
  const std::string_view menu = std::string_view(caller.data()).substr(menu_from, *at - menu_from);
  EXPECT_NE(menu.find(Utf8Of(first_row)), std::string_view::npos) << Visible(menu.substr(0, 400));
  EXPECT_TRUE(SameBytes(caller.data().substr(0, *at), Utf8Of(Cp437Of(caller.data().substr(0, *at)))))
      << "every byte above 127 the caller got is part of the UTF-8 of a code page 437 character";

  // A letter typed in UTF-8 is no command and changes nothing; Q then quits.
  caller.Send("\xc3\xa9");
  at = caller.Press("Q", "Q", *at);
  if (at) at = caller.Press("\r", kGoodbyeThanks, *at);
  if (at) at = caller.WaitFor(kPressAnyKey, *at);
  ASSERT_TRUE(at) << call.Context();
  caller.Send(" ");
  EXPECT_TRUE(caller.WaitFor(kReturning, *at)) << call.Context();
  EXPECT_EQ(call.WaitForExit(), 0) << call.Context();
  EXPECT_FALSE(fs::exists(home.home() + "/ERRORS.LOG")) << ReadFile(home.home() + "/ERRORS.LOG");
}

// AUTO over telnet: the caller answers the two position questions with a
// cursor moved by one column (a UTF-8 terminal) or by two (code page 437).
TEST_F(CallerCharsetE2eTest, AnAutoCallerIsFoundUtf8OrCp437ByItsCursor) {
  const struct {
    const char* name;
    const char* second_answer;  // the first is row 1, column 1
    bool utf8;
    const char* logged;
  } rows[] = {
      {"moved by one", "\033[1;2R", true, "Terminal type XTERM-256COLOR; UTF-8 caller"},
      {"moved by two", "\033[1;3R", false, "Terminal type XTERM-256COLOR; CP437 caller (moved 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CallerHome home;
    ASSERT_NO_FATAL_FAILURE(SetCallerCharset(home, "AUTO"));
    DoorCall call(home);
    auto& caller = call.caller();
    caller.NameTerminal("XTERM-256COLOR");
    call.Start(/*telnet=*/true);

    auto at = caller.WaitFor("\033[6n");
    ASSERT_TRUE(at) << call.Context();
    caller.Send("\033[1;1R");
    at = caller.WaitFor("\xc3\xa2\033[6n", *at);
    ASSERT_TRUE(at) << "the test character and the second question; " << call.Context();
    caller.Send(row.second_answer);
    at = caller.WaitFor("\033[1;1H", *at);
    ASSERT_TRUE(at) << "the cursor put back; " << call.Context();

    // The welcome's frame, as the set found sends it.
    const auto welcome = caller.WaitFor(kPressAnyKey, *at);
    ASSERT_TRUE(welcome) << call.Context();
    const std::string_view shown = std::string_view(caller.data()).substr(*at, *welcome - *at);
    EXPECT_EQ(shown.find(kDoubleHorizontal) != std::string_view::npos, row.utf8) << Visible(shown.substr(0, 200));
    EXPECT_EQ(shown.find('\xCD') != std::string_view::npos, !row.utf8) << Visible(shown.substr(0, 200));

    // Logged as the test ended, before the welcome was sent.
    const std::string log = ReadFile(home.home() + "/TOLVN.LOG");
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
  }
}

}  // namespace
