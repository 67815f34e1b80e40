#include "door/runtime/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/runtime/caller.h"
#include "door/runtime/status_line.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/timers.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "scripted_port.h"
#include "support/temp_dir.h"

namespace {

using door_testing::Arrival;
using door_testing::BeginsWith;
using testing_support::SameBytes;
using door_testing::CheckAtExit;
using door_testing::DoorTest;
using door_testing::FindScreenRow;
using door_testing::ScreenRow;
using door_testing::ScriptedPort;
using door_testing::Visible;
using ::testing::ExitedWithCode;

constexpr const char* kChecksPassed = "checks passed";

// --- SendText ---------------------------------------------------------------

class TerminalTest : public DoorTest {};
class SendTextTest : public DoorTest {};

TEST_F(SendTextTest, DropsTheWholeTextUnlessThreeBytesMoreThanItAreFree) {
  struct Row {
    const char* name;
    std::size_t length;
    std::uint16_t room;
    bool new_line;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"255 characters with 258 free are sent", 255, 258, false, true},
      {"255 characters with 257 free are dropped", 255, 257, false, false},
      {"10 characters and a new line with 13 free are sent", 10, 13, true, true},
      {"10 characters and a new line with 12 free are dropped", 10, 12, true, false},
      {"an empty line with 3 free is sent", 0, 3, true, true},
      {"an empty line with 2 free is dropped", 0, 2, true, false},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    dos::StartConsole();
    platform::Screen().Clear();
    port.room = row.room;
    const std::string text(row.length, 'A');

    door::SendText(text, row.new_line);

    if (row.sent) {
      EXPECT_TRUE(SameBytes(text + (row.new_line ? "\r\n" : ""), port.sent));
      EXPECT_EQ(ScreenRow(1), text.substr(0, 80));
    } else {
      EXPECT_EQ(Visible(port.sent), "");
      EXPECT_EQ(ScreenRow(1), "") << "a dropped text is dropped on the local screen too";
      EXPECT_EQ(platform::Screen().cursor_row(), 0);
      EXPECT_EQ(platform::Screen().cursor_column(), 0);
    }
  }
}

// What the local console's form-feed and pause procedures were called with:
// the bytes the caller had been sent by then.
std::string g_local_actions;

void RecordFormFeed() {
  g_local_actions += "[form feed after " + std::to_string(ScriptedPort::Get().sent.size()) + "]";
}
void RecordPause() { g_local_actions += "[pause after " + std::to_string(ScriptedPort::Get().sent.size()) + "]"; }

TEST_F(SendTextTest, FormFeedAndCharacter16GoToTheLocalConsoleOnlyInTheirPlace) {
  OpenRemote();
  dos::SetAnsiFormFeed(RecordFormFeed);
  dos::SetAnsiPause(RecordPause);
  g_local_actions.clear();

  door::SendText("a\fb\x10" "c", true);

  EXPECT_EQ(Visible(port.sent), "abc\\x0D\\x0A");
  EXPECT_EQ(g_local_actions, "[form feed after 1][pause after 2]");
  EXPECT_EQ(ScreenRow(1), "abc");
}

TEST_F(SendTextTest, WithoutLocalEchoFormFeedAndCharacter16DoNothing) {
  OpenRemote();
  dos::SetAnsiFormFeed(RecordFormFeed);
  dos::SetAnsiPause(RecordPause);
  g_local_actions.clear();
  door::SetLocalEcho(false);

  door::SendText("a\fb\x10" "c");

  EXPECT_EQ(Visible(port.sent), "abc");
  EXPECT_EQ(g_local_actions, "");
  EXPECT_EQ(ScreenRow(1), "");
}

TEST_F(SendTextTest, AfterStartTerminalAFormFeedClearsBothScreensBeforeTheRestOfTheText) {
  OpenRemote();
  door::StartTerminal();
  door::SendText("old", true);
  ForgetPortActivity();

  door::SendText("\fHello", true);

  EXPECT_EQ(Visible(port.sent), "\\x1B[2J\\x1B[HHello\\x0D\\x0A");
  EXPECT_EQ(ScreenRow(1), "Hello");
  EXPECT_EQ(FindScreenRow("old"), 0);
}

TEST_F(SendTextTest, AfterStartTerminalCharacter16PausesForAKey) {
  OpenRemote();
  door::StartTerminal();
  PushKeys("k");

  door::SendText("Wait\x10", true);

  EXPECT_EQ(Visible(port.sent), "WaitPress any key to continue...k\\x0D\\x0A\\x0D\\x0A");
  EXPECT_EQ(ScreenRow(1), "WaitPress any key to continue...k");
  EXPECT_FALSE(door::KeyWaiting());
}

TEST_F(SendTextTest, StopsAtTheFirstCharacterThePortRefuses) {
  OpenRemote();
  port.accept_before_refusing = 2;

  door::SendText("abcdef", true);

  EXPECT_EQ(Visible(port.sent), "ab");
  EXPECT_EQ(port.refusals, 1) << "nothing is queued after the refusal";
  EXPECT_EQ(ScreenRow(1), "") << "the text stops there, also locally";
}

