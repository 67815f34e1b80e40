#include "dos/shell.h"

#include <string>
#include <string_view>

#include "dos/console.h"
#include "platform/child_process.h"
#include "platform/display.h"

namespace dos {
namespace {

constexpr std::string_view kPromptMarker = "PROMPT=";
// The block is sized at 128 bytes a string, as DOS sizes it.
constexpr std::size_t kBytesPerString = 128;
constexpr std::size_t kParagraphBytes = 16;

// How to come back, as each program's prompt tells it.
constexpr std::string_view kDoorReminder = "Type 'EXIT' to return to Tolvane...";
constexpr std::string_view kFillReplacedReminder = "Type 'EXIT' to return to Fill Requests...";
constexpr std::string_view kFillAddedReminder = "Type 'EXIT' to return to Fill Request...";

// The DOS prompt: the reminder, an empty line, the current directory and ">".
constexpr std::string_view kDosPromptTail = "$_$_$P$g";
// A host shell's prompt (sh and bash read no PROMPT): the same lines, with the
// current directory from $PWD, which the shell expands each time it prompts.
constexpr std::string_view kHostPromptMarker = "PS1=";
constexpr std::string_view kHostPromptTail = "\n\n$PWD> ";

constexpr std::string_view kDefaultInterpreter = "/bin/sh";

// The reminder that replaces a prompt the environment has, and the one added
// when it has none.
std::string_view ReplacementReminder(ShellProgram program) {
  return program == ShellProgram::Door ? kDoorReminder : kFillReplacedReminder;
}
std::string_view AddedReminder(ShellProgram program) {
  return program == ShellProgram::Door ? kDoorReminder : kFillAddedReminder;
}

std::string DosPrompt(std::string_view reminder) {
  return std::string(kPromptMarker) + std::string(reminder) + std::string(kDosPromptTail);
}
std::string HostPrompt(std::string_view reminder) {
  return std::string(kHostPromptMarker) + std::string(reminder) + std::string(kHostPromptTail);
}

// The value of NAME in `environment`; empty when it is not there.
std::string ValueOf(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& s : environment) {
    if (s.size() > name.size() && s.starts_with(name) && s[name.size()] == '=') return s.substr(name.size() + 1);
  }
  return {};
}

std::string CommandInterpreter(const std::vector<std::string>& environment) {
  for (std::string_view name : {"COMSPEC", "SHELL"}) {
    std::string value = ValueOf(environment, name);
    if (!value.empty()) return value;
  }
  return std::string(kDefaultInterpreter);
}

}  // namespace

ShellEnvironment BuildShellEnvironment(const std::vector<std::string>& environment, ShellProgram program) {
  // An empty string ends a DOS environment; nothing after it belongs to it.
  std::size_t count = 0;
  bool has_prompt = false;
  for (; count < environment.size() && !environment[count].empty(); ++count) {
    if (!has_prompt && environment[count].starts_with(kPromptMarker)) has_prompt = true;
  }
  const std::size_t strings = count + (has_prompt ? 0 : 1);
  const std::size_t paragraphs = strings * kBytesPerString / kParagraphBytes + 1;

  ShellEnvironment result;
  result.paragraphs = paragraphs > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(paragraphs);
  result.strings.reserve(strings + 1);
  bool has_host_prompt = false;
  // Strings are copied whole: on this host PATH and many other values are longer
  // than 128 characters, and a cut one would leave the SysOp a broken shell.
  for (std::size_t i = 0; i < count; ++i) {
    // Only the PROMPT variable itself: another variable whose name ends in
    // PROMPT, or whose value holds "PROMPT=", is the SysOp's and is kept.
    if (environment[i].starts_with(kPromptMarker)) {
      result.strings.push_back(DosPrompt(ReplacementReminder(program)));
    } else if (environment[i].starts_with(kHostPromptMarker)) {
      result.strings.push_back(HostPrompt(ReplacementReminder(program)));
      has_host_prompt = true;
    } else {
      result.strings.emplace_back(environment[i]);
    }
  }
  if (!has_prompt) result.strings.push_back(DosPrompt(AddedReminder(program)));
  if (!has_host_prompt) result.strings.push_back(HostPrompt(AddedReminder(program)));
  return result;
}

bool ShellTerminalPresent() { return platform::DisplayOnTerminal(); }

// The copy is handed to the child directly, so the program's own environment
// is never changed. Host memory holds any environment, so the copy cannot fail
// to be made, and there is no DOS block to give back: the allocation and
// release failures of the PC have nothing to stand for here.
std::uint16_t ShellToDos(ShellProgram program) {
  if (!ShellTerminalPresent()) return platform::Code(platform::DosError::InvalidHandle);
  const std::vector<std::string> environment = platform::CurrentEnvironment();
  const ShellEnvironment copy = BuildShellEnvironment(environment, program);
  ClrScr();
  ClrScr();
  const platform::ChildResult result = platform::RunOnConsole(CommandInterpreter(environment), {}, copy.strings);
  return platform::Code(result.error);
}

}  // namespace dos
