#include "platform/dos_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr char kDosSeparator = '\\';
constexpr char kHostSeparator = '/';
constexpr char kDriveMark = ':';
constexpr char kDriveEntrySeparator = ';';
constexpr char kDriveAssign = '=';
constexpr const char* kDrivesVariable = "TOLVN_DRIVES";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::optional<DriveTable>& DriveState() {
  static std::optional<DriveTable> table;
  return table;
}

// "dir" + "/" + "name" without doubling a separator already there.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != kHostSeparator) out.push_back(kHostSeparator);
  out.append(name);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The name in `dir` that equals `component` apart from ASCII case; the
// lexicographically smallest one when several do, so the choice is stable.
std::optional<std::string> FindFolded(const std::string& dir, std::string_view component) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (EqualFolded(name, component) && (!best || name < *best)) best = std::string(name);
  }
  closedir(d);
  return best;
}

// Matches `name` against `pattern` with "*" and "?", ASCII case folded.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

DriveTable ParseDriveTable(std::string_view text) {
  DriveTable table;
  while (!text.empty()) {
    const std::size_t end = text.find(kDriveEntrySeparator);
    const std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // An entry is one letter, "=", and a non-empty directory; anything else is ignored.
    if (entry.size() < 3 || !IsAsciiLetter(entry[0]) || entry[1] != kDriveAssign) continue;
    table[UpperLetter(entry[0])] = std::string(entry.substr(2));
  }
  return table;
}

const DriveTable& Drives() {
  auto& state = DriveState();
  if (!state) {
    const char* text = std::getenv(kDrivesVariable);
    state = ParseDriveTable(text != nullptr ? text : "");
  }
  return *state;
}

void SetDrives(DriveTable table) { DriveState() = std::move(table); }

HostPath ResolveDosPath(std::string_view dos_path) {
  std::string path(dos_path);
  for (char& c : path) {
    if (c == kDosSeparator) c = kHostSeparator;
  }

  // The directory the walk starts in, and what is left to resolve below it.
  std::string base;
  std::string_view rest = path;
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == kDriveMark) {
    const auto& drives = Drives();
    const auto found = drives.find(UpperLetter(path[0]));
    if (found == drives.end()) return HostPath{std::string(dos_path), DosError::PathNotFound};
    // Each drive has one directory here, so "X:name" and "X:\name" are the same place.
    base = found->second;
    rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == kHostSeparator) rest.remove_prefix(1);
    if (rest.empty()) return HostPath{base, DosError::None};
  } else if (!rest.empty() && rest.front() == kHostSeparator) {
    base = "/";
    while (!rest.empty() && rest.front() == kHostSeparator) rest.remove_prefix(1);
  }

  std::string out = base;
  bool walking = true;  // false once a component does not exist: nothing below it can
  while (!rest.empty()) {
    const std::size_t slash = rest.find(kHostSeparator);
    const std::string_view component = rest.substr(0, slash);
    const bool trailing_separator = slash != std::string_view::npos;
    rest = trailing_separator ? rest.substr(slash + 1) : std::string_view{};
    while (!rest.empty() && rest.front() == kHostSeparator) rest.remove_prefix(1);

    std::string name = DosNameOnHost(component);
    if (name.empty()) name = std::string(component);  // no DOS name: the host's as it is
    if (walking && name != "." && name != "..") {
      const std::string exact = Join(out, name);
      if (!Exists(exact)) {
        if (auto folded = FindFolded(out, name)) {
          name = std::move(*folded);
        } else {
          walking = false;
        }
      }
    }
    out = Join(out, name);
    if (trailing_separator && rest.empty()) out.push_back(kHostSeparator);
  }
  return HostPath{out, DosError::None};
}

std::string DosNameOnHost(std::string_view name) {
  constexpr char kBlank = ' ';
  constexpr char kExtensionMark = '.';
  if (name == "." || name == "..") return std::string(name);
  const std::size_t dot = name.find(kExtensionMark);
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const auto trimmed = [](std::string_view text) {
    const std::size_t last = text.find_last_not_of(kBlank);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
  };
  std::string host(trimmed(base));
  host.append(trimmed(extension));
  return host;
}

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  // "NAME." names a file without an extension.
  if (!pattern.empty() && pattern.back() == '.') {
    return name.find('.') == std::string_view::npos && GlobMatch(pattern.substr(0, pattern.size() - 1), name);
  }
  // A trailing ".*" also takes names without an extension, so "*.*" is every name.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos && GlobMatch(pattern.substr(0, pattern.size() - 2), name)) {
    return true;
  }
  return GlobMatch(pattern, name);
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/:*?") == std::string_view::npos;
}

}  // namespace platform