TEST_F(SendTextTest, APortErrorClosesThePortAndTheCallGoesOnLocally) {
  OpenRemote();
  port.accept_before_refusing = 0;

  door::SendText("abc");
  EXPECT_FALSE(door::PortOpen());
  EXPECT_EQ(port.shuts, 1);
  EXPECT_NE(testing_support::ReadFile(home.File("ERRORS.LOG")).find("Error 12921."), std::string::npos);

  ForgetPortActivity();
  door::SendText("still here", true);
  EXPECT_EQ(port.calls, 0) << "no operation on a port that is not open";
  EXPECT_EQ(ScreenRow(1), "still here");
}

TEST_F(SendTextTest, WithoutLocalEchoOnlyTheCallerGetsTheText) {
  OpenRemote();
  door::SetLocalEcho(false);
  door::SendText("secret", true);
  EXPECT_EQ(Visible(port.sent), "secret\\x0D\\x0A");
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(platform::Screen().cursor_row(), 0);
}

TEST_F(SendTextTest, InLocalModeNothingReachesThePort) {
  OpenRemote();
  GoLocal();
  door::SendText("hi", true);
  door::SendText("there");
  EXPECT_EQ(port.calls, 0);
  EXPECT_EQ(ScreenRow(1), "hi");
  EXPECT_EQ(ScreenRow(2), "there");
}

TEST_F(SendTextTest, WhileARipFileShowsTheTextIsShownLocallyOnly) {
  OpenRemote();
  port.room = 0;
  door::SetRipFileShowing(true);
  door::SendText("ansi version", true);
  EXPECT_EQ(port.calls, 0);
  EXPECT_EQ(ScreenRow(1), "ansi version");
}

// --- The port while it is not open -----------------------------------------

TEST_F(TerminalTest, APortThatFailedToOpenIsNeverTouchedAndTheCallGoesOn) {
  port.fail_open = true;
  door::OpenCallerPort();
  ASSERT_FALSE(door::PortOpen());
  ForgetPortActivity();
  port.arrivals.push_back({"r"});
  port.carrier = false;  // never asked: a port that is not open counts as connected

  door::SendText("text", true);
  door::EchoChar('e');
  door::SendRip("!|1K|*", true);
  door::SetColour(15, 14);
  door::ClearScreen();
  door::MoveCursor(3, 4);
  door::PurgeInput();
  EXPECT_FALSE(door::KeyWaiting());
  PushKeys("L");
  EXPECT_EQ(door::GetKey(), 'L');
  PushKeys("x");
  door::WaitForKey();  // would end the call on carrier loss

  EXPECT_EQ(port.calls, 0);
  EXPECT_EQ(Visible(port.sent), "");
  EXPECT_EQ(ScreenRow(4), "  L") << "the key's echo appears locally";
}

// --- Colours, clearing, the cursor -----------------------------------------

TEST_F(TerminalTest, SetColourSendsTheCallersColourAndShowsTheSecondLocally) {
  struct Row {
    const char* name;
    bool colour_caller;
    std::uint8_t monochrome, colour;
    const char* sent;
  };
  const std::vector<Row> rows = {
      {"colour caller: the second", true, 15, 14, "\\x1B[1;33m"},
      {"monochrome caller: the first", false, 15, 14, "\\x1B[1;37m"},
      {"colour caller, dark blue", true, 7, 1, "\\x1B[0m\\x1B[34m"},
      {"monochrome caller, grey", false, 7, 1, "\\x1B[0m\\x1B[37m"},
      {"black", true, 0, 0, "\\x1B[0m\\x1B[30m"},
      {"bright white", true, 14, 15, "\\x1B[1;37m"},
      {"monochrome caller, dark grey", false, 8, 12, "\\x1B[1;30m"},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool echo : {true, false}) {
      SCOPED_TRACE(echo ? "local echo on" : "local echo off");
      ForgetPortActivity();
      dos::StartAnsiConsole();
      dos::SetTextAttr(platform::Attribute::Normal);
      door::TheCaller().colour = row.colour_caller;
      door::SetLocalEcho(echo);

      door::SetColour(row.monochrome, row.colour);

      EXPECT_EQ(Visible(port.sent), row.sent);
      const std::uint8_t expected_local = echo ? row.colour : platform::Attribute::Normal;
      EXPECT_EQ(dos::TextAttr() & platform::Attribute::ForegroundMask, expected_local);
    }
  }
}

TEST_F(TerminalTest, ClearScreenClearsTheLocalWindowAndTellsTheCaller) {
  OpenRemote();
  dos::WriteText("left over");
  door::ClearScreen();
  EXPECT_EQ(Visible(port.sent), "\\x1B[2J\\x1B[H");
  EXPECT_EQ(FindScreenRow("left over"), 0);

  GoLocal();
  ForgetPortActivity();
  dos::WriteText("local text");
  door::ClearScreen();
  EXPECT_EQ(port.calls, 0);
  EXPECT_EQ(FindScreenRow("local text"), 0);
}

TEST_F(TerminalTest, ClearScreenClearsOnlyTheCurrentWindow) {
  GoLocal();
  dos::GotoXY(1, 1);
  dos::WriteText("status");
  dos::Window(1, 3, 80, 25);
  dos::WriteText("below");
  door::ClearScreen();
  EXPECT_EQ(ScreenRow(1), "status");
  EXPECT_EQ(FindScreenRow("below"), 0);
}

