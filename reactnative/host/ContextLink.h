#pragma once
// The instance end of a ReactContext: forwards emits to the instance's dispatcher until the
// instance is unloaded (Detach), after which every emit is dropped.
#include <memory>
#include <mutex>

#include "reactnative/host/EventDispatcher.h"

namespace reactnative {

class ContextLink {
 public:
  explicit ContextLink(std::shared_ptr<EventDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

  void Emit(QueuedEvent event) const;
  void Detach();
  bool IsAttached() const;

 private:
  mutable std::mutex mutex_;  // guards dispatcher_
  std::shared_ptr<EventDispatcher> dispatcher_;
};

}  // namespace reactnative
