#include "door/runtime/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "data/config.h"
#include "data/records.h"
#include "door/runtime/caller.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/timers.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "scripted_port.h"
#include "support/console_pty.h"
#include "support/temp_dir.h"

namespace {

using door_testing::BeginsWith;
using testing_support::SameBytes;
using door_testing::CheckAtExit;
using door_testing::DoorTest;
using door_testing::FindScreenRow;
using door_testing::ScreenRow;
using door_testing::ScreenText;
using door_testing::Visible;
using ::testing::ExitedWithCode;
namespace scan = platform::ScanCode;

constexpr const char* kChecksPassed = "checks passed";

struct Placed {
  int column, row;
  std::string text;
};

// Each text stands at its place, starting exactly there.
void ExpectPlaced(const std::vector<Placed>& items) {
  for (const Placed& item : items) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(ScreenText(item.column, item.row, item.text.size()), item.text);
    if (item.column > 1) {
      EXPECT_EQ(ScreenText(item.column - 1, item.row, 1), " ");
    }
  }
}

// Every cell of the status area has `attribute`.
void ExpectStatusAttribute(std::uint8_t attribute) {
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < platform::kScreenColumns; ++column) {
      ASSERT_EQ(platform::Screen().At(row, column).attribute, attribute) << "row " << row + 1 << " column "
                                                                         << column + 1;
    }
  }
}

class StatusLineTest : public DoorTest {
 protected:
  StatusLineTest() {
    door::Caller& caller = door::TheCaller();
    caller.name = "John Smith";
    caller.detail = "Dtl12";
    caller.security_level = "100";
    caller.node = 3;
    caller.com_port = 2;
    caller.connect_speed = "28800";
    caller.rip = true;
    dos::StartTimerSeconds(door::CallTimer(), 600);
    door::NameMultitasker(dos::MultitaskerKind::WindowsEnhanced, 0x030A);
  }
  ~StatusLineTest() override { door::NameMultitasker(dos::MultitaskerKind::None, 0); }
};

TEST_F(StatusLineTest, DrawsEachItemAtItsPlaceInTheStatusColours) {
  OpenRemote();
  dos::Window(1, 3, 80, 25);
  dos::GotoXY(5, 6);

  door::ShowStatusLine();

  ASSERT_EQ(door::MultitaskerName(), "Win v3.10Enh");
  ExpectPlaced({{2, 1, "John Smith"},
                {27, 1, "Dtl12"},
                {44, 1, "Sec:100"},
                {55, 1, "Node:3"},
                {64, 1, "Com:2"},
                {72, 1, "28800"},
                {2, 2, "Time: 10"},
                {32, 2, "Tolvane v.99a"},
                {60, 2, "RIP"},
                {67, 2, "Win v3.10Enh"}});
  EXPECT_EQ(ScreenText(79, 2, 2), "  ") << "the multitasker ends in column 78";
  ExpectStatusAttribute(0x1F);  // STATUSTEXT 15 on STATUSBACKGROUND 1
  EXPECT_EQ(Visible(port.sent), "") << "the caller sees none of it";

  const dos::ConsoleWindow window = dos::CurrentWindow();
  EXPECT_EQ(window.top, 3);
  EXPECT_EQ(window.bottom, 25);
  EXPECT_EQ(dos::TextAttr(), 0x0F);
  EXPECT_EQ(platform::Screen().cursor_row(), 7) << "the cursor is back at screen row 8";
  EXPECT_EQ(platform::Screen().cursor_column(), 4);
}

TEST_F(StatusLineTest, TheMultitaskerNameEndsInColumn78) {
  struct Row {
    dos::MultitaskerKind kind;
    std::uint16_t version;
    const char* name;
    int column;
  };
  door::TheCaller().rip = false;  // a long name would run over "RIP"
  for (const Row& row : {Row{dos::MultitaskerKind::None, 0, "DOS", 76}, Row{dos::MultitaskerKind::DesqView, 0, "DV", 77},
                         Row{dos::MultitaskerKind::TaskSwitcher, 0, "DOS Task Switcher", 62}}) {
    SCOPED_TRACE(row.name);
    door::NameMultitasker(row.kind, row.version);
    door::ShowStatusLine();
    ExpectPlaced({{row.column, 2, row.name}});
    EXPECT_EQ(ScreenText(79, 2, 1), " ");
  }
}

