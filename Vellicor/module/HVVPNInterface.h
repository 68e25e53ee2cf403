#pragma once
// HVVPNInterface: the native module through which the script drives the VPN. It keeps the seven
// tunnel settings, starts the VPN (running the start sequence on a pool thread while "startVPN"
// waits), raises the stop request that the plug-in's loops consume, answers status queries from a
// status mirror, and turns every status report of the plug-in into the script event
// "vpnStatusDidChange".
//
// Threads: the host calls each method on a thread of its own and lets the calls enter in the order
// they were made; "startVPN" lets later calls in once it has reported "Connecting", so calls may
// overlap with a running start. The status callback runs on whichever thread reports. Every field
// is guarded by mutex_. The callback that the initializer installs holds the instance weakly, so a
// report that arrives after the instance is gone reaches neither the instance nor its context.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "Vellicor/module/ObjectCount.h"
#include "Vellicor/module/TunnelSettings.h"
#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/JSValue.h"
#include "reactnative/ReactContext.h"
#include "reactnative/ReactModuleBuilder.h"
#include "reactnative/ReactPromise.h"

namespace Vellicor {

// A promise resolved with a script object. (ReactPromise<JSValue> would first try to read the
// value as text, which a JSValue converts to implicitly.)
class ObjectPromise : public reactnative::ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  void Resolve(const reactnative::JSValue& value) const { ResolveWith(value); }
};

inline constexpr std::u16string_view kModuleName = u"HVVPNInterface";
inline constexpr std::u16string_view kEventEmitterName = u"RCTDeviceEventEmitter";
inline constexpr std::u16string_view kStatusEventName = u"vpnStatusDidChange";
inline constexpr std::u16string_view kStatusDisconnected = u"Disconnected";
inline constexpr std::u16string_view kStatusConnecting = u"Connecting";

class HVVPNInterface final : public platform::IInspectable, public std::enable_shared_from_this<HVVPNInterface> {
 public:
  HVVPNInterface() = default;
  ~HVVPNInterface() override;  // wipes the stored password

  // Makes a module instance and registers with the builder: the event emitter name, the five
  // methods in order ("setVPNParams", "startVPN", "stopVPN", "getVPNConnectionType",
  // "getVPNStatus") and the initializer. Returns the instance for the host to keep.
  static std::shared_ptr<HVVPNInterface> CreateAndRegister(reactnative::IReactModuleBuilder& builder);

  // The initializer: keeps the context and installs this instance's status callback.
  void Initialize(const reactnative::ReactContext& context);

  // "setVPNParams"(hostname, port, macAddress, password, route, routeSubnet, direct); a missing
  // trailing argument stores empty / clear. The password argument's text is wiped in the
  // argument array once read (the array is this call's own and is released unread after it), and
  // the password it replaces is wiped; the module's copy is the only one the call leaves.
  void SetVPNParams(const reactnative::JSValue& args);
  // "startVPN": refused (resolves true at once) unless the status is exactly "Disconnected" and no
  // other start of this instance is running; otherwise clears a stop request left from before,
  // reports "Connecting", lets later calls begin and blocks until the start sequence is done. A
  // start that ends without a tunnel while the plug-in stayed silent reports "Disconnected" before
  // the promise settles. The start counts as running until its promise is settled.
  void StartVPN(const reactnative::MethodResultCallback& resolve, const reactnative::MethodResultCallback& reject);
  // "stopVPN": raises the stop request and resolves true.
  void StopVPN(const reactnative::ReactPromise<bool>& promise);
  // "getVPNConnectionType": the last non-empty connection type reported ("" before any).
  void GetVPNConnectionType(const reactnative::ReactPromise<platform::hstring>& promise);
  // "getVPNStatus": {"status": status, "mac": the macAddress last given to "setVPNParams"}.
  void GetVPNStatus(const ObjectPromise& promise);

  // The status callback: debug line, event (when a context is set), then the mirror. Reports are
  // applied one at a time, so events and the mirror see them in the same order.
  void OnStatusReport(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                      const platform::hstring& connectionType);

  // Snapshots, for the start sequence and for tests.
  TunnelSettings Settings() const;
  platform::hstring Status() const;
  platform::hstring ConnectionType() const;

 private:
  void ApplyReport(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                   const platform::hstring& connectionType);  // with reportMutex_ held
  // Reports "Disconnected" to this instance when no report has arrived since `reportsAtStart` and
  // the status is still "Connecting".
  void ReportDisconnectedIfSilent(std::uint64_t reportsAtStart, const platform::hstring& macAddress);

  ObjectCountToken counted_;

  std::mutex reportMutex_;  // one report at a time (taken before mutex_)
  mutable std::mutex mutex_;
  reactnative::ReactContext context_;
  TunnelSettings settings_;
  platform::hstring connectionType_;
  platform::hstring status_{kStatusDisconnected};
  bool starting_ = false;  // a start of this instance is running (until its promise is settled)
  std::uint64_t reports_ = 0;  // status reports applied so far
};

}  // namespace Vellicor
