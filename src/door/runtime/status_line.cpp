#include "door/runtime/status_line.h"

#include <string>
#include <string_view>

#include "data/config.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/shell.h"
#include "dos/timers.h"
#include "platform/dos_file.h"
#include "platform/keyboard.h"
#include "platform/pc_colours.h"

namespace door {
namespace {

// The status area and the door's own window below it.
constexpr int kStatusTop = 1;
constexpr int kStatusBottom = 2;
constexpr int kDoorTop = 3;
constexpr int kScreenLeft = 1;
constexpr int kScreenRight = 80;
constexpr int kScreenBottom = 25;
// The multitasker's name ends in this column.
constexpr int kMultitaskerEnd = 78;

constexpr std::uint8_t kNormalBackground = platform::PcColour::Black;
constexpr std::uint8_t kNormalText = platform::PcColour::White;

// Five minutes of the caller's time, as F6 and F7 move it.
constexpr std::int32_t kAdjustTicks = 5460;
constexpr std::int32_t kAdjustMinutes = 5;

constexpr std::uint16_t kEndCallPauseMs = 800;
constexpr std::uint16_t kChatEndPauseMs = 600;

WriteQueueProcedure g_write_request_queue = nullptr;

// Where the cursor stands on the screen, so it can be put back whatever
// window is current afterwards.
struct ScreenPosition {
  int column = 1, row = 1;
};

ScreenPosition CursorOnScreen() {
  const dos::ConsoleWindow window = dos::CurrentWindow();
  return {window.left + dos::WhereX() - 1, window.top + dos::WhereY() - 1};
}

// Opens the status area for drawing: its window, its colours, cleared.
ScreenPosition BeginStatusArea() {
  const ScreenPosition cursor = CursorOnScreen();
  dos::Window(kScreenLeft, kStatusTop, kScreenRight, kStatusBottom);
  dos::TextBackground(TheDoorConfig().status_background);
  dos::TextColor(TheDoorConfig().status_text);
  dos::ClrScr();
  return cursor;
}

// Back to the door's window below the status area, the cursor where it was.
void EndStatusArea(ScreenPosition cursor) {
  dos::TextBackground(kNormalBackground);
  dos::TextColor(kNormalText);
  dos::Window(kScreenLeft, kDoorTop, kScreenRight, kScreenBottom);
  dos::GotoXY(cursor.column - kScreenLeft + 1, cursor.row - kDoorTop + 1);
}

void WriteAt(int column, int row, std::string_view text) {
  dos::GotoXY(column, row);
  dos::WriteText(text);
}

// The SysOp keys, in place of the status line until End, F6 or F7.
void ShowKeyReminder() {
  const ScreenPosition cursor = BeginStatusArea();
  WriteAt(2, 1, "F6/F7 -/+ 5 Minutes");
  WriteAt(27, 1, "F10 - Return To BBS");
  WriteAt(54, 1, "Alt+D - Drop To DOS");
  WriteAt(2, 2, "Alt+C - Enter/Exit Chat");
  WriteAt(27, 2, "Alt+F1 - Log Off User");
  WriteAt(54, 2, "Alt+W - Write Req to Disk");
  EndStatusArea(cursor);
}

void AdjustCallTime(std::int32_t direction) {
  CallTimer().expiry += direction * kAdjustTicks;
  TheCaller().minutes_adjustment += direction * kAdjustMinutes;
  if (!LocalMode()) ShowStatusLine();
}

// The directory the program lies in: the program's path up to its last
// backslash. A home directory given in host form ends in "/" instead.
std::string ProgramDirectory() {
  const std::string program_path = HomeDirectory() + "TOLVN.EXE";
  const std::size_t last = program_path.find_last_of("\\/");
  return last == std::string::npos ? std::string() : program_path.substr(0, last);
}

// A text for the caller only; the SysOp sees the shell itself.
void SendCallerOnly(std::string_view text) {
  SetLocalEcho(false);
  SendText("", true);
  SendText(text, true);
  SetLocalEcho(true);
}

// Alt+D without a SysOp terminal: the SysOp is told, in the status area like
// the key reminder (kept until the status line is drawn again), or in local
// mode, which shows no status line, on the door's screen.
void ShowNoShellTerminal() {
  constexpr std::string_view kFirst = "Alt+D - No SysOp terminal: the shell runs only on the SysOp's console.";
  constexpr std::string_view kSecond = "Set TOLVN_CONSOLE to the SysOp's terminal to use it.";
  if (LocalMode()) {
    WriteLocal(kFirst, true);
    WriteLocal(kSecond, true);
    return;
  }
  const ScreenPosition cursor = BeginStatusArea();
  WriteAt(2, 1, kFirst);
  WriteAt(2, 2, kSecond);
  EndStatusArea(cursor);
}

// The shell runs on the SysOp's terminal only. The caller's notice reaches
// the line before the shell starts, and the line is served while it runs, so
// a caller who hangs up meanwhile has the call ended as usual once it returns.
void ShellToDos() {
  if (!dos::ShellTerminalPresent()) {
    ShowNoShellTerminal();
    return;
  }
  const std::string directory = ProgramDirectory();
  if (!LocalMode()) {
    SendCallerOnly("SysOp has dropped to DOS.");
    DrainOutputToCaller();
    // The transport writes what the driver gave it at the next wait.
    dos::ReleaseTimeSlice();
  }
  if (dos::ShellToDos(dos::ShellProgram::Door) != 0) WriteLocal("Error loading Command.com ", true);
  // The door's files are found from its own directory; an empty one is the
  // current directory, which the shell (a child) cannot have changed.
  if (!directory.empty()) (void)platform::DosChangeDir(directory);
  if (!LocalMode()) SendCallerOnly("SysOp has returned from DOS.");
  SetSysOpEvent(SysOpEventKind::Interrupted);
  PurgeInput();
}


[[noreturn]] void ReturnToBoard() {
  ClearScreen();
  SendText("The SysOp has terminated this program.", true);
  SendText("Please standby as control returns to the BBS.", true);
  dos::DelayMs(kEndCallPauseMs);
  EndCall();
}

void SendChatBanner(std::string_view words) {
  const std::string text = std::string(words);
  if (TheCaller().colour) {
    SendText("\033[1;30m***\033[1;37m " + text + " \033[1;30m***", true);
  } else {
    SendText("*** " + text + " ***", true);
  }
}

}  // namespace

void ShowStatusLine() {
  const Caller& caller = TheCaller();
  const ScreenPosition cursor = BeginStatusArea();
  WriteAt(2, 1, caller.name);
  WriteAt(27, 1, caller.detail);
  WriteAt(44, 1, "Sec:" + caller.security_level.str());
  WriteAt(55, 1, "Node:" + NumberText(caller.node, 1));
  WriteAt(64, 1, "Com:" + NumberText(caller.com_port, 1));
  WriteAt(72, 1, caller.connect_speed);
  WriteAt(2, 2, "Time: " + NumberText(MinutesLeft(), 1));
  WriteAt(32, 2, "Tolvane v.99a");
  if (caller.rip) WriteAt(60, 2, "RIP");
  const std::string& multitasker = MultitaskerName();
  WriteAt(kMultitaskerEnd + 1 - static_cast<int>(multitasker.size()), 2, multitasker);
  EndStatusArea(cursor);
}

void HandleSysOpKey(std::uint8_t scan_code) {
  namespace scan = platform::ScanCode;
  // Once the call is ending nothing new begins: the log-off key only has the
  // line hung up at the end, and the time keys still count for the board.
  if (CallEnding() && scan_code != scan::F6 && scan_code != scan::F7) {
    if (scan_code == scan::AltF1 && !LocalMode()) SetHangUpOnExit(true);
    return;
  }
  switch (scan_code) {
    case scan::F6:
      AdjustCallTime(-1);
      break;
    case scan::F7:
      AdjustCallTime(+1);
      break;
    case scan::AltC:
      if (SysOpEvent() == SysOpEventKind::Chat) {
        SetSysOpEvent(SysOpEventKind::Interrupted);
      } else {
        ChatMode();
      }
      break;
    case scan::AltD:
      if (SysOpEvent() != SysOpEventKind::Chat) ShellToDos();
      break;
    case scan::AltF1:
      // The line is hung up at once; the caller's requests, today's count and
      // the drop file are still written.
      if (!LocalMode()) EndCallHangingUp();
      break;
    case scan::AltW:
      CallWriteRequestQueue(true);
      break;
    case scan::Home:
      if (!LocalMode()) ShowKeyReminder();
      break;
    case scan::End:
      if (!LocalMode()) ShowStatusLine();
      break;
    case scan::F10:
      ReturnToBoard();
      break;
    default:
      break;
  }
}

// The SysOp and the caller type to each other until Alt+C, or until the
// caller has gone (the wait the chat came from then ends the call). Waiting for
// the next key gives the time slices back.
void ChatMode() {
  SetSysOpEvent(SysOpEventKind::Chat);
  ClearScreen();
  MoveCursor(1, 5);
  SendChatBanner("SysOp Entering Chat Mode");
  SendText("", true);

  while (SysOpEvent() != SysOpEventKind::Interrupted && CallerConnected()) {
    if (!KeyWaiting()) {
      SleepUntil(std::nullopt);  // a key, the caller's byte or the carrier's loss
      continue;
    }
    SendText(LocalKeyWaiting() ? "\033[1;36m" : "\033[1;31m");
    const char key = GetKeyNoEcho();
    if (key == Key::Backspace) {
      SendText("\b \b");
    } else if (key == Key::Enter) {
      SendText("", true);
      SendText("", true);
    } else if (key != 0) {
      SendText(std::string_view(&key, 1));
    }
  }

  SetSysOpEvent(SysOpEventKind::Interrupted);
  SendText("\033[1;37m", true);
  SendText("", true);
  SendChatBanner("SysOp Exiting Chat Mode");
  SendText("\033[1;37m", true);
  dos::DelayMs(kChatEndPauseMs);
}

void SetWriteRequestQueue(WriteQueueProcedure procedure) { g_write_request_queue = procedure; }

void CallWriteRequestQueue(bool announce) {
  if (g_write_request_queue != nullptr) g_write_request_queue(announce);
}

}  // namespace door
