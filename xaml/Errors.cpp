/*
 * Throws platform errors with a fixed result code for each kind of failure, so that callers share
 * codes and texts; one overload takes the message from its caller.
 */
#include "xaml/Errors.h"

#include "platform/foundation/PlatformError.h"

namespace xaml {

void ThrowNotImplemented() { throw platform::PlatformError(platform::E_NOTIMPL, "Not implemented"); }

void ThrowInvalidArgument() { throw platform::PlatformError(platform::E_INVALIDARG, "The parameter is incorrect."); }

void ThrowInvalidArgument(std::string_view message) { throw platform::PlatformError(platform::E_INVALIDARG, message); }

void ThrowOutOfRange() {
  throw platform::PlatformError(platform::E_BOUNDS, "The operation attempted to access data outside the valid range");
}

}  // namespace xaml
