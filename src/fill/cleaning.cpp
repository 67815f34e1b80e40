#include "fill/cleaning.h"

namespace fill {

// Placeholder until written.
void CleanRequests() {}

}  // namespace fill
