#include "platform/display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"
#include "platform/cp437.h"
#include "platform/exit_chain.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/pc_colours.h"
#include "platform/signal_restore.h"
#include "platform/terminal_mode.h"

namespace platform {
namespace {

constexpr int kLastColumn = kScreenColumns - 1;

constexpr int kSgrForeground = 30;
constexpr int kSgrBrightForeground = 90;
constexpr int kSgrBackground = 40;
constexpr int kSgrBlink = 5;
constexpr int kBackgroundShift = 4;
constexpr std::uint8_t kColourMask = 0x07;

// Alternate screen, autowrap off (writing the last column must never scroll),
// normal attributes, cleared; and the way back.
constexpr char kEnterSequence[] = "\033[?1049h\033[?7l\033[0m\033[2J";
constexpr char kLeaveSequence[] = "\033[0m\033[?7h\033[?1049l";

// How long a terminal that does not take output is waited for before the rest
// of a repaint is dropped (it is repainted in full once it takes output again).
constexpr int kStalledTerminalMs = 1000;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

void AppendNumber(std::string& out, int value) {
  char digits[12];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

enum class WriteResult : std::uint8_t { Done, Stalled, Gone };

// Writes everything, waiting a while for a terminal that is momentarily full.
WriteResult WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kStalledTerminalMs) > 0 && (p.revents & POLLOUT) != 0) continue;
      return WriteResult::Stalled;
    }
    return WriteResult::Gone;
  }
  return WriteResult::Done;
}

bool SameTerminal(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

[[noreturn]] void StartFailure(std::string_view setting, std::string_view value, std::string_view why) {
  std::fprintf(stderr, "%.*s=%.*s: %.*s\n", static_cast<int>(setting.size()), setting.data(),
               static_cast<int>(value.size()), value.data(), static_cast<int>(why.size()), why.data());
  Halt(1);
}

class DisplaySource final : public IdleSource {
 public:
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  void BeforeWait() override { RefreshDisplay(); }
  void OnPoll(short) override {}
};

// The display's module state.
struct Display {
  bool started = false;
  DisplaySettings settings;
  ConsoleKind kind = ConsoleKind::None;
  int input_fd = -1;
  int output_fd = -1;
  bool suspended = false;
  bool gone = false;  // the terminal went away: nothing is written to it any more
  termios original{};
  termios raw{};
  int held_slot = -1;  // the terminal held for the signals while it is raw
  TtyRenderer renderer;
  std::string output;
  bool copy_written = false;
  std::uint64_t copied_generation = 0;
  std::string copied_text;
  DisplaySource source;
  ExitProcedure previous_exit = nullptr;
};

// Never destroyed: the exit step may run after static objects are gone.
Display& State() {
  static Display* const display = new Display;
  return *display;
}

bool TerminalShowing(const Display& d) { return d.kind != ConsoleKind::None && !d.gone && !d.suspended; }

void Send(Display& d, std::string_view bytes) {
  switch (WriteAll(d.output_fd, bytes)) {
    case WriteResult::Done: break;
    case WriteResult::Stalled: d.renderer.Invalidate(); break;
    case WriteResult::Gone: d.gone = true; break;
  }
}

void Paint(Display& d) {
  if (!TerminalShowing(d)) return;
  d.output.clear();
  d.renderer.Render(Screen(), d.output);
  if (!d.output.empty()) Send(d, d.output);
}

void CopyIfChanged(Display& d) {
  if (d.settings.screen_copy.empty()) return;
  const Video& screen = Screen();
  if (d.copy_written && screen.generation() == d.copied_generation) return;
  std::string text = ScreenTextOf(screen);
  if (d.copy_written && text == d.copied_text) {
    d.copied_generation = screen.generation();
    return;
  }
  // A failed write is tried again at the next moment, the generation unchanged.
  if (!WriteScreenCopy(d.settings.screen_copy, text)) return;
  d.copy_written = true;
  d.copied_generation = screen.generation();
  d.copied_text = std::move(text);
}

void EnterRawMode(Display& d) {
  ::tcsetattr(d.input_fd, TCSANOW, &d.raw);
  d.held_slot = HoldTerminal({d.input_fd, &d.original, nullptr, d.output_fd, kLeaveSequence});
  Send(d, kEnterSequence);
  d.renderer.Invalidate();
}

void LeaveRawMode(Display& d) {
  ReleaseTerminal(d.held_slot);
  d.held_slot = -1;
  if (!d.gone) Send(d, kLeaveSequence);
  ::tcsetattr(d.input_fd, TCSANOW, &d.original);
}

// After a fatal stop the message on the screen would vanish with the
// alternate screen; it is written again on the terminal's own screen.
void ShowFinalScreen(Display& d) {
  const std::string text = ScreenTextOf(Screen());
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return;
  const std::size_t last = text.find_last_not_of('\n');
  // The terminal is back in its own mode, which turns each line feed into its line end.
  Send(d, text.substr(first, last - first + 1) + "\n");
}

void DisplayExitStep() {
  Display& d = State();
  SetExitProcedure(d.previous_exit);
  Paint(d);
  CopyIfChanged(d);
  if (d.kind != ConsoleKind::None && !d.suspended) {
    LeaveRawMode(d);
    if (HaltCode() != 0 && !d.gone) ShowFinalScreen(d);
  }
}

void OpenTerminal(Display& d, const ConsoleChoice& choice, bool caller_on_stdio) {
  const std::string& value = d.settings.console;
  if (choice.kind == ConsoleKind::Tty) {
    d.input_fd = STDIN_FILENO;
    d.output_fd = STDOUT_FILENO;
  } else {
    const int fd = ::open(choice.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) StartFailure("TOLVN_CONSOLE", value, std::strerror(errno));
    if (::isatty(fd) == 0) StartFailure("TOLVN_CONSOLE", value, "not a terminal");
    if (caller_on_stdio && (SameTerminal(fd, STDIN_FILENO) || SameTerminal(fd, STDOUT_FILENO))) {
      StartFailure("TOLVN_CONSOLE", value, "this terminal carries the caller");
    }
    d.input_fd = fd;
    d.output_fd = fd;
  }
  if (::tcgetattr(d.input_fd, &d.original) != 0) StartFailure("TOLVN_CONSOLE", value, std::strerror(errno));
  d.raw = RawTerminalMode(d.original);
  d.kind = choice.kind;
  EnterRawMode(d);
}

}  // namespace

