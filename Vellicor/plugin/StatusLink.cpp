#include "Vellicor/plugin/StatusLink.h"

#include <memory>
#include <mutex>

namespace Vellicor {

std::atomic<std::uint8_t> stopRequested{0};

namespace {
// The slot holds a shared reference, swapped under a lock; a report copies the reference and runs
// the callable outside the lock, so replacing it never waits for a report and never destroys a
// callable that is still running.
// Never destroyed: plug-in threads may still report while the process exits.
std::mutex& slotMutex = *new std::mutex;
std::shared_ptr<const StatusCallback>& statusCallback = *new std::shared_ptr<const StatusCallback>;  // guarded by slotMutex
}  // namespace

void ReportStatus(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                  const platform::hstring& connectionType) {
  std::shared_ptr<const StatusCallback> callback;
  {
    std::lock_guard lock(slotMutex);
    callback = statusCallback;
  }
  if (callback && *callback) (*callback)(status, deviceIdentifier, connectionType);
}

void SetStatusCallback(StatusCallback callback) {
  std::shared_ptr<const StatusCallback> replaced;
  {
    std::lock_guard lock(slotMutex);
    replaced = std::move(statusCallback);
    if (callback) statusCallback = std::make_shared<const StatusCallback>(std::move(callback));
  }
  // `replaced` is destroyed here, outside the lock (a running report may still hold it).
}

}  // namespace Vellicor
