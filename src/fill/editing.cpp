#include "fill/editing.h"

namespace fill {

// Placeholder until written.
void EditRequests() {}

}  // namespace fill
