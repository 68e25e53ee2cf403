/*
 * Keeps entries in a vector and searches it from the front with one shared key comparison, so
 * inserting and looking up agree on what the same key is. Insert replaces the value of a match and
 * appends otherwise, which keeps keys unique.
 */
#include "xaml/ResourceDictionary.h"

#include "platform/foundation/Text.h"
#include "xaml/Boxing.h"

namespace xaml {
namespace {

bool SameKey(const std::shared_ptr<platform::IInspectable>& a, const std::shared_ptr<platform::IInspectable>& b) {
  if (a == b) return true;
  // A key that is not boxed text casts to null and so matches only by identity.
  auto textA = std::dynamic_pointer_cast<BoxedValue<platform::hstring>>(a);
  auto textB = std::dynamic_pointer_cast<BoxedValue<platform::hstring>>(b);
  return textA && textB && textA->Value() == textB->Value();
}

}  // namespace

bool ResourceDictionary::Insert(std::shared_ptr<platform::IInspectable> key, std::shared_ptr<platform::IInspectable> value) {
  for (auto& entry : entries_) {
    if (SameKey(entry.first, key)) {
      entry.second = std::move(value);
      return true;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return false;
}

std::shared_ptr<platform::IInspectable> ResourceDictionary::Lookup(const std::shared_ptr<platform::IInspectable>& key) const {
  for (const auto& entry : entries_) {
    if (SameKey(entry.first, key)) return entry.second;
  }
  return nullptr;
}

// Tells a stored null value from a missing key; Lookup returns null for both.
bool ResourceDictionary::HasKey(const std::shared_ptr<platform::IInspectable>& key) const {
  for (const auto& entry : entries_) {
    if (SameKey(entry.first, key)) return true;
  }
  return false;
}

}  // namespace xaml
