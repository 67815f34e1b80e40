#include "door/core/discs.h"

#include <initializer_list>

#include "data/config.h"
#include "data/disc_files.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/dos_file.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"
#include "platform/video.h"

namespace door {
namespace {

namespace PcColour = platform::PcColour;

constexpr std::uint16_t kFatalPauseMs = 1200;
// The disc menu pauses after every 22 lines, the area menu after every 23.
constexpr int kDiscMenuPageLines = 22;
constexpr int kAreaMenuPageLines = 23;
// Line 2 of DISC<n>.CFG is read as a number from its first 6 characters when
// the first disc is chosen.
constexpr std::size_t kFirstDiscLevelLength = 6;

struct DiscState {
  std::uint8_t disc = 0;
  std::string text;
};

DiscState& State() {
  static DiscState state;
  return state;
}

void RefreshDiscText() { State().text = std::to_string(State().disc); }

std::int32_t CallerLevel() { return platform::ReadNumber(TheCaller().security_level.view()); }

std::string_view OtherSuffix(std::string_view suffix) { return suffix == "CLR" ? "BBS" : "CLR"; }

// The host path of a screen file in the home directory, or empty when it
// cannot be opened.
std::string FindScreenFile(const std::string& name) {
  dos::SharedText file;
  file.Assign(HomeDirectory() + name);
  if (file.OpenRead() != 0) return {};
  std::string host_path = platform::DosHandlePath(file.handle());
  file.Close();
  return host_path;
}

// The first of `names` that exists.
std::string FindFirstScreenFile(std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    std::string found = FindScreenFile(name);
    if (!found.empty()) return found;
  }
  return {};
}

// Waits for Enter or Q at a menu pause; a SysOp interruption ends the wait as
// well. Returns the key upper-cased (0 for the interruption).
char WaitForPauseAnswer() {
  for (;;) {
    WaitForKey();
    const char key = platform::UpperCaseChar(GetKey());
    if (key == Key::Enter || key == 'Q') return key;
    if (SysOpEvent() == SysOpEventKind::Interrupted) return 0;
  }
}

void SendScreenLine(const std::string& line, bool local_only) {
  if (local_only) {
    WriteLocal(line, true);
  } else {
    SendText(line, true);
  }
}

void SendRipFile(const std::string& path) {
  dos::SharedText rip;
  rip.Assign(path);
  if (rip.OpenRead() != 0) return;
  while (!rip.Eof()) SendRip(rip.ReadLine(kAreaLineLength), true);
  rip.Close();
}

// Opens a text part found a moment ago; one that has gone since is as missing.
bool OpenScreenFile(dos::SharedText& file, const std::string& path) {
  file.Assign(path);
  return file.OpenRead() == 0;
}

// Line 2 of DISC<n>.CFG read as a number; a missing file is fatal. Blanks
// after the number are not part of it: read with them, "50 " would be 0 and
// open the disc to every caller.
std::int32_t ReadDiscLevel(int disc, std::size_t max_chars) {
  dos::SharedText file;
  file.Assign(HomeDirectory() + DiscFileName(disc));
  if (file.OpenRead() != 0) HaltForMissingDiscFile(disc);
  file.ReadLine(kAreaLineLength);
  const std::string level = file.ReadLine(max_chars);
  file.Close();
  const auto last = level.find_last_not_of(' ');
  return platform::ReadNumber(std::string_view(level).substr(0, last == std::string::npos ? 0 : last + 1));
}

[[noreturn]] void HaltForMissingDiscMenu() {
  const std::string name = "DISCMENU." + TheCaller().display_suffix.str();
  HaltForMissingFile(name + " not found. Halting Tolvane!", name + " not found.", "Disc menu not found.");
}

[[noreturn]] void HaltForMissingAreaMenu(std::string_view disc_text) {
  const std::string message =
      "MENU" + std::string(disc_text) + "." + TheCaller().display_suffix.str() + " not found.";
  HaltForMissingFile(message, message, "The menu for this disc was not found.");
}

// Shows the disc menu's text part; false when the caller chose Q at a pause.
bool ShowDiscMenuText(dos::SharedText& text, bool local_only) {
  int count = 0;
  while (!text.Eof()) {
    SendScreenLine(text.ReadLine(kAreaLineLength), local_only);
    if (++count < kDiscMenuPageLines) continue;
    PurgeInput();
    count = 0;
    SendText("Press enter to continue or <Q>uit:");
    const char answer = WaitForPauseAnswer();
    SetSysOpEvent(SysOpEventKind::None);
    SendText("", true);
    if (answer == 'Q') return false;
    SendText("", true);
  }
  return true;
}

// Shows an area menu's text part; false when the caller chose Q at a pause.
bool ShowAreaMenuText(dos::SharedText& text, bool local_only) {
  int count = 0;
  while (!text.Eof()) {
    SendScreenLine(text.ReadLine(kAreaLineLength), local_only);
    if (++count < kAreaMenuPageLines) continue;
    SendText("Press enter to continue, <Q>uit:");
    const char answer = WaitForPauseAnswer();
    SetSysOpEvent(SysOpEventKind::None);
    SendText("", true);
    SendText("", true);
    if (answer == 'Q') return false;
    count = 0;
  }
  return true;
}

// Reads keys with GetDigitKey, checking the time left before each, until
// `accepts` takes one; nothing when a SysOp interruption ends the wait first.
template <class Accepts>
std::optional<char> WaitForDigitKey(Accepts accepts) {
  for (;;) {
    CheckTimeLeft();
    WaitForKey();
    const char key = GetDigitKey();
    if (accepts(key)) return key;
    if (SysOpEvent() == SysOpEventKind::Interrupted) return std::nullopt;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void EraseLastEcho() { SendText("\b \b"); }

}  // namespace

std::uint8_t CurrentDisc() { return State().disc; }

void SetCurrentDisc(std::uint8_t disc) {
  State().disc = disc;
  RefreshDiscText();
}

const std::string& CurrentDiscText() { return State().text; }

ScreenFiles FindDiscMenuFiles() {
  const Caller& caller = TheCaller();
  const std::string level = caller.security_level.str();
  const std::string suffix = caller.display_suffix.str();
  const std::string other(OtherSuffix(suffix));
  ScreenFiles files;
  if (caller.rip) files.rip = FindFirstScreenFile({"DISC" + level + ".Rip", "DISCMENU.Rip"});
  files.text = FindFirstScreenFile(
      {"DISC" + level + "." + suffix, "DISC" + level + "." + other, "DISCMENU." + suffix, "DISCMENU." + other});
  return files;
}

ScreenFiles FindAreaMenuFiles(std::string_view disc_text) {
  const Caller& caller = TheCaller();
  const std::string disc(disc_text);
  const std::string first = "M" + disc + "_" + caller.security_level.str() + ".";
  const std::string suffix = caller.display_suffix.str();
  const std::string other(OtherSuffix(suffix));
  ScreenFiles files;
  files.text = FindFirstScreenFile({first + suffix, first + other});
  // The disc-wide RIP menu stands in only for an area menu that has no
  // first-choice text part either.
  if (caller.rip) {
    files.rip = FindScreenFile(first + "RIP");
    if (files.rip.empty() && files.text.empty()) files.rip = FindScreenFile("MENU" + disc + ".RIP");
  }
  if (files.text.empty()) files.text = FindFirstScreenFile({"MENU" + disc + "." + suffix, "MENU" + disc + "." + other});
  return files;
}

void ChooseFirstDisc() {
  const std::int32_t level = CallerLevel();
  for (int disc = 1; disc <= TheDoorConfig().number_of_discs; ++disc) {
    if (level >= ReadDiscLevel(disc, kFirstDiscLevelLength)) {
      SetCurrentDisc(static_cast<std::uint8_t>(disc));
      return;
    }
  }
  LogActivity("Security level too low to view any disc.");
  EndCall();
}

void DiscMenu() {
  const ScreenFiles files = FindDiscMenuFiles();
  dos::SharedText text;
  if (files.text.empty() || !OpenScreenFile(text, files.text)) HaltForMissingDiscMenu();
  const bool rip_part = !files.rip.empty();
  SetRipFileShowing(rip_part);

  dos::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  ClearScreen();
  if (TheCaller().rip && !rip_part) {
    ResetRipScreen();
    ShowRipNumberPad();
  }
  if (!LocalMode() || TheDoorConfig().debug) ShowStatusLine();
  SetColour(PcColour::White, PcColour::White);

  if (!ShowDiscMenuText(text, rip_part)) {
    text.Close();
    SetRipFileShowing(false);
    return;
  }
  text.Close();
  if (rip_part) {
    ResetRipScreen();
    SendRipFile(files.rip);
  }
  SendText("", true);

  const int discs = TheDoorConfig().number_of_discs;
  int disc = 0;
  for (;;) {
    SetColour(PcColour::White, PcColour::White);
    MoveCursor(1, dos::WhereY());
    PurgeInput();
    CheckTimeLeft();
    SendText("Enter disc number [1.." + NumberText(discs, 1) + "] or <Q>uit: ");
    const std::optional<int> typed = ReadDiscNumber();
    if (!typed) return;
    if (*typed >= 1 && *typed <= discs) {
      disc = *typed;
      break;
    }
  }
  if (CallerLevel() >= ReadDiscLevel(disc, kAreaLineLength)) SetCurrentDisc(static_cast<std::uint8_t>(disc));
  SetRipFileShowing(false);
}

std::optional<int> ReadDiscNumber() {
  const auto interrupted = [] {
    SetSysOpEvent(SysOpEventKind::None);
    SetRipFileShowing(false);
  };
  std::string entry;
  for (;;) {
    if (entry.empty()) {
      const std::optional<char> first =
          WaitForDigitKey([](char c) { return IsDigit(c) || platform::UpperCaseChar(c) == 'Q'; });
      if (!first) {
        interrupted();
        return std::nullopt;
      }
      if (platform::UpperCaseChar(*first) == 'Q') {
        NormalLocalColours();
        SetRipFileShowing(false);
        return std::nullopt;
      }
      entry.assign(1, *first);
    }
    const std::optional<char> next =
        WaitForDigitKey([](char c) { return c == Key::Backspace || c == Key::Enter || IsDigit(c); });
    if (!next) {
      interrupted();
      return std::nullopt;
    }
    if (*next == Key::Backspace) {
      EraseLastEcho();
      entry.clear();
      continue;
    }
    if (*next == Key::Enter) break;
    entry.push_back(*next);
    // A third key completes the two digits and is dropped, unless it takes
    // the second digit back.
    if (GetKeyNoEcho() != Key::Backspace) break;
    EraseLastEcho();
    entry.resize(1);
  }
  SendText("", true);
  return platform::ReadNumber(entry);
}

void ShowAreaMenu() {
  RefreshDiscText();
  SetRipFileShowing(false);
  const std::string disc_text = CurrentDiscText();
  const ScreenFiles files = FindAreaMenuFiles(disc_text);
  dos::SharedText text;
  if (files.text.empty() || !OpenScreenFile(text, files.text)) HaltForMissingAreaMenu(disc_text);
  const bool rip_part = !files.rip.empty();
  SetRipFileShowing(rip_part);

  ClearScreen();
  if (TheCaller().rip) ResetRipScreen();
  if (TheCaller().rip && !rip_part && ControlPanels()) ShowRipControlPanel();
  SetColour(PcColour::White, PcColour::White);
  if (rip_part) SendRipFile(files.rip);

  if (!ShowAreaMenuText(text, rip_part)) {
    text.Close();
    SetRipFileShowing(false);
    return;
  }
  text.Close();
}

void HaltForMissingFile(std::string_view local_message, std::string_view log_text, std::string_view caller_text) {
  WriteLocal("", true);
  WriteLocal(local_message, true);
  LogError(log_text);
  SetLocalEcho(false);
  SendText("", true);
  SendText(caller_text, true);
  SendText("Returning to " + std::string(BoardName()), true);
  SetLocalEcho(true);
  NormalLocalColours();
  dos::DelayMs(kFatalPauseMs);
  EndCall();
}

void HaltForMissingDiscFile(int disc, bool log_with_stop) {
  const std::string name = DiscFileName(disc);
  HaltForMissingFile(name + " not found. Halting Tolvane!", name + " not found" + (log_with_stop ? "." : ""),
                     "Necessary data file not found.");
}

}  // namespace door
