#include "door/core/main_menu.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "data/config.h"
#include "door/core/browser.h"
#include "door/core/discs.h"
#include "door/core/request_queue.h"
#include "door/core/searches.h"
#include "door/runtime/caller.h"
#include "door/runtime/caller_charset.h"
#include "door/runtime/data_files.h"
#include "door/runtime/downloads.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/caller_line.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/port_core.h"
#include "dos/serial_driver.h"
#include "dos/share.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace door {
namespace {

namespace PcColour = platform::PcColour;

constexpr int kUsageExitCode = 1;
constexpr std::string_view kProgramName = "TOLVN.EXE";
constexpr std::string_view kLocalArgument = "LOCAL";
// The main-menu entry keeps three characters; three digits above the highest
// area number select no area.
constexpr std::size_t kMenuEntryLength = 3;
constexpr std::int32_t kHighestArea = 250;
// The local row on which the prompt's cursor rule applies.
constexpr int kPromptRow = 23;
// COM ports the drop file may name; any other number is the second port.
constexpr int kHighestComPort = 8;
constexpr int kOtherComPort = 2;

struct MenuState {
  std::uint8_t current_area = 0;
  std::string carry_over_text;
};

MenuState& State() {
  static MenuState state;
  return state;
}

// The activity log's separator: 40 dashes.
constexpr std::string_view kDashes = "----------------------------------------";

// The services of the runtime that reading TOLVN.CFG uses. The allowance the
// reading sets reaches the request counters before today's requests are
// looked up.
class RuntimeConfigHost : public DoorConfigHost {
 public:
  explicit RuntimeConfigHost(const DailyAllowance& allowance) : allowance_(allowance) {}
  void WriteLocal(std::string_view text, bool new_line) override { door::WriteLocal(text, new_line); }
  void NormalLocalColours() override { door::NormalLocalColours(); }
  void LogError(std::string_view message) override { door::LogError(message); }
  void LookUpTodaysRequests() override {
    Counts().daily_limit = allowance_.daily_limit;
    Counts().requests_left = allowance_.requests_left;
    door::LookUpTodaysRequests();
  }

