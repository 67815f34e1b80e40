// The SysOp's status area (rows 1-2 of the local screen), the SysOp keys
// taken inside every key wait, and the chat.
#pragma once

#include <cstdint>

namespace door {

void ShowStatusLine();
// Called by the key waits with the scan code of an extended local key.
void HandleSysOpKey(std::uint8_t scan_code);
void ChatMode();

// The queue writer Alt+W and EndCall call; installed by the request queue once
// it exists (nothing is written until then).
using WriteQueueProcedure = void (*)(bool announce);
void SetWriteRequestQueue(WriteQueueProcedure procedure);
void CallWriteRequestQueue(bool announce);

}  // namespace door
