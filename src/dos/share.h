// Shared file access: one way for every program to open the files that several
// nodes use at once. A global open mode for record files, thin wrappers over
// the DOS handle calls that keep the last DOS error in one word, region locks,
// and a text stream that opens its file with deny-none sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_file.h"
#include "platform/short_text.h"

namespace dos {

using platform::DosHandle;
using platform::kNoHandle;

// Share kinds for SetShareMode.
enum class ShareKind : std::uint8_t {
  ReadDenyWrite = 0,
  WriteDenyAll = 1,
  ReadWriteCompatibility = 2,  // the resting value
  ReadDenyNone = 3,
  WriteDenyNone = 4,
  ReadWriteDenyNone = 5,
};

// The open mode every record-file open uses.
std::uint8_t DefaultOpenMode();
// Sets DefaultOpenMode for a share kind, asking DOS for its version each time:
// before DOS 3 only the access bits are set. Any other kind changes nothing.
void SetShareMode(std::uint8_t kind);
inline void SetShareMode(ShareKind kind) { SetShareMode(static_cast<std::uint8_t>(kind)); }

// The DOS error of the last failed call of this module; 0 after a success of a
// call that clears it first (see each wrapper).
std::uint16_t ShareLastError();
void ClearShareLastError();

// Handle wrappers. ShareOpen and ShareWrite do not clear ShareLastError first.
DosHandle ShareOpen(std::string_view path, std::uint8_t mode);
DosHandle ShareCreate(std::string_view path);
enum class LockFunction : std::uint8_t { Lock = 0, Unlock = 1 };
std::uint16_t ShareLock(DosHandle handle, LockFunction function, std::uint32_t offset, std::uint32_t length);
// The new position, or 0 when the seek failed.
std::uint32_t ShareSeek(DosHandle handle, std::int32_t offset, platform::SeekMethod method);
std::uint16_t ShareRead(DosHandle handle, void* buffer, std::uint16_t count);
std::uint16_t ShareWrite(DosHandle handle, const void* buffer, std::uint16_t count);
// Handles 0..4, the standard devices, are never closed.
void ShareClose(DosHandle handle);

// Positions the handle on the first 0x1A of the file's last 128-byte block, or
// at the end when that block has none, so appended text replaces the marker.
void SeekToEofMarker(DosHandle handle);

// A text stream over a DOS handle. Lines end in CR LF when written; CR LF or LF
// end a line when read, and 0x1A ends the input. Written text reaches the file
// in 128-byte pieces: the buffer drains only when full and on close, which other
// nodes reading the file can see. A reading stream fills more at a time, which
// nobody can observe.
class SharedText {
 public:
  enum class Mode : std::uint8_t { Closed, Reading, Writing };
  static constexpr std::size_t kWriteBufferSize = 128;
  static constexpr std::size_t kReadBufferSize = 32768;

  SharedText() = default;
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;
  ~SharedText();  // closes the stream if it is open

  // Binds the stream to a file name; no file is touched.
  void Assign(std::string_view name);

  // Each returns 0 or the DOS error code of the failed open, and leaves the
  // open mode at its resting value. A failed open leaves the stream closed.
  std::uint16_t OpenRead();    // deny-none read
  std::uint16_t OpenWrite();   // create or truncate
  std::uint16_t OpenAppend();  // deny-none read/write at the text end; created when missing

  // Drains a writing stream and closes the handle; failures stay in
  // ShareLastError and IoError, the close itself always succeeds.
  void Close();

  // Reading a stream that is not open for reading, or writing one not open for
  // writing, does nothing and sets IoError (103 closed, 104 or 105 the other way).

  // Reading: true when no character is left before the end of the file or a 0x1A.
  bool Eof();
  // Reads the rest of the current line, at most `max_chars` characters of it;
  // the remainder of a longer line is skipped. At the end it gives an empty text.
  std::string ReadLine(std::size_t max_chars = 255);
  // The same into a text the caller keeps, so a long scan reuses one buffer.
  void ReadLine(std::string& into, std::size_t max_chars);
  template <std::size_t N>
  void ReadLine(platform::ShortText<N>& into) { into = ReadLine(N); }
  // Reads one character of the current line; false at a line end or the end
  // of the input (the line end is not consumed).
  bool ReadChar(char& c);
  // Reading: true when the next character is a line end or the input ends.
  bool Eoln();
  // Reading: the buffered characters from the next one up to the end of the
  // input or a 0x1A, the buffer filled first when it holds none; empty at the
  // end. A scan looks over many lines at once this way before it reads one.
  std::string_view Buffered();
  // Reading: takes the first `count` characters of Buffered() as read.
  void Skip(std::size_t count);

  void Write(std::string_view text);
  void WriteLine(std::string_view text = {});

  // The first failure since the stream was opened: a DOS error code, or 101
  // when a drain wrote fewer bytes than it held (the disk is full). It stays
  // after Close, so a program can check the whole write once it is done.
  std::uint16_t IoError() const { return io_error_; }

  DosHandle handle() const { return handle_; }
  Mode mode() const { return mode_; }
  const std::string& name() const { return name_; }

 private:
  std::uint16_t FinishOpen(Mode mode);
  bool Fill();
  int Peek(std::size_t ahead);
  void Drain();
  void NoteError(std::uint16_t code);

  DosHandle handle_ = kNoHandle;
  Mode mode_ = Mode::Closed;
  std::string name_;
  std::vector<unsigned char> buffer_;
  std::size_t position_ = 0;  // next character to read, or the fill position when writing
  std::size_t end_ = 0;       // characters in the buffer when reading
  bool at_end_ = false;       // reading met the end of the file, a read failure or 0x1A
  std::size_t marker_ = 0;    // reading: the first 0x1A in the buffer, or end_ when it holds none
  std::uint16_t io_error_ = 0;
};

// I/O results of a stream that are not DOS errors: a write that failed for
// lack of room, and a stream used without being open the right way.
constexpr std::uint16_t kDiskWriteError = 101;
constexpr std::uint16_t kFileNotOpen = 103;
constexpr std::uint16_t kFileNotOpenForInput = 104;
constexpr std::uint16_t kFileNotOpenForOutput = 105;

}  // namespace dos
