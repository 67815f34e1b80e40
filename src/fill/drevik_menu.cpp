/*
 * Runs the utility's main menu, from start-up to the choice that ends the program. StartDrevik
 * brings up the console and display, fixes the program directory, reads the settings and takes in
 * waiting requests; RunMainMenu then draws, reads one key and runs its action, over and over. The
 * menu picture is a byte string that DecodeScreenImage turns into character and attribute cells,
 * writing them to the video page itself and not through the console calls. The program directory
 * is the one piece of state kept here: SetProgramPath stores it, and ShellFromMenu goes back to it
 * after a shell.
 */
#include "fill/drevik_menu.h"

#include <filesystem>
#include <system_error>

#include "data/config.h"
#include "data/pending_requests.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/shell.h"
#include "fill/cleaning.h"
#include "fill/editing.h"
#include "fill/fill_pass.h"
#include "fill/logos.h"
#include "fill/utility.h"
#include "platform/cp437_glyphs.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/exit_chain.h"
#include "platform/int86.h"
#include "platform/pc_colours.h"
#include "platform/signal_restore.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

namespace PcColour = platform::PcColour;

constexpr int kQuitExitCode = 0;
constexpr std::string_view kDebugArgument = "DEBUG";
// Must stay in capitals, as must kDebugArgument: the text compared with it is put through
// UpperCase first, so a lower-case letter here would never match.
constexpr std::string_view kProgramName = "DREVIK.EXE";
constexpr std::string_view kStartUpTraceCode = "----------------";

// The menu screen's image is decoded from here; the prompt goes below it.
constexpr int kImageRow = 1;
// Counted from 1, like kImageRow. The image opens with kNextRow, so decoding from row 1 puts the
// first visible line on row 2, and each later row starts again at this column.
constexpr int kImageColumn = 2;
// The row just under the box, whose bottom edge is on row 19. A change in the image's height has
// to be matched here and in kPromptRow.
constexpr int kClearedRow = 20;
constexpr int kPromptRow = 22;

// The SHARE check: int 2Fh AX=1000h; AL 0 or 1 means not installed.
constexpr std::uint16_t kShareCheck = 0x1000;
constexpr std::uint8_t kShareNotInstalled = 0x00;
constexpr std::uint8_t kShareNotInstalledMayNotInstall = 0x01;

// An extended key reads as this, then its scan code.
constexpr char kExtendedKeyLead = 0;

struct MenuState {
  std::string program_directory;
};

// Built on the first call and kept until the program ends, so the reference that ProgramDirectory
// hands out stays valid; its text changes if SetProgramPath runs again.
MenuState& State() {
  static MenuState state;
  return state;
}

// ---------------------------------------------------------------------------
// The run-length image of the menu screen.

constexpr std::uint8_t Bg(std::uint8_t colour) { return static_cast<std::uint8_t>(ImageCode::kFirstBackground + colour); }

// The image holds bytes; a glyph as the byte it is.
constexpr std::uint8_t Byte(char glyph) { return static_cast<std::uint8_t>(glyph); }

using namespace ImageCode;
using namespace platform::Glyph;
using namespace platform::PcColour;

constexpr std::uint8_t H = Byte(DoubleHorizontal);
constexpr std::uint8_t V = Byte(DoubleVertical);

