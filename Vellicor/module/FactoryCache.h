#pragma once
// The library's cache of platform activation factories: one entry per platform class that the
// library activates by name, made on first use and kept with a use count, so later activations
// skip the lookup. DllCanUnloadNow empties it (entries in use stay) once no object of the library
// is alive any more. Thread-safe.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Activation.h"

namespace Vellicor {

// A use of a cached factory; the entry counts as in use while a lease lives.
class FactoryLease {
 public:
  FactoryLease(std::u16string className, std::shared_ptr<platform::IActivationFactory> factory);
  FactoryLease(FactoryLease&& other) noexcept;
  FactoryLease& operator=(FactoryLease&&) = delete;
  FactoryLease(const FactoryLease&) = delete;
  FactoryLease& operator=(const FactoryLease&) = delete;
  ~FactoryLease();

  platform::IActivationFactory& operator*() const noexcept { return *factory_; }
  platform::IActivationFactory* operator->() const noexcept { return factory_.get(); }

 private:
  std::u16string className_;
  std::shared_ptr<platform::IActivationFactory> factory_;
};

// The cached factory of `className`, asking the platform (platform::GetActivationFactory) on first
// use; its PlatformError passes to the caller and nothing is cached then.
FactoryLease AcquireCachedFactory(std::u16string_view className);

// Releases every cached factory that no lease uses at the moment and clears its entry; returns how
// many were released.
std::size_t ReleaseUnusedCachedFactories();

// The number of cached entries.
std::size_t CachedFactoryCount();

}  // namespace Vellicor
