/*
 * Receives the stop signals with sigwait on a dedicated thread, so the stop function runs as
 * ordinary code and is not limited to what a signal handler may call.
 */
#include "HalvoroWindows/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace HalvoroWindows {
namespace {

// SIGUSR1 only wakes the watcher when the object goes away.
sigset_t WatchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigset_t signals = WatchedSignals();
  // SIGUSR1 has to be blocked as well, since its default action would end the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  watcher_ = std::thread([this, signals] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGUSR1) return;
      // The loop goes on afterwards, so a second signal calls the function again.
      if (onStop_) onStop_();
    }
  });
}

StopSignals::~StopSignals() {
  pthread_kill(watcher_.native_handle(), SIGUSR1);
  watcher_.join();
}

}  // namespace HalvoroWindows
