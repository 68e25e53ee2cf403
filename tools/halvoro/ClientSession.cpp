/*
 * Drives the VPN module through a React Native host, in place of the app's script. Calls go to the
 * module and, except for the start, wait for their answer; status events come back through a
 * listener that queues them under mutex_ until NextEvent takes them in arrival order. The start's
 * pending call is kept in start_ instead, so a caller can read events while it runs and ask for
 * its outcome later.
 */
#include "tools/halvoro/ClientSession.h"

#include "platform/foundation/Activation.h"
#include "platform/foundation/Inspectable.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactInstanceSettings.h"
#include "reactnative/ReactPackageProvider.h"

namespace halvoro {
namespace {

constexpr char16_t kModule[] = u"HVVPNInterface";
constexpr std::chrono::seconds kCallTimeout{10};

// Turns both a missing answer and a rejection into a thrown E_FAIL, so callers only ever see the
// value of a resolved call.
reactnative::JSValue Call(reactnative::ReactNativeHost& host, std::u16string_view method, reactnative::JSValue args = {}) {
  auto result = host.CallMethod(kModule, method, std::move(args)).WaitForSettled(kCallTimeout);
  if (!result) platform::ThrowPlatformError(platform::E_FAIL, "the module did not answer " + platform::ToUtf8(method));
  if (!result->resolved) {
    platform::ThrowPlatformError(platform::E_FAIL, result->value.value("message", std::string("call rejected")));
  }
  return result->value;
}

}  // namespace

ClientSession::ClientSession() {
  auto provider = platform::As<reactnative::IReactPackageProvider>(
      platform::ActivateInstance(u"Vellicor.ReactPackageProvider"));
  auto settings = std::make_shared<reactnative::ReactInstanceSettings>();
  settings->PackageProviders().push_back(provider);
  host_ = std::make_shared<reactnative::ReactNativeHost>(settings);
  // Registered before LoadInstance, so events raised while the instance loads are queued too.
  host_->AddEventListener(u"RCTDeviceEventEmitter", u"vpnStatusDidChange", [this](const reactnative::JSValue& arg) {
    StatusEvent event{arg.value("status", std::string()), arg.value("mac", std::string())};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock's scope ends, so the woken waiter need not block on mutex_.
    arrived_.notify_all();
  });
  host_->LoadInstance();
}

ClientSession::~ClientSession() {
  if (host_) host_->UnloadInstance();
}

void ClientSession::SetParams(const TunnelParams& p) {
  // The arguments are positional: their order here is the module's contract.
  auto result = host_->CallMethod(kModule, u"setVPNParams",
                                  reactnative::JSValue::array({p.host, p.port, p.mac, p.password, p.route,
                                                               p.routeSubnet, p.direct}));
  const auto settled = result.WaitForSettled(kCallTimeout);
  if (!settled) platform::ThrowPlatformError(platform::E_FAIL, "the module did not answer setVPNParams");
  if (!settled->resolved) {
    // E_INVALIDARG marks refused parameters, as distinct from the E_FAIL of a module that stayed
    // silent.
    platform::ThrowPlatformError(platform::E_INVALIDARG, settled->value.value("message", std::string("setVPNParams refused")));
  }
}

void ClientSession::Start() { start_ = host_->CallMethod(kModule, u"startVPN"); }

void ClientSession::RequestStop() { Call(*host_, u"stopVPN"); }

std::string ClientSession::ConnectionType() {
  auto value = Call(*host_, u"getVPNConnectionType");
  return value.is_string() ? value.get<std::string>() : std::string();
}

StatusEvent ClientSession::Status() {
  auto value = Call(*host_, u"getVPNStatus");
  if (!value.is_object()) return {};
  return StatusEvent{value.value("status", std::string()), value.value("mac", std::string())};
}

std::optional<StatusEvent> ClientSession::NextEvent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and returns at once when an event is already queued.
  if (!arrived_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  StatusEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool ClientSession::WaitForStartSettled(std::chrono::milliseconds timeout) {
  // Before Start there is nothing to wait for, which counts as settled.
  return !start_ || start_->WaitForSettled(timeout).has_value();
}

std::optional<reactnative::CallResult> ClientSession::StartOutcome() const {
  if (!start_ || !start_->IsSettled()) return std::nullopt;
  return start_->WaitForSettled(std::chrono::milliseconds(0));
}

}  // namespace halvoro
