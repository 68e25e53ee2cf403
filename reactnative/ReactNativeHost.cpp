#include "reactnative/ReactNativeHost.h"

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactError.h"
#include "reactnative/host/CallOrder.h"
#include "reactnative/host/CallTracker.h"
#include "reactnative/host/ListenerRegistry.h"
#include "reactnative/host/PendingCallState.h"
#include "reactnative/host/ReactInstance.h"

namespace reactnative {
namespace {

// Shared by the resolve and reject callbacks handed to a promise method. When the method and
// everyone it gave the callbacks to have dropped them without settling, the call is rejected
// with "Promise destroyed.", so a script caller never waits forever on a forgotten promise.
struct Settler {
  explicit Settler(std::shared_ptr<PendingCall::State> callState) : state(std::move(callState)) {}
  ~Settler() {
    try {
      state->Settle(CallResult{false, MakeJSError(kPromiseDestroyedMessage)});
    } catch (...) {
      // Nothing sensible is left to do in a destructor.
    }
  }
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;
  const std::shared_ptr<PendingCall::State> state;
};

// Everything one call needs, held by its thread until the handler has returned.
struct CallWork {
  std::shared_ptr<platform::IInspectable> module;  // keeps the module alive during the call
  MethodEntry method;
  JSValue args;
  std::shared_ptr<PendingCall::State> state;
  std::shared_ptr<CallOrder> order;  // the module's call order
  std::uint64_t ticket = 0;          // this call's place in it

  void Run() {
    order->WaitTurn(ticket);
    {
      CurrentCallScope current(*order, ticket);
      if (method.returnType == MethodReturnType::Void) {
        RunVoid();
      } else {
        RunPromise();
      }
    }
    state->MarkReturned();
  }

  // Once the handler has returned, the next call on the module may begin.
  void HandlerReturned() { order->Release(ticket); }

  void RunVoid() {
    const MethodResultCallback ignore = [](const JSValue&) {};
    try {
      method.delegate(args, ignore, ignore);
      HandlerReturned();
      state->Settle(CallResult{true, JSValue()});
    } catch (...) {
      HandlerReturned();
      state->Settle(CallResult{false, MakeJSError(platform::MessageFromCaughtException())});
    }
  }

  void RunPromise() {
    auto settler = std::make_shared<Settler>(state);
    MethodResultCallback resolve = [settler](const JSValue& value) { settler->state->Settle(CallResult{true, value}); };
    MethodResultCallback reject = [settler](const JSValue& error) { settler->state->Settle(CallResult{false, error}); };
    settler.reset();
    try {
      method.delegate(args, resolve, reject);
      HandlerReturned();
    } catch (...) {
      HandlerReturned();
      // An escaping exception rejects the call unless the method settled it already.
      state->Settle(CallResult{false, MakeJSError(platform::MessageFromCaughtException())});
    }
    // Drop this thread's hold on the callbacks: if nobody else kept them, the call settles now.
    resolve = nullptr;
    reject = nullptr;
  }
};

}  // namespace

ReactNativeHost::ReactNativeHost() : ReactNativeHost(std::make_shared<ReactInstanceSettings>()) {}

ReactNativeHost::ReactNativeHost(std::shared_ptr<ReactInstanceSettings> settings)
    : settings_(std::move(settings)),
      listeners_(std::make_shared<ListenerRegistry>()),
      calls_(std::make_shared<CallTracker>()) {
  if (!settings_) throw platform::PlatformError(platform::E_INVALIDARG, "Instance settings are null");
}

ReactNativeHost::~ReactNativeHost() {
  try {
    UnloadInstance();
  } catch (...) {
    // Unloading only stops a thread and drops references; nothing to report from a destructor.
  }
}

std::shared_ptr<ReactInstanceSettings> ReactNativeHost::InstanceSettings() const {
  std::lock_guard lock(stateMutex_);
  return settings_;
}

void ReactNativeHost::InstanceSettings(std::shared_ptr<ReactInstanceSettings> settings) {
  if (!settings) throw platform::PlatformError(platform::E_INVALIDARG, "Instance settings are null");
  std::lock_guard lock(stateMutex_);
  settings_ = std::move(settings);
}

void ReactNativeHost::LoadInstance() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (CurrentInstance()) return;
  LoadLocked();
}

void ReactNativeHost::ReloadInstance() {
  std::lock_guard lifecycle(lifecycleMutex_);
  UnloadLocked();
  LoadLocked();
}

