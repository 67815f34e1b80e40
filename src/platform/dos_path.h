// DOS paths on the host: backslashes, drive letters through the drive table,
// and case-insensitive resolution of every component.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_error.h"

namespace platform {

// Drive letter (upper case) to host directory. Read from TOLVN_DRIVES
// ("C=/srv/bbs;D=/media/cdrom") on first use.
using DriveTable = std::map<char, std::string>;
DriveTable ParseDriveTable(std::string_view text);
const DriveTable& Drives();
void SetDrives(DriveTable table);  // tests, and a reload after the environment changed

struct [[nodiscard]] HostPath {
  std::string path;                 // the host path to hand to the system
  DosError error = DosError::None;  // PathNotFound for an unmapped drive letter
  bool ok() const { return error == DosError::None; }
};

// Resolves a DOS or host path: "\" becomes "/", "X:" goes through the drive
// table, an absolute host path is taken as it is, a relative one is relative to
// the current directory. Each component loses its DOS blanks (DosNameOnHost),
// and each that exists is found case-insensitively (an exact match first);
// components that do not exist are kept as written, so a file about to be
// created gets the name the program gave it.
HostPath ResolveDosPath(std::string_view dos_path);

// One component of a DOS path as the host names it. Blanks at the end of a
// DOS name's base (before its first ".") and at its end are padding, not part
// of the name: a record's "ONE.ZIP     " and "ONE     .ZIP" are ONE.ZIP. A name
// of blanks only is empty; "." and ".." stay as they are.
std::string DosNameOnHost(std::string_view name);

// DOS wildcard matching of one file name, case-insensitive: "*" matches any
// run of characters, "?" one character, "*.*" every name, and a pattern ending
// in "." (such as "*.") only names without an extension.
bool DosWildcardMatch(std::string_view pattern, std::string_view name);

// A name of one file in a directory: not empty, with no directory part, drive
// or wildcard, so a name read from a record can never reach another directory
// or stand for several files.
bool IsPlainFileName(std::string_view name);

}  // namespace platform