 private:
  const DailyAllowance& allowance_;
};

// The usage screen, on the local screen only.
void ShowUsage() {
  dos::ClrScr();
  dos::TextColor(PcColour::White);
  dos::WriteLine();
  dos::WriteLine("Tolvane v.99a");
  dos::WriteLine();
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine("Invalid command line paramaters. Possible command lines are:");
  dos::TextColor(PcColour::LightBlue);
  dos::WriteLine("To use Tolvane in local mode:");
  dos::TextColor(PcColour::LightRed);
  dos::WriteLine("     TOLVN LOCAL");
  dos::TextColor(PcColour::LightBlue);
  dos::WriteLine("To use Tolvane on a Spitfire BBS:");
  dos::TextColor(PcColour::LightRed);
  dos::WriteLine("     TOLVN <Path and file name of SF Drop File>");
  dos::TextColor(PcColour::White);
  dos::WriteLine("Drop file can be SFDOORS.DAT, SFMAIN.DAT, SFFILE.DAT, or SFMESS.DAT");
  dos::WriteLine();
  dos::WriteLine("Read the text file TOLVN.DOC for more information.");
  LogError("Invalid command line options.");
  dos::WriteLine();
  dos::NormVideo();
}

// The screen as text without its empty lines at the bottom.
std::string ScreenTextWithoutTrailingBlankLines() {
  std::string text = platform::ScreenText();
  while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') text.pop_back();
  return text;
}

// A wrong command line ends at once; the SysOp's terminal shows the door's
// screen on a screen of its own that is left at the exit, so on a terminal the
// usage is written out as text as well, where it stays readable.
int RunUsage(platform::DisplaySettings display) {
  const bool to_terminal = (display.console.empty() || platform::UpperCase(display.console) == "TTY") &&
                           ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
  if (to_terminal) display.console = "none";
  platform::StartDisplay(display, false);
  ShowUsage();
  platform::RefreshDisplay();
  if (to_terminal) {
    const std::string text = ScreenTextWithoutTrailingBlankLines();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return kUsageExitCode;
}

// The COM port the caller's port number stands for.
int CallerComNumber() {
  const int port = TheCaller().com_port;
  return port >= 1 && port <= kHighestComPort ? port : kOtherComPort;
}

// The far side of the caller's COM port, before the port is opened: SIGHUP and
// SIGTERM count as carrier loss from now on, and the port gets the transport
// its TOLVN_COM<n> setting names. A binding that cannot be opened leaves no
// UART at the port's address, so the open fails and the call goes on with the
// port closed.
void BindCallerPort() {
  std::string error;
  if (!dos::BindCallerLine(CallerComNumber(), TheCaller().board_line, error)) LogError(error);
}

// The caller of this call is on standard input and output: the binding of the
// caller's port is stdio (the default), also when it could not be opened.
bool CallerOnStdio() { return !LocalMode() && dos::CallerLineOnStdio(CallerComNumber()); }

// Reads TOLVN.CFG, then hands the settings the runtime keeps itself to it.
void ReadConfiguration() {
  Caller& caller = TheCaller();
  CallerFacts facts;
  facts.security_level = caller.security_level;
  facts.connect_speed = caller.connect_speed;
  facts.com_port = caller.com_port;
  facts.local_mode = LocalMode();
  CallFlags flags;
  flags.rip_caller = caller.rip;
  flags.control_panels = ControlPanels();
  DailyAllowance allowance;
  allowance.daily_limit = Counts().daily_limit;
  allowance.requests_left = Counts().requests_left;
  RuntimeConfigHost host(allowance);
  DoorConfig& config = TheDoorConfig();
  ReadDoorConfig(HomeDirectory(), config, facts, flags, allowance, host);

  caller.rip = flags.rip_caller;
  SetControlPanels(flags.control_panels);
  SetInactivitySeconds(config.inactive);
  dos::SetDirectVideo(config.direct_video);
  dos::SetCheckSnow(config.check_snow);
}

// The caller's character set as configured; AUTO asks the terminal and logs
// what it found.
void StartCallerCharset() {
  const CallerCharset setting = TheDoorConfig().caller_charset;
  if (setting != CallerCharset::Auto) {
    SetCallerLineCharset(setting);
    return;
  }
  LogActivity(CallerTerminalLogLine(FindCallerTerminal(CallerComNumber())));
}

bool StatusLineShown() { return !LocalMode() || TheDoorConfig().debug; }

// Writes one part of a command line: to the caller and the local screen, or
// for a RIP caller (who has the RIP menu) on the local screen only.
void SendMenuText(std::string_view text, bool new_line = false) {
  if (TheCaller().rip) {
    WriteLocal(text, new_line);
  } else {
    SendText(text, new_line);
  }
}

// One item: the opening bracket (with the spaces before it), the key letter,
// the closing bracket and the label.
void SendMenuItem(std::string_view opening, char key, std::string_view label, bool ends_line = false) {
  SetColour(PcColour::White, PcColour::Blue);
  SendMenuText(opening);
  SetColour(PcColour::White, PcColour::LightCyan);
  SendMenuText(std::string(1, key));
  SetColour(PcColour::White, PcColour::Blue);
  SendMenuText(">");
  SetColour(PcColour::White, PcColour::White);
  SendMenuText(label, ends_line);
}

void SendCommandLines() {
  SendMenuItem("<", 'C', " Color On/Off  ");
  SendMenuItem("<", 'N', " Change Disc  ");
  SendMenuItem("<", 'F', " Find File  ");
  SendMenuItem("  <", 'D', " Download Files ", true);
  SendMenuItem("<", 'R', " Request File  ");
  SendMenuItem("<", 'E', " Edit Queue  ");
  SendMenuItem(" <", 'T', " Text Search");
  SendMenuItem("  <", 'Q', " Quit To BBS", true);
  SetColour(PcColour::White, PcColour::White);
}

void RunMenuCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::ToggleColour:
      ToggleColour();
      return;
    case MenuCommand::ChangeDisc:
      DiscMenu();
      return;
    case MenuCommand::Quit:
      EndCall();
    case MenuCommand::EditQueue:
      EditQueue();
      return;
    case MenuCommand::BrowseArea:
      BrowseArea();
      return;
    case MenuCommand::FindFile:
      FindFile();
      return;
    case MenuCommand::RequestFile:
      RequestByName();
      return;
    case MenuCommand::TextSearch:
      TextSearch();
      return;
    case MenuCommand::Download:
      DownloadFilled();
      return;
  }
}

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

MenuCommand CommandForKey(char key) {
  switch (platform::UpperCaseChar(key)) {
    case 'C': return MenuCommand::ToggleColour;
    case 'N': return MenuCommand::ChangeDisc;
    case 'F': return MenuCommand::FindFile;
    case 'D': return MenuCommand::Download;
    case 'R': return MenuCommand::RequestFile;
    case 'E': return MenuCommand::EditQueue;
    case 'T': return MenuCommand::TextSearch;
    case 'Q': return MenuCommand::Quit;
    default: return MenuCommand::BrowseArea;
  }
}

}  // namespace

std::uint8_t CurrentArea() { return State().current_area; }
void SetCurrentArea(std::uint8_t area) { State().current_area = area; }
std::string& CarryOverText() { return State().carry_over_text; }

