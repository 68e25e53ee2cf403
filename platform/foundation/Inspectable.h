#pragma once
// The base of every object the platform passes around, and the interface query on it.
// Objects are reference counted with std::shared_ptr; asking an object for an interface is a
// dynamic cast, and a null result is the runtime's "no such interface" error.
#include <memory>

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"

namespace platform {

struct IInspectable {
  virtual ~IInspectable() = default;
};

// The object p as a T. Throws PlatformError(E_NOINTERFACE) when p is null or is no T.
template <class T>
std::shared_ptr<T> As(const std::shared_ptr<IInspectable>& p) {
  auto result = std::dynamic_pointer_cast<T>(p);
  if (!result) throw PlatformError(E_NOINTERFACE, "No such interface supported");
  return result;
}

}  // namespace platform
