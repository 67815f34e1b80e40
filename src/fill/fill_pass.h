// Filling requests disc by disc.
#pragma once

#include <string_view>

namespace fill {

// The menu's F: every pending request, disc by disc.
void RunFillPass();

}  // namespace fill
