#include "reactnative/host/ContextLink.h"

namespace reactnative {

void ContextLink::Emit(QueuedEvent event) const {
  std::shared_ptr<EventDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
  }
  // Posting after the instance began to unload is refused by the dispatcher itself.
  if (dispatcher) dispatcher->Post(std::move(event));
}

void ContextLink::Detach() {
  std::lock_guard lock(mutex_);
  dispatcher_.reset();
}

bool ContextLink::IsAttached() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(dispatcher_);
}

}  // namespace reactnative
