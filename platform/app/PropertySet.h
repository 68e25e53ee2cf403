#pragma once
// A thread-safe map from text to object, and the process-wide instance that lives as long as the
// process (the application's property set). Values may be null.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/Inspectable.h"

namespace platform::app {

class PropertySet {
 public:
  bool HasKey(std::u16string_view key) const;
  // Adds or replaces the entry; true when it replaced one. Each Insert is atomic, so of two
  // threads inserting the same new key exactly one sees a replacement.
  bool Insert(std::u16string key, std::shared_ptr<IInspectable> value);
  // Throws PlatformError(E_BOUNDS) when the key is missing.
  std::shared_ptr<IInspectable> Lookup(std::u16string_view key) const;
  // Removes the entry; throws PlatformError(E_BOUNDS) when the key is missing.
  void Remove(std::u16string_view key);
  void Clear();
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<IInspectable>, std::less<>> entries_;
};

// The application's property set: one per process.
PropertySet& CoreApplicationProperties();

}  // namespace platform::app
