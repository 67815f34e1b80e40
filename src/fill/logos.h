// Adding logos to filled files.
#pragma once

#include <string_view>

namespace fill {

void AddLogo();

}  // namespace fill
