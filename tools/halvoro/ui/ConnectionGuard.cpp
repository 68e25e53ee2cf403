/*
 * Tracks the server's connections in one mutex-guarded map and shuts down sockets that exceed the
 * idle or open limits. Opened applies the limits at once, and a background thread applies them
 * again every 100 ms, because idle time runs out without any call coming in. Both go through
 * EnforceLocked, which gathers the idle entries and lets ToClose choose among them. An entry that
 * was shut down stays listed, marked closing, until Closed removes it.
 */
#include "tools/halvoro/ui/ConnectionGuard.h"

#include <sys/socket.h>

#include <algorithm>
#include <numeric>

namespace halvoro::ui {
namespace {

constexpr std::chrono::milliseconds kCheckEvery{100};

}  // namespace

ConnectionGuard::ConnectionGuard(std::size_t maxOpen, std::size_t maxIdle, std::chrono::milliseconds idleLimit)
    : maxOpen_(maxOpen), maxIdle_(maxIdle), idleLimit_(idleLimit), thread_([this] { Loop(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    // Set under the mutex so that Loop cannot test quit_, miss the change and then sleep through
    // the notify.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionGuard::Opened(const void* connection, int fd) {
  std::lock_guard lock(mutex_);
  Entry& opened = connections_[connection] = Entry{fd, false, false, Clock::now()};
  // Idle connections are cut before the open count is taken, so the room this makes counts in
  // favour of the new one. The new entry starts idle and may itself be chosen, hence the test of
  // its closing flag below.
  EnforceLocked(Clock::now());
  const auto open = std::count_if(connections_.begin(), connections_.end(),
                                  [](const auto& entry) { return !entry.second.closing; });
  if (static_cast<std::size_t>(open) > maxOpen_ && !opened.closing) {
    opened.closing = true;
    ::shutdown(fd, SHUT_RDWR);
  }
}

void ConnectionGuard::Closed(const void* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ConnectionGuard::Busy(const void* connection) {
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(connection); it != connections_.end()) it->second.busy = true;
}

void ConnectionGuard::Idle(const void* connection) {
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(connection); it != connections_.end()) {
    it->second.busy = false;
    it->second.idleSince = Clock::now();
  }
}

std::size_t ConnectionGuard::Open() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<std::size_t> ConnectionGuard::ToClose(const std::vector<Clock::time_point>& idleSince,
                                                  Clock::time_point now, std::size_t maxIdle,
                                                  std::chrono::milliseconds idleLimit) {
  std::vector<std::size_t> order(idleSince.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return idleSince[a] < idleSince[b]; });
  std::vector<std::size_t> close;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    // With 5 idle and maxIdle 3, ranks 0 and 1 give 5 and 4, both above 3, so the two oldest go;
    // rank 2 gives 3 and stays unless its time is up.
    const bool overCount = order.size() - rank > maxIdle;  // the oldest beyond the newest maxIdle
    const bool overTime = now - idleSince[order[rank]] >= idleLimit;
    if (overCount || overTime) close.push_back(order[rank]);
  }
  std::sort(close.begin(), close.end());
  return close;
}

void ConnectionGuard::EnforceLocked(Clock::time_point now) {
  std::vector<Entry*> idle;
  std::vector<Clock::time_point> since;
  for (auto& [connection, entry] : connections_) {
    if (entry.busy || entry.closing) continue;
    // Both vectors grow together, so an index from ToClose names the same connection in each.
    idle.push_back(&entry);
    since.push_back(entry.idleSince);
  }
  for (std::size_t index : ToClose(since, now, maxIdle_, idleLimit_)) {
    idle[index]->closing = true;
    ::shutdown(idle[index]->fd, SHUT_RDWR);
  }
}

void ConnectionGuard::Loop() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    // The wait releases the mutex, so the other methods can run between checks.
    wake_.wait_for(lock, kCheckEvery, [this] { return quit_; });
    if (!quit_) EnforceLocked(Clock::now());
  }
}

}  // namespace halvoro::ui
