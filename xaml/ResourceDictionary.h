#pragma once
// A resource dictionary: a map from object to object. Keys match when they are the same object
// or boxed texts with equal values (resource keys are usually texts). Not guarded, like the
// framework's collections.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Inspectable.h"

namespace xaml {

class ResourceDictionary : public virtual platform::IInspectable {
 public:
  // Adds or replaces the entry; true when it replaced one.
  bool Insert(std::shared_ptr<platform::IInspectable> key, std::shared_ptr<platform::IInspectable> value);
  // Null when there is no such key.
  std::shared_ptr<platform::IInspectable> Lookup(const std::shared_ptr<platform::IInspectable>& key) const;
  bool HasKey(const std::shared_ptr<platform::IInspectable>& key) const;
  std::size_t Size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::shared_ptr<platform::IInspectable>, std::shared_ptr<platform::IInspectable>>> entries_;
};

}  // namespace xaml
