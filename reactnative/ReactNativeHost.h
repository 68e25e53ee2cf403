#pragma once
// The React Native host: builds a React instance from its settings and is the script side's way
// into it.
//
// Loading an instance asks every package provider (in settings order) to add its modules, then
// calls each module's provider with a module builder (in the order the modules were added) and
// keeps the module objects for the life of the instance, then runs every module's initializers
// with the instance's context. An instance owns one dispatcher thread, which delivers the events
// that modules emit to the listeners added here.
//
// Method calls: every call runs on a thread of its own. The calls of one module enter their
// handlers in the order they were made: a call begins once every earlier call on that module has
// returned from its handler or has called LetLaterCallsBegin (reactnative/CallOrder.h), which a
// handler that blocks for long (a VPN start sequence may take more than a minute) does after its
// ordered part, so that it never holds up later calls. Calls on different modules do not wait for
// each other; modules must be safe for calls that overlap once a handler has let later ones in.
// A handler must not wait for a later call on its own module before letting later calls begin.
// A running call keeps its module object alive, even across an unload.
//
// All operations are thread-safe. Listeners run on the dispatcher thread and must not load or
// unload the instance; initializers must not either.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/JSValue.h"
#include "reactnative/PendingCall.h"
#include "reactnative/ReactInstanceSettings.h"

namespace reactnative {

class ReactInstance;
class ListenerRegistry;
class CallTracker;

struct EventListenerToken {
  std::uint64_t value = 0;
};

using EventListener = std::function<void(const JSValue& arg)>;

class ReactNativeHost : public virtual platform::IInspectable {
 public:
  ReactNativeHost();  // default settings
  explicit ReactNativeHost(std::shared_ptr<ReactInstanceSettings> settings);
  ~ReactNativeHost() override;  // unloads the instance
  ReactNativeHost(const ReactNativeHost&) = delete;
  ReactNativeHost& operator=(const ReactNativeHost&) = delete;

  std::shared_ptr<ReactInstanceSettings> InstanceSettings() const;
  void InstanceSettings(std::shared_ptr<ReactInstanceSettings> settings);  // null -> E_INVALIDARG

  // Loads the instance when none is loaded; does nothing when one is. A failure (a provider or
  // initializer that throws, a bad registration) leaves no instance loaded and is rethrown.
  void LoadInstance();
  // Unloads the current instance (if any) and loads a new one.
  void ReloadInstance();
  // Stops the dispatcher after it has delivered the events already queued, and releases the
  // modules and the context; later emits through any of its contexts are dropped.
  void UnloadInstance();
  bool IsInstanceLoaded() const;

  // Names of the loaded instance's modules, in build order (empty when none is loaded).
  std::vector<platform::hstring> ModuleNames() const;
  // The object the module's provider returned (null when unknown or not loaded).
  std::shared_ptr<platform::IInspectable> ModuleObject(std::u16string_view moduleName) const;
  // The emitter name the module recorded (empty when none).
  platform::hstring ModuleEventEmitterName(std::u16string_view moduleName) const;

  // --- script side ---

  // Calls `moduleName.methodName` with the argument array `args` (null counts as []) on a new
  // thread, which enters the handler when the module's earlier calls let it. `onSettled`, if
  // given, runs once on the thread that settles the call.
  // Throws PlatformError: E_ILLEGAL_METHOD_CALL when no instance is loaded, E_INVALIDARG for an
  // unknown module or method or when `args` is neither an array nor null.
  PendingCall CallMethod(std::u16string_view moduleName, std::u16string_view methodName, JSValue args = JSValue(),
                         CallSettledCallback onSettled = {});

  // Listens for `eventName` emitted through `emitterName`. Listeners live on the host (across
  // reloads) and run on the dispatcher thread; one removed while an event is being delivered may
  // still receive that event.
  EventListenerToken AddEventListener(std::u16string_view emitterName, std::u16string_view eventName,
                                      EventListener listener);
  void RemoveEventListener(EventListenerToken token);

  // Waits until every event emitted before this call has been delivered (true), or `timeout`
  // passed (false). True at once when no instance is loaded.
  bool WaitForEventsDelivered(std::chrono::milliseconds timeout) const;
  // Waits until no method call of this host is running any more (handlers returned and their
  // threads done with the module), or `timeout` passed (false).
  bool WaitForCallsFinished(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<ReactInstance> CurrentInstance() const;
  void LoadLocked();
  void UnloadLocked();

  std::mutex lifecycleMutex_;    // serialises load and unload
  mutable std::mutex stateMutex_;  // guards settings_ and instance_
  std::shared_ptr<ReactInstanceSettings> settings_;
  std::shared_ptr<ReactInstance> instance_;
  std::shared_ptr<ListenerRegistry> listeners_;
  std::shared_ptr<CallTracker> calls_;
};

}  // namespace reactnative
