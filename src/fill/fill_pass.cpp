#include "fill/fill_pass.h"

namespace fill {

// Placeholder until written.
void RunFillPass() {}

}  // namespace fill
