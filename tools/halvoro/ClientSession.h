#pragma once
// A headless stand-in for the app's script: it activates the library's package provider by class
// name, builds the package on the React Native host and drives the "HVVPNInterface" module exactly
// as the user interface does, collecting its "vpnStatusDidChange" events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "reactnative/ReactNativeHost.h"

namespace halvoro {

struct TunnelParams {
  std::string host, port, mac, password, route = "0.0.0.0", routeSubnet = "0.0.0.0";
  bool direct = false;
};

struct StatusEvent {
  std::string status;
  std::string mac;
};

class ClientSession {
 public:
  ClientSession();  // throws platform::PlatformError when the library or its module cannot be loaded
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // "setVPNParams"; throws platform::PlatformError with the module's message when it refuses them.
  void SetParams(const TunnelParams& params);
  void Start();                                // "startVPN", without waiting for it
  void RequestStop();                          // "stopVPN"
  std::string ConnectionType();                // "getVPNConnectionType"
  StatusEvent Status();                        // "getVPNStatus"

  // The next status event, or nothing when none arrived within `timeout`.
  std::optional<StatusEvent> NextEvent(std::chrono::milliseconds timeout);
  // Waits until "startVPN" has settled (its start sequence ended).
  bool WaitForStartSettled(std::chrono::milliseconds timeout);
  // How "startVPN" settled: nothing while it runs (or before Start), else resolved or rejected
  // with the error object.
  std::optional<reactnative::CallResult> StartOutcome() const;

 private:
  std::shared_ptr<reactnative::ReactNativeHost> host_;
  std::optional<reactnative::PendingCall> start_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<StatusEvent> events_;  // guarded by mutex_
};

}  // namespace halvoro
