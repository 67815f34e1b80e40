#include "platform/idle.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/clock.h"
#include "platform/pc_bus.h"

namespace platform {
namespace {

std::vector<IdleSource*>& Sources() {
  static std::vector<IdleSource*> sources;
  return sources;
}

std::uint64_t g_idle_count = 0;
const IdleUntil* g_waiter = nullptr;  // the innermost IdleUntil
IdlePoll g_poll;

bool IsRegistered(const IdleSource* source) {
  const auto& sources = Sources();
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// Milliseconds from now to `deadline`, rounded up so that a wait ending then
// finds it passed; 0 for one gone by.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicNow());
  constexpr std::chrono::milliseconds kLongest{std::numeric_limits<int>::max()};
  return std::clamp(left, std::chrono::milliseconds{0}, kLongest);
}

// The shorter of two waits; none lasts until an event.
std::optional<std::chrono::milliseconds> Shorter(std::optional<std::chrono::milliseconds> a,
                                                 std::chrono::milliseconds b) {
  return a ? std::min(*a, b) : b;
}

int Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return g_poll ? g_poll(fds, count, timeout_ms) : ::poll(fds, count, timeout_ms);
}

}  // namespace

void AddIdleSource(IdleSource* source) {
  if (source != nullptr && !IsRegistered(source)) Sources().push_back(source);
}

void RemoveIdleSource(IdleSource* source) {
  auto& sources = Sources();
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

IdleUntil::IdleUntil(IdleDeadline deadline) : deadline_(deadline), outer_(g_waiter) { g_waiter = this; }

IdleUntil::~IdleUntil() { g_waiter = outer_; }

void Idle(std::chrono::milliseconds timeout) {
  ++g_idle_count;

  // A source may add or remove sources from OnPoll; work on a snapshot and skip
  // any that left meanwhile.
  const std::vector<IdleSource*> snapshot = Sources();
  std::vector<pollfd> fds;
  std::vector<std::size_t> fd_index(snapshot.size(), static_cast<std::size_t>(-1));
  bool pending = false;
  for (IdleSource* source : snapshot) source->BeforeWait();

  // Without a waiter's deadline the wait lasts one tick at most, as a time
  // slice given back does; a waiter lifts that bound only (a shorter timeout
  // still counts), and one with no deadline waits until an event.
  timeout = std::max(timeout, std::chrono::milliseconds{0});
  std::optional<std::chrono::milliseconds> wait;
  if (g_waiter == nullptr) {
    wait = std::min(timeout, kOneTick);
  } else {
    if (g_waiter->deadline()) wait = Until(*g_waiter->deadline());
    if (timeout < kOneTick) wait = Shorter(wait, timeout);
  }
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (snapshot[i]->HasPendingWork()) pending = true;
    if (const IdleDeadline deadline = snapshot[i]->NextDeadline()) wait = Shorter(wait, Until(*deadline));
    const int fd = snapshot[i]->PollFd();
    if (fd >= 0) {
      fd_index[i] = fds.size();
      fds.push_back(pollfd{fd, snapshot[i]->PollEvents(), 0});
    }
  }
  // The check point at the end has a handler to run: no sleep before it. A
  // line still sending moves on at least once a tick.
  if (InterruptWaiting()) pending = true;
  if (LineBusy()) wait = Shorter(wait, kOneTick);

  const int wait_ms = pending ? 0 : (wait ? static_cast<int>(wait->count()) : -1);
  const int ready = Poll(fds.empty() ? nullptr : fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);

  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (!IsRegistered(snapshot[i])) continue;
    const short revents = (ready > 0 && fd_index[i] != static_cast<std::size_t>(-1)) ? fds[fd_index[i]].revents : short{0};
    snapshot[i]->OnPoll(revents);
  }
  DeliverPendingInterrupts();
}

std::uint64_t IdleCount() { return g_idle_count; }

void UseIdlePoll(IdlePoll poll) { g_poll = std::move(poll); }

}  // namespace platform