TEST_F(TerminalTest, MoveCursorMovesBothCursors) {
  OpenRemote();
  dos::Window(1, 3, 80, 25);
  door::MoveCursor(10, 5);
  EXPECT_EQ(Visible(port.sent), "\\x1B[5;10H");
  EXPECT_EQ(dos::WhereX(), 10);
  EXPECT_EQ(dos::WhereY(), 5);

  GoLocal();
  ForgetPortActivity();
  door::MoveCursor(2, 7);
  EXPECT_EQ(port.calls, 0);
  EXPECT_EQ(dos::WhereX(), 2);
  EXPECT_EQ(dos::WhereY(), 7);
}

TEST_F(TerminalTest, EchoCharGoesToTheCallerAndTheLocalScreen) {
  OpenRemote();
  door::EchoChar('x');
  EXPECT_EQ(Visible(port.sent), "x");
  GoLocal();
  door::EchoChar('y');
  EXPECT_EQ(Visible(port.sent), "x");
  EXPECT_EQ(ScreenRow(1), "xy");
}

// A stalled caller (no room left in the transmit buffer) loses the echo, not
// the call: the port is not made to overflow, so it stays open.
TEST_F(TerminalTest, EchoCharWithNoRoomIsDroppedAndThePortStaysOpen) {
  OpenRemote();
  port.room = 0;
  port.accept_before_refusing = 0;
  door::EchoChar('x');
  EXPECT_EQ(port.sent, "");
  EXPECT_EQ(port.refusals, 0);
  EXPECT_TRUE(door::PortOpen());
  EXPECT_EQ(ScreenRow(1), "x");
}

// --- RIP output -------------------------------------------------------------

TEST_F(TerminalTest, SendRipGoesToTheCallerOnly) {
  OpenRemote();
  door::SendRip("!|1K|*", true);
  door::SendRip("!|#|#|#");
  EXPECT_EQ(Visible(port.sent), "!|1K|*\\x0D\\x0A!|#|#|#");
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(platform::Screen().cursor_row(), 0);

  GoLocal();
  ForgetPortActivity();
  door::SendRip("!|1K|*", true);
  EXPECT_EQ(port.calls, 0);
}

TEST_F(TerminalTest, ResetRipScreenSendsAnEmptyLineAndTheReset) {
  OpenRemote();
  door::ResetRipScreen();
  EXPECT_EQ(Visible(port.sent), "\\x0D\\x0A!|1K|*\\x0D\\x0A");
}

TEST_F(TerminalTest, SendRipWaitsForClearToSendGivingItsTimeBack) {
  OpenRemote();
  port.cts = false;
  ticker.At(1000, [this] { port.cts = true; });
  const std::uint64_t idles_before = platform::IdleCount();

  door::SendRip("!|1K|*", true);

  EXPECT_EQ(Visible(port.sent), "!|1K|*\\x0D\\x0A");
  EXPECT_GE(port.SentAt(0), 1000);
  EXPECT_GE(platform::IdleCount() - idles_before, 150u) << "the wait passes through Idle";
}

TEST_F(TerminalTest, SendRipQueuesNoNewLineAfterAPortError) {
  OpenRemote();
  port.accept_before_refusing = 2;
  door::SendRip("!|1K|*", true);
  EXPECT_EQ(Visible(port.sent), "!|");
}

TEST_F(TerminalTest, CarrierLossWhileSendRipWaitsForClearToSendEndsTheCall) {
  OpenRemote();
  port.cts = false;
  ticker.At(500, [this] { port.carrier = false; });
  for (const bool rip_caller : {false, true}) {
    SCOPED_TRACE(rip_caller ? "RIP caller (the goodbye sends RIP too)" : "ANSI caller");
    door::TheCaller().rip = rip_caller;
    int seen_at_row = 0;
    std::size_t sent_when_seen = 0;
    ticker.probe = [&] {
      if (seen_at_row == 0 && (seen_at_row = FindScreenRow("Carrier lost")) != 0) sent_when_seen = port.sent.size();
    };
    EXPECT_EXIT(
        {
          CheckAtExit([&]() -> std::string {
            if (seen_at_row == 0) return "\"Carrier lost\" never shown";
            if (sent_when_seen != 0) return "the RIP text was sent: " + Visible(port.sent.substr(0, sent_when_seen));
            return {};
          });
          door::SendRip("!|1K|*", true);
        },
        ExitedWithCode(0), kChecksPassed);
  }
}

// --- The key waits ----------------------------------------------------------

enum class Wait { GetKey, GetKeyNoEcho, GetDigitKey };

char RunWait(Wait wait) {
  switch (wait) {
    case Wait::GetKey: return door::GetKey();
    case Wait::GetKeyNoEcho: return door::GetKeyNoEcho();
    case Wait::GetDigitKey: return door::GetDigitKey();
  }
  return 0;
}

class KeyWaitTest : public DoorTest {};

