// The files of a home directory of the system, by name, and whether a filled
// directory is one: the cleaning never erases them and the fill pass never
// fills a request with them.
#pragma once

#include <string>
#include <string_view>

namespace fill {

// TOLVN.CFG, a disc file (DISC<n>.CFG), a record file, a record file's work
// file or the requests a call kept for later: a directory that holds one is a
// home directory of the system. Letters in either case.
bool IsHomeFileName(std::string_view name);
// A home file, or another file the programs write or run from (their logs and
// the programs themselves).
bool IsOwnFileName(std::string_view name);
// Why `filled_directory` (a DOS path ending in its separator) is no place for
// filled files: it is the home directory itself (whatever the spelling or the
// links that lead to it), or it holds the files of a home, as a FILLEDDIR set
// by mistake to some home directory would. Empty when it is not.
std::string HomeLikeFilledDir(const std::string& filled_directory);

}  // namespace fill
