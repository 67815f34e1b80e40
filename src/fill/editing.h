// Editing requests by hand.
#pragma once

#include <string_view>

namespace fill {

void EditRequests();

}  // namespace fill
