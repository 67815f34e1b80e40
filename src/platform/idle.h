// Waiting without spinning. Every wait loop of every program passes through
// Idle, which blocks in poll(2) on the registered sources (transports, the
// keyboard, the key FIFO) and returns at the first event: after at most one
// tick, or, inside an IdleUntil, not before the waiter's deadline or the
// nearest deadline a source names.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

constexpr std::chrono::milliseconds kOneTick{55};

// A time on platform::MonotonicNow's clock; none: no time to wake at.
using IdleDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Something Idle waits on. Before each wait Idle asks every source for the
// descriptor and events it wants (fd < 0: nothing this time), whether it
// already has work pending (then Idle does not block) and by when it must be
// asked again; after the wait it hands every source still registered what
// poll reported for it (0: nothing).
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual int PollFd() const = 0;
  virtual short PollEvents() const = 0;
  virtual bool HasPendingWork() const { return false; }
  // The time by which the source has something to do that no descriptor
  // announces (an Escape to settle, a device's modem lines to read).
  virtual IdleDeadline NextDeadline() const { return std::nullopt; }
  // Runs before every wait, so a source can push out what it gathered (the
  // display repaints, a transport writes its output) before the program sleeps.
  virtual void BeforeWait() {}
  virtual void OnPoll(short revents) = 0;
};

void AddIdleSource(IdleSource* source);
void RemoveIdleSource(IdleSource* source);

// Waits until a source reports an event or `timeout` (at most one tick) passes.
void Idle(std::chrono::milliseconds timeout = kOneTick);

// For the life of one, the waits of Idle (also those the time-slice calls of
// the multitaskers make) last until an event, the nearest source deadline or
// `deadline`, instead of one tick: for a waiter that watches nothing but
// events and that deadline. Scopes nest; the innermost counts.
class IdleUntil {
 public:
  explicit IdleUntil(IdleDeadline deadline);
  ~IdleUntil();
  IdleUntil(const IdleUntil&) = delete;
  IdleUntil& operator=(const IdleUntil&) = delete;

  IdleDeadline deadline() const { return deadline_; }

 private:
  IdleDeadline deadline_;
  const IdleUntil* outer_;
};

// How many times Idle has run (tests check that waits give their time back).
std::uint64_t IdleCount();

// The poll(2) Idle waits in; tests install one to see each wait's timeout and
// count its returns. An empty function restores poll(2).
using IdlePoll = std::function<int(pollfd* fds, nfds_t count, int timeout_ms)>;
void UseIdlePoll(IdlePoll poll);

}  // namespace platform
