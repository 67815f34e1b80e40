// The welcome shown once at start-up, the SysOp's welcome and goodbye screen
// files, and EndCall, the goodbye sequence every end of a call goes through.
#include "door/runtime/screens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/port_layer.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/clock.h"
#include "platform/cp437_glyphs.h"
#include "platform/exit_chain.h"
#include "platform/pc_colours.h"
#include "platform/video.h"

namespace door {
namespace {

namespace Glyph = platform::Glyph;
namespace PcColour = platform::PcColour;

// The box is 79 columns wide: two frame characters around 77 cells.
constexpr int kBoxInside = 77;

constexpr std::string_view kBoxColours = "\033[0;1;36;44m";  // bright cyan on blue
constexpr std::string_view kOnBlue = "\033[44m";
constexpr std::string_view kOnBlack = "\033[40m";
constexpr std::string_view kLetterColour = "\033[37m";  // bright white, bold still on
constexpr std::string_view kFrameColour = "\033[36m";   // bright cyan
constexpr std::string_view kSkipInside = "\033[77C";

// The name in block letters, five rows of cells: '#' a full block, '^' an
// upper half, '_' a lower half, ' ' an empty cell.
constexpr std::array<std::string_view, 5> kLogoLetters = {
    "###########        ###                                             ",
    "     ## _#^^^^^#_   ##   ##     ##   ^^^^^^#_  ##^^^^^#_  _#^^^^^#_",
    "     ## ##     ##   ##   ##     ##   ______##  ##     ##  ##_____##",
    "     ## ##     ##   ##    ^#_ _#^   ##     ##  ##     ##  ##       ",
    "     ## ^#_____#^   ##_     ^#^     ^#_____##  ##     ##  ^#______ ",
};

// The letter rows centred in the box, as half-cell pixels: two per row of cells.
class LogoPixels {
 public:
  LogoPixels() {
    for (std::size_t row = 0; row < kLogoLetters.size(); ++row) {
      const std::string_view letters = kLogoLetters[row];
      const std::size_t left = (kBoxInside - letters.size()) / 2;
      for (std::size_t i = 0; i < letters.size(); ++i) {
        const char c = letters[i];
        pixels_[2 * row][left + i] = c == '#' || c == '^';
        pixels_[2 * row + 1][left + i] = c == '#' || c == '_';
      }
    }
  }

  bool Lit(int pixel_row, int column) const {
    if (pixel_row < 0 || column < 0 || pixel_row >= kPixelRows || column >= kBoxInside) return false;
    return pixels_[static_cast<std::size_t>(pixel_row)][static_cast<std::size_t>(column)];
  }

  char CellGlyph(int row, int column) const {
    const bool top = Lit(2 * row, column), bottom = Lit(2 * row + 1, column);
    if (top && bottom) return Glyph::FullBlock;
    if (top) return Glyph::UpperHalfBlock;
    if (bottom) return Glyph::LowerHalfBlock;
    return ' ';
  }

  // The letters cast a shadow one pixel down and one cell to the right; a cell
  // whose empty half lies in it is drawn on black.
  bool InShadow(int row, int column) const {
    const auto shaded = [&](int pixel_row) {
      return !Lit(pixel_row, column) && Lit(pixel_row - 1, column - 1);
    };
    return shaded(2 * row) || shaded(2 * row + 1);
  }

