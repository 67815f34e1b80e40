#include "support/fuzz_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "dos/console.h"
#include "dos/share.h"
#include "platform/clock.h"

namespace fuzz_support {
namespace {

namespace fs = std::filesystem;

// Never destroyed: the removal at exit still needs the name.
const std::string& ScratchDirSlot() {
  static const std::string& dir = []() -> const std::string& {
    std::string pattern = (fs::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail(__FILE__, __LINE__, "cannot make the scratch directory");
    return *new std::string(pattern);
  }();
  return dir;
}

void RemoveScratchDir() {
  std::error_code ec;
  fs::remove_all(ScratchDirSlot(), ec);
}

class FuzzClock : public platform::HostClock {
 public:
  platform::LocalTime Now() override {
    platform::LocalTime now;
    now.year = 2026;
    now.month = 12;
    now.day = 22;
    now.day_of_week = 2;
    now.hour = 12;
    now.ticks = platform::TicksForMilliseconds(kNoonMs);
    return now;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    monotonic_ += std::chrono::minutes(1);
    return monotonic_;
  }

 private:
  static constexpr std::uint32_t kNoonMs = 12 * 3'600'000;
  std::chrono::steady_clock::time_point monotonic_{};
};

}  // namespace

const std::string& ScratchDir() {
  static const bool registered = [] {
    ScratchDirSlot();
    return std::atexit(RemoveScratchDir) == 0;
  }();
  static_cast<void>(registered);
  return ScratchDirSlot();
}

std::string ScratchPath(std::string_view name) { return ScratchDir() + "/" + std::string(name); }

void EnterScratchDir() {
  if (::chdir(ScratchDir().c_str()) != 0) Fail(__FILE__, __LINE__, "the scratch directory is gone");
}

ScratchRun::ScratchRun() {
  std::error_code ec;
  previous_ = fs::current_path(ec).string();
  for (const fs::directory_entry& entry : fs::directory_iterator(ScratchDir(), ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(entry.path(), ec);
  }
  EnterScratchDir();
}

ScratchRun::~ScratchRun() {
  if (!previous_.empty()) static_cast<void>(::chdir(previous_.c_str()));
}

void WriteScratchFile(std::string_view name, std::string_view bytes) {
  std::ofstream out(ScratchPath(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail(__FILE__, __LINE__, "cannot write scratch file " + std::string(name));
}

std::string ReadScratchFile(std::string_view name) {
  std::ifstream in(ScratchPath(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ScratchFileExists(std::string_view name) {
  std::error_code ec;
  return fs::exists(ScratchPath(name), ec);
}

void UseFuzzClock() {
  static FuzzClock clock;
  platform::UseClock(&clock);
}

void Fail(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "\n%s:%d: property broken: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

std::string Visible(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

void StartWithConsole() {
  ScratchDir();
  UseFuzzClock();
  dos::StartConsole();
}

std::vector<std::string> ReadTextLines(std::string_view name) {
  dos::SharedText file;
  file.Assign(name);
  FUZZ_CHECK(file.OpenRead() == 0, "cannot open " + std::string(name));
  std::vector<std::string> lines;
  while (!file.Eof()) lines.push_back(file.ReadLine(std::numeric_limits<std::size_t>::max()));
  file.Close();
  return lines;
}

}  // namespace fuzz_support