// Rows 2-4, columns 16-66: TOLVANE in double lines, letters two columns apart.
//   ═══╦═══  ╔════╗  ╦      ╦  ╦  ╔════╗  ╔╗  ╦  ╔═════
//      ║     ║    ║  ║      ╚╗╔╝  ╠════╣  ║╚╗ ║  ╠═══
//      ╩     ╚════╝  ╚════   ╚╝   ╩    ╩  ╩ ╚═╝  ╚═════
// The box, rows 7-19, columns 25-57, with the items at column 29 of rows 9-17.
// Each row is decoded from column 2.
constexpr std::uint8_t kMenuImage[] = {
    kNextRow,
    // Row 2.
    LightBlue, Bg(Black), kBlanks, 13,
    kRepeat, 2, H, Byte(DoubleDownAndHorizontal), kRepeat, 2, H, kBlanks, 1,
    Byte(DoubleTopLeft), kRepeat, 3, H, Byte(DoubleTopRight), kBlanks, 1,
    Byte(DoubleDownAndHorizontal), kBlanks, 5,
    Byte(DoubleDownAndHorizontal), ' ', ' ', Byte(DoubleDownAndHorizontal), kBlanks, 1,
    Byte(DoubleTopLeft), kRepeat, 3, H, Byte(DoubleTopRight), kBlanks, 1,
    Byte(DoubleTopLeft), Byte(DoubleTopRight), ' ', ' ', Byte(DoubleDownAndHorizontal), kBlanks, 1,
    Byte(DoubleTopLeft), kRepeat, 4, H, kNextRow,
    // Row 3.
    kBlanks, 16, V, kBlanks, 4,
    V, kBlanks, 3, V, kBlanks, 1,
    V, kBlanks, 5,
    Byte(DoubleBottomLeft), Byte(DoubleTopRight), Byte(DoubleTopLeft), Byte(DoubleBottomRight), kBlanks, 1,
    Byte(DoubleVerticalAndRight), kRepeat, 3, H, Byte(DoubleVerticalAndLeft), kBlanks, 1,
    V, Byte(DoubleBottomLeft), Byte(DoubleTopRight), ' ', V, kBlanks, 1,
    Byte(DoubleVerticalAndRight), kRepeat, 2, H, kNextRow,
    // Row 4.
    kBlanks, 16, Byte(DoubleUpAndHorizontal), kBlanks, 4,
    Byte(DoubleBottomLeft), kRepeat, 3, H, Byte(DoubleBottomRight), kBlanks, 1,
    Byte(DoubleBottomLeft), kRepeat, 3, H, kBlanks, 2,
    Byte(DoubleBottomLeft), Byte(DoubleBottomRight), kBlanks, 2,
    Byte(DoubleUpAndHorizontal), kBlanks, 3, Byte(DoubleUpAndHorizontal), kBlanks, 1,
    Byte(DoubleUpAndHorizontal), ' ', Byte(DoubleBottomLeft), H, Byte(DoubleBottomRight), kBlanks, 1,
    Byte(DoubleBottomLeft), kRepeat, 4, H, kNextRow,
    kNextRow, kNextRow,
    // Row 7: the top edge.
    kBlanks, 22, LightCyan, Bg(Blue), Byte(DoubleAcrossTopLeft), kRepeat, 30, Byte(DoubleHorizontal),
    Byte(DoubleAcrossTopRight), kNextRow,
    // Row 8.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 9: A.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 2,
    LightMagenta, '[', White, 'A', LightMagenta, ']', LightGreen, '.', '.', ' ',
    White, 'A', 'd', 'd', ' ', 'L', 'o', 'g', 'o', ' ', 't', 'o', ' ', 'F', 'i', 'l', 'e', 's',
    kBlanks, 4, LightCyan, Bg(Blue), Byte(Vertical), kNextRow,
    // Row 10.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 11: E.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 2,
    LightMagenta, '[', White, 'E', LightMagenta, ']', LightGreen, '.', '.', ' ',
    White, 'E', 'd', 'i', 't', ' ', 'R', 'e', 'q', 'u', 'e', 's', 't', 's',
    kBlanks, 8, LightCyan, Bg(Blue), Byte(Vertical), kNextRow,
    // Row 12.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 13: F.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 2,
    LightMagenta, '[', White, 'F', LightMagenta, ']', LightGreen, '.', '.', ' ',
    White, 'F', 'i', 'l', 'l', ' ', 'R', 'e', 'q', 'u', 'e', 's', 't', 's',
    kBlanks, 8, LightCyan, Bg(Blue), Byte(Vertical), kNextRow,
    // Row 14.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 15: C.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 2,
    LightMagenta, '[', White, 'C', LightMagenta, ']', LightGreen, '.', '.', ' ',
    White, 'C', 'l', 'e', 'a', 'n', ' ', 'R', 'e', 'q', 'u', 'e', 's', 't', 's',
    kBlanks, 7, LightCyan, Bg(Blue), Byte(Vertical), kNextRow,
    // Row 16.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 17: Q.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 2,
    LightMagenta, '[', White, 'Q', LightMagenta, ']', LightGreen, '.', '.', ' ',
    White, 'Q', 'u', 'i', 't',
    kBlanks, 17, LightCyan, Bg(Blue), Byte(Vertical), kNextRow,
    // Row 18.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(Vertical), Bg(Black), kBlanks, 30, Bg(Blue),
    Byte(Vertical), kNextRow,
    // Row 19: the bottom edge.
    Bg(Black), kBlanks, 22, Bg(Blue), Byte(DoubleAcrossBottomLeft), kRepeat, 30, Byte(DoubleHorizontal),
    Byte(DoubleAcrossBottomRight),
};

