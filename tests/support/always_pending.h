// An idle source that always has work, so Idle never blocks while it exists:
// tests that make the host give time slices back run at full speed.
#pragma once

#include "platform/idle.h"

namespace testing_support {

class AlwaysPending : public platform::IdleSource {
 public:
  AlwaysPending() { platform::AddIdleSource(this); }
  ~AlwaysPending() override { platform::RemoveIdleSource(this); }
  AlwaysPending(const AlwaysPending&) = delete;
  AlwaysPending& operator=(const AlwaysPending&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {}
};

}  // namespace testing_support
