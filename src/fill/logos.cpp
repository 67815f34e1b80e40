#include "fill/logos.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "data/config.h"
#include "dos/console.h"
#include "fill/utility.h"
#include "platform/child_process.h"
#include "platform/display.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "platform/pc_colours.h"

namespace fill {
namespace {

// The host path of a configured program, made absolute so that nothing on the
// way can take it for a bare name to look for along PATH.
platform::DosError ProgramHostPath(std::string_view program, std::string& path) {
  if (program.empty()) return platform::DosError::FileNotFound;
  const platform::HostPath resolved = platform::ResolveDosPath(program);
  if (!resolved.ok()) return resolved.error;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(resolved.path, error);
  if (error) return platform::DosError::FileNotFound;
  path = absolute.string();
  return platform::DosError::None;
}

void ShowLogoError(std::string_view file_name) {
  dos::TextColor(platform::PcColour::Yellow);
  dos::WriteLine();
  dos::WriteLine("Error adding logo to " + std::string(file_name) + ".");
  dos::WriteLine("Check Tolvn.cfg for correct command line.");
  dos::WriteLine("Must include path and program name with extension");
  dos::WriteText("Press any key to continue...");
  WaitAnyKey();
  dos::TextColor(platform::PcColour::White);
}

// One pair over the filled directory; a program that cannot be started ends it.
void RunLogoPair(const door::LogoPair& pair, std::string_view filled_dir) {
  const std::string pattern = std::string(filled_dir) + "*." + pair.extension.str();
  platform::DosFindData found;
  for (platform::DosError more = platform::DosFindFirst(pattern, platform::FileAttribute::Normal, found);
       more == platform::DosError::None; more = platform::DosFindNext(found)) {
    if (RunLogoProgram(pair.program.view(), std::string(filled_dir) + found.name) != platform::DosError::None) {
      ShowLogoError(found.name);
      return;
    }
  }
}

}  // namespace

platform::DosError RunLogoProgram(std::string_view program, std::string_view dos_file) {
  std::string path;
  if (const platform::DosError error = ProgramHostPath(program, path); error != platform::DosError::None) {
    return error;
  }
  const std::vector<std::string> args{platform::ResolveDosPath(dos_file).path};
  // The child has the SysOp's terminal to itself while it runs, as the shell has.
  return platform::RunOnConsole(path, args, platform::CurrentEnvironment()).error;
}

void AddLogo() {
  if (!platform::DisplayOnTerminal()) {
    ShowNoSysOpTerminal("logo programs run");
    return;
  }
  dos::ClrScr();
  const door::FillConfig& settings = Settings();
  // The second pair is the last, so a failure in it ends the action.
  for (const door::LogoPair& pair : settings.file_ext) RunLogoPair(pair, settings.filled_dir.view());
}

}  // namespace fill