// ---------------------------------------------------------------------------
// The decoder: each code falls in one class of this table.

enum class ImageStep : std::uint8_t { Foreground, Background, NextRow, Blanks, Repeat, ToggleBlink, Nothing, Character };

// A range of codes with both ends included.
struct CodeClass {
  std::uint8_t first;
  std::uint8_t last;
  ImageStep step;
};

// The ranges are searched from the top and the first match wins, so a new code needs its row ahead
// of any wider range that would also hold it.
constexpr CodeClass kCodeClasses[] = {
    {0, kLastForeground, ImageStep::Foreground},
    {kFirstBackground, kLastBackground, ImageStep::Background},
    {kNextRow, kNextRow, ImageStep::NextRow},
    {kBlanks, kBlanks, ImageStep::Blanks},
    {kRepeat, kRepeat, ImageStep::Repeat},
    {kToggleBlink, kToggleBlink, ImageStep::ToggleBlink},
    {kToggleBlink + 1, kFirstCharacter - 1, ImageStep::Nothing},
    {kFirstCharacter, 0xFF, ImageStep::Character},
};

ImageStep StepFor(std::uint8_t code) {
  for (const CodeClass& c : kCodeClasses) {
    if (code >= c.first && code <= c.last) return c.step;
  }
  // Reached only by a code that falls between the ranges; it is passed over like the codes listed
  // as Nothing.
  return ImageStep::Nothing;
}

constexpr int kPageCells = platform::kScreenColumns * platform::kScreenRows;

// Stores into the text page as memory: cell after cell, rows running on.
class PageWriter {
 public:
  PageWriter(platform::Video& video, int row, int column) : video_(video), left_(column), row_(row) { Restart(); }

  // Counts from the row last started, not from where the writing stopped, so a run that spilled
  // over the right edge does not push the next row down. The row stops at kScreenRows, one past
  // the last, where Restart sets the offset to the end of the page and Store writes nothing.
  void NextRow() {
    if (row_ < platform::kScreenRows) ++row_;
    Restart();
  }
  // Does not clip at the right edge: on an 80-column page, offset 79 is the last cell of the top
  // row and offset 80 the first cell of the next. Cells before the start of the page are counted
  // but not written, so a picture placed partly above it keeps its shape; at the end of the page
  // the run is cut off.
  void Store(std::uint8_t character, std::uint8_t attribute, int count) {
    for (int i = 0; i < count && offset_ < kPageCells; ++i, ++offset_) {
      if (offset_ >= 0) {
        video_.Put(offset_ / platform::kScreenColumns, offset_ % platform::kScreenColumns,
                   platform::Cell{character, attribute});
      }
    }
  }

 private:
  void Restart() {
    // Worked out in the wider type so that a large row cannot overflow before the limit is
    // applied. On an 80-column page, 0-based row 1 and column 1 give offset 81.
    const long long offset = static_cast<long long>(row_) * platform::kScreenColumns + left_;
    offset_ = offset > kPageCells ? kPageCells : static_cast<int>(offset);
  }

  platform::Video& video_;
  int left_;  // 0-based
  int row_;   // 0-based
  int offset_ = 0;
};

// ---------------------------------------------------------------------------
// TOLVN.CFG's reading on the utility's console.

class ConsoleFillScreen final : public door::FillScreen {
 public:
  void ClearScreen() override { dos::ClrScr(); }
  void Write(std::string_view text) override { dos::WriteText(text); }
  void WriteLine(std::string_view text) override { dos::WriteLine(text); }
  void SetTextColour(std::uint8_t colour) override { dos::TextColor(colour); }
  // The fill:: is needed: a plain WaitKey() here would find this member first and call itself
  // without end.
  char WaitKey() override { return fill::WaitKey(); }
};