void ReactNativeHost::UnloadInstance() {
  std::lock_guard lifecycle(lifecycleMutex_);
  UnloadLocked();
}

bool ReactNativeHost::IsInstanceLoaded() const { return static_cast<bool>(CurrentInstance()); }

void ReactNativeHost::LoadLocked() {
  auto instance = ReactInstance::Build(*InstanceSettings(), listeners_);
  std::lock_guard lock(stateMutex_);
  instance_ = std::move(instance);
}

void ReactNativeHost::UnloadLocked() {
  std::shared_ptr<ReactInstance> instance;
  {
    std::lock_guard lock(stateMutex_);
    instance = std::move(instance_);
    instance_.reset();
  }
  if (instance) instance->Shutdown();
}

std::shared_ptr<ReactInstance> ReactNativeHost::CurrentInstance() const {
  std::lock_guard lock(stateMutex_);
  return instance_;
}

std::vector<platform::hstring> ReactNativeHost::ModuleNames() const {
  std::vector<platform::hstring> names;
  if (auto instance = CurrentInstance()) {
    for (const auto& entry : instance->Modules()) names.push_back(entry.name);
  }
  return names;
}

std::shared_ptr<platform::IInspectable> ReactNativeHost::ModuleObject(std::u16string_view moduleName) const {
  auto instance = CurrentInstance();
  const ModuleEntry* entry = instance ? instance->FindModule(moduleName) : nullptr;
  return entry ? entry->object : nullptr;
}

platform::hstring ReactNativeHost::ModuleEventEmitterName(std::u16string_view moduleName) const {
  auto instance = CurrentInstance();
  const ModuleEntry* entry = instance ? instance->FindModule(moduleName) : nullptr;
  return entry ? entry->eventEmitterName : platform::hstring();
}

PendingCall ReactNativeHost::CallMethod(std::u16string_view moduleName, std::u16string_view methodName, JSValue args,
                                        CallSettledCallback onSettled) {
  if (args.is_null()) args = JSValue::array();
  if (!args.is_array()) throw platform::PlatformError(platform::E_INVALIDARG, "Method arguments must be an array");
  auto instance = CurrentInstance();
  if (!instance) throw platform::PlatformError(platform::E_ILLEGAL_METHOD_CALL, "No React instance is loaded");
  const ModuleEntry* module = instance->FindModule(moduleName);
  const MethodEntry* method = nullptr;
  if (module) {
    const auto found = module->methods.find(methodName);
    if (found != module->methods.end()) method = &found->second;
  }
  if (!method) {
    throw platform::PlatformError(platform::E_INVALIDARG, "Unknown method " + platform::ToUtf8(moduleName) + "." +
                                                              platform::ToUtf8(methodName));
  }

  auto state = std::make_shared<PendingCall::State>(std::move(onSettled));
  // The ticket is taken here, on the caller's thread, so the module sees its calls in call order.
  std::shared_ptr<CallOrder> order = module->callOrder;
  const std::uint64_t ticket = order->Take();
  CallWork work{module->object, *method, std::move(args), state, order, ticket};
  instance.reset();  // the call holds its module, not the whole instance

  calls_->Begin();
  try {
    std::thread([work = std::move(work), calls = calls_]() mutable {
      {
        CallWork mine = std::move(work);
        mine.Run();
      }  // module, delegate and arguments released before the call counts as finished
      calls->End();
    }).detach();
  } catch (...) {
    order->Release(ticket);  // never ran: the calls after it must not wait for it
    calls_->End();
    throw;
  }
  return PendingCall(std::move(state));
}

EventListenerToken ReactNativeHost::AddEventListener(std::u16string_view emitterName, std::u16string_view eventName,
                                                     EventListener listener) {
  return listeners_->Add(emitterName, eventName, std::move(listener));
}

void ReactNativeHost::RemoveEventListener(EventListenerToken token) { listeners_->Remove(token); }

bool ReactNativeHost::WaitForEventsDelivered(std::chrono::milliseconds timeout) const {
  auto instance = CurrentInstance();
  return !instance || instance->Dispatcher()->WaitForDelivered(timeout);
}

bool ReactNativeHost::WaitForCallsFinished(std::chrono::milliseconds timeout) const {
  return calls_->WaitIdle(timeout);
}

}  // namespace reactnative
