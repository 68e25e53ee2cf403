// Flow: the page's requests (HTTP threads) call SetParams / Start / Stop, which call the module
// and change the state under mutex_. One thread (Loop) takes the module's status events, asks the
// path on "Connected", and between events gathers the run's facts until its stop has finished,
// then names the failure of a run nobody stopped. Every change publishes the whole state under
// mutex_, so all event streams see the same changes in the same order. Module calls that wait
// ("stopVPN", "getVPNConnectionType") run outside mutex_.
#include "tools/halvoro/ui/UiTunnel.h"

#include "platform/vpn/VpnConnectionHistory.h"

namespace halvoro::ui {
namespace {

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::seconds kFinishLimit{5};    // from "Disconnected" to the end of the stop
constexpr std::chrono::seconds kUnreportedEnd{2};  // a start that ended without a tunnel and without a report
constexpr std::chrono::seconds kTrafficEvery{1};
constexpr std::size_t kTrafficHistory = 300;        // five minutes of one-second samples
constexpr char16_t kProfileName[] = u"HVVPN";       // the profile the module installs

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The user-facing text of a run's end, without the command line's program prefix.
std::string WithoutPrefix(std::string text) {
  constexpr std::string_view kPrefix = "halvoro: ";
  if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
  return text;
}

}  // namespace

UiTunnel::UiTunnel(ClientSession& session, TrafficSource traffic)
    : session_(session), traffic_(std::move(traffic)) {
  // Where the module stands before any event: what the script asks first.
  const StatusEvent initial = session_.Status();
  status_ = initial.status.empty() ? "Disconnected" : initial.status;
  mac_ = initial.mac;
  thread_ = std::thread([this] { Loop(); });
}

UiTunnel::~UiTunnel() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
  // password_ wipes itself (SecretText).
}

void UiTunnel::SetPublisher(Publisher publisher) {
  std::lock_guard lock(mutex_);
  publisher_ = std::move(publisher);
}

std::optional<FormError> UiTunnel::SetParams(std::string_view form) {
  SecretText stored;  // wiped when it goes
  {
    std::lock_guard lock(mutex_);
    stored = password_;
  }
  FormResult parsed = ParseForm(form, stored);
  if (!parsed.params) return parsed.error;
  TunnelParams& params = *parsed.params;
  // The module keeps its own copy; this one is wiped whichever way the call ends.
  const WipeOnExit wipe(params.password);
  try {
    session_.SetParams(params);
  } catch (const std::exception& e) {
    return FormError{"", std::string("the module refused the parameters: ") + e.what()};
  }
  std::lock_guard lock(mutex_);
  password_.Assign(params.password);
  params_ = {{"hostname", params.host}, {"port", params.port},           {"macAddress", params.mac},
             {"route", params.route},   {"routeSubnet", params.routeSubnet}, {"direct", params.direct}};
  paramsSet_ = true;
  PublishLocked();
  return std::nullopt;
}

std::optional<std::string> UiTunnel::Start() {
  std::lock_guard lock(mutex_);
  if (!paramsSet_) return "set the connection parameters first";
  if (run_.active) return run_.finishing ? "the last tunnel is still stopping" : "a tunnel is already running";
  run_ = Run{};
  run_.active = true;
  run_.params.host = params_.value("hostname", std::string());
  run_.params.port = params_.value("port", std::string());
  run_.params.direct = params_.value("direct", false);
  run_.params.route = params_.value("route", std::string());
  run_.params.routeSubnet = params_.value("routeSubnet", std::string());
  run_.trace = std::make_unique<PlugInTrace>();  // listening before the start, so no line is missed
  lastFailure_.clear();
  {
    std::lock_guard start(startMutex_);
    session_.Start();
  }
  PublishLocked();
  return std::nullopt;
}

std::optional<std::string> UiTunnel::Stop() {
  {
    std::lock_guard lock(mutex_);
    // A stop belongs to a running run: it is recorded there (stopAsked), and that decides how the
    // run's end is told. With no run there is nothing to stop; a finishing run's tunnel has
    // already ended, and marking it stopped would hide why.
    if (!run_.active || run_.finishing) return "no tunnel is running";
    if (run_.facts.stopAsked) return std::nullopt;
    run_.facts.stopAsked = true;
    PublishLocked();
  }
  try {
    session_.RequestStop();
  } catch (const std::exception& e) {
    return std::string("the module did not take the stop: ") + e.what();
  }
  return std::nullopt;
}

std::string UiTunnel::ConnectionType() { return session_.ConnectionType(); }

StatusEvent UiTunnel::ModuleStatus() { return session_.Status(); }

nlohmann::json UiTunnel::State() const {
  std::lock_guard lock(mutex_);
  return StateLocked();
}

void UiTunnel::WithState(const std::function<void(const nlohmann::json& state)>& with) const {
  std::lock_guard lock(mutex_);
  with(StateLocked());
}

void UiTunnel::Shutdown(std::chrono::milliseconds limit) {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = run_.active;
  }
  if (!running) return;
  Stop();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!run_.active) return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void UiTunnel::Loop() {
  auto nextSample = Clock::now();
  while (!quit_.load()) {
    if (auto event = session_.NextEvent(kPoll)) {
      OnEvent(*event);
    } else {
      Tick();
    }
    if (Clock::now() >= nextSample) {
      SampleTraffic();
      nextSample = Clock::now() + kTrafficEvery;
    }
  }
}

