#pragma once
// The handle a module gets from its initializer to talk to the script side of its instance.
//
// EmitJSEvent may be called from any thread. The event is queued and delivered to the script's
// listeners later, on the instance's dispatcher thread, in the order in which the events were
// queued; it never runs listeners on the emitting thread. Once the instance is unloaded every
// emit is dropped quietly, so a module may keep (and use) its context for as long as it likes.
#include <memory>
#include <string_view>

#include "reactnative/JSValue.h"

namespace reactnative {

class ContextLink;  // the instance end of the handle (host internal)

class ReactContext {
 public:
  ReactContext() = default;  // empty: emits nothing
  explicit ReactContext(std::shared_ptr<ContextLink> link) : link_(std::move(link)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(link_); }
  bool operator==(const ReactContext& other) const noexcept { return link_ == other.link_; }

  // Emits `eventName` with one argument through the emitter `emitterName`
  // (e.g. "RCTDeviceEventEmitter"). Does nothing on an empty context or after unload.
  void EmitJSEvent(std::u16string_view emitterName, std::u16string_view eventName, JSValue arg) const;

  // False once the instance that made this context has been unloaded.
  bool IsInstanceLoaded() const noexcept;

 private:
  std::shared_ptr<ContextLink> link_;
};

}  // namespace reactnative