TEST_F(KeyWaitTest, AcceptsAndEchoesByTheTableOfEachWait) {
  struct Row {
    const char* name;
    Wait wait;
    bool remote;
    char key;
    bool accepted;
    bool echoed;
    char gives = 0;  // what the wait hands on for an accepted key; 0: the key itself
  };
  const std::vector<Row> rows = {
      {"GetKey, local letter", Wait::GetKey, false, 'a', true, true},
      {"GetKey, local space", Wait::GetKey, false, ' ', true, true},
      {"GetKey, local tilde", Wait::GetKey, false, '~', true, true},
      {"GetKey, local Escape", Wait::GetKey, false, '\x1b', true, false},
      {"GetKey, local Enter", Wait::GetKey, false, '\r', true, false},
      {"GetKey, local DEL is Backspace", Wait::GetKey, false, '\x7f', true, false, '\b'},
      {"GetKey, remote letter", Wait::GetKey, true, 'Q', true, true},
      {"GetKey, remote control character", Wait::GetKey, true, '\x01', true, false},
      {"GetKey, remote DEL is Backspace", Wait::GetKey, true, '\x7f', true, false, '\b'},
      {"GetKey, remote code page 437 letter", Wait::GetKey, true, '\x82', true, false},
      {"GetKeyNoEcho, local letter", Wait::GetKeyNoEcho, false, 'a', true, false},
      {"GetKeyNoEcho, local Backspace", Wait::GetKeyNoEcho, false, '\b', true, false},
      {"GetKeyNoEcho, local Enter", Wait::GetKeyNoEcho, false, '\r', true, false},
      {"GetKeyNoEcho, local Escape is ignored", Wait::GetKeyNoEcho, false, '\x1b', false, false},
      {"GetKeyNoEcho, local DEL is Backspace", Wait::GetKeyNoEcho, false, '\x7f', true, false, '\b'},
      {"GetKeyNoEcho, remote space", Wait::GetKeyNoEcho, true, ' ', true, false},
      {"GetKeyNoEcho, remote Backspace", Wait::GetKeyNoEcho, true, '\b', true, false},
      {"GetKeyNoEcho, remote DEL is Backspace", Wait::GetKeyNoEcho, true, '\x7f', true, false, '\b'},
      {"GetKeyNoEcho, remote Tab is ignored", Wait::GetKeyNoEcho, true, '\t', false, false},
      {"GetKeyNoEcho, remote code page 437 letter is ignored", Wait::GetKeyNoEcho, true, '\x82', false, false},
      {"GetDigitKey, local digit", Wait::GetDigitKey, false, '5', true, true},
      {"GetDigitKey, local letter", Wait::GetDigitKey, false, 'x', true, false},
      {"GetDigitKey, local Enter", Wait::GetDigitKey, false, '\r', true, false},
      {"GetDigitKey, remote 0", Wait::GetDigitKey, true, '0', true, true},
      {"GetDigitKey, remote 9", Wait::GetDigitKey, true, '9', true, true},
      {"GetDigitKey, remote letter", Wait::GetDigitKey, true, 'A', true, false},
      {"GetDigitKey, remote DEL is Backspace", Wait::GetDigitKey, true, '\x7f', true, false, '\b'},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    platform::ClearKeyBuffer();
    port.arrivals.clear();
    port.receive.clear();
    // The key, then a key every wait takes without echo problems, from the same side.
    if (row.remote) {
      port.arrivals.push_back({std::string(1, row.key)});
      port.arrivals.push_back({"z"});
    } else {
      PushKeys(std::string(1, row.key) + "z");
    }

    const char got = RunWait(row.wait);

    const char given = row.gives != 0 ? row.gives : row.key;
    EXPECT_TRUE(SameBytes(std::string(1, row.accepted ? given : 'z'), std::string(1, got)));
    const bool z_echoed = !row.accepted && row.wait != Wait::GetKeyNoEcho;
    EXPECT_TRUE(SameBytes(std::string(row.echoed ? 1 : 0, row.key) + (z_echoed ? "z" : ""), port.sent));
    if (row.accepted) {
      EXPECT_TRUE(door::KeyWaiting()) << "only one key is taken";
    }
  }
}

TEST_F(KeyWaitTest, InLocalModeOnlyTheLocalKeyboardIsRead) {
  OpenRemote();
  GoLocal();
  port.arrivals.push_back({"r"});
  port.carrier = false;
  EXPECT_FALSE(door::KeyWaiting());
  PushKeys("l");
  EXPECT_EQ(door::GetKey(), 'l');
  EXPECT_EQ(port.calls, 0) << "neither input nor carrier is asked";
  EXPECT_EQ(ScreenRow(1), "l");
}

TEST_F(KeyWaitTest, TypeAheadIsDiscarded) {
  OpenRemote();
  port.arrivals.push_back({"abc"});
  EXPECT_EQ(door::GetKey(), 'a');
  EXPECT_FALSE(door::KeyWaiting()) << "b and c were discarded";
  EXPECT_EQ(port.flushes, 1);
  port.arrivals.push_back({"d"});
  EXPECT_EQ(door::GetKey(), 'd');
  EXPECT_EQ(Visible(port.sent), "ad");
}

TEST_F(KeyWaitTest, ACharacterArrivingWhileCtsIsLowIsLost) {
  OpenRemote();
  port.arrivals.push_back({"a", /*cts=*/false});
  port.arrivals.push_back({"b", /*cts=*/true});
  EXPECT_EQ(door::GetKey(), 'b');
  EXPECT_EQ(Visible(port.sent), "b");
  EXPECT_EQ(port.takes, 2);
}

std::vector<bool> g_write_queue_calls;
void RecordWriteQueue(bool announce) { g_write_queue_calls.push_back(announce); }
void InterruptInput(bool) { door::SetSysOpEvent(door::SysOpEventKind::Interrupted); }

