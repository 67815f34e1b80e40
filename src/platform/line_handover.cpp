#include "platform/line_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/child_process.h"
#include "platform/com_ports.h"
#include "platform/idle.h"

namespace platform {
namespace {

using RealClock = std::chrono::steady_clock;

// Bytes moved per read in either direction, and what may wait on each side
// before the pump stops taking more from the other (so a slow reader holds
// the writer back through its socket instead of filling memory).
constexpr std::size_t kBlock = 64 * 1024;
// Once the program has exited, what it left in its socket is all taken (it
// cannot be asked to wait any more), up to this much for a slow peer; a
// process it left behind that keeps writing is cut off there.
constexpr std::size_t kDrainCapacity = 4 * 1024 * 1024;
// The program's standard error: bytes per read, and reads per wake-up so a
// program writing nothing but errors cannot keep the line waiting.
constexpr std::size_t kErrorChunk = 16 * 1024;
constexpr int kErrorReadsPerWake = 16;
// After reading the program's standard error, how long it is left to gather
// before it is polled again. lrzsz writes a progress line for every block;
// waking for each would cost the door a wake-up per block and slow the
// program that wakes it. The screen still shows it sooner than the eye reads.
constexpr std::chrono::milliseconds kErrorPause{5};
// What the standard error's pipe is asked to hold (the system may allow
// less): a Zmodem sender on a fast line writes some 10 MB of progress a
// second, and must not wait for room between two reads.
constexpr int kErrorPipeSize = 1024 * 1024;
// How long a program ended for carrier loss has between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kTerminateGrace{1000};
// After the program exited: how long output from processes it left behind is
// still taken while it keeps coming, and the most that is waited for it.
constexpr std::chrono::milliseconds kDrainQuiet{100};
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr int kFirstFreeFd = 3;  // above standard input, output and error

constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr short kWritable = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
// The peer's end of input, seen while its data is not being read.
constexpr short kPeerGone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

// A descriptor closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the standard descriptors, closed on exec, so the file
// actions that put it on 0, 1 or 2 are plain dup2 calls and no other child
// inherits it; -1 when it cannot be moved.
int PrivateFd(int fd) {
  if (fd < 0) return fd;
  if (fd >= kFirstFreeFd) return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : (::close(fd), -1);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  ::close(fd);
  return moved;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Bytes waiting to go one way: appended at the back, taken from the front
// without moving the rest each time.
class ByteQueue {
 public:
  std::string& back() { return bytes_; }  // for appending
  std::string_view front() const { return std::string_view(bytes_).substr(head_); }
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void Consume(std::size_t count) {
    head_ += count;
    if (head_ >= bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ >= kBlock && head_ * 2 >= bytes_.size()) {
      bytes_.erase(0, head_);
      head_ = 0;
    }
  }

 private:
  std::string bytes_;
  std::size_t head_ = 0;
};

// One descriptor Idle polls for the pump, and what poll reported for it since
// it was last asked.
class Watch final : public IdleSource {
 public:
  Watch() { AddIdleSource(this); }
  ~Watch() override { RemoveIdleSource(this); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // No events: the descriptor is not polled at all (a hung-up descriptor
  // would otherwise report POLLHUP on every wait).
  void Want(int fd, short events) {
    fd_ = events != 0 ? fd : -1;
    events_ = events;
  }
  short Take() {
    const short seen = seen_;
    seen_ = 0;
    return seen;
  }

  int PollFd() const override { return fd_; }
  short PollEvents() const override { return events_; }
  void OnPoll(short revents) override { seen_ = static_cast<short>(seen_ | revents); }

 private:
  int fd_ = -1;
  short events_ = 0;
  short seen_ = 0;
};

// `error_fd` as its standard error; the spawn error (0 when it started).
int Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
          int line_fd, int error_fd, pid_t& pid) {
  // A session of its own: it cannot reach this program's terminal, and its
  // whole process group can be ended at once.
  return SpawnWithDescriptors(path, args, env, line_fd, line_fd, error_fd, true, pid);
}

// Clears O_NONBLOCK on a descriptor the program gets for as long as the
// object lives: programs expect their standard input and output to block.
// The transport's own calls on a socket say MSG_DONTWAIT, so they are not
// affected.
class BlockingWhileHeld {
 public:
  explicit BlockingWhileHeld(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK);
  }
  ~BlockingWhileHeld() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  BlockingWhileHeld(const BlockingWhileHeld&) = delete;
  BlockingWhileHeld& operator=(const BlockingWhileHeld&) = delete;

 private:
  int fd_;
  int flags_;
};

// The bytes between the line and the program, and the program's standard
// error, moved as poll reports them. With no program descriptor (-1) the
// program has the line itself: then only its standard error is moved, and
// the line is watched for the peer going.
class Pump {
 public:
  Pump(HandedLine& line, std::string unread_input, int program_fd, int error_fd, const ErrorOutput& error_output)
      : line_(line), program_fd_(program_fd), error_fd_(error_fd), error_output_(error_output) {
    to_program_.back() = std::move(unread_input);
    to_peer_.back() = line_.TakeUnsentOutput();
    scratch_.resize(std::max(kBlock, kErrorChunk));
  }

