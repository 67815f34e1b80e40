#include "dos/line_transfer.h"

#include <algorithm>

#include "dos/ansi_console.h"
#include "dos/console.h"
#include "platform/child_process.h"
#include "platform/line_handover.h"
#include "platform/video.h"

namespace dos {
namespace {

LineTransfer RunWithWindow(int com_number, const std::string& program, const std::string& command_line,
                           ChildWindow& window) {
  platform::Video& screen = platform::Screen();
  window.column = std::clamp(screen.cursor_column(), window.left, window.right);
  window.row = std::clamp(screen.cursor_row(), window.top, window.bottom);
  screen.BiosSetCursor(window.row, window.column);

  const platform::HandoverResult ran =
      platform::RunOnComPort(com_number, program, platform::SplitCommandLine(command_line),
                             platform::CurrentEnvironment(), [&window](std::uint8_t c) { PutWindowChar(window, c); });
  LineTransfer result;
  result.error = platform::Code(ran.error);
  if (ran.error == platform::DosError::None) result.exit_code = ran.exit_code;
  result.carrier_lost = ran.carrier_lost;
  return result;
}

}  // namespace

LineTransfer RunOnCallerLine(int com_number, const std::string& program, const std::string& command_line, int left,
                             int top, int right, int bottom, std::uint8_t attribute) {
  if (left < 1 || top < 1 || left > right || top > bottom || right > platform::kScreenColumns ||
      bottom > platform::kScreenRows) {
    LineTransfer result;
    result.error = kBadWindow;
    return result;
  }
  ChildWindow window;
  window.left = left - 1;
  window.top = top - 1;
  window.right = right - 1;
  window.bottom = bottom - 1;
  window.attribute = attribute;
  return RunWithWindow(com_number, program, command_line, window);
}

LineTransfer RunOnCallerLineFullScreen(int com_number, const std::string& program, const std::string& command_line) {
  ChildWindow window;
  window.left = 0;
  window.top = 0;
  window.right = platform::kScreenColumns - 1;
  window.bottom = platform::kScreenRows - 1;
  window.attribute = TextAttr();
  return RunWithWindow(com_number, program, command_line, window);
}

}  // namespace dos