TEST_F(KeyWaitTest, AnExtendedLocalKeyRunsItsSysOpFunctionAndGivesZero) {
  OpenRemote();
  door::SetWriteRequestQueue(RecordWriteQueue);
  for (const Wait wait : {Wait::GetKey, Wait::GetKeyNoEcho, Wait::GetDigitKey}) {
    SCOPED_TRACE(static_cast<int>(wait));
    g_write_queue_calls.clear();
    platform::ClearKeyBuffer();
    PushExtended(platform::ScanCode::AltW);
    PushKeys("x");

    EXPECT_EQ(RunWait(wait), 0);
    EXPECT_EQ(g_write_queue_calls, std::vector<bool>{true});
    EXPECT_EQ(TakeWaitingKeys(), "x");
  }
}

TEST_F(KeyWaitTest, WaitingGivesTheTimeBackAndAKeyJustBeforeTheLimitCounts) {
  OpenRemote();
  door::SetInactivitySeconds(10);
  ticker.At(9900, [] { PushKeys("k"); });
  const std::uint64_t idles_before = platform::IdleCount();
  EXPECT_EQ(door::GetKey(), 'k');
  EXPECT_GE(platform::IdleCount() - idles_before, 1900u);
}

// A key wait with nothing to do sleeps once, until the nearest time it
// watches (the inactivity limit, the caller's time running out), instead of
// waking once a tick; the key that comes meanwhile ends it.
TEST_F(KeyWaitTest, AWaitWithNothingToDoSleepsUntilItsNearestDeadline) {
  struct Row {
    const char* name;
    bool wait_for_key;  // WaitForKey rather than GetKey
    std::int32_t inactivity_seconds;
    std::uint32_t call_seconds;
    int shortest_ms, longest_ms;  // the one poll's timeout
  } rows[] = {
      {"GetKey: the inactivity limit", false, 180, 3600, 179'940, 180'060},
      {"GetKey: a short inactivity limit", false, 10, 3600, 9'940, 10'060},
      {"GetKey: the time running out first", false, 180, 120, 60'000, 60'600},
      {"WaitForKey watches inactivity, not the time left", true, 180, 120, 179'940, 180'060},
  };
  OpenRemote();
  platform::RemoveIdleSource(&ticker);  // nothing pending, so the waits may sleep
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    door::SetInactivitySeconds(row.inactivity_seconds);
    dos::StartTimerSeconds(door::CallTimer(), row.call_seconds);
    std::vector<int> timeouts;
    platform::UseIdlePoll([&](pollfd*, nfds_t, int timeout_ms) {
      timeouts.push_back(timeout_ms);
      PushKeys("k");  // typed while the door sleeps
      return 0;
    });
    if (row.wait_for_key) {
      door::WaitForKey();
      EXPECT_EQ(TakeWaitingKeys(), "k");
    } else {
      EXPECT_EQ(door::GetKey(), 'k');
    }
    platform::UseIdlePoll(nullptr);
    ASSERT_EQ(timeouts.size(), 1u) << "woke without a key";
    EXPECT_GE(timeouts[0], row.shortest_ms);
    EXPECT_LE(timeouts[0], row.longest_ms);
  }
}

TEST_F(KeyWaitTest, InactivityEndsTheCallWithItsMessage) {
  struct Row {
    const char* name;
    bool colour_caller;
    bool wait_for_key;  // WaitForKey rather than GetKey
    const char* yellow;
    const char* white;
  };
  const std::vector<Row> rows = {
      {"GetKey, colour caller", true, false, "\033[1;33m", "\033[1;37m"},
      {"GetKey, monochrome caller", false, false, "\033[1;37m", "\033[1;37m"},
      {"WaitForKey, colour caller", true, true, "\033[1;33m", "\033[1;37m"},
  };
  OpenRemote();
  door::SetInactivitySeconds(10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    door::TheCaller().colour = row.colour_caller;
    const std::string message =
        std::string(row.yellow) + "\r\n" + "Inactivity time-out. Returning to Test Board\r\n";
    EXPECT_EXIT(
        {
          CheckAtExit([&]() -> std::string {
            if (std::string failure = BeginsWith(port.sent, message + row.white); !failure.empty()) return failure;
            if (port.SentAt(0) < 10000 || port.SentAt(0) > 10200) {
              return "time-out after " + std::to_string(port.SentAt(0)) + " ms";
            }
            const std::int64_t pause = port.SentAt(message.size()) - port.SentAt(message.size() - 1);
            if (pause < 1000 || pause > 1010) return "pause of " + std::to_string(pause) + " ms";
            return {};
          });
          if (row.wait_for_key) {
            door::WaitForKey();
          } else {
            door::GetKey();
          }
        },
        ExitedWithCode(0), kChecksPassed);
  }
}

TEST_F(KeyWaitTest, FiftyNineSecondsLeftIsTimeExpired) {
  OpenRemote();
  dos::StartTimerSeconds(door::CallTimer(), 59);
  ASSERT_EQ(door::MinutesLeft(), 0);
  const std::string message = "\033[1;33m\r\nYour time has expired. Returning to Test Board.\r\n";
  for (const bool check_time_left : {false, true}) {
    SCOPED_TRACE(check_time_left ? "CheckTimeLeft" : "GetKey");
    EXPECT_EXIT(
        {
          CheckAtExit([&]() -> std::string {
            if (std::string failure = BeginsWith(port.sent, message); !failure.empty()) return failure;
            const std::int64_t pause = port.SentAt(message.size()) - port.SentAt(message.size() - 1);
            if (pause < 800 || pause > 850) return "pause of " + std::to_string(pause) + " ms";
            return {};
          });
          PushKeys("k");  // a key waiting does not save the call
          if (check_time_left) {
            door::CheckTimeLeft();
          } else {
            door::GetKey();
          }
        },
        ExitedWithCode(0), kChecksPassed);
  }
}

