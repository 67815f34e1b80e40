#include "platform/display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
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

// What a terminal that has changed its size is given before it is repainted.
constexpr char kEraseTerminal[] = "\033[0m\033[2J";

// The colours of the line that says the terminal is too small: black on grey.
constexpr std::uint8_t kNoticeAttribute = (PcColour::LightGray << 4) | PcColour::Black;

// A terminal that is not the program's controlling terminal sends no SIGWINCH
// when it changes its size; its size is asked this often instead.
constexpr std::chrono::seconds kSizeCheckInterval{1};

volatile std::sig_atomic_t g_window_changed = 0;

void NoteWindowChange(int) { g_window_changed = 1; }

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

// The line a terminal smaller than the screen shows on its last row: the
// sizes and the screen rows (1-based) it shows.
std::string SmallTerminalNotice(int rows, int columns, int first_row, int last_row) {
  std::string text = "Terminal ";
  AppendNumber(text, columns);
  text += 'x';
  AppendNumber(text, rows);
  text += " is smaller than the ";
  AppendNumber(text, kScreenColumns);
  text += 'x';
  AppendNumber(text, kScreenRows);
  text += " screen";
  if (last_row < first_row) return text;  // no row of it fits
  text += ": rows ";
  AppendNumber(text, first_row);
  text += '-';
  AppendNumber(text, last_row);
  if (columns < kScreenColumns) {
    text += ", columns 1-";
    AppendNumber(text, columns);
  }
  text += " shown";
  return text;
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
      int ready = 0;
      do {
        ready = ::poll(&p, 1, kStalledTerminalMs);
      } while (ready < 0 && errno == EINTR);  // a SIGWINCH while it waits
      if (ready > 0 && (p.revents & POLLOUT) != 0) continue;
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
  // A terminal that sends no SIGWINCH is asked its size again at this time.
  IdleDeadline NextDeadline() const override;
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
  // The terminal's size: followed on SIGWINCH when it is the controlling
  // terminal, asked once every kSizeCheckInterval otherwise.
  bool signals_resize = false;
  bool resize_handler_installed = false;
  struct sigaction previous_winch{};
  std::chrono::steady_clock::time_point next_size_check{};
};

// Never destroyed: the exit step may run after static objects are gone.
Display& State() {
  static Display* const display = new Display;
  return *display;
}

bool TerminalShowing(const Display& d) { return d.kind != ConsoleKind::None && !d.gone && !d.suspended; }

IdleDeadline DisplaySource::NextDeadline() const {
  const Display& d = State();
  if (!TerminalShowing(d) || d.signals_resize) return std::nullopt;
  return d.next_size_check;
}

void ReadTerminalSize(Display& d) {
  winsize size{};
  if (::ioctl(d.output_fd, TIOCGWINSZ, &size) != 0) size = winsize{};
  d.renderer.SetTerminalSize(size.ws_row, size.ws_col);
  d.next_size_check = std::chrono::steady_clock::now() + kSizeCheckInterval;
}

// Takes a new size of the terminal in before a repaint.
void FollowTerminalSize(Display& d) {
  if (g_window_changed != 0) {
    g_window_changed = 0;
    ReadTerminalSize(d);
  } else if (!d.signals_resize && std::chrono::steady_clock::now() >= d.next_size_check) {
    ReadTerminalSize(d);
  }
}

void InstallResizeHandler(Display& d) {
  d.signals_resize = ::tcgetsid(d.output_fd) == ::getsid(0);
  struct sigaction action{};
  action.sa_handler = NoteWindowChange;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  d.resize_handler_installed = ::sigaction(SIGWINCH, &action, &d.previous_winch) == 0;
}

void RemoveResizeHandler(Display& d) {
  if (d.resize_handler_installed) ::sigaction(SIGWINCH, &d.previous_winch, nullptr);
  d.resize_handler_installed = false;
}

void Send(Display& d, std::string_view bytes) {
  switch (WriteAll(d.output_fd, bytes)) {
    case WriteResult::Done: break;
    case WriteResult::Stalled: d.renderer.Invalidate(); break;
    case WriteResult::Gone: d.gone = true; break;
  }
}

void Paint(Display& d) {
  if (!TerminalShowing(d)) return;
  FollowTerminalSize(d);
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
  g_window_changed = 0;
  ReadTerminalSize(d);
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
  RemoveResizeHandler(d);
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
  InstallResizeHandler(d);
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

void TtyRenderer::SetTerminalSize(int rows, int columns) {
  if (rows == rows_ && columns == columns_) return;
  rows_ = rows;
  columns_ = columns;
  resized_ = true;
}

bool TtyRenderer::Fits() const {
  return rows_ <= 0 || columns_ <= 0 || (rows_ >= kScreenRows && columns_ >= kScreenColumns);
}

void TtyRenderer::Render(const Video& video, std::string& out) {
  // What was there before the new size may be left anywhere on the terminal.
  if (resized_ && valid_) {
    out += kEraseTerminal;
    valid_ = false;
  }
  resized_ = false;

  const bool fits = Fits();
  const int shown_rows = fits ? kScreenRows : std::min(rows_ - 1, kScreenRows);
  const int shown_columns = fits ? kScreenColumns : std::min(columns_, kScreenColumns);
  const int cursor_row = video.cursor_row();
  const int first_row = cursor_row < shown_rows || shown_rows == 0 ? 0 : cursor_row - shown_rows + 1;
  if (first_row != first_row_) {
    first_row_ = first_row;
    valid_ = false;
  }
  if (!valid_) {
    terminal_row_ = kUnknown;
    terminal_column_ = kUnknown;
    terminal_attribute_ = kUnknown;
  }

  const int last_column = shown_columns - 1;
  for (int line = 0; line < shown_rows; ++line) {
    const int row = first_row + line;
    auto& sent_row = sent_[static_cast<std::size_t>(row)];
    for (int column = 0; column < shown_columns; ++column) {
      const Cell& cell = video.At(row, column);
      Cell& sent = sent_row[static_cast<std::size_t>(column)];
      if (valid_ && cell == sent) continue;
      MoveTo(line, column, out);
      if (cell.attribute != terminal_attribute_) {
        out += AttributeSgr(cell.attribute);
        terminal_attribute_ = cell.attribute;
      }
      out += Cp437Glyph(cell.character);
      sent = cell;
      // With autowrap off the cursor stays in the last column; where exactly
      // terminals leave it there differs, so the next write moves it first.
      if (column < last_column) {
        terminal_column_ = column + 1;
      } else {
        terminal_row_ = kUnknown;
        terminal_column_ = kUnknown;
      }
    }
  }

  if (!fits && !valid_) {
    std::string notice = SmallTerminalNotice(rows_, columns_, first_row + 1, first_row + shown_rows);
    notice.resize(static_cast<std::size_t>(columns_), ' ');
    MoveTo(rows_ - 1, 0, out);
    out += AttributeSgr(kNoticeAttribute);
    out += notice;
    terminal_attribute_ = kNoticeAttribute;
    terminal_row_ = kUnknown;
    terminal_column_ = kUnknown;
  }
  valid_ = true;
  if (shown_rows > 0) {
    MoveTo(cursor_row - first_row, std::min(video.cursor_column(), last_column), out);
  }
}

}  // namespace platform
