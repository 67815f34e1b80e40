// The utility's start-up and main menu.
#pragma once

#include <string_view>

namespace fill {

int RunDrevik(int argc, const char* const* argv);

}  // namespace fill