TEST_F(StatusLineTest, UsesTheConfiguredColoursAndShowsRipOnlyForRipCallers) {
  door::TheDoorConfig().status_background = 4;
  door::TheDoorConfig().status_text = 14;
  door::TheCaller().rip = false;
  door::ShowStatusLine();
  ExpectStatusAttribute(0x4E);
  EXPECT_EQ(ScreenText(60, 2, 3), "   ");
}

TEST_F(StatusLineTest, PutsTheCursorBackWhereItWasOnTheScreen) {
  // The first status line comes while the window is still the whole screen.
  dos::GotoXY(1, 10);
  door::ShowStatusLine();
  EXPECT_EQ(platform::Screen().cursor_row(), 9);
  EXPECT_EQ(platform::Screen().cursor_column(), 0);
  EXPECT_EQ(dos::CurrentWindow().top, 3);
}

const std::vector<Placed> kKeyReminder = {
    {2, 1, "F6/F7 -/+ 5 Minutes"},     {27, 1, "F10 - Return To BBS"},   {54, 1, "Alt+D - Drop To DOS"},
    {2, 2, "Alt+C - Enter/Exit Chat"}, {27, 2, "Alt+F1 - Log Off User"}, {54, 2, "Alt+W - Write Req to Disk"},
};

TEST_F(StatusLineTest, HomeShowsTheKeyReminderUntilEnd) {
  OpenRemote();
  dos::Window(1, 3, 80, 25);
  door::ShowStatusLine();
  dos::GotoXY(4, 4);

  door::HandleSysOpKey(scan::Home);
  ExpectPlaced(kKeyReminder);
  EXPECT_EQ(FindScreenRow("John Smith"), 0);
  ExpectStatusAttribute(0x1F);
  EXPECT_EQ(dos::CurrentWindow().top, 3);
  EXPECT_EQ(dos::WhereX(), 4);
  EXPECT_EQ(dos::WhereY(), 4);

  door::HandleSysOpKey(scan::End);
  ExpectPlaced({{2, 1, "John Smith"}, {2, 2, "Time: 10"}});
  EXPECT_EQ(FindScreenRow("F10 - Return To BBS"), 0);
  EXPECT_EQ(Visible(port.sent), "");
}

TEST_F(StatusLineTest, HomeAndEndDoNothingInLocalMode) {
  GoLocal();
  door::ShowStatusLine();
  door::HandleSysOpKey(scan::Home);
  EXPECT_EQ(FindScreenRow("F10 - Return To BBS"), 0);
  ExpectPlaced({{2, 1, "John Smith"}});

  platform::Screen().Clear();
  door::HandleSysOpKey(scan::End);
  EXPECT_EQ(ScreenRow(1), "");
}

// --- Time adjustment --------------------------------------------------------

TEST_F(StatusLineTest, F6AndF7MoveTheCallTimeByFiveMinutes) {
  OpenRemote();
  const std::int32_t expiry = door::CallTimer().expiry;

  door::HandleSysOpKey(scan::F7);
  door::HandleSysOpKey(scan::F7);
  EXPECT_EQ(door::CallTimer().expiry, expiry + 10920);
  EXPECT_EQ(door::TheCaller().minutes_adjustment, 10);
  ExpectPlaced({{2, 2, "Time: 20"}});

  door::HandleSysOpKey(scan::F6);
  EXPECT_EQ(door::CallTimer().expiry, expiry + 5460);
  EXPECT_EQ(door::TheCaller().minutes_adjustment, 5);
  ExpectPlaced({{2, 2, "Time: 15"}});
  EXPECT_EQ(door::MinutesLeft(), 15);
}

