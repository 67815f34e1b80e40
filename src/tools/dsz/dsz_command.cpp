#include "tools/dsz/dsz_command.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/ascii.h"
#include "platform/child_process.h"
#include "platform/dos_file.h"

namespace dsz {
namespace {

namespace Ascii = platform::Ascii;

constexpr char kListMark = '@';
constexpr char kFlagMark = '-';
constexpr unsigned kHighestPort = 255;
constexpr std::size_t kPortDigits = 3;  // enough for kHighestPort; more cannot be a port

// The DSZ option letters of sz. Crash recovery ("r", given once or twice) is
// lrzsz's --resume. "m" has no lrzsz counterpart and is accepted without
// effect; it must not be passed on, since lrzsz's own -m is a minimum speed.
constexpr char kFlagResume = 'r';
constexpr char kFlagIgnored = 'm';

constexpr const char* kZmodemProgram = "sz";
constexpr const char* kYmodemProgram = "sz";
constexpr const char* kXmodemProgram = "sx";
constexpr const char* kLrzszBinary = "-b";
constexpr const char* kLrzszResume = "--resume";
constexpr const char* kLrzszYmodem = "--ymodem";
// Ends lrzsz's options, so no file name is ever read as one.
constexpr const char* kEndOfOptions = "--";

struct HandshakeName {
  std::string_view name;
  Handshake value;
};
constexpr std::array<HandshakeName, 6> kHandshakes = {{
    {"cts", Handshake::Cts},
    {"both", Handshake::Both},
    {"slow", Handshake::Slow},
    {"on", Handshake::On},
    {"off", Handshake::Off},
    {"none", Handshake::None},
}};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool IsNumber(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port number 0-255 written in decimal digits only.
std::optional<std::uint8_t> PortNumber(std::string_view word) {
  if (!IsNumber(word) || word.size() > kPortDigits) return std::nullopt;
  unsigned value = 0;
  for (const char c : word) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > kHighestPort) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Handshake> HandshakeValue(std::string_view word) {
  for (const HandshakeName& h : kHandshakes) {
    if (SameWord(word, h.name)) return h.value;
  }
  return std::nullopt;
}

bool IsBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

Interpretation Failure(std::string message) {
  Interpretation result;
  result.error = std::move(message);
  return result;
}

// Adds the files one argument names: the argument itself, or the entries of
// the list file it names. An error text when it names none.
std::string AddFiles(const std::string& arg, const ListReader& read_list, std::vector<std::string>& files) {
  if (arg.empty()) return "an empty file name";
  if (arg.front() != kListMark) {
    files.push_back(arg);
    return {};
  }
  const std::string list = arg.substr(1);
  if (list.empty()) return Quoted(arg) + " names no list file";
  std::string read_error;
  const std::optional<std::string> contents = read_list(list, read_error);
  if (!contents) return "list file " + list + " cannot be read: " + read_error;
  const std::vector<std::string> entries = ListFileEntries(*contents);
  if (entries.empty()) return "list file " + list + " names no files";
  files.insert(files.end(), entries.begin(), entries.end());
  return {};
}

}  // namespace

std::vector<std::string> ListFileEntries(std::string_view contents) {
  const std::size_t end_of_text = contents.find(Ascii::Sub);
  if (end_of_text != std::string_view::npos) contents = contents.substr(0, end_of_text);
  std::vector<std::string> entries;
  while (!contents.empty()) {
    const std::size_t line_end = contents.find(Ascii::Lf);
    std::string_view line = contents.substr(0, line_end);
    contents = line_end == std::string_view::npos ? std::string_view() : contents.substr(line_end + 1);
    if (!line.empty() && line.back() == Ascii::Cr) line.remove_suffix(1);
    if (!IsBlankLine(line)) entries.emplace_back(line);
  }
  return entries;
}

std::optional<std::string> ReadListFile(const std::string& path, std::string& error) {
  const platform::DosResult<platform::DosHandle> opened =
      platform::DosOpen(path, static_cast<std::uint8_t>(platform::OpenMode::ReadOnly | platform::OpenMode::DenyNone));
  if (!opened.ok()) {
    error = "DOS error " + std::to_string(platform::Code(opened.error));
    return std::nullopt;
  }
  std::string contents;
  std::array<char, 4096> buffer{};
  for (;;) {
    const platform::DosResult<std::size_t> got = platform::DosRead(opened.value, buffer.data(), buffer.size());
    if (!got.ok()) {
      error = "DOS error " + std::to_string(platform::Code(got.error));
      // Read only: closing it cannot lose anything.
      (void)platform::DosClose(opened.value);
      return std::nullopt;
    }
    if (got.value == 0) break;
    contents.append(buffer.data(), got.value);
  }
  // Read only: closing it cannot lose anything.
  (void)platform::DosClose(opened.value);
  return contents;
}

Interpretation InterpretCommand(const std::vector<std::string>& args, const ListReader& read_list) {
  LrzszRun run;
  std::size_t at = 0;

  // The settings before the command.
  std::string command;
  while (at < args.size() && command.empty()) {
    const std::string& word = args[at++];
    if (SameWord(word, "port")) {
      if (at == args.size()) return Failure("\"port\" needs a port number 0-255");
      const std::optional<std::uint8_t> port = PortNumber(args[at]);
      if (!port) return Failure(Quoted(args[at]) + " is not a port number 0-255");
      run.port = port;
      ++at;
    } else if (SameWord(word, "ha") || SameWord(word, "handshake")) {
      if (at == args.size()) return Failure(Quoted(word) + " needs a value: cts, both, slow, on, off or none");
      const std::optional<Handshake> handshake = HandshakeValue(args[at]);
      if (!handshake) return Failure(Quoted(args[at]) + " is not a handshake: cts, both, slow, on, off or none");
      run.handshake = *handshake;
      ++at;
    } else if (IsNumber(word)) {
      const std::optional<std::uint8_t> port = PortNumber(word);
      if (!port) return Failure(Quoted(word) + " is not a port number 0-255");
      run.port = port;
    } else if (SameWord(word, "sz") || SameWord(word, "sb") || SameWord(word, "sx")) {
      command = word;
    } else {
      return Failure(Quoted(word) + " is not understood (expected port, ha, sz, sb or sx)");
    }
  }
  if (command.empty()) return Failure("no sz, sb or sx command given");

  if (SameWord(command, "sz")) {
    run.protocol = Protocol::Zmodem;
  } else if (SameWord(command, "sb")) {
    run.protocol = Protocol::Ymodem;
  } else {
    run.protocol = Protocol::Xmodem;
  }

  // The command's flags, then its files.
  while (at < args.size() && !args[at].empty() && args[at].front() == kFlagMark) {
    const std::string& flags = args[at];
    if (run.protocol != Protocol::Zmodem) return Failure(command + " takes no options; " + Quoted(flags) + " given");
    if (flags.size() == 1) return Failure(Quoted(flags) + " is not an option of sz");
    for (std::size_t i = 1; i < flags.size(); ++i) {
      if (flags[i] == kFlagResume) {
        run.resume = true;
      } else if (flags[i] != kFlagIgnored) {
        return Failure(Quoted(flags) + " is not an option of sz (known: -m, -r, -rr)");
      }
    }
    ++at;
  }
  for (; at < args.size(); ++at) {
    const std::string error = AddFiles(args[at], read_list, run.files);
    if (!error.empty()) return Failure(command + ": " + error);
  }
  if (run.files.empty()) return Failure(command + ": no files to send");

  switch (run.protocol) {
    case Protocol::Zmodem:
      run.program = kZmodemProgram;
      run.argv = {kZmodemProgram, kLrzszBinary};
      if (run.resume) run.argv.emplace_back(kLrzszResume);
      break;
    case Protocol::Ymodem:
      run.program = kYmodemProgram;
      run.argv = {kYmodemProgram, kLrzszYmodem};
      break;
    case Protocol::Xmodem:
      if (run.files.size() != 1)
        return Failure(command + " sends one file; " + std::to_string(run.files.size()) + " given");
      run.program = kXmodemProgram;
      run.argv = {kXmodemProgram};
      break;
  }
  run.argv.emplace_back(kEndOfOptions);
  run.argv.insert(run.argv.end(), run.files.begin(), run.files.end());

  Interpretation result;
  result.run = std::move(run);
  return result;
}

Interpretation InterpretCommandText(std::string_view text, const ListReader& read_list) {
  return InterpretCommand(platform::SplitCommandLine(text), read_list);
}

}  // namespace dsz
