#include "door/runtime/downloads.h"

namespace door {

// Placeholder bodies until the downloads are written.
void CheckWaitingFiles() {}
void DownloadFilled() {}

}  // namespace door
