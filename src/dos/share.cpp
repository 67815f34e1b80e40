#include "dos/share.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/ascii.h"
#include "platform/int86.h"

namespace dos {

namespace {

using platform::DosError;
using platform::SeekMethod;

namespace OpenMode = platform::OpenMode;
namespace Ascii = platform::Ascii;

constexpr std::uint8_t kFirstSharingDos = 3;  // DOS 3 brought the sharing bits
constexpr std::uint32_t kEofBlockSize = 128;
// Rounds a position down to the start of its 128-byte block.
constexpr std::uint32_t kEofBlockMask = ~(kEofBlockSize - 1);

struct ShareModes {
  std::uint8_t sharing;  // DOS 3 and later
  std::uint8_t plain;    // earlier DOS: access only
};
// Indexed by ShareKind.
constexpr std::array<ShareModes, 6> kShareModes = {{
    {OpenMode::ReadOnly | OpenMode::DenyWrite, OpenMode::ReadOnly},
    {OpenMode::WriteOnly | OpenMode::DenyAll, OpenMode::WriteOnly},
    {OpenMode::ReadWrite | OpenMode::Compatibility, OpenMode::ReadWrite},
    {OpenMode::ReadOnly | OpenMode::DenyNone, OpenMode::ReadOnly},
    {OpenMode::WriteOnly | OpenMode::DenyNone, OpenMode::WriteOnly},
    {OpenMode::ReadWrite | OpenMode::DenyNone, OpenMode::ReadWrite},
}};

struct ShareState {
  std::uint8_t default_open_mode = OpenMode::ReadWrite | OpenMode::Compatibility;
  std::uint16_t last_error = 0;
};

ShareState& State() {
  static ShareState state;
  return state;
}

void SetLastError(DosError error) { State().last_error = platform::Code(error); }

std::uint8_t DosMajorVersion() {
  platform::Registers regs;
  regs.set_ah(platform::dosfn::kGetVersion);
  platform::Int86(platform::vec::kDos, regs);
  return regs.al();
}

// The write behind ShareWrite, giving this call's own error to the stream
// (ShareLastError may still hold an earlier one).
platform::DosResult<std::size_t> WriteNoClear(DosHandle handle, const void* buffer, std::uint16_t count) {
  const auto result = platform::DosWrite(handle, buffer, count);
  if (!result.ok()) SetLastError(result.error);
  return result;
}

// When the text ends without a 0x1A marker, every drain goes to the end of the
// file as it is then: another node appending between this stream's drains (two
// nodes logging at once) is not overwritten. A marker stays where it is and is
// overwritten by the first drain, as appending always did.
void AppendAtTheRealEnd(DosHandle handle) {
  const auto here = platform::DosSeek(handle, 0, SeekMethod::FromCurrent);
  const auto end = platform::DosSeek(handle, 0, SeekMethod::FromEnd);
  if (!here.ok() || !end.ok()) return;
  if (here.value == end.value) {
    (void)platform::DosAppendAtEnd(handle);
  } else {
    (void)platform::DosSeek(handle, static_cast<std::int32_t>(here.value), SeekMethod::FromStart);
  }
}

}  // namespace

std::uint8_t DefaultOpenMode() { return State().default_open_mode; }

void SetShareMode(std::uint8_t kind) {
  const std::uint8_t major = DosMajorVersion();
  if (kind >= kShareModes.size()) return;
  State().default_open_mode = major >= kFirstSharingDos ? kShareModes[kind].sharing : kShareModes[kind].plain;
}

std::uint16_t ShareLastError() { return State().last_error; }
void ClearShareLastError() { State().last_error = 0; }

DosHandle ShareOpen(std::string_view path, std::uint8_t mode) {
  const auto result = platform::DosOpen(path, mode);
  if (!result.ok()) {
    SetLastError(result.error);
    return kNoHandle;
  }
  return result.value;
}

DosHandle ShareCreate(std::string_view path) {
  ClearShareLastError();
  const auto result = platform::DosCreate(path);
  if (!result.ok()) {
    SetLastError(result.error);
    return kNoHandle;
  }
  return result.value;
}

std::uint16_t ShareLock(DosHandle handle, LockFunction function, std::uint32_t offset, std::uint32_t length) {
  ClearShareLastError();
  DosError error = DosError::InvalidFunction;
  switch (function) {
    case LockFunction::Lock: error = platform::DosLock(handle, offset, length); break;
    case LockFunction::Unlock: error = platform::DosUnlock(handle, offset, length); break;
  }
  SetLastError(error);
  return ShareLastError();
}

std::uint32_t ShareSeek(DosHandle handle, std::int32_t offset, SeekMethod method) {
  ClearShareLastError();
  const auto result = platform::DosSeek(handle, offset, method);
  if (!result.ok()) {
    SetLastError(result.error);
    return 0;
  }
  return result.value;
}

std::uint16_t ShareRead(DosHandle handle, void* buffer, std::uint16_t count) {
  ClearShareLastError();
  const auto result = platform::DosRead(handle, buffer, count);
  if (!result.ok()) {
    SetLastError(result.error);
    return 0;
  }
  return static_cast<std::uint16_t>(result.value);
}

std::uint16_t ShareWrite(DosHandle handle, const void* buffer, std::uint16_t count) {
  return static_cast<std::uint16_t>(WriteNoClear(handle, buffer, count).value);
}

void ShareClose(DosHandle handle) {
  ClearShareLastError();
  if (handle <= platform::kLastStandardHandle) return;
  SetLastError(platform::DosClose(handle));
}

void SeekToEofMarker(DosHandle handle) {
  const std::uint32_t size = ShareSeek(handle, 0, SeekMethod::FromEnd);
  if (size == 0) return;  // empty (or unreadable): the handle stays at the end
  // The whole 32-bit position is rounded: masking to 24 bits would send a file
  // of 16 MiB or more back into its middle and the appended text over old data.
  std::uint32_t p = (size - 1) & kEofBlockMask;
  ShareSeek(handle, static_cast<std::int32_t>(p), SeekMethod::FromStart);
  std::array<unsigned char, kEofBlockSize> block{};
  const std::uint16_t n = ShareRead(handle, block.data(), static_cast<std::uint16_t>(block.size()));
  for (std::uint16_t i = 0; i < n && block[i] != Ascii::Sub; ++i) ++p;
  ShareSeek(handle, static_cast<std::int32_t>(p), SeekMethod::FromStart);
}

SharedText::~SharedText() { Close(); }

void SharedText::Assign(std::string_view name) {
  Close();
  name_.assign(name);
  handle_ = kNoHandle;
  mode_ = Mode::Closed;
  position_ = end_ = marker_ = 0;
  at_end_ = false;
}

std::uint16_t SharedText::OpenRead() {
  Close();
  io_error_ = 0;
  SetShareMode(ShareKind::ReadDenyNone);
  handle_ = ShareOpen(name_, DefaultOpenMode());
  return FinishOpen(Mode::Reading);
}

std::uint16_t SharedText::OpenWrite() {
  Close();
  io_error_ = 0;
  handle_ = ShareCreate(name_);
  return FinishOpen(Mode::Writing);
}

std::uint16_t SharedText::OpenAppend() {
  Close();
  io_error_ = 0;
  SetShareMode(ShareKind::ReadWriteDenyNone);
  const DosHandle h = ShareOpen(name_, DefaultOpenMode());
  if (h == kNoHandle) {
    handle_ = ShareCreate(name_);
  } else {
    handle_ = h;
    SeekToEofMarker(h);
    AppendAtTheRealEnd(h);
  }
  return FinishOpen(Mode::Writing);
}

std::uint16_t SharedText::FinishOpen(Mode mode) {
  position_ = end_ = marker_ = 0;
  at_end_ = false;
  std::uint16_t result = 0;
  if (handle_ == kNoHandle) {
    result = ShareLastError();
    mode_ = Mode::Closed;
    buffer_.clear();
    NoteError(result);
  } else {
    mode_ = mode;
    buffer_.resize(mode == Mode::Reading ? kReadBufferSize : kWriteBufferSize);
  }
  SetShareMode(ShareKind::ReadWriteCompatibility);
  return result;
}

void SharedText::Close() {
  if (mode_ == Mode::Closed) return;
  if (mode_ == Mode::Writing) Drain();
  ShareClose(handle_);
  if (ShareLastError() != 0) NoteError(ShareLastError());
  handle_ = kNoHandle;
  mode_ = Mode::Closed;
  position_ = end_ = marker_ = 0;
  at_end_ = false;
  SetShareMode(ShareKind::ReadWriteCompatibility);
}

void SharedText::NoteError(std::uint16_t code) {
  if (io_error_ == 0) io_error_ = code;
}

// Keeps what is left in the buffer and reads behind it, so a CR LF split by a
// buffer boundary is still seen as one line end.
bool SharedText::Fill() {
  if (at_end_) return false;
  if (position_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(position_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= position_;
    marker_ -= position_;
    position_ = 0;
  }
  const std::uint16_t bytes =
      ShareRead(handle_, buffer_.data() + end_, static_cast<std::uint16_t>(buffer_.size() - end_));
  if (ShareLastError() != 0) NoteError(ShareLastError());
  if (bytes == 0) {
    at_end_ = true;
    return false;
  }
  // The marker is looked for once per fill, so reading a line scans it once.
  if (marker_ == end_) {
    const auto* found = static_cast<const unsigned char*>(std::memchr(buffer_.data() + end_, Ascii::Sub, bytes));
    marker_ = found != nullptr ? static_cast<std::size_t>(found - buffer_.data()) : end_ + bytes;
  }
  end_ += bytes;
  return true;
}

// The byte `ahead` places past the next one, or -1 when the input ends first.
int SharedText::Peek(std::size_t ahead) {
  if (mode_ != Mode::Reading) {
    NoteError(mode_ == Mode::Closed ? kFileNotOpen : kFileNotOpenForInput);
    return -1;
  }
  while (end_ - position_ <= ahead) {
    if (!Fill()) break;
  }
  for (std::size_t i = position_; i < end_ && i <= position_ + ahead; ++i) {
    if (buffer_[i] == Ascii::Sub) return -1;
  }
  if (end_ - position_ <= ahead) return -1;
  return buffer_[position_ + ahead];
}

bool SharedText::Eof() { return Peek(0) < 0; }

bool SharedText::Eoln() {
  const int c = Peek(0);
  if (c < 0 || c == Ascii::Lf) return true;
  return c == Ascii::Cr && Peek(1) == Ascii::Lf;
}

std::string_view SharedText::Buffered() {
  if (Peek(0) < 0) return {};
  return {reinterpret_cast<const char*>(buffer_.data() + position_), marker_ - position_};
}

void SharedText::Skip(std::size_t count) {
  if (mode_ == Mode::Reading) position_ += std::min(count, marker_ - position_);
}

bool SharedText::ReadChar(char& c) {
  if (Eoln()) return false;
  c = static_cast<char>(buffer_[position_++]);
  return true;
}

std::string SharedText::ReadLine(std::size_t max_chars) {
  std::string line;
  ReadLine(line, max_chars);
  return line;
}

// Scans the buffer a run at a time for the line end (LF, with a CR before it
// belonging to the line end) or the 0x1A that ends the input, which stays
// unread so the stream keeps reporting its end.
void SharedText::ReadLine(std::string& into, std::size_t max_chars) {
  into.clear();
  if (mode_ != Mode::Reading) {
    NoteError(mode_ == Mode::Closed ? kFileNotOpen : kFileNotOpenForInput);
    return;
  }
  const auto keep = [&](const unsigned char* from, std::size_t count) {
    if (into.size() < max_chars) {
      into.append(reinterpret_cast<const char*>(from), std::min(count, max_chars - into.size()));
    }
  };
  for (;;) {
    if (position_ == end_ && !Fill()) return;
    const unsigned char* run = buffer_.data() + position_;
    const std::size_t before_marker = marker_ - position_;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(run, Ascii::Lf, before_marker));
    const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - run) : before_marker;
    if (lf == nullptr && marker_ < end_) {
      keep(run, before_marker);
      position_ = marker_;
      return;
    }
    const std::size_t available = end_ - position_;
    if (lf != nullptr) {
      keep(run, before_lf > 0 && run[before_lf - 1] == Ascii::Cr ? before_lf - 1 : before_lf);
      position_ += before_lf + 1;
      return;
    }
    // No line end in the buffer. A CR at its end may pair with an LF still
    // unread, so it waits for the next fill; at the end of the input it is data.
    std::size_t count = available;
    if (run[available - 1] == Ascii::Cr) --count;
    if (count == 0) {
      if (!Fill()) {
        keep(run, 1);
        ++position_;
      }
      continue;
    }
    keep(run, count);
    position_ += count;
  }
}

void SharedText::Write(std::string_view text) {
  if (mode_ != Mode::Writing) {
    NoteError(mode_ == Mode::Closed ? kFileNotOpen : kFileNotOpenForOutput);
    return;
  }
  while (!text.empty()) {
    const std::size_t count = std::min(text.size(), kWriteBufferSize - position_);
    std::memcpy(buffer_.data() + position_, text.data(), count);
    position_ += count;
    text.remove_prefix(count);
    if (position_ == kWriteBufferSize) Drain();
  }
}

void SharedText::WriteLine(std::string_view text) {
  Write(text);
  Write("\r\n");
}

// Nothing buffered means nothing to write: a DOS write of 0 bytes would cut
// the file at the handle's position.
void SharedText::Drain() {
  if (position_ == 0) return;
  const std::size_t held = position_;
  position_ = end_ = marker_ = 0;
  const auto result = WriteNoClear(handle_, buffer_.data(), static_cast<std::uint16_t>(held));
  if (!result.ok()) {
    NoteError(platform::Code(result.error));
  } else if (result.value < held) {
    NoteError(kDiskWriteError);
  }
}

}  // namespace dos
