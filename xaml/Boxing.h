#pragma once
// Boxed values: a plain value (text, flag, number, enumeration, delegate) carried as an object,
// as the framework passes property values and navigation parameters.
#include <memory>
#include <string_view>
#include <utility>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"

namespace xaml {

template <class T>
class BoxedValue final : public virtual platform::IInspectable {
 public:
  explicit BoxedValue(T value) : value_(std::move(value)) {}
  const T& Value() const noexcept { return value_; }

 private:
  T value_;
};

template <class T>
std::shared_ptr<platform::IInspectable> Box(T value) {
  return std::make_shared<BoxedValue<T>>(std::move(value));
}

// Text is always boxed as platform::hstring, whatever form it comes in.
inline std::shared_ptr<platform::IInspectable> Box(const char16_t* text) { return Box(platform::hstring(text)); }
inline std::shared_ptr<platform::IInspectable> Box(std::u16string_view text) { return Box(platform::hstring(text)); }

// The value in the box. Throws PlatformError(E_NOINTERFACE) when the object is null or holds no T.
template <class T>
T Unbox(const std::shared_ptr<platform::IInspectable>& object) {
  return platform::As<BoxedValue<T>>(object)->Value();
}

template <class T>
bool IsBoxed(const std::shared_ptr<platform::IInspectable>& object) {
  return std::dynamic_pointer_cast<BoxedValue<T>>(object) != nullptr;
}

// The object as a T, where a null object stands for "no object": null gives null, an object
// that is no T throws PlatformError(E_NOINTERFACE).
template <class T>
std::shared_ptr<T> AsOrNull(const std::shared_ptr<platform::IInspectable>& object) {
  if (!object) return nullptr;
  return platform::As<T>(object);
}

}  // namespace xaml