TEST_F(StatusLineTest, F7InLocalModeAdjustsWithoutDrawing) {
  GoLocal();
  const std::int32_t expiry = door::CallTimer().expiry;
  door::HandleSysOpKey(scan::F7);
  EXPECT_EQ(door::CallTimer().expiry, expiry + 5460);
  EXPECT_EQ(door::TheCaller().minutes_adjustment, 5);
  EXPECT_EQ(ScreenRow(2), "");
}

TEST_F(StatusLineTest, F6CanTakeTheLastMinutesAway) {
  OpenRemote();
  dos::StartTimerSeconds(door::CallTimer(), 240);
  door::HandleSysOpKey(scan::F6);
  EXPECT_EQ(door::MinutesLeft(), 0);
  EXPECT_EQ(door::TheCaller().minutes_adjustment, -5);
  ExpectPlaced({{2, 2, "Time: 0"}});
}

// --- Other SysOp keys -------------------------------------------------------

class SysOpKeyTest : public DoorTest {};

std::vector<bool> g_queue_writes;
void RecordQueueWrite(bool announce) { g_queue_writes.push_back(announce); }

TEST_F(SysOpKeyTest, AltWWritesTheQueueWithTheAnnouncement) {
  g_queue_writes.clear();
  door::HandleSysOpKey(scan::AltW);  // no queue yet: nothing happens
  door::SetWriteRequestQueue(RecordQueueWrite);
  door::HandleSysOpKey(scan::AltW);
  EXPECT_EQ(g_queue_writes, std::vector<bool>{true});
  door::CallWriteRequestQueue(false);
  EXPECT_EQ(g_queue_writes, (std::vector<bool>{true, false}));
}

TEST_F(SysOpKeyTest, OtherScanCodesAreIgnored) {
  OpenRemote();
  const std::int32_t expiry = door::CallTimer().expiry;
  for (const std::uint8_t code : {scan::F1, std::uint8_t{66}, std::uint8_t{30}, std::uint8_t{0}, std::uint8_t{255}}) {
    door::HandleSysOpKey(code);
  }
  EXPECT_EQ(door::CallTimer().expiry, expiry);
  EXPECT_EQ(Visible(port.sent), "");
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
}

TEST_F(SysOpKeyTest, AltF1DoesNothingInLocalMode) {
  GoLocal();
  door::HandleSysOpKey(scan::AltF1);
  EXPECT_FALSE(door::HangUpOnExit());
  EXPECT_EQ(port.calls, 0);
}

// The log-off hangs the line up at once, with no goodbye; what the call has
// to leave behind (today's caller record, the drop file) is still written.
TEST_F(SysOpKeyTest, AltF1HangsUpAtOnceAndStillDoesTheClosingWork) {
  OpenRemote();
  door::TheCaller().minutes_adjustment = 5;
  EXPECT_EXIT(
      {
        CheckAtExit([&]() -> std::string {
          if (!door::HangUpOnExit()) return "HangUpOnExit not set";
          if (port.shuts != 1 || !port.drop_lines_on_close) return "the port was not closed hanging up";
          if (port.sent != "\033[2J\033[H") return "sent: " + Visible(port.sent);
          if (home.Read("SFDOORS.DAT").find("\r\n3900\r\n") == std::string::npos) return "the drop file was not rewritten";
          if (home.Read("CALLERS.DAT").size() != door::CallerRecord::kSize) return "no caller record";
          return {};
        });
        door::HandleSysOpKey(scan::AltF1);
      },
      ExitedWithCode(0), kChecksPassed);
}

