#include "dos/line_transfer.h"

namespace dos {

// Placeholder until the line transfer is written: nothing can be started.
LineTransfer RunOnCallerLine(int, const std::string&, const std::string&, int, int, int, int, std::uint8_t) {
  LineTransfer result;
  result.error = 2;
  return result;
}

}  // namespace dos
