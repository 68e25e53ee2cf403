/*
 * Stores listeners in a map under increasing tokens, so iterating the map follows the order of
 * adding. Matching scans all entries and compares both names exactly; a listener added twice is
 * returned twice.
 */
#include "reactnative/host/ListenerRegistry.h"

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"

namespace reactnative {

EventListenerToken ListenerRegistry::Add(std::u16string_view emitterName, std::u16string_view eventName,
                                         EventListener listener) {
  if (!listener) throw platform::PlatformError(platform::E_INVALIDARG, "Event listener is empty");
  std::lock_guard lock(mutex_);
  // Tokens start at 1 and are not reused, so a stale token cannot remove a later listener.
  const std::uint64_t token = nextToken_++;
  entries_.emplace(token, Entry{platform::hstring(emitterName), platform::hstring(eventName), std::move(listener)});
  return EventListenerToken{token};
}

void ListenerRegistry::Remove(EventListenerToken token) {
  std::lock_guard lock(mutex_);
  // An unknown or already removed token erases nothing and raises no error.
  entries_.erase(token.value);
}

std::vector<EventListener> ListenerRegistry::Matching(std::u16string_view emitterName,
                                                      std::u16string_view eventName) const {
  std::vector<EventListener> result;
  std::lock_guard lock(mutex_);
  for (const auto& [token, entry] : entries_) {
    if (entry.emitterName == emitterName && entry.eventName == eventName) result.push_back(entry.listener);
  }
  return result;
}

}  // namespace reactnative
