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

constexpr std::string_view kDoorPrompt = "PROMPT=Type 'EXIT' to return to Tolvane...$_$_$P$g";
constexpr std::string_view kFillReplacedPrompt = "PROMPT=Type 'EXIT' to return to Fill Requests...$_$_$P$g";
constexpr std::string_view kFillAddedPrompt = "PROMPT=Type 'EXIT' to return to Fill Request...$_$_$P$g";

constexpr std::string_view kDefaultInterpreter = "/bin/sh";

std::string_view ReplacementPrompt(ShellProgram program) {
  return program == ShellProgram::Door ? kDoorPrompt : kFillReplacedPrompt;
}

std::string_view AddedPrompt(ShellProgram program) {
  return program == ShellProgram::Door ? kDoorPrompt : kFillAddedPrompt;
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
  result.strings.reserve(strings);
  // Strings are copied whole: on this host PATH and many other values are longer
  // than 128 characters, and a cut one would leave the SysOp a broken shell.
  for (std::size_t i = 0; i < count; ++i) {
    // Only the PROMPT variable itself: another variable whose name ends in
    // PROMPT, or whose value holds "PROMPT=", is the SysOp's and is kept.
    if (environment[i].starts_with(kPromptMarker)) {
      result.strings.emplace_back(ReplacementPrompt(program));
    } else {
      result.strings.emplace_back(environment[i]);
    }
  }
  if (!has_prompt) result.strings.emplace_back(AddedPrompt(program));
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