// Takes either slash as a separator. A path without one comes back whole, and a path that ends in
// one gives an empty name.
std::string FileNamePart(std::string_view path) {
  const std::size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

std::span<const std::uint8_t> MenuScreenImage() { return kMenuImage; }

void DecodeScreenImage(std::span<const std::uint8_t> image, platform::Video& video, int row, int column) {
  PageWriter page(video, row - 1, column - 1);
  // The colours carry over from one code to the next and kNextRow does not reset them. That is why
  // the box rows of the menu image set a black background before their left margin: the row above
  // ended in blue.
  std::uint8_t attribute = platform::Attribute::Normal;
  for (std::size_t i = 0; i < image.size();) {
    const std::uint8_t code = image[i++];
    switch (StepFor(code)) {
      case ImageStep::Foreground:
        attribute = static_cast<std::uint8_t>((attribute & ~platform::Attribute::ForegroundMask) | code);
        break;
      case ImageStep::Background:
        // Keeps the blink bit and the foreground and replaces the rest. Background colour 1
        // becomes 0x10, whatever foreground was set before it, so the two colour codes can come in
        // either order.
        attribute = static_cast<std::uint8_t>((attribute & (platform::Attribute::Blink | platform::Attribute::ForegroundMask)) |
                                              ((code - ImageCode::kFirstBackground) << 4));
        break;
      case ImageStep::NextRow: page.NextRow(); break;
      case ImageStep::Blanks:
        if (i >= image.size()) return;
        // The count byte holds one less than the number of spaces. In the title's first row, 13
        // gives 14 spaces, columns 2 to 15, and the lettering starts at column 16. A count of 0
        // still stores one space.
        page.Store(' ', attribute, image[i++] + 1);
        break;
      case ImageStep::Repeat:
        // Needs both the count and the character; an image that ends inside the pair stops the
        // decoding rather than being read past its end.
        if (i + 1 >= image.size()) return;
        // The count comes first, again one less than the number of cells: 30 draws the 31 cells
        // between the corners of the box. The character is stored as it is, without going through
        // StepFor, so even a byte that would otherwise be a control code can be drawn this way.
        page.Store(image[i + 1], attribute, image[i] + 1);
        i += 2;
        break;
      case ImageStep::ToggleBlink: attribute ^= platform::Attribute::Blink; break;
      case ImageStep::Nothing: break;
      case ImageStep::Character: page.Store(code, attribute, 1); break;
    }
  }
}

// Drops the last separator, except when it is the first character: "/DREVIK.EXE" gives "/", since
// cutting it would leave nothing to name the root. A path without a separator gives an empty
// string.
std::string DirectoryPart(std::string_view program_path) {
  const std::size_t at = program_path.find_last_of("\\/");
  if (at == std::string_view::npos) return {};
  if (at == 0) return std::string(1, program_path[0]);
  return std::string(program_path.substr(0, at));
}

// Has to run before anything changes the current directory, because a relative argv0 is completed
// from it. If that fails, argv0 is used as given. The path counts only when its file name is
// kProgramName in any mix of case; otherwise, and for an empty argv0, the current directory is
// taken.
void SetProgramPath(std::string_view argv0) {
  std::string absolute(argv0);
  if (!argv0.empty()) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(argv0), error);
    if (!error) absolute = path.string();
  }
  State().program_directory = platform::UpperCase(FileNamePart(absolute)) == kProgramName
                                  ? DirectoryPart(absolute)
                                  : platform::DosCurrentDir();
}

const std::string& ProgramDirectory() { return State().program_directory; }

bool ShareInstalled() {
  platform::Registers regs;
  // This also sets AL to 0, so if nothing answers the interrupt and the registers come back
  // unchanged, the result reads as not installed.
  regs.ax = kShareCheck;
  platform::Int86(platform::vec::kMultiplex, regs);
  return regs.al() != kShareNotInstalled && regs.al() != kShareNotInstalledMayNotInstall;
}

// Only a notice: after the key the start goes on, with or without SHARE.
void CheckShare() {
  if (ShareInstalled()) return;
  dos::WriteLine();
  dos::WriteLine("Share not detected. You must have DOS Share loaded for");
  dos::WriteText("Fill Requests to write messages. Press any key to continue...");
  WaitAnyKey();
}

// A failure does not stop the start either. The SysOp sees the error number, the step and the
// path, and the wait for a key keeps the text readable before the menu clears the screen.
void TakeInPendingRequests() {
  const door::PendingRequestsResult moved = door::MovePendingRequests("");
  if (moved.error == 0) return;
  dos::WriteLine();
  dos::WriteLine("Error " + platform::NumberText(moved.error, 1) + " " + moved.doing + " " + moved.path + ".");
  dos::WriteLine("Requests kept in " + std::string(door::kPendingRequestsFileName) + " not added to " +
                 std::string(door::kRequestsFileName) + ".");
  dos::WriteText("Press any key to continue...");
  WaitAnyKey();
}

