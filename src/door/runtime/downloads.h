// Downloads of filled requests: the files the SysOp copied for this caller,
// offered one by one and sent by the transfer program the caller picks.
//
// FILLED.DAT changes only when the offers and the transfer are over, and only
// in the file-name fields of this caller's records: "DOWNLOADED" for each file
// sent and each file the caller chose to drop. A transfer that fails, is
// cancelled or loses the line marks nothing downloaded, so the same files are
// offered on the next call.
//
// The recording never writes into a file that is no longer FILLED.DAT (the
// filling utility cleans by renaming a new file over it): each record is
// written with its bytes locked, after checking under the lock that the open
// file is still the one the name points to; when it is not, the name is opened
// again. A record is written only where it still holds the caller's name and
// the file name it had when it was offered; otherwise the caller's record of
// that file is looked for again by those two names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dos/line_transfer.h"

namespace door {

// At the start of a remote call: tells the caller whether files wait and
// offers the download at once.
void CheckWaitingFiles();

// The main menu's D.
void DownloadFilled();

// The rectangle of the local screen (1-based columns and rows) that shows a
// transfer program's messages, and their colour.
struct TransferWindow {
  int left = 1, top = 1, right = 80, bottom = 25;
  std::uint8_t attribute = 0;
  friend bool operator==(const TransferWindow&, const TransferWindow&) = default;
};

// Runs a transfer program on the caller's line.
using TransferRunner = std::function<dos::LineTransfer(const std::string& program, const std::string& command_line,
                                                       const TransferWindow& window)>;
// An empty runner puts back the default: dos::RunOnCallerLine on the caller's
// COM port.
void SetTransferRunner(TransferRunner runner);

}  // namespace door