  // What the transport had gathered for the peer goes out now, ahead of
  // anything the program sends; a program that has the line itself starts
  // only once all of it is out (or the carrier is gone).
  void Start() {
    WritePeer();
    while (ProgramHasLine() && !to_peer_.empty() && !lost_) {
      if (!line_.CarrierUp()) lost_ = true;
      SetWatches(false);
      Idle();
      MoveBytes();
    }
  }

  // Runs until the program exits or the carrier goes; the result of the run.
  HandoverResult Run(pid_t pid) {
    HandoverResult result;
    RealClock::time_point next_exit_check = RealClock::now();
    int status = 0;
    for (;;) {
      MoveBytes();
      if (!lost_ && !line_.CarrierUp()) lost_ = true;
      if (lost_) {
        result.carrier_lost = true;
        result.exit_code = ExitCodeOf(Terminate(pid));
        return result;
      }
      // The program's output (its standard error, when it has the line)
      // closing is the usual sign of its end; a tick passing covers one that
      // closed it early or left it to a helper.
      const RealClock::time_point now = RealClock::now();
      if (program_output_closed_ || (ProgramHasLine() && error_closed_) || now >= next_exit_check) {
        next_exit_check = now + kOneTick;
        if (HasExited(pid)) break;
      }
      SetWatches(false);
      Idle(WaitLimit());
    }
    Drain();
    // Nothing it left behind keeps the caller's line once the door has it back.
    if (ProgramHasLine()) Signal(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = ExitCodeOf(status);
    return result;
  }

  // Gives back what is left: data the program never took, and output the
  // peer has not taken yet (none once the carrier is gone).
  void GiveBack() {
    if (lost_) {
      line_.GiveBack(std::string_view(), std::string_view());
      return;
    }
    line_.GiveBack(to_program_.front(), to_peer_.front());
  }

 private:
  bool ProgramHasLine() const { return program_fd_ < 0; }
  bool TakingFromLine() const {
    return !ProgramHasLine() && !lost_ && !program_exited_ && !program_input_closed_ && to_program_.size() < kBlock;
  }
  bool TakingFromProgram() const {
    if (ProgramHasLine() || program_output_closed_) return false;
    if (lost_) return true;
    return to_peer_.size() < (program_exited_ ? kDrainCapacity : kBlock);
  }

  void SetWatches(bool program_exited) {
    program_exited_ = program_exited;
    if (TakingFromLine()) {
      line_in_.Want(line_.InputFd(), POLLIN);
    } else if (!lost_ && !program_exited_) {
      line_in_.Want(line_.InputFd(), POLLRDHUP);  // only the peer's going, while its data waits
    } else {
      line_in_.Want(-1, 0);
    }
    line_out_.Want(line_.OutputFd(), (!lost_ && peer_blocked_ && !to_peer_.empty()) ? POLLOUT : 0);
    short program_events = 0;
    if (TakingFromProgram()) program_events |= POLLIN;
    if (!lost_ && !program_input_closed_ && program_blocked_ && !to_program_.empty() && !program_exited_) {
      program_events |= POLLOUT;
    }
    program_.Want(program_fd_, program_events);
    error_.Want(error_fd_, error_closed_ || RealClock::now() < error_resume_ ? 0 : POLLIN);
  }

  // The longest wait before the standard error is polled again.
  std::chrono::milliseconds WaitLimit() const {
    const RealClock::time_point now = RealClock::now();
    if (error_closed_ || now >= error_resume_) return kOneTick;
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(error_resume_ - now), kOneTick);
  }