TEST_F(SysOpKeyTest, F10TellsTheCallerAndEndsTheCall) {
  OpenRemote();
  const std::string message =
      "\033[2J\033[HThe SysOp has terminated this program.\r\nPlease standby as control returns to the BBS.\r\n";
  EXPECT_EXIT(
      {
        CheckAtExit([&]() -> std::string {
          if (std::string failure = BeginsWith(port.sent, message); !failure.empty()) return failure;
          const std::int64_t pause = port.SentAt(message.size()) - port.SentAt(message.size() - 1);
          if (pause < 800 || pause > 850) return "pause of " + std::to_string(pause) + " ms";
          return {};
        });
        door::HandleSysOpKey(scan::F10);
      },
      ExitedWithCode(0), kChecksPassed);
}

TEST_F(SysOpKeyTest, F10WorksInLocalMode) {
  GoLocal();
  std::string first, second;
  ticker.probe = [&] {
    if (!first.empty()) return;
    if (const int row = FindScreenRow("The SysOp has terminated this program."); row != 0) {
      first = ScreenRow(row);
      second = ScreenRow(row + 1);
    }
  };
  EXPECT_EXIT(
      {
        CheckAtExit([&]() -> std::string {
          if (first != "The SysOp has terminated this program.") return "shown: \"" + first + "\"";
          if (second != "Please standby as control returns to the BBS.") return "then: \"" + second + "\"";
          if (port.calls != 0) return "the port was used";
          return {};
        });
        door::HandleSysOpKey(scan::F10);
      },
      ExitedWithCode(0), kChecksPassed);
}

// --- The shell --------------------------------------------------------------

// Sets COMSPEC for the life of the object.
class ScopedComspec {
 public:
  explicit ScopedComspec(const char* value) {
    if (const char* old = getenv("COMSPEC")) old_ = old;
    setenv("COMSPEC", value, 1);
  }
  ~ScopedComspec() {
    if (old_) {
      setenv("COMSPEC", old_->c_str(), 1);
    } else {
      unsetenv("COMSPEC");
    }
  }
  ScopedComspec(const ScopedComspec&) = delete;
  ScopedComspec& operator=(const ScopedComspec&) = delete;

 private:
  std::optional<std::string> old_;
};

// Writes a line to the FIFO at each wait once a reader has it open: a shell
// that reads the FIFO ends only after the door waited while it ran.
void FeedFifoOnce(const std::string& fifo, bool& fed) {
  if (fed) return;
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  fed = write(fd, "go\n", 3) == 3;
  close(fd);
}

// The shell runs on the SysOp's terminal (a console pty, in a child process):
// the caller is told around it, the door keeps serving the line while it runs
// (the shell here ends only once the door has waited), and afterwards the
// interrupted input gives up, what the caller typed meanwhile is purged and
// the current directory is home again.
TEST_F(SysOpKeyTest, AltDTellsTheCallerAroundTheShellAndComesBackHome) {
  OpenRemote();
  testing_support::TempDir elsewhere;
  const std::string fifo = elsewhere.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  elsewhere.Write("shell", "#!/bin/sh\nread line < '" + fifo + "'\n");
  ASSERT_EQ(chmod(elsewhere.File("shell").c_str(), 0755), 0);
  ScopedComspec comspec(elsewhere.File("shell").c_str());
  testing_support::ScopedCurrentDir cwd(elsewhere.path());
  port.receive = "typed during the shell";
  bool fed = false;
  ticker.probe = [&] { FeedFifoOnce(fifo, fed); };

  testing_support::ConsolePty console;
  EXPECT_EQ(console.Run([&]() -> std::string {
    door::HandleSysOpKey(scan::AltD);
    if (!fed) return "the shell ended without the door's waits";
    if (port.sent != "\r\nSysOp has dropped to DOS.\r\n\r\nSysOp has returned from DOS.\r\n") {
      return "the caller got \"" + Visible(port.sent) + "\"";
    }
    if (FindScreenRow("SysOp has") != 0) return "the SysOp is told";
    if (FindScreenRow("Error loading") != 0) return "an error is reported";
    if (!door::LocalEcho()) return "local echo is off";
    if (door::SysOpEvent() != door::SysOpEventKind::Interrupted) return "the input is not interrupted";
    if (!port.receive.empty()) return "input typed meanwhile is left";
    if (platform::DosCurrentDir() != home.path()) return "the current directory is " + platform::DosCurrentDir();
    return {};
  }),
            "");
  EXPECT_EQ(console.HandedOverOutputs().size(), 1u) << "the shell had the terminal once";
}