void UiTunnel::OnEvent(const StatusEvent& event) {
  std::string type;
  if (event.status == "Connected") {
    // The module records the path as it reports "Connected"; the event may be delivered first.
    for (int attempt = 0; attempt < 100 && type.empty() && !quit_.load(); ++attempt) {
      type = session_.ConnectionType();
      if (type.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::lock_guard lock(mutex_);
  // The module's event as it came, then the state it leads to.
  if (publisher_) publisher_("vpnStatusDidChange", nlohmann::json{{"status", event.status}, {"mac", event.mac}}.dump());
  mac_ = event.mac;
  if (event.status == "Connected") {
    status_ = event.status;
    connectionType_ = type;
    connectedSince_ = UnixNow();
    trafficHistory_.clear();
    run_.facts.connected = true;
  } else {
    if (event.status == "Disconnected") {
      connectedSince_.reset();
      if (run_.active && !run_.finishing) {
        run_.finishing = true;
        run_.finishDeadline = Clock::now() + kFinishLimit;
      }
    }
    status_ = event.status;
  }
  PublishLocked();
}

void UiTunnel::Tick() {
  std::lock_guard lock(mutex_);
  if (!run_.active) return;
  RefreshLocked();
  const auto now = Clock::now();
  if (!run_.finishing) {
    // A start that ended without a tunnel and never reported "Disconnected" (the plug-in never ran).
    if (run_.facts.startSettled && !TunnelRan(run_.facts) && status_ != "Connected") {
      if (!run_.endedWithoutTunnel) run_.endedWithoutTunnel = now;
      if (now - *run_.endedWithoutTunnel > kUnreportedEnd) {
        run_.finishing = true;
        run_.finishDeadline = now + kFinishLimit;
        status_ = "Disconnected";
      }
    }
    return;
  }
  const bool finished = StopFinished(run_.facts);
  if (!finished && now < run_.finishDeadline) return;
  if (!run_.facts.stopAsked) {
    lastFailure_ = WithoutPrefix(ExplainTunnelEnd(run_.params, run_.facts));
  } else if (!finished) {
    lastFailure_ = "the stop did not finish within 5 seconds";
  }
  run_.active = false;
  run_.finishing = false;
  run_.trace.reset();
  PublishLocked();
}

void UiTunnel::RefreshLocked() {
  TunnelFacts& facts = run_.facts;
  if (!facts.startSettled) {
    std::optional<reactnative::CallResult> outcome;
    {
      std::lock_guard start(startMutex_);
      outcome = session_.StartOutcome();
    }
    if (outcome) {
      facts.startSettled = true;
      if (!outcome->resolved) {
        facts.startRejection = outcome->value.is_object() ? outcome->value.value("message", std::string("rejected"))
                                                          : std::string("rejected");
      }
    }
  }
  facts.history = platform::vpn::ConnectionHistoryOf(kProfileName);
  if (run_.trace) {
    facts.authRequestsSent = run_.trace->authRequestsSent();
    facts.inactivity = run_.trace->inactivity();
    facts.peerSignal = run_.trace->peerSignal();
  }
}

void UiTunnel::SampleTraffic() {
  if (!traffic_) return;
  {
    std::lock_guard lock(mutex_);
    if (status_ != "Connected") return;
  }
  const auto sample = traffic_();  // outside the lock: it reads the platform's counters
  if (!sample) return;
  std::lock_guard lock(mutex_);
  if (status_ != "Connected") return;
  nlohmann::json point = nlohmann::json::array({UnixNow(), sample->bytesIn, sample->bytesOut});
  trafficHistory_.push_back(point);
  if (trafficHistory_.size() > kTrafficHistory) trafficHistory_.pop_front();
  if (publisher_) publisher_("traffic", point.dump());
}

void UiTunnel::PublishLocked() {
  if (publisher_) publisher_("state", StateLocked().dump());
}

TunnelIdentity UiTunnel::StatusIdentity() const {
  std::lock_guard lock(mutex_);
  const bool connected = status_ == "Connected";
  TunnelIdentity identity;
  identity.state = status_;
  identity.path = connected ? connectionType_ : std::string();
  if (run_.active || connected) {
    identity.server = run_.params.host + ":" + run_.params.port;
    identity.route = run_.params.route + "/" + run_.params.routeSubnet;
  }
  if (connected) identity.connectedSince = connectedSince_;
  return identity;
}

nlohmann::json UiTunnel::StateLocked() const {
  const bool connected = status_ == "Connected";
  nlohmann::json state = {
      {"status", status_},
      {"mac", mac_},
      {"connectionType", connected ? connectionType_ : std::string()},
      {"server", run_.active || connected ? run_.params.host + ":" + run_.params.port : std::string()},
      {"connectedSince", connected && connectedSince_ ? nlohmann::json(*connectedSince_) : nlohmann::json()},
      {"busy", run_.active},
      {"stopping", run_.active && (run_.finishing || run_.facts.stopAsked)},
      {"lastFailure", lastFailure_},
      {"params", params_.is_null() ? nlohmann::json::object() : params_},
      {"passwordSet", !password_.Empty()},
      {"trafficAvailable", static_cast<bool>(traffic_)},
  };
  nlohmann::json history = nlohmann::json::array();
  for (const auto& point : trafficHistory_) history.push_back(point);
  state["traffic"] = std::move(history);
  return state;
}

}  // namespace halvoro::ui