void StartDrevik(int argc, const char* const* argv) {
  // SIGTERM, SIGHUP and SIGINT end the run with the terminal given back and no
  // work file left; a file-size limit makes a write fail, not end the run.
  platform::InstallEndingSignals();
  dos::StartConsole();
  platform::StartDisplay(platform::DisplaySettingsFromEnvironment(), false);
  dos::DetectMultitasker();
  SetProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  // Only the first argument is looked at, and it must be the whole word, in any case. The tests of
  // argc and of the null pointer come first so that a missing argument is never read.
  SetDebugMode(argc > 1 && argv[1] != nullptr && platform::UpperCase(argv[1]) == kDebugArgument);

  // The console switches take effect once they are read: the reading's own
  // messages are written the default way, straight into video memory.
  ConsoleFillScreen screen;
  door::ReadFillConfig(Settings(), screen);
  dos::SetDirectVideo(Settings().direct_video);
  dos::SetCheckSnow(Settings().check_snow);

  TakeInPendingRequests();
  CheckShare();
  TraceLog(kStartUpTraceCode);
}

void DrawMainMenu() {
  // An action may have left a smaller window or another background. Both are set before ClrScr,
  // which clears the current window in the current background, and GotoXY then counts from the
  // screen's own corner.
  dos::Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  dos::TextBackground(PcColour::Black);
  dos::ClrScr();
  // Must follow ClrScr, which would wipe the picture. It writes to the page without touching the
  // console's cursor or colours, so these are set afterwards for the prompt.
  DecodeScreenImage(MenuScreenImage(), platform::Screen(), kImageRow, kImageColumn);
  dos::TextColor(PcColour::White);
  dos::GotoXY(1, kClearedRow);
  dos::ClrEol();
  dos::GotoXY(1, kPromptRow);
  dos::WriteText("Enter your selection:");
}

// Waits until a key names a choice; other keys are dropped without a redraw. Letters count in
// either case. Without the extra read for extended keys, Page Down (scan code 51h, the code of
// 'Q') would quit and F9 (43h, 'C') would start the cleaning.
MenuChoice ReadMenuChoice() {
  for (;;) {
    const char key = WaitKey();
    if (key == kExtendedKeyLead) {
      WaitKey();  // its scan code, which may equal a letter's code
      continue;
    }
    switch (platform::UpperCaseChar(key)) {
      case ' ': return MenuChoice::Shell;
      case 'A': return MenuChoice::AddLogo;
      case 'C': return MenuChoice::CleanRequests;
      case 'E': return MenuChoice::EditRequests;
      case 'F': return MenuChoice::FillRequests;
      case 'Q': return MenuChoice::Quit;
      default: break;
    }
  }
}

void RunMenuChoice(MenuChoice choice) {
  switch (choice) {
    case MenuChoice::AddLogo: AddLogo(); return;
    case MenuChoice::CleanRequests: CleanRequests(); return;
    case MenuChoice::EditRequests: EditRequests(); return;
    case MenuChoice::FillRequests: RunFillPass(); return;
    case MenuChoice::Shell: ShellFromMenu(); return;
    case MenuChoice::Quit: platform::Halt(kQuitExitCode);
  }
}

// Without a terminal no shell is started, so the early return has no directory to restore. Once a
// shell was tried, the directory is set back whether or not it loaded.
void ShellFromMenu() {
  if (!dos::ShellTerminalPresent()) {
    ShowNoSysOpTerminal("the shell runs");
    return;
  }
  if (dos::ShellToDos(dos::ShellProgram::FillUtility) != 0) dos::WriteLine("Error loading Command.com");
  // Back to the program's own directory, which the shell (a child) cannot have removed.
  (void)platform::DosChangeDir(ProgramDirectory());
}

// The loop has no exit of its own; the Quit choice leaves through platform::Halt. The menu is
// drawn afresh each time round because an action may have written over it.
void RunMainMenu() {
  for (;;) {
    DrawMainMenu();
    RunMenuChoice(ReadMenuChoice());
  }
}

int RunDrevik(int argc, const char* const* argv) {
  StartDrevik(argc, argv);
  RunMainMenu();
}

}  // namespace fill
