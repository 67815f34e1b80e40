// Cleaning the record files and the filled directory.
#pragma once

#include <string_view>

namespace fill {

void CleanRequests();

}  // namespace fill
