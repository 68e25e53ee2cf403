#include "platform/app/PropertySet.h"

#include <utility>

namespace platform::app {
namespace {

[[noreturn]] void ThrowMissing(std::u16string_view key) {
  throw PlatformError(E_BOUNDS, u"The property set has no entry \"" + std::u16string(key) + u"\".");
}

}  // namespace

bool PropertySet::HasKey(std::u16string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

bool PropertySet::Insert(std::u16string key, std::shared_ptr<IInspectable> value) {
  std::shared_ptr<IInspectable> replaced;  // released after the lock, in case its destructor uses the set
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(value));
    return false;
  }
  replaced = std::exchange(it->second, std::move(value));
  return true;
}

std::shared_ptr<IInspectable> PropertySet::Lookup(std::u16string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) ThrowMissing(key);
  return it->second;
}

void PropertySet::Remove(std::u16string_view key) {
  std::shared_ptr<IInspectable> removed;  // released after the lock, in case its destructor uses the set
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) ThrowMissing(key);
  removed = std::move(it->second);
  entries_.erase(it);
}

void PropertySet::Clear() {
  std::map<std::u16string, std::shared_ptr<IInspectable>, std::less<>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(entries_);
  }
}

std::size_t PropertySet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PropertySet& CoreApplicationProperties() {
  // Never destroyed: objects in it (the VPN plug-in) may still be used by detached threads while
  // the process exits.
  static PropertySet* properties = new PropertySet();
  return *properties;
}

}  // namespace platform::app
