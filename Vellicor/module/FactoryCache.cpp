/*
 * Shares platform factories between activations through one map, with a use count per entry that
 * leases raise and lower. AcquireCachedFactory adds the use and hands it to a FactoryLease, whose
 * destructor gives it back. An entry at zero uses stays cached until ReleaseUnusedCachedFactories
 * sweeps it out.
 */
#include "Vellicor/module/FactoryCache.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Vellicor {

namespace {

struct Entry {
  std::shared_ptr<platform::IActivationFactory> factory;
  std::size_t uses = 0;
};

std::mutex cacheMutex;
std::map<std::u16string, Entry, std::less<>> cache;  // guarded by cacheMutex

}  // namespace

FactoryLease::FactoryLease(std::u16string className, std::shared_ptr<platform::IActivationFactory> factory)
    : className_(std::move(className)), factory_(std::move(factory)) {}

// Moving empties the source's factory_, so the source's destructor returns early and the use is
// given back once.
FactoryLease::FactoryLease(FactoryLease&& other) noexcept
    : className_(std::move(other.className_)), factory_(std::move(other.factory_)) {}

FactoryLease::~FactoryLease() {
  if (!factory_) return;  // moved from
  std::lock_guard lock(cacheMutex);
  auto found = cache.find(className_);
  // A lease can also be built directly with some other factory; the comparison keeps it from
  // lowering a count it never raised.
  if (found != cache.end() && found->second.factory == factory_ && found->second.uses > 0) --found->second.uses;
}

FactoryLease AcquireCachedFactory(std::u16string_view className) {
  {
    std::lock_guard lock(cacheMutex);
    auto found = cache.find(className);
    if (found != cache.end()) {
      ++found->second.uses;
      return FactoryLease(found->first, found->second.factory);
    }
  }
  // Asked outside the lock: the platform may load a library, which must not wait for this cache.
  std::shared_ptr<platform::IActivationFactory> factory = platform::GetActivationFactory(className);
  std::lock_guard lock(cacheMutex);
  // If two threads both miss, the first inserts its factory and counts 1; try_emplace then leaves
  // that entry alone and the second thread makes it 2.
  auto entry = cache.try_emplace(std::u16string(className), Entry{factory, 0}).first;
  ++entry->second.uses;  // another thread may have cached one meanwhile: use that one
  return FactoryLease(entry->first, entry->second.factory);
}

std::size_t ReleaseUnusedCachedFactories() {
  std::vector<std::shared_ptr<platform::IActivationFactory>> released;  // destroyed outside the lock
  {
    std::lock_guard lock(cacheMutex);
    for (auto entry = cache.begin(); entry != cache.end();) {
      if (entry->second.uses == 0) {
        released.push_back(std::move(entry->second.factory));
        entry = cache.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  return released.size();
}

std::size_t CachedFactoryCount() {
  std::lock_guard lock(cacheMutex);
  return cache.size();
}

}  // namespace Vellicor