TEST_F(SysOpKeyTest, AltDInLocalModeTellsNobodyAndPurgesTheKeys) {
  GoLocal();
  ScopedComspec comspec("/bin/true");
  PushKeys("abc");
  testing_support::ConsolePty console;
  EXPECT_EQ(console.Run([&]() -> std::string {
    door::HandleSysOpKey(scan::AltD);
    if (port.calls != 0) return "the port was used";
    if (door::KeyWaiting()) return "keys are left";
    return door::SysOpEvent() == door::SysOpEventKind::Interrupted ? "" : "the input is not interrupted";
  }),
            "");
  EXPECT_EQ(console.HandedOverOutputs().size(), 1u) << "the shell had the terminal once";
}

TEST_F(SysOpKeyTest, AltDReportsAShellThatCannotStart) {
  GoLocal();
  ScopedComspec comspec("/nonexistent/command.com");
  testing_support::ConsolePty console;
  EXPECT_EQ(console.Run([&]() -> std::string {
    door::HandleSysOpKey(scan::AltD);
    const int row = FindScreenRow("Error loading Command.com");
    if (row == 0 || ScreenRow(row) != "Error loading Command.com") return "no report";
    return door::SysOpEvent() == door::SysOpEventKind::Interrupted ? "" : "the input is not interrupted";
  }),
            "");
}

// Without the SysOp's terminal Alt+D only tells the SysOp, in the status area
// (or, in local mode, which has none, on the door's screen): the caller is
// told nothing, no shell runs, and the input waiting and what was typed stay.
TEST_F(SysOpKeyTest, AltDWithoutASysOpTerminalOnlySaysSo) {
  const std::string first = "Alt+D - No SysOp terminal: the shell runs only on the SysOp's console.";
  const std::string second = "Set TOLVN_CONSOLE to the SysOp's terminal to use it.";
  home.Write("shell", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ASSERT_EQ(chmod(home.File("shell").c_str(), 0755), 0);
  ScopedComspec comspec(home.File("shell").c_str());
  ASSERT_FALSE(platform::DisplayOnTerminal());
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local mode" : "a remote caller");
    ResetCallState();
    if (local) {
      GoLocal();
      PushKeys("abc");
    } else {
      OpenRemote();
      port.receive = "typed";
      dos::Window(1, 3, 80, 25);
      dos::GotoXY(5, 6);
    }
    door::HandleSysOpKey(scan::AltD);
    EXPECT_FALSE(home.Exists("shell.ran")) << "the shell ran";
    EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
    if (local) {
      EXPECT_EQ(ScreenRow(1), first);
      EXPECT_EQ(ScreenRow(2), second);
      EXPECT_EQ(TakeWaitingKeys(), "abc");
    } else {
      EXPECT_EQ(ScreenRow(1), " " + first);
      EXPECT_EQ(ScreenRow(2), " " + second);
      ExpectStatusAttribute(0x1F);
      EXPECT_EQ(Visible(port.sent), "") << "the caller is told nothing";
      EXPECT_EQ(port.receive, "typed");
      EXPECT_EQ(dos::CurrentWindow().top, 3);
      EXPECT_EQ(platform::Screen().cursor_row(), 7) << "the cursor is back at screen row 8";
      if (door::PortOpen()) door::ReleasePort();
    }
  }
}

TEST_F(SysOpKeyTest, AltDIsIgnoredDuringAChat) {
  OpenRemote();
  ScopedComspec comspec("/nonexistent/command.com");
  door::SetSysOpEvent(door::SysOpEventKind::Chat);
  door::HandleSysOpKey(scan::AltD);
  EXPECT_EQ(Visible(port.sent), "");
  EXPECT_EQ(FindScreenRow("Error loading"), 0);
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::Chat);
}

