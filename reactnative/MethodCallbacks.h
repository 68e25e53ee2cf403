#pragma once
// The shapes of a native method as the host calls it.
#include <functional>

#include "reactnative/JSValue.h"

namespace reactnative {

// How a method answers the script: not at all, or by settling a promise.
enum class MethodReturnType { Void, Promise };

// Settles a promise method's call: the resolve callback takes the result value, the reject
// callback the error object (see MakeJSError). Callable from any thread; the first call of either
// wins and later calls are ignored. For Void methods both are no-ops.
using MethodResultCallback = std::function<void(const JSValue&)>;

// A method handler: `args` is the script's argument array, read by position (ArgAt).
using MethodDelegate =
    std::function<void(const JSValue& args, const MethodResultCallback& resolve, const MethodResultCallback& reject)>;

class ReactContext;
// Called once per module instance, with the instance's context, after every module is built.
using InitializerDelegate = std::function<void(const ReactContext& context)>;

}  // namespace reactnative
