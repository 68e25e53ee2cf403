#pragma once
// The process-wide count of live objects that the library has handed to the platform or the host
// (activation factories, package providers, background tasks, plug-in objects, module instances
// and the callables they give out). DllCanUnloadNow lets the library go only while it is zero.
#include <atomic>
#include <cstdint>

namespace Vellicor {

// The number of live counted objects.
std::int64_t LiveObjectCount() noexcept;

// Counts its owner: one increment when made (copies included), one decrement when destroyed.
// Embed it as a member (or base) of every object that leaves the library.
class ObjectCountToken {
 public:
  ObjectCountToken() noexcept;
  ObjectCountToken(const ObjectCountToken&) noexcept;
  ObjectCountToken& operator=(const ObjectCountToken&) noexcept = default;  // both sides stay counted once
  ~ObjectCountToken();
};

}  // namespace Vellicor