TEST_F(KeyWaitTest, SixtySecondsLeftIsAMinute) {
  OpenRemote();
  dos::StartTimerSeconds(door::CallTimer(), 60);
  door::CheckTimeLeft();
  PushKeys("k");
  EXPECT_EQ(door::GetKey(), 'k');
  EXPECT_EQ(Visible(port.sent), "k");
}

TEST_F(KeyWaitTest, CarrierLossEndsTheCallTellingOnlyTheSysOp) {
  OpenRemote();
  port.carrier = false;
  int seen_at_row = 0;
  std::size_t sent_when_seen = 0;
  std::int64_t seen_at_ms = 0;
  std::string row_text, next_row;
  ticker.probe = [&] {
    if (seen_at_row != 0 || (seen_at_row = FindScreenRow("Carrier lost")) == 0) return;
    sent_when_seen = port.sent.size();
    seen_at_ms = ticker.ElapsedMs();
    row_text = ScreenRow(seen_at_row);
    next_row = ScreenRow(seen_at_row + 1);
  };
  EXPECT_EXIT(
      {
        CheckAtExit([&]() -> std::string {
          if (seen_at_row == 0) return "\"Carrier lost\" never shown";
          if (row_text != "Carrier lost") return "row \"" + row_text + "\"";
          if (next_row != "Returning to Test Board") return "next row \"" + next_row + "\"";
          if (sent_when_seen != 0) return "sent to the caller: " + Visible(port.sent.substr(0, sent_when_seen));
          if (port.SentAt(0) - seen_at_ms < 390) return "no pause before the call ends";
          return {};
        });
        door::GetKey();
      },
      ExitedWithCode(0), kChecksPassed);
}

// --- WaitForKey -------------------------------------------------------------

TEST_F(TerminalTest, WaitForKeyReturnsWithoutTakingTheKey) {
  OpenRemote();
  PushKeys("k");
  door::WaitForKey();
  EXPECT_EQ(TakeWaitingKeys(), "k");

  port.arrivals.push_back({"r"});
  door::WaitForKey();
  EXPECT_EQ(port.takes, 0);
  EXPECT_EQ(door::GetKey(), 'r');
}

TEST_F(TerminalTest, WaitForKeyGivesUpAtOnceAfterASysOpInterruption) {
  OpenRemote();
  door::SetSysOpEvent(door::SysOpEventKind::Interrupted);
  const std::uint64_t idles_before = platform::IdleCount();
  door::WaitForKey();
  EXPECT_EQ(platform::IdleCount(), idles_before);
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::Interrupted) << "left for the caller to clear";
}

TEST_F(TerminalTest, WaitForKeyGivesItsTimeBack) {
  OpenRemote();
  ticker.At(3000, [] { PushKeys("k"); });
  const std::uint64_t idles_before = platform::IdleCount();
  door::WaitForKey();
  EXPECT_GE(platform::IdleCount() - idles_before, 500u);
  EXPECT_TRUE(door::KeyWaiting());
}

TEST_F(TerminalTest, WaitForKeyEndsTheCallSilentlyOnCarrierLoss) {
  OpenRemote();
  ticker.At(1000, [this] { port.carrier = false; });
  bool shown = false;
  ticker.probe = [&] { shown = shown || FindScreenRow("Carrier lost") != 0; };
  EXPECT_EXIT(
      {
        CheckAtExit([&]() -> std::string {
          if (shown) return "\"Carrier lost\" was shown";
          // The first thing sent is the goodbye's clear screen, without a pause first.
          if (std::string failure = BeginsWith(port.sent, "\033[2J\033[H"); !failure.empty()) return failure;
          if (port.SentAt(0) > 1060) return "a pause of " + std::to_string(port.SentAt(0) - 1000) + " ms";
          return {};
        });
        door::WaitForKey();
      },
      ExitedWithCode(0), kChecksPassed);
}

// --- ReadLine and ReadCommand ----------------------------------------------

class LineInputTest : public DoorTest {
 protected:
  LineInputTest() { door::SetWriteRequestQueue(InterruptInput); }
};

TEST_F(LineInputTest, ReadLineEditsTheLine) {
  struct Row {
    const char* name;
    std::string keys;
    std::string result;
    std::string sent;
  };
  const std::vector<Row> rows = {
      {"a word", "abc\r", "abc", "abc"},
      {"Backspace removes the last character", "ab\bc\r", "ac", "ab\b \bc"},
      {"Backspace on an empty line does nothing", "\ba\r", "a", "a"},
      {"Enter alone gives CR", "\r", "\r", ""},
      {"a line rubbed out gives CR", "a\b\r", "\r", "a\b \b"},
      {"other keys are ignored", "a\x01\x1b" "b\r", "ab", "ab"},
      {"spaces are kept", " a b \r", " a b ", " a b "},
      {"300 characters: the line holds 255 and echoes no more", std::string(300, 'x') + "\r",
       std::string(255, 'x'), std::string(255, 'x')},
      {"Backspace on a full line rubs out its last character", std::string(300, 'x') + "\by\r",
       std::string(254, 'x') + "y", std::string(255, 'x') + "\b \by"},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    PushKeys(row.keys);
    EXPECT_TRUE(SameBytes(row.result, door::ReadLine()));
    EXPECT_TRUE(SameBytes(row.sent, port.sent));
    EXPECT_EQ(TakeWaitingKeys(), "");
  }
}