  // One round of moving bytes after a wait; true when any byte moved.
  bool MoveBytes() {
    const short line_in = line_in_.Take();
    const short line_out = line_out_.Take();
    const short program = program_.Take();
    const short error = error_.Take();
    bool moved = false;
    if ((line_in & kReadable) != 0 && TakingFromLine()) {
      moved |= ReadLine();
    } else if ((line_in & kPeerGone) != 0 && !lost_) {
      lost_ = true;  // the peer hung up while its last data waited for the program
      if (ProgramHasLine()) DropLine();
    }
    if (!to_program_.empty() && !lost_ && !program_input_closed_ && !program_exited_ &&
        (!program_blocked_ || (program & kWritable) != 0)) {
      moved |= WriteProgram();
    }
    if ((program & kReadable) != 0 && TakingFromProgram()) moved |= ReadProgram();
    if (!to_peer_.empty() && !lost_ && (!peer_blocked_ || (line_out & kWritable) != 0)) moved |= WritePeer();
    if ((error & kReadable) != 0 && !error_closed_ && ReadError()) {
      moved = true;
      error_resume_ = RealClock::now() + kErrorPause;
    }
    return moved;
  }

  // The peer went while the program had the line: what it sent last is read
  // and dropped, so that the transport sees the end of input as well.
  void DropLine() {
    std::string data;
    std::string answers;
    for (std::size_t taken = 0; taken < kDrainCapacity; taken += kBlock) {
      data.clear();
      answers.clear();
      if (line_.Read(kBlock, data, answers) != HandedLine::Io::Done) return;
    }
  }

  bool ReadLine() {
    const std::size_t before = to_program_.size();
    switch (line_.Read(kBlock, to_program_.back(), to_peer_.back())) {
      case HandedLine::Io::Done: break;
      case HandedLine::Io::WouldBlock: return false;
      case HandedLine::Io::Lost: lost_ = true; return false;
    }
    if (to_program_.size() > before) WriteProgram();
    if (!to_peer_.empty()) WritePeer();  // telnet answers
    return true;
  }

  bool WriteProgram() {
    const std::string_view waiting = to_program_.front();
    const ssize_t n = ::send(program_fd_, waiting.data(), waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      to_program_.Consume(static_cast<std::size_t>(n));
      program_blocked_ = !to_program_.empty();
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      program_blocked_ = true;
    } else {
      program_input_closed_ = true;  // it shut its input: what it did not take stays on the line
    }
    return false;
  }

  bool ReadProgram() {
    const ssize_t n = ::recv(program_fd_, scratch_.data(), kBlock, MSG_DONTWAIT);
    if (n > 0) {
      // Once the carrier is gone its output is read only so that it is not
      // held up on its way out.
      if (!lost_) {
        line_.Encode(std::string_view(scratch_.data(), static_cast<std::size_t>(n)), to_peer_.back());
        WritePeer();
      }
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) program_output_closed_ = true;
    return false;
  }

  bool WritePeer() {
    if (to_peer_.empty() || lost_) return false;
    std::size_t written = 0;
    const HandedLine::Io io = line_.Write(to_peer_.front(), written);
    to_peer_.Consume(written);
    switch (io) {
      case HandedLine::Io::Done: peer_blocked_ = false; break;
      case HandedLine::Io::WouldBlock: peer_blocked_ = true; break;
      case HandedLine::Io::Lost: lost_ = true; break;
    }
    return written > 0;
  }

  bool ReadError() {
    bool got = false;
    for (int i = 0; i < kErrorReadsPerWake && !error_closed_; ++i) {
      const ssize_t n = ::read(error_fd_, scratch_.data(), kErrorChunk);
      if (n > 0) {
        got = true;
        if (error_output_) {
          for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
            error_output_(static_cast<std::uint8_t>(scratch_[k]));
          }
        }
        // A short read emptied the pipe: no second call to hear so.
        if (static_cast<std::size_t>(n) < kErrorChunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error_closed_ = true;
    }
    return got;
  }

  // The program has exited: what it wrote last still goes to the peer and to
  // the screen, also what a process it left behind writes for a short while.
  void Drain() {
    const RealClock::time_point limit = RealClock::now() + kDrainLimit;
    RealClock::time_point quiet_until = std::min(limit, RealClock::now() + kDrainQuiet);
    for (;;) {
      SetWatches(true);
      if (((ProgramHasLine() || program_output_closed_) && error_closed_) || RealClock::now() >= quiet_until) return;
      Idle(WaitLimit());
      if (MoveBytes()) quiet_until = std::min(limit, RealClock::now() + kDrainQuiet);
      if (!lost_ && !line_.CarrierUp()) lost_ = true;
    }
  }

  // Sends `number` to the program's process group, or to the program alone
  // when it left its group.
  static void Signal(pid_t pid, int number) {
    if (::kill(-pid, number) != 0) ::kill(pid, number);
  }

  // Whether the program has ended (or cannot be waited for). WNOWAIT keeps
  // an exited program a zombie, so its group id cannot be reused before the
  // rest of the group is dealt with.
  static bool HasExited(pid_t pid) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
  }

