// Filling requests disc by disc: the SysOp is asked for each disc that has
// pending requests, each requested file is copied from its area's directory
// into the filled directory, the request is marked filled in REQUESTS.DAT and a
// FilledRecord appended to FILLED.DAT, the file's description may be appended
// to the SFFILENAME listing, and the caller may be sent a message.
#pragma once

#include <string_view>

#include "fill/filled_copy.h"

namespace fill {

// The menu's F: every pending request, disc by disc.
void RunFillPass();

// What CopyRequestedFile did: `copied`, a copy was made now; `filled`, the
// file is in the filled directory after the call (copied now or found there).
struct CopyOutcome {
  bool copied = false;
  bool filled = false;
};

// Copies `file_name` (cut to 12 characters; trailing blanks are not part of the
// host name) from `source_directory` into the filled directory, unless it is
// already there, and shows the copy: its names, its bar, its errors and their
// keys (the copy itself is FilledCopy's). A copy that cannot be completed (fewer bytes written than
// read, a read failure, a source that changed size or vanished during the copy,
// a commit to the disk that fails) leaves no partial file behind; the copy is
// on the disk before it takes the file's name. Not enough free space for the
// file ends the program with exit code 1 after a key, as does free space that
// cannot be read.
CopyOutcome CopyRequestedFile(std::string_view file_name, std::string_view source_directory);

// Appends the entry of `file_name` from the listing named by `area_line`
// (the area line without its security mark: the directory word, then the
// listing path) to SFFILENAME: the entry's line and the continuation lines
// after it that begin with a blank.
void AddListingDescription(std::string_view area_line, std::string_view file_name);

}  // namespace fill
