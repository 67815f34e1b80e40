#include "fill/drevik_menu.h"

namespace fill {

// Placeholder until the start-up and menu are written.
int RunDrevik(int, const char* const*) { return 1; }

}  // namespace fill
