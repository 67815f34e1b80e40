// Adding logos to filled files.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos_error.h"

namespace fill {

// The menu's A: for each of the two logo pairs, the pair's program is run once
// for every normal file of the pair's extension in the filled directory. A
// program that cannot be started ends its pair with an error notice; a
// failure in the second pair ends the action. The programs run on the SysOp's
// terminal only: without one the SysOp is told so and nothing runs.
void AddLogo();

// Runs a logo program on one file on the SysOp's terminal and waits for it:
// `program` is the configured DOS path (started directly, never looked for
// along PATH) and the one argument is the host path of `dos_file`. Only a
// failure to start counts (6, invalid handle, without a SysOp terminal); the
// program's exit code is not looked at.
platform::DosError RunLogoProgram(std::string_view program, std::string_view dos_file);

}  // namespace fill
