#pragma once
// The script side's event listeners, keyed by emitter and event name. Shared by a host and the
// dispatchers of its instances; guarded by its own mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/foundation/Text.h"
#include "reactnative/ReactNativeHost.h"

namespace reactnative {

class ListenerRegistry {
 public:
  EventListenerToken Add(std::u16string_view emitterName, std::u16string_view eventName, EventListener listener);
  void Remove(EventListenerToken token);
  // The listeners for one event, in the order they were added (copies, called without the lock).
  std::vector<EventListener> Matching(std::u16string_view emitterName, std::u16string_view eventName) const;

 private:
  struct Entry {
    platform::hstring emitterName;
    platform::hstring eventName;
    EventListener listener;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextToken_ = 1;
};

}  // namespace reactnative