DisplaySettings DisplaySettingsFromEnvironment() {
  auto get = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  return DisplaySettings{get("TOLVN_CONSOLE"), get("TOLVN_SCREEN"), get("TOLVN_KEYS")};
}

ConsoleChoice ChooseConsole(std::string_view setting, bool stdin_is_tty, bool stdout_is_tty, bool caller_on_stdio) {
  const bool terminal = stdin_is_tty && stdout_is_tty;
  if (setting.empty()) {
    return ConsoleChoice{terminal && !caller_on_stdio ? ConsoleKind::Tty : ConsoleKind::None, {}, {}};
  }
  if (EqualsIgnoringCase(setting, "none")) return ConsoleChoice{};
  if (EqualsIgnoringCase(setting, "tty")) {
    if (caller_on_stdio) return ConsoleChoice{ConsoleKind::None, {}, "standard input and output carry the caller"};
    if (!terminal) return ConsoleChoice{ConsoleKind::None, {}, "standard input and output are not a terminal"};
    return ConsoleChoice{ConsoleKind::Tty, {}, {}};
  }
  return ConsoleChoice{ConsoleKind::Path, std::string(setting), {}};
}

void StartDisplay(const DisplaySettings& settings, bool caller_on_stdio) {
  Display& d = State();
  if (d.started) return;
  d.started = true;
  d.settings = settings;

  const ConsoleChoice choice =
      ChooseConsole(settings.console, ::isatty(STDIN_FILENO) != 0, ::isatty(STDOUT_FILENO) != 0, caller_on_stdio);
  if (!choice.error.empty()) StartFailure("TOLVN_CONSOLE", settings.console, choice.error);
  if (!settings.screen_copy.empty() && !WriteScreenCopy(settings.screen_copy, ScreenText())) {
    StartFailure("TOLVN_SCREEN", settings.screen_copy, "cannot be written");
  }

  d.previous_exit = CurrentExitProcedure();
  SetExitProcedure(DisplayExitStep);
  if (choice.kind != ConsoleKind::None) OpenTerminal(d, choice, caller_on_stdio);
  StartKeyboard(d.kind != ConsoleKind::None ? d.input_fd : -1, settings.keys_fifo);
  AddIdleSource(&d.source);
  RefreshDisplay();
}

