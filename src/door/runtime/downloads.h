// Downloads of filled requests: the files the SysOp copied for this caller,
// offered one by one and sent by the transfer program the caller picks.
#pragma once

namespace door {

// At the start of a remote call: tells the caller whether files wait and
// offers the download at once.
void CheckWaitingFiles();

// The main menu's D.
void DownloadFilled();

}  // namespace door