TEST_F(LineInputTest, ReadLineHoldsAt255Characters) {
  GoLocal();
  PushKeys(std::string(300, 'x') + "\r");
  EXPECT_EQ(door::ReadLine(), std::string(255, 'x'));
}

TEST_F(LineInputTest, ReadLineGivesUpWhenASysOpInterruptionEnds) {
  OpenRemote();
  PushKeys("ab");
  PushExtended(platform::ScanCode::AltW);
  PushKeys("cd\r");
  EXPECT_EQ(door::ReadLine(), "ab");
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
  EXPECT_EQ(TakeWaitingKeys(), "cd\r");

  PushExtended(platform::ScanCode::AltW);
  EXPECT_EQ(door::ReadLine(), "\r");
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
}

TEST_F(LineInputTest, ReadCommandTakesTheCommandKeys) {
  struct Row {
    const char* name;
    std::string keys;
    bool control_panels;
    bool rip_file_showing;
    std::string result;
    std::string sent;
    std::string left;  // keys still waiting afterwards
  };
  const std::vector<Row> rows = {
      {"digits and Enter", "12\r", false, false, "12", "12", ""},
      {"the fourth key ends it", "12345", false, false, "1234", "1234", "5"},
      {"letters as typed", "c\r", false, false, "c", "c", ""},
      {"every command letter", "CDEF", false, false, "CDEF", "CDEF", ""},
      {"every other command letter, lower case", "nqrt", false, false, "nqrt", "nqrt", ""},
      {"other keys are ignored", "abzxyq1 \x1b\r", false, false, "q1", "q1", ""},
      {"Backspace removes and frees a place", "12\b345", false, false, "1345", "12\b \b345", ""},
      {"Backspace on nothing", "\b9\r", false, false, "9", "9", ""},
      {"Enter alone gives CR", "\r", false, false, "\r", "", ""},
      {"control panels: a letter ends it at once", "q\r", true, false, "q", "q", "\r"},
      {"control panels: digits still need Enter", "12\r", true, false, "12", "12", ""},
      {"control panels: a letter after digits ends it", "1q\r", true, false, "1q", "1q", "\r"},
      {"control panels wait while a RIP file shows", "q\r", true, true, "q", "", ""},
  };
  OpenRemote();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgetPortActivity();
    door::SetControlPanels(row.control_panels);
    door::SetRipFileShowing(row.rip_file_showing);
    PushKeys(row.keys);
    EXPECT_TRUE(SameBytes(row.result, door::ReadCommand()));
    EXPECT_TRUE(SameBytes(row.sent, port.sent));
    EXPECT_TRUE(SameBytes(row.left, TakeWaitingKeys()));
  }
}

TEST_F(LineInputTest, ReadCommandGivesUpWhenASysOpInterruptionEnds) {
  OpenRemote();
  PushKeys("1");
  PushExtended(platform::ScanCode::AltW);
  EXPECT_EQ(door::ReadCommand(), "1");
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
}

// Backspace as character 8 and as DEL (what xterm, PuTTY and the Linux console
// send) rubs out in every reader, typed by the caller or by the SysOp.
TEST_F(LineInputTest, EveryReaderRubsOutWithBackspaceAndWithDel) {
  enum class Reader { ReadLine, ReadCommand, Chat };
  struct Case {
    const char* name;
    Reader reader;
    std::string before, after;  // typed around the rub-out
    std::string result;         // what the reader gives (none for the chat)
    std::string sent;           // the caller's view, with '#' for the colour of who types in a chat
  };
  const Case cases[] = {
      {"ReadLine", Reader::ReadLine, "ab", "c\r", "ac", "ab\b \bc"},
      {"ReadCommand", Reader::ReadCommand, "12", "3\r", "13", "12\b \b3"},
      {"the chat", Reader::Chat, "h", "i", "", "#h#\b \b#i"},
  };
  OpenRemote();
  for (const Case& c : cases) {
    for (const char rub_out : {'\b', '\x7f'}) {
      for (const bool caller : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (rub_out == '\b' ? ", character 8" : ", DEL") +
                     (caller ? ", from the caller" : ", from the SysOp"));
        ForgetPortActivity();
        door::SetSysOpEvent(door::SysOpEventKind::None);
        const std::string keys = c.before + rub_out + c.after;
        std::int64_t at = ticker.ElapsedMs();
        for (const char key : keys) {
          // One key an arrival: what the caller types ahead of the door's wait is dropped.
          ticker.At(at += 50, [this, key, caller] {
            if (caller) {
              port.arrivals.push_back({std::string(1, key)});
            } else {
              PushKeys(std::string(1, key));
            }
          });
        }
        std::string sent = c.sent;
        if (c.reader == Reader::Chat) {
          ticker.At(at + 50, [] { PushExtended(platform::ScanCode::AltC); });
          door::HandleSysOpKey(platform::ScanCode::AltC);
          const std::string colour = caller ? "\033[1;31m" : "\033[1;36m";
          for (std::size_t mark; (mark = sent.find('#')) != std::string::npos;) sent.replace(mark, 1, colour);
          EXPECT_NE(port.sent.find(sent), std::string::npos) << Visible(port.sent);
        } else {
          const std::string got = c.reader == Reader::ReadLine ? door::ReadLine() : door::ReadCommand();
          EXPECT_TRUE(SameBytes(c.result, got));
          EXPECT_TRUE(SameBytes(sent, port.sent));
        }
        EXPECT_TRUE(ticker.AllEventsRan());
        EXPECT_EQ(TakeWaitingKeys(), "");
      }
    }
  }
}

