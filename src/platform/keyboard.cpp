#include "platform/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/key_decoder.h"
#include "platform/pc_bus.h"

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 4096;
// Reads per check, so that a terminal or FIFO that never runs dry cannot hold
// the program inside one check.
constexpr int kReadsPerCheck = 16;
// A FIFO line longer than this is no key line; it is dropped up to its newline.
constexpr std::size_t kFifoLineCap = 4096;
constexpr mode_t kFifoMode = 0600;
constexpr std::string_view kTextPrefix = "TEXT:";
constexpr std::string_view kAltPrefix = "ALT-";
constexpr int kFunctionKeyCount = 10;

std::deque<PcKey>& Buffer();

void PushKeys(const std::vector<PcKey>& keys) {
  for (const PcKey& key : keys) PushKey(key);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool StartsWithFolded(std::string_view s, std::string_view upper_prefix) {
  return s.size() >= upper_prefix.size() && Upper(s.substr(0, upper_prefix.size())) == upper_prefix;
}

// "F1".."F10" to its scan code, 0 otherwise.
std::uint8_t FunctionKeyScan(std::string_view name) {
  for (int n = 1; n <= kFunctionKeyCount; ++n) {
    if (name == "F" + std::to_string(n)) return static_cast<std::uint8_t>(ScanCode::F1 + n - 1);
  }
  return 0;
}

// The terminal: bytes through the key decoder.
class TerminalKeys : public IdleSource {
 public:
  void Start(int fd) {
    fd_ = fd;
    decoder_ = KeyDecoder{};
  }
  void Stop() { fd_ = -1; }
  bool Active() const { return fd_ >= 0; }

  int PollFd() const override { return fd_; }
  short PollEvents() const override { return POLLIN; }
  // A lone Escape waiting to be settled must not wait a whole tick more.
  bool HasPendingWork() const override { return decoder_.Pending() && MonotonicNow() >= decoder_.Deadline(); }
  IdleDeadline NextDeadline() const override {
    return decoder_.Pending() ? IdleDeadline{decoder_.Deadline()} : std::nullopt;
  }
  void OnPoll(short revents) override {
    if (revents != 0) ReadAvailable();
    Settle();
  }

  // Takes what the terminal has now. The descriptor is shared with the display
  // and stays blocking, so each read is made only after poll says it will not wait.
  void ReadAvailable() {
    for (int i = 0; i < kReadsPerCheck && fd_ >= 0; ++i) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if ((p.revents & POLLNVAL) != 0) {
        fd_ = -1;
        return;
      }
      std::array<char, kReadChunk> bytes{};
      const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        PushKeys(decoder_.Feed(std::string_view(bytes.data(), static_cast<std::size_t>(n)), MonotonicNow()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd_ = -1;  // the terminal hung up: no more keys from it
    }
  }

  void Settle() { PushKeys(decoder_.Settle(MonotonicNow())); }

 private:
  int fd_ = -1;
  KeyDecoder decoder_;
};

// The key FIFO: lines of key names.
class FifoKeys : public IdleSource {
 public:
  void Start(const std::string& path) {
    Stop();
    path_ = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkfifo(path.c_str(), kFifoMode) != 0) {
        Complain(std::strerror(errno));
        return;
      }
    } else if (!S_ISFIFO(st.st_mode)) {
      Complain("not a FIFO");
      return;
    }
    Open();
  }

  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    partial_.clear();
    skipping_ = false;
  }
  bool Active() const { return fd_ >= 0; }

  int PollFd() const override { return fd_; }
  short PollEvents() const override { return POLLIN; }
  void OnPoll(short revents) override {
    if (revents != 0) ReadAvailable();
  }

  void ReadAvailable() {
    for (int i = 0; i < kReadsPerCheck && fd_ >= 0; ++i) {
      std::array<char, kReadChunk> bytes{};
      const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        TakeBytes(std::string_view(bytes.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of input cannot come while the FIFO is held open for writing too;
      // should it come all the same, open it again so the next writer is heard.
      ::close(fd_);
      fd_ = -1;
      Open();
      return;
    }
  }

 private:
  // Read and write, so the FIFO never reaches end of input when a writer
  // closes: later writers find it open and their lines are read.
  void Open() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) Complain(std::strerror(errno));
  }

  void Complain(const char* reason) const {
    std::fprintf(stderr, "TOLVN_KEYS: %s: %s; no keys are read from it\n", path_.c_str(), reason);
  }

  void TakeBytes(std::string_view bytes) {
    for (char c : bytes) {
      if (c == Ascii::Lf) {
        if (!skipping_) {
          if (!partial_.empty() && partial_.back() == Ascii::Cr) partial_.pop_back();
          PushKeys(KeysForFifoLine(partial_));
        }
        partial_.clear();
        skipping_ = false;
      } else if (!skipping_) {
        partial_.push_back(c);
        if (partial_.size() > kFifoLineCap) {
          partial_.clear();
          skipping_ = true;
        }
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::string partial_;  // a line whose newline has not come yet
  bool skipping_ = false;
};

struct Keyboard {
  std::deque<PcKey> buffer;
  TerminalKeys terminal;
  FifoKeys fifo;
};

// Never destroyed: its sources may still be registered with Idle while exit
// handlers run.
Keyboard& TheKeyboard() {
  static Keyboard* keyboard = new Keyboard;
  return *keyboard;
}

std::deque<PcKey>& Buffer() { return TheKeyboard().buffer; }

}  // namespace

bool KeyAvailable() {
  DeliverPendingInterrupts();
  Keyboard& k = TheKeyboard();
  k.terminal.ReadAvailable();
  k.fifo.ReadAvailable();
  k.terminal.Settle();
  return !k.buffer.empty();
}

PcKey TakeKey() {
  while (!KeyAvailable()) Idle();
  const PcKey key = Buffer().front();
  Buffer().pop_front();
  return key;
}

void PushKey(PcKey key) {
  if (Buffer().size() < kKeyBufferSize) Buffer().push_back(key);
}

void ClearKeyBuffer() { Buffer().clear(); }

std::vector<PcKey> KeysForFifoLine(std::string_view line) {
  std::string_view start = line;
  while (!start.empty() && IsBlank(start.front())) start.remove_prefix(1);
  std::vector<PcKey> keys;
  if (StartsWithFolded(start, kTextPrefix)) {
    for (char c : Utf8ToCp437(start.substr(kTextPrefix.size()))) {
      if (c != '\0') keys.push_back(AsciiKeyOf(static_cast<std::uint8_t>(c)));
    }
    return keys;
  }
  const std::string name = Upper(Trimmed(line));
  if (const std::uint8_t scan = FunctionKeyScan(name); scan != 0) return {ExtendedKey(scan)};
  if (name == "ALT-F1") return {ExtendedKey(ScanCode::AltF1)};
  if (name.size() == kAltPrefix.size() + 1 && StartsWithFolded(name, kAltPrefix)) {
    if (const std::uint8_t scan = AltLetterScan(name.back()); scan != 0) return {ExtendedKey(scan)};
    return {};
  }
  if (name == "HOME") return {ExtendedKey(ScanCode::Home)};
  if (name == "END") return {ExtendedKey(ScanCode::End)};
  if (name == "ENTER") return {AsciiKeyOf(AsciiKey::Enter)};
  if (name == "ESC") return {AsciiKeyOf(AsciiKey::Escape)};
  if (name == "BACKSPACE") return {AsciiKeyOf(AsciiKey::Backspace)};
  return {};
}

void StartKeyboard(int tty_fd, const std::string& fifo_path) {
  StopKeyboard();
  Keyboard& k = TheKeyboard();
  if (tty_fd >= 0) {
    k.terminal.Start(tty_fd);
    AddIdleSource(&k.terminal);
  }
  if (!fifo_path.empty()) {
    k.fifo.Start(fifo_path);
    if (k.fifo.Active()) AddIdleSource(&k.fifo);
  }
}

void StopKeyboard() {
  Keyboard& k = TheKeyboard();
  RemoveIdleSource(&k.terminal);
  RemoveIdleSource(&k.fifo);
  k.terminal.Stop();
  k.fifo.Stop();
}

}  // namespace platform
