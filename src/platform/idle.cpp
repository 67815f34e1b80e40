#include "platform/idle.h"

#include <poll.h>

#include <algorithm>
#include <vector>

#include "platform/pc_bus.h"

namespace platform {
namespace {

std::vector<IdleSource*>& Sources() {
  static std::vector<IdleSource*> sources;
  return sources;
}

std::uint64_t g_idle_count = 0;

bool IsRegistered(const IdleSource* source) {
  const auto& sources = Sources();
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

}  // namespace

void AddIdleSource(IdleSource* source) {
  if (source != nullptr && !IsRegistered(source)) Sources().push_back(source);
}

void RemoveIdleSource(IdleSource* source) {
  auto& sources = Sources();
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void Idle(std::chrono::milliseconds timeout) {
  ++g_idle_count;
  timeout = std::clamp(timeout, std::chrono::milliseconds{0}, kOneTick);

  // A source may add or remove sources from OnPoll; work on a snapshot and skip
  // any that left meanwhile.
  const std::vector<IdleSource*> snapshot = Sources();
  std::vector<pollfd> fds;
  std::vector<std::size_t> fd_index(snapshot.size(), static_cast<std::size_t>(-1));
  bool pending = false;
  for (IdleSource* source : snapshot) source->BeforeWait();
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (snapshot[i]->HasPendingWork()) pending = true;
    const int fd = snapshot[i]->PollFd();
    if (fd >= 0) {
      fd_index[i] = fds.size();
      fds.push_back(pollfd{fd, snapshot[i]->PollEvents(), 0});
    }
  }

  const int wait_ms = pending ? 0 : static_cast<int>(timeout.count());
  const int ready = ::poll(fds.empty() ? nullptr : fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);

  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (!IsRegistered(snapshot[i])) continue;
    const short revents = (ready > 0 && fd_index[i] != static_cast<std::size_t>(-1)) ? fds[fd_index[i]].revents : short{0};
    snapshot[i]->OnPoll(revents);
  }
  DeliverPendingInterrupts();
}

std::uint64_t IdleCount() { return g_idle_count; }

}  // namespace platform