 private:
  static constexpr int kPixelRows = 2 * static_cast<int>(kLogoLetters.size());
  std::array<std::array<bool, kBoxInside>, kPixelRows> pixels_{};
};

std::string ColourLetterLine(const LogoPixels& logo, int row) {
  std::string line{kOnBlue};
  line += Glyph::Vertical;
  line += kLetterColour;
  bool on_black = false;
  for (int column = 0; column < kBoxInside; ++column) {
    const bool shadow = logo.InShadow(row, column);
    if (shadow != on_black) {
      line += shadow ? kOnBlack : kOnBlue;
      on_black = shadow;
    }
    line += logo.CellGlyph(row, column);
  }
  if (on_black) line += kOnBlue;
  line += kFrameColour;
  line += Glyph::Vertical;
  line += kOnBlack;
  return line;
}

std::string PlainLetterLine(const LogoPixels& logo, int row) {
  std::string line(1, Glyph::Vertical);
  for (int column = 0; column < kBoxInside; ++column) line += logo.CellGlyph(row, column);
  line += Glyph::Vertical;
  return line;
}

std::string HorizontalEdge(char left, char right) {
  std::string line(1, left);
  line.append(kBoxInside, Glyph::DoubleHorizontal);
  line += right;
  return line;
}

constexpr std::string_view kWelcomeTitle = "\033[33C\033[37mTolvane v.99a";
constexpr std::string_view kWelcomeSubtitle = "\033[19CThe Off-Line File Request Door for Spitfire";
constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kGoodbyeTitle = "                                Tolvane v.99a";
constexpr std::string_view kGoodbyeSubtitle = "                   The Off-Line File Request Door for Spitfire";

constexpr int kLinesBeforeTitle = 3;
constexpr int kLinesBeforeKeyPrompt = 5;
constexpr int kGoodbyeLinesBeforeTitle = 2;
constexpr int kGoodbyeLinesAfterTitle = 12;
constexpr std::uint16_t kReturnPauseMs = 800;
constexpr std::size_t kLogSeparatorLength = 40;

void SendLines(int count) {
  for (int i = 0; i < count; ++i) SendText("", /*new_line=*/true);
}

void WriteLocalLines(int count) {
  for (int i = 0; i < count; ++i) WriteLocal("", /*new_line=*/true);
}

// Opens the home directory's screen file `name`; false when it cannot be opened.
bool OpenScreenFile(dos::SharedText& file, const std::string& name) {
  file.Assign(HomeDirectory() + name);
  return file.OpenRead() == 0;
}

// The text screen `base` + "." + the caller's display suffix, else the other one.
bool OpenTextScreen(dos::SharedText& file, std::string_view base) {
  const std::string_view suffix = TheCaller().display_suffix.view();
  const std::string_view other = suffix == "CLR" ? "BBS" : "CLR";
  const std::string stem = std::string(base) + ".";
  return OpenScreenFile(file, stem + std::string(suffix)) || OpenScreenFile(file, stem + std::string(other));
}

void SendRipFile(dos::SharedText& file) {
  while (!file.Eof()) SendRip(file.ReadLine(), /*new_line=*/true);
  file.Close();
}

// While a RIP file is showing the caller keeps the RIP screen and the text
// version goes to the local screen only.
void ShowTextFile(dos::SharedText& file) {
  ClearScreen();
  SetColour(PcColour::White, PcColour::White);
  while (!file.Eof()) {
    const std::string line = file.ReadLine();
    if (RipFileShowing()) {
      WriteLocal(line, /*new_line=*/true);
    } else {
      SendText(line, /*new_line=*/true);
    }
  }
  file.Close();
}

// The SysOp's welcome files after the built-in welcome.
void ShowWelcomeFiles() {
  dos::SharedText rip;
  dos::SharedText text;
  const bool rip_showing = TheCaller().rip && OpenScreenFile(rip, "Welcome.Rip");
  if (rip_showing) SetRipFileShowing(true);
  const bool text_opened = OpenTextScreen(text, "WELCOME");
  if (rip_showing) SendRipFile(rip);
  if (text_opened) ShowTextFile(text);
  SetRipFileShowing(false);
}

void PressAnyKey() {
  SendText(kPressAnyKey);
  PurgeInput();
  GetKey();
  SendText("", /*new_line=*/true);
}

// The goodbye's "Press any key" takes no key; it also gives up after the
// inactivity limit, when the carrier drops or when the caller's time is up, so
// a caller who never presses one does not hold the node. A call that ended
// for inactivity does not wait again.
void WaitForGoodbyeKey() {
  dos::TickTimer timer;
  dos::StartTimerSeconds(timer, static_cast<std::uint32_t>(std::max<std::int32_t>(InactivitySeconds(), 0)));
  while (!KeyWaiting()) {
    if (dos::TimerDone(timer) || !CallerConnected() || MinutesLeft() < 1 || EndedForInactivity()) return;
    SleepUntil(std::min(dos::TimerDeadline(timer), TimeRunsOut()));
  }
}

void SetLocalWindowRows(int bottom) { dos::Window(1, 1, platform::kScreenColumns, bottom); }

// The goodbye: the SysOp's goodbye files, then the return to the board.
void ShowGoodbye() {
  SetLocalWindowRows(platform::kScreenRows - 1);
  const bool rip_caller = TheCaller().rip;

  dos::SharedText rip;
  if (rip_caller && OpenScreenFile(rip, "Goodbye.Rip")) {
    SetRipFileShowing(true);
    ResetRipScreen();
    SendRipFile(rip);
  }
  dos::SharedText text;
  if (OpenTextScreen(text, "GOODBYE")) {
    ShowTextFile(text);
    SendText(kPressAnyKey);
    WaitForGoodbyeKey();
  } else {
    ClearScreen();
  }

  ClearScreen();
  if (rip_caller) ResetRipScreen();
  SetRipFileShowing(false);
  SendLines(kGoodbyeLinesBeforeTitle);
  SetColour(PcColour::White, PcColour::LightGreen);
  SendText(kGoodbyeTitle, /*new_line=*/true);
  SendText(kGoodbyeSubtitle, /*new_line=*/true);
  SendLines(kGoodbyeLinesAfterTitle);
  SetColour(PcColour::White, PcColour::White);
  SendText("Now returning to " + std::string(BoardName()), /*new_line=*/true);
  SendLines(1);
  dos::DelayMs(kReturnPauseMs);
}

void LogExit() {
  const platform::LocalTime now = platform::Now();
  LogActivity(TheCaller().name.str() + " exited Tolvane at " + TwoDigits(now.hour) + ":" + TwoDigits(now.minute));
  LogActivity(std::string(kLogSeparatorLength, '-'));
}

void WritePendingQueue() {
  if (Counts().queue_count > 0) CallWriteRequestQueue(/*announce=*/false);
}

void ReleaseCall() {
  PurgeInput();
  SetLocalWindowRows(platform::kScreenRows);
  ClearScreen();
  if (!LocalMode()) ReleasePort();
}

struct CallEndState {
  bool ending = false;
  bool goodbye = true;  // off for the SysOp's log-off
  std::size_t next_step = 0;
  std::function<void()> work_before_end;
};

CallEndState& EndState() {
  static CallEndState state;
  return state;
}

void RunWorkBeforeEnd() {
  std::function<void()> work = std::exchange(EndState().work_before_end, nullptr);
  if (work) work();
}

void GoodbyeUnlessLoggedOff() {
  if (EndState().goodbye) ShowGoodbye();
}

void RewriteDropFileOfRemoteCall() {
  if (!LocalMode()) RewriteDropFile();
}

// The closing work in its order. A step is counted as begun before it runs, so
// an ending met inside one (which can only come back here) never repeats it.
// The queue is written before today's count: a call stopped between the two
// then leaves requests the caller is not charged for, never a charge for
// requests that were not written.
constexpr void (*kEndSteps[])() = {
    RunWorkBeforeEnd, GoodbyeUnlessLoggedOff, LogExit, WritePendingQueue, StoreCallerRecord,
    RewriteDropFileOfRemoteCall, ReleaseCall,
};

[[noreturn]] void RunEndSteps() {
  CallEndState& state = EndState();
  state.ending = true;
  while (state.next_step < std::size(kEndSteps)) kEndSteps[state.next_step++]();
  platform::Halt(0);
}

}  // namespace

std::vector<std::string> WelcomeLogoLines(bool colour) {
  const LogoPixels logo;
  std::vector<std::string> lines;
  if (colour) {
    const std::string top = std::string(kBoxColours) +
                            HorizontalEdge(Glyph::DoubleAcrossTopLeft, Glyph::DoubleAcrossTopRight) +
                            std::string(kOnBlack);
    const std::string empty =
        std::string(kOnBlue) + Glyph::Vertical + std::string(kSkipInside) + Glyph::Vertical + std::string(kOnBlack);
    lines.push_back(top);
    lines.push_back(empty);
    for (int row = 0; row < static_cast<int>(kLogoLetters.size()); ++row) lines.push_back(ColourLetterLine(logo, row));
    lines.push_back(empty);
    lines.push_back(std::string(kOnBlue) +
                    HorizontalEdge(Glyph::DoubleAcrossBottomLeft, Glyph::DoubleAcrossBottomRight) +
                    std::string(kOnBlack));
  } else {
    lines.push_back(HorizontalEdge(Glyph::DoubleAcrossTopLeft, Glyph::DoubleAcrossTopRight));
    lines.push_back(Glyph::Vertical + std::string(kBoxInside, ' ') + Glyph::Vertical);
    for (int row = 0; row < static_cast<int>(kLogoLetters.size()); ++row) lines.push_back(PlainLetterLine(logo, row));
    lines.push_back(HorizontalEdge(Glyph::DoubleAcrossBottomLeft, Glyph::DoubleAcrossBottomRight));
  }
  return lines;
}

void ShowWelcome() {
  ClearScreen();
  const bool colour = TheCaller().display_suffix == "CLR";
  if (!colour) SetColour(PcColour::White, PcColour::White);
  for (const std::string& line : WelcomeLogoLines(colour)) SendText(line, /*new_line=*/true);
  SendLines(kLinesBeforeTitle);
  SendText(kWelcomeTitle, /*new_line=*/true);
  SendText(kWelcomeSubtitle, /*new_line=*/true);
  SendLines(1);
  SetColour(PcColour::White, PcColour::White);
  SendLines(kLinesBeforeKeyPrompt);
  PressAnyKey();
  ShowWelcomeFiles();
}

void ShowRipWelcome() {
  ResetRipScreen();
  for (const std::string& line : RipWelcomeLines()) SendRip(line, /*new_line=*/true);
  // The SysOp sees the text welcome while the caller has the RIP scene.
  dos::ClrScr();
  for (const std::string& line : WelcomeLogoLines(/*colour=*/true)) WriteLocal(line, /*new_line=*/true);
  WriteLocalLines(kLinesBeforeTitle);
  WriteLocal(kWelcomeTitle, /*new_line=*/true);
  WriteLocal(kWelcomeSubtitle, /*new_line=*/true);
  WriteLocalLines(1);
  dos::TextColor(PcColour::White);
  WriteLocalLines(kLinesBeforeKeyPrompt);
  WriteLocal(kPressAnyKey);
  PurgeInput();
  GetKey();
  WriteLocalLines(1);
  ShowWelcomeFiles();
}

void EndCall() { RunEndSteps(); }

void EndCallHangingUp() {
  SetHangUpOnExit(true);
  EndState().goodbye = false;
  RunEndSteps();
}

bool CallEnding() { return EndState().ending; }

void SetWorkBeforeCallEnd(std::function<void()> work) { EndState().work_before_end = std::move(work); }

}  // namespace door
