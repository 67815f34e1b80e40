#include "fill/logos.h"

namespace fill {

// Placeholder until written.
void AddLogo() {}

}  // namespace fill
