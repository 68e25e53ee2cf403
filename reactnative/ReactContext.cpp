/*
 * Passes a module's events to its instance over a shared link; an empty context drops them.
 */
#include "reactnative/ReactContext.h"

#include "reactnative/host/ContextLink.h"

namespace reactnative {

void ReactContext::EmitJSEvent(std::u16string_view emitterName, std::u16string_view eventName, JSValue arg) const {
  if (!link_) return;
  link_->Emit(QueuedEvent{platform::hstring(emitterName), platform::hstring(eventName), std::move(arg)});
}

bool ReactContext::IsInstanceLoaded() const noexcept {
  if (!link_) return false;
  try {
    return link_->IsAttached();
  } catch (...) {
    // An exception leaving a noexcept function would terminate the process.
    return false;
  }
}

}  // namespace reactnative