// --- Chat -------------------------------------------------------------------

class ChatTest : public DoorTest {
 protected:
  // The caller types "h", the SysOp "i", Enter and Backspace, the caller an
  // Escape (not taken), and the SysOp ends the chat with Alt+C.
  void ScriptChat() {
    ticker.At(100, [this] { port.arrivals.push_back({"h"}); });
    ticker.At(200, [] { PushKeys("i"); });
    ticker.At(300, [] { PushKeys("\r"); });
    ticker.At(400, [] { PushKeys("\b"); });
    ticker.At(500, [this] { port.arrivals.push_back({"\x1b"}); });
    ticker.At(600, [] { PushExtended(scan::AltC); });
  }
  static std::string ChatKeys() {
    return "\033[1;31mh"
           "\033[1;36mi"
           "\033[1;36m\r\n\r\n"
           "\033[1;36m\b \b"
           "\033[1;31m";
  }
};

TEST_F(ChatTest, SendsTheColoursOfWhoTypesAlsoToMonochromeCallers) {
  OpenRemote();
  door::TheCaller().colour = false;
  ScriptChat();
  const std::uint64_t idles_before = platform::IdleCount();

  door::HandleSysOpKey(scan::AltC);

  EXPECT_TRUE(ticker.AllEventsRan());
  EXPECT_TRUE(SameBytes("\033[2J\033[H\033[5;1H*** SysOp Entering Chat Mode ***\r\n\r\n" + ChatKeys() +
                            "\033[1;37m\r\n\r\n*** SysOp Exiting Chat Mode ***\r\n\033[1;37m\r\n",
                        port.sent));
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::Interrupted) << "the interrupted input gives up";
  EXPECT_GE(platform::IdleCount() - idles_before, 100u) << "waiting for the next key passes through Idle";
  EXPECT_GE(ticker.ElapsedMs() - port.sent_at_ms.back(), 600) << "the pause after the chat";
  EXPECT_EQ(FindScreenRow("SysOp Entering Chat Mode"), 5);
}

TEST_F(ChatTest, ColourCallersGetTheColouredBanners) {
  OpenRemote();
  ScriptChat();
  door::HandleSysOpKey(scan::AltC);
  EXPECT_TRUE(SameBytes("\033[2J\033[H\033[5;1H\033[1;30m***\033[1;37m SysOp Entering Chat Mode \033[1;30m***\r\n\r\n" +
                            ChatKeys() +
                            "\033[1;37m\r\n\r\n\033[1;30m***\033[1;37m SysOp Exiting Chat Mode \033[1;30m***\r\n"
                            "\033[1;37m\r\n",
                        port.sent));
}

// A caller gone during a chat ends it without the SysOp's Alt+C (a board's
// SIGTERM must not wait for the SysOp); the wait it came from ends the call.
TEST_F(ChatTest, ALineLostDuringAChatEndsTheChat) {
  OpenRemote();
  ticker.At(100, [this] { port.arrivals.push_back({"h"}); });
  ticker.At(200, [this] { port.carrier = false; });

  door::HandleSysOpKey(scan::AltC);

  EXPECT_TRUE(ticker.AllEventsRan());
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::Interrupted);
  EXPECT_NE(port.sent.find("SysOp Exiting Chat Mode"), std::string::npos);
}

TEST_F(ChatTest, AChatDuringLineInputMakesTheInputGiveUp) {
  GoLocal();
  PushExtended(scan::AltC);
  ticker.At(100, [] { PushKeys("hi"); });
  ticker.At(200, [] { PushExtended(scan::AltC); });

  EXPECT_EQ(door::ReadLine(), "\r");
  EXPECT_EQ(door::SysOpEvent(), door::SysOpEventKind::None);
  EXPECT_NE(FindScreenRow("hi"), 0);
  EXPECT_NE(FindScreenRow("SysOp Exiting Chat Mode"), 0);
}

}  // namespace