MenuEntry InterpretMenuEntry(std::string_view typed) {
  MenuEntry entry;
  entry.text = std::string(typed.substr(0, kMenuEntryLength));
  if (entry.text.size() == kMenuEntryLength && AllDigits(entry.text) &&
      platform::ReadNumber(entry.text) > kHighestArea) {
    entry.text = "0";
  }
  entry.area = static_cast<std::uint8_t>(platform::ReadNumber(entry.text));
  entry.command = entry.text.empty() ? MenuCommand::BrowseArea : CommandForKey(entry.text.front());
  return entry;
}

void MainMenu() {
  SetCurrentArea(0);
  CarryOverText().clear();
  SendCommandLines();

  MoveCursor(1, dos::WhereY() == kPromptRow ? kPromptRow + 1 : dos::WhereY());
  const std::string prompt =
      "(" + NumberText(MinutesLeft(), 1) + " mins) Please Enter Menu Selection or Area Number: ";
  if (RipFileShowing()) {
    WriteLocal(prompt);
  } else {
    SendText(prompt);
  }
  SetRipFileShowing(false);

  if (dos::WhereY() == kPromptRow) {
    dos::GotoXY(dos::WhereX(), kPromptRow + 1);
  } else {
    MoveCursor(dos::WhereX(), dos::WhereY());
  }
  SetColour(PcColour::White, PcColour::Cyan);

  const MenuEntry entry = InterpretMenuEntry(ReadCommand());
  SetCurrentArea(entry.area);
  RunMenuCommand(entry.command);
}

void ToggleColour() {
  Caller& caller = TheCaller();
  if (caller.display_suffix == "CLR") {
    caller.display_suffix = "BBS";
    caller.colour = false;
  } else {
    caller.display_suffix = "CLR";
    caller.colour = true;
  }
}

std::string HomeDirectoryFromProgramPath(std::string_view program_path) {
  const auto at = platform::UpperCase(program_path).find(kProgramName);
  if (at == std::string::npos) return {};
  return std::string(program_path.substr(0, at));
}

std::string AbsoluteProgramPath(std::string_view argv0) {
  if (argv0.empty()) return {};
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(argv0), error);
  return error ? std::string(argv0) : absolute.string();
}

int RunDoor(int argc, const char* const* argv) {
  dos::StartPortCore();
  dos::StartSerialDriver();
  dos::DetectMultitasker();
  StartTerminal();
  dos::StartConsole();
  dos::StartAnsiConsole();
  SetWriteRequestQueue(WriteRequestQueue);
  const platform::DisplaySettings display = platform::DisplaySettingsFromEnvironment();

  if (argc != 2) return RunUsage(display);

  SetLocalEcho(true);
  const std::string argument = platform::UpperCase(argv[1]);
  TheCaller().drop_file_path = argument;
  SetHomeDirectory(HomeDirectoryFromProgramPath(AbsoluteProgramPath(argv[0] != nullptr ? argv[0] : "")));

  if (argument == kLocalArgument) {
    StartLocalMode();
  } else if (!LocalMode()) {
    // A drop file that cannot be read ends the program before the caller's
    // port is known: its message is shown only on a screen the SysOp named.
    if (const std::optional<DropFileFault> fault = LoadDropFile()) {
      if (!display.console.empty()) platform::StartDisplay(display, false);
      HaltOnDropFileFault(*fault);
    }
  }
  if (!LocalMode()) BindCallerPort();
  platform::StartDisplay(display, CallerOnStdio());

  const platform::LocalTime entry_time = platform::Now();
  Counts().used_earlier_today = 0;
  Counts().limit_reached = false;
  SetHangUpOnExit(false);

  SetDoorDefaults(TheDoorConfig());
  CarryOverText().clear();
  ReadConfiguration();
  TakeInPendingRequests();

  if (!LocalMode()) OpenCallerPort();

  LogActivity(kDashes);
  LogActivity(TheCaller().name.str() + " entered Tolvane at " + TwoDigits(entry_time.hour) + ":" +
              TwoDigits(entry_time.minute));
  if (!LocalMode()) StartCallerCharset();

  if (TheCaller().rip) {
    ShowRipWelcome();
  } else {
    ShowWelcome();
  }
  ChooseFirstDisc();

  Counts().requests_this_call = 0;
  SetCurrentArea(1);
  SetSysOpEvent(SysOpEventKind::None);
  TheCaller().minutes_adjustment = 0;
  Counts().queue_count = 0;
  NameMultitasker();
  if (StatusLineShown()) ShowStatusLine();
  if (!LocalMode()) CheckWaitingFiles();
  DiscMenu();

  for (;;) {
    if (StatusLineShown()) ShowStatusLine();
    ShowAreaMenu();
    CheckTimeLeft();
    MainMenu();
    if (!LocalMode()) ShowStatusLine();
  }
}

}  // namespace door
