#pragma once
// The page's side of the module: what the app's script does with "HVVPNInterface", done for every
// browser at once. The form goes to "setVPNParams", Connect to "startVPN", Disconnect to
// "stopVPN"; a thread follows "vpnStatusDidChange", asks "getVPNConnectionType" once "Connected"
// arrives, follows each run to the end of its stop (as `halvoro up` does) and keeps what the page
// shows: status, path, server, connected since, traffic, and why the last run failed. Each module
// event is handed to the publisher as it came ("vpnStatusDidChange"), and every change as one
// "state" event, in order; the password never is.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/PlugInTrace.h"
#include "tools/halvoro/TunnelOutcome.h"
#include "tools/halvoro/TunnelStatus.h"
#include "tools/halvoro/ui/Secret.h"
#include "tools/halvoro/ui/UiForm.h"

namespace halvoro::ui {

// Bytes of IP traffic through the running tunnel so far (in: towards this machine).
struct TrafficSample {
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};
// The counters of the running tunnel, or nothing when none are kept.
using TrafficSource = std::function<std::optional<TrafficSample>()>;
// Receives each event as (name, compact JSON).
using Publisher = std::function<void(const std::string& name, const std::string& data)>;

class UiTunnel {
 public:
  // `session` outlives this object. `traffic` may be empty (no counters: the page shows none).
  UiTunnel(ClientSession& session, TrafficSource traffic);
  ~UiTunnel();  // ends the thread (call Shutdown first to stop a running tunnel)
  UiTunnel(const UiTunnel&) = delete;
  UiTunnel& operator=(const UiTunnel&) = delete;

  // Set before the first change; runs under this object's lock, so events keep their order.
  void SetPublisher(Publisher publisher);

  // The form (its JSON text, see ParseForm) to "setVPNParams"; the failure names its field.
  std::optional<FormError> SetParams(std::string_view form);
  // "startVPN"; the reason when refused (parameters missing, a run still going or stopping).
  std::optional<std::string> Start();
  // "stopVPN" for the running tunnel; the reason when there is none to stop.
  std::optional<std::string> Stop();
  // "getVPNConnectionType".
  std::string ConnectionType();
  // "getVPNStatus": the module's own status and device identifier.
  StatusEvent ModuleStatus();

  // The whole state as the "state" event carries it.
  nlohmann::json State() const;
  // Calls `with` with the current state while no change can be published, so a new event stream
  // can start with it and miss nothing after.
  void WithState(const std::function<void(const nlohmann::json& state)>& with) const;

  // What `halvoro status` shows of this tunnel: state, path, server, route, connected since (the
  // caller names it and its device).
  TunnelIdentity StatusIdentity() const;

  // Stops a running tunnel and waits (up to `limit`) until its stop has finished.
  void Shutdown(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Run {
    bool active = false;     // from Start until its stop has finished
    bool finishing = false;  // "Disconnected" came (or the start ended without a tunnel)
    TunnelParams params;     // without the password: for the failure text and the "server" line
    TunnelFacts facts;
    std::unique_ptr<PlugInTrace> trace;
    std::optional<Clock::time_point> endedWithoutTunnel;
    Clock::time_point finishDeadline;
  };

  void Loop();
  void OnEvent(const StatusEvent& event);
  void Tick();
  void SampleTraffic();
  void RefreshLocked();
  void PublishLocked();
  nlohmann::json StateLocked() const;

  ClientSession& session_;
  const TrafficSource traffic_;

  mutable std::mutex mutex_;  // guards everything below but the thread
  Publisher publisher_;
  std::string status_ = "Disconnected";
  std::string mac_;
  std::string connectionType_;
  std::optional<std::int64_t> connectedSince_;  // Unix seconds of "Connected"
  std::string lastFailure_;
  nlohmann::json params_;     // the form as last set, without the password
  SecretText password_;       // write-only: given to "setVPNParams", never published; wiped
  bool paramsSet_ = false;
  Run run_;
  std::deque<nlohmann::json> trafficHistory_;  // [unix seconds, bytes in, bytes out]

  std::mutex startMutex_;  // ClientSession's start promise is not shared between threads
  std::atomic<bool> quit_{false};
  std::thread thread_;  // started last, once the state above is set
};

}  // namespace halvoro::ui