  // Ends the program and every process of its group; its exit status.
  int Terminate(pid_t pid) {
    Signal(pid, SIGTERM);
    const RealClock::time_point deadline = RealClock::now() + kTerminateGrace;
    for (;;) {
      if (HasExited(pid)) break;
      if (RealClock::now() >= deadline) break;
      SetWatches(false);
      Idle(WaitLimit());
      MoveBytes();
    }
    Signal(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return 0;
    }
    return status;
  }

  HandedLine& line_;
  int program_fd_;
  int error_fd_;
  const ErrorOutput& error_output_;
  ByteQueue to_program_;
  ByteQueue to_peer_;  // in line form
  std::string scratch_;
  Watch line_in_;
  Watch line_out_;
  Watch program_;
  Watch error_;
  bool lost_ = false;
  bool program_exited_ = false;
  bool program_blocked_ = false;  // its socket took less than was offered
  bool peer_blocked_ = false;
  bool program_input_closed_ = false;
  bool program_output_closed_ = false;
  bool error_closed_ = false;
  RealClock::time_point error_resume_{};  // the standard error is not polled before this
};

}  // namespace

HandoverResult RunOnLine(Transport& transport, const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const ErrorOutput& error_output) {
  HandoverResult result;
  std::string path;
  if (const DosError error = LocateProgram(program, path); error != DosError::None) {
    result.error = error;
    return result;
  }

  // The program's standard error, and the line handed over.
  Fd error_read;
  Fd error_write;
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) == 0) {
    error_read.Reset(PrivateFd(pipe_ends[0]));
    error_write.Reset(PrivateFd(pipe_ends[1]));
    if (error_read.get() >= 0) ::fcntl(error_read.get(), F_SETPIPE_SZ, kErrorPipeSize);  // the default when refused
  }
  if (error_read.get() < 0 || error_write.get() < 0 || !SetNonBlocking(error_read.get())) {
    result.error = DosErrorForErrno(errno);
    return result;
  }
  const std::unique_ptr<HandedLine> line = transport.HandOver();
  if (!line) {
    result.error = DosError::InvalidHandle;
    return result;
  }

  // A plain socket with nothing read ahead goes to the program as it is: its
  // bytes then pass no other process on their way, and each block and each
  // acknowledgement is on the line the moment it is written. Otherwise the
  // program gets one end of a socket pair and the pump moves the other.
  std::string unread_input = line->TakeUnreadInput();
  const bool program_has_line = line->PlainSocket() && unread_input.empty() && line->InputFd() >= kFirstFreeFd;
  Fd theirs;
  Fd ours;
  int pair_error = 0;
  if (!program_has_line) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      theirs.Reset(PrivateFd(pair[0]));
      ours.Reset(PrivateFd(pair[1]));
    }
    if (theirs.get() < 0 || ours.get() < 0 || !SetNonBlocking(ours.get())) pair_error = errno;
  }
  Pump pump(*line, std::move(unread_input), program_has_line ? -1 : ours.get(), error_read.get(), error_output);
  if (pair_error != 0) {
    pump.GiveBack();
    result.error = DosErrorForErrno(pair_error);
    return result;
  }
  pump.Start();

  const int program_line = program_has_line ? line->InputFd() : theirs.get();
  std::optional<BlockingWhileHeld> blocking;
  if (program_has_line) blocking.emplace(program_line);
  pid_t pid = 0;
  const int spawn_error = Spawn(path, args, env, program_line, error_write.get(), pid);
  // The program holds the only other ends now, so its exit ends our input.
  theirs.Close();
  error_write.Close();
  if (spawn_error != 0) {
    pump.GiveBack();
    result.error = DosErrorForErrno(spawn_error);
    return result;
  }
  result = pump.Run(pid);
  blocking.reset();
  pump.GiveBack();
  return result;
}

HandoverResult RunOnComPort(int com_number, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const ErrorOutput& error_output) {
  Transport* transport = ComPortTransport(com_number);
  if (transport == nullptr) {
    HandoverResult result;
    result.error = DosError::InvalidHandle;
    return result;
  }
  return RunOnLine(*transport, program, args, env, error_output);
}

}  // namespace platform
