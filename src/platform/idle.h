// Waiting without spinning. Every wait loop of every program passes through
// Idle, which blocks in poll(2) on the registered sources (transports, the
// keyboard, the key FIFO) for at most one tick and returns at the first event.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

constexpr std::chrono::milliseconds kOneTick{55};

// Something Idle waits on. Before each wait Idle asks every source for the
// descriptor and events it wants (fd < 0: nothing this time) and whether it
// already has work pending (then Idle does not block); after the wait it hands
// every source still registered what poll reported for it (0: nothing).
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual int PollFd() const = 0;
  virtual short PollEvents() const = 0;
  virtual bool HasPendingWork() const { return false; }
  // Runs before every wait, so a source can push out what it gathered (the
  // display repaints, a transport writes its output) before the program sleeps.
  virtual void BeforeWait() {}
  virtual void OnPoll(short revents) = 0;
};

void AddIdleSource(IdleSource* source);
void RemoveIdleSource(IdleSource* source);

// Waits until a source reports an event or `timeout` (at most one tick) passes.
void Idle(std::chrono::milliseconds timeout = kOneTick);

// How many times Idle has run (tests check that waits give their time back).
std::uint64_t IdleCount();

}  // namespace platform