// --- Input helpers ----------------------------------------------------------

TEST_F(TerminalTest, PurgeInputDropsWhatTheCallerTypedAhead) {
  OpenRemote();
  port.receive = "typed ahead";
  PushKeys("k");
  door::PurgeInput();
  EXPECT_EQ(port.receive, "");
  EXPECT_EQ(port.flushes, 1);
  EXPECT_EQ(TakeWaitingKeys(), "k") << "the SysOp's keys stay when a caller is on";

  GoLocal();
  ForgetPortActivity();
  PushKeys("abc");
  PushExtended(platform::ScanCode::F7);
  door::PurgeInput();
  EXPECT_FALSE(dos::KeyPressed());
  EXPECT_EQ(port.calls, 0);
}

TEST_F(TerminalTest, KeyWaitingSeesBothSides) {
  OpenRemote();
  EXPECT_FALSE(door::KeyWaiting());
  PushKeys("k");
  EXPECT_TRUE(door::KeyWaiting());
  EXPECT_TRUE(door::LocalKeyWaiting());
  platform::ClearKeyBuffer();
  port.arrivals.push_back({"r"});
  EXPECT_TRUE(door::KeyWaiting());
  EXPECT_FALSE(door::LocalKeyWaiting());
}

TEST_F(TerminalTest, MinutesLeftTruncates) {
  struct Row {
    std::uint32_t seconds;
    std::int32_t minutes;
  };
  for (const Row row : {Row{3600, 60}, Row{119, 1}, Row{60, 1}, Row{59, 0}, Row{0, 0}}) {
    SCOPED_TRACE(row.seconds);
    dos::StartTimerSeconds(door::CallTimer(), row.seconds);
    EXPECT_EQ(door::MinutesLeft(), row.minutes);
  }
  dos::StartTimerSeconds(door::CallTimer(), 10);
  clock.Advance(std::chrono::seconds{20});
  EXPECT_EQ(door::MinutesLeft(), 0) << "an expired call timer";
}

TEST_F(TerminalTest, AWallClockStepDuringTheCallNeitherShortensNorLengthensIt) {
  OpenRemote();
  for (const auto step : {-std::chrono::hours{1}, std::chrono::hours{1}}) {
    SCOPED_TRACE(step.count());
    clock.SetTime(1, 30, 0);
    dos::StartTimerSeconds(door::CallTimer(), 10 * 60);
    clock.Advance(std::chrono::minutes{2});
    clock.StepWallClock(step);
    EXPECT_EQ(door::MinutesLeft(), 8);
    door::CheckTimeLeft();  // the call goes on
    clock.Advance(std::chrono::minutes{8} + std::chrono::seconds{1});
    EXPECT_EQ(door::MinutesLeft(), 0);
    EXPECT_TRUE(dos::TimerDone(door::CallTimer())) << "the call's time is up on time";
  }
}

// --- Text helpers -----------------------------------------------------------

TEST(TerminalTextTest, NumberTextRightAligns) {
  struct Row {
    std::int64_t value;
    int width;
    const char* text;
  };
  for (const Row& row : {Row{5, 1, "5"}, Row{5, 0, "5"}, Row{42, 5, "   42"}, Row{123456, 3, "123456"},
                         Row{-7, 3, " -7"}, Row{4294967295, 1, "4294967295"}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(door::NumberText(row.value, row.width), row.text);
  }
}

TEST(TerminalTextTest, TwoDigitsPadsASingleDigit) {
  EXPECT_EQ(door::TwoDigits(0), "00");
  EXPECT_EQ(door::TwoDigits(7), "07");
  EXPECT_EQ(door::TwoDigits(10), "10");
  EXPECT_EQ(door::TwoDigits(59), "59");
  EXPECT_EQ(door::TwoDigits(123), "123");
}

TEST(TerminalTextTest, UpperCaseChangesOnlyLatinLetters) {
  std::string text = "abc xyz 1\x82\x84" "AZ";
  door::UpperCase(text);
  EXPECT_EQ(text, "ABC XYZ 1\x82\x84" "AZ");
}

TEST(TerminalTextTest, FirstWordIsTheTextBeforeTheFirstSpace) {
  struct Row {
    const char* name;
    const char* text;
    const char* word;
  };
  for (const Row& row : {Row{"a listing line", "FILE.ZIP    1234  A file", "FILE.ZIP"},
                         Row{"cut to 12", "ABCDEFGHIJKLMNOP desc", "ABCDEFGHIJKL"},
                         Row{"no space", "NOSPACE", ""},
                         Row{"leading space", " lead", ""},
                         Row{"empty", "", ""}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(door::FirstWord(row.text), row.word);
  }
}

}  // namespace