bool DisplayOnTerminal() {
  const Display& d = State();
  return d.kind != ConsoleKind::None && !d.gone;
}

ChildResult RunOnConsole(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  Display& d = State();
  if (!TerminalShowing(d)) return {DosError::InvalidHandle, 0};
  const ChildTerminal terminal{d.input_fd, d.output_fd};
  SuspendDisplay();
  const ChildResult result = RunChildOnTerminal(terminal, program, args, env);
  ResumeDisplay();
  return result;
}

void RefreshDisplay() {
  Display& d = State();
  if (!d.started) return;
  Paint(d);
  CopyIfChanged(d);
}

void SuspendDisplay() {
  Display& d = State();
  if (d.kind == ConsoleKind::None || d.suspended) return;
  CopyIfChanged(d);
  StopKeyboard();
  LeaveRawMode(d);
  d.suspended = true;
}

void ResumeDisplay() {
  Display& d = State();
  if (!d.suspended) return;
  d.suspended = false;
  EnterRawMode(d);
  StartKeyboard(d.input_fd, d.settings.keys_fifo);
  RefreshDisplay();
}

void DisplayBell() {
  Display& d = State();
  if (TerminalShowing(d)) Send(d, std::string_view(&Ascii::Bel, 1));
}

std::string ScreenTextOf(const Video& video) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kScreenRows * (kScreenColumns + 1)));
  for (int row = 0; row < kScreenRows; ++row) {
    int end = kScreenColumns;
    while (end > 0 && Cp437Glyph(video.At(row, end - 1).character) == " ") --end;
    for (int column = 0; column < end; ++column) text += Cp437Glyph(video.At(row, column).character);
    text += '\n';
  }
  return text;
}

std::string ScreenText() { return ScreenTextOf(Screen()); }

bool WriteScreenCopy(const std::string& path, std::string_view text) {
  // The permissions a plain create would give, so another account can watch the node.
  static const mode_t kMode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text) == WriteResult::Done && ::fchmod(fd, kMode) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string AttributeSgr(std::uint8_t attribute) {
  const int foreground = ((attribute & Attribute::Intensity) != 0 ? kSgrBrightForeground : kSgrForeground) +
                         kPcAnsiColourSwap[attribute & kColourMask];
  const int background = kSgrBackground + kPcAnsiColourSwap[(attribute >> kBackgroundShift) & kColourMask];
  std::string sgr = "\033[0;";
  AppendNumber(sgr, foreground);
  sgr += ';';
  AppendNumber(sgr, background);
  if ((attribute & Attribute::Blink) != 0) {
    sgr += ';';
    AppendNumber(sgr, kSgrBlink);
  }
  sgr += 'm';
  return sgr;
}

void TtyRenderer::MoveTo(int row, int column, std::string& out) {
  if (row == terminal_row_ && column == terminal_column_) return;
  out += "\033[";
  AppendNumber(out, row + 1);
  out += ';';
  AppendNumber(out, column + 1);
  out += 'H';
  terminal_row_ = row;
  terminal_column_ = column;
}

void TtyRenderer::Render(const Video& video, std::string& out) {
  if (!valid_) {
    terminal_row_ = kUnknown;
    terminal_column_ = kUnknown;
    terminal_attribute_ = kUnknown;
  }
  for (int row = 0; row < kScreenRows; ++row) {
    auto& sent_row = sent_[static_cast<std::size_t>(row)];
    for (int column = 0; column < kScreenColumns; ++column) {
      const Cell& cell = video.At(row, column);
      Cell& sent = sent_row[static_cast<std::size_t>(column)];
      if (valid_ && cell == sent) continue;
      MoveTo(row, column, out);
      if (cell.attribute != terminal_attribute_) {
        out += AttributeSgr(cell.attribute);
        terminal_attribute_ = cell.attribute;
      }
      out += Cp437Glyph(cell.character);
      sent = cell;
      // With autowrap off the cursor stays in the last column; where exactly
      // terminals leave it there differs, so the next write moves it first.
      if (column < kLastColumn) {
        terminal_column_ = column + 1;
      } else {
        terminal_row_ = kUnknown;
        terminal_column_ = kUnknown;
      }
    }
  }
  valid_ = true;
  MoveTo(video.cursor_row(), video.cursor_column(), out);
}

}  // namespace platform
