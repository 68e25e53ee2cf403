// Flow: kill switch on (TUN channel) -> loop { one attempt through DriveTunnel, watched by
// AttemptWatch -> the user's stop ends the loop; an ending that starting again cannot mend ends it
// with the run's code; otherwise the next attempt's line and the backoff wait (the user's stop
// ends it too) } -> kill switch off. Everything runs on the caller's thread.
#include "tools/halvoro/AlwaysOn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <bit>
#include <memory>
#include <optional>

#include "linuxnet/RouteSource.h"
#include "platform/linux/KillSwitch.h"
#include "platform/linux/TunnelRoutingPlan.h"
#include "tools/halvoro/AttemptWatch.h"
#include "tools/halvoro/ClientOutput.h"
#include "tools/halvoro/PlugInLibrary.h"
#include "tools/halvoro/ReconnectPolicy.h"
#include "tools/halvoro/TunnelDriver.h"

namespace halvoro {
namespace {

constexpr std::uint16_t kTransportPort = 4550;                           // the plug-in's fixed local port
constexpr std::chrono::seconds kRouteRecheck{1};                          // even without a notification
constexpr std::chrono::milliseconds kWaitStep{50};

std::uint32_t ParseIpv4(const std::string& text) {
  in_addr address{};
  inet_pton(AF_INET, text.c_str(), &address);  // checked by CheckRoute / CheckRouteSubnet already
  return ntohl(address.s_addr);
}

// --route and --route-subnet as the prefix they name (host bits cleared).
halvoro::linuxnet::IpPrefix RoutedPrefix(const TunnelParams& params) {
  const std::uint32_t mask = ParseIpv4(params.routeSubnet);
  in_addr network{htonl(ParseIpv4(params.route) & mask)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &network, text, sizeof text);
  return {text, static_cast<std::uint8_t>(std::popcount(mask))};
}

// The server's IPv4 address as the platform's sockets resolve --host (checked before the start).
std::optional<std::string> ServerAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// The source address of the route to the server, looked up again when the kernel reports a
// change of addresses, routes, rules or links, and at least every second. The lookup carries the
// transport's firewall mark, so it takes the path the tunnel's own datagrams take.
class RouteSourceCache {
 public:
  RouteSourceCache(platform::Clock& clock, std::string server) : clock_(clock), server_(std::move(server)) {
    try {
      listener_ = std::make_unique<halvoro::linuxnet::RouteChangeListener>();
    } catch (const std::exception&) {
      // Without notifications the periodic look-up still notices a change, a second later.
    }
  }

  std::optional<std::string> Read() {
    const auto now = clock_.Monotonic();
    const bool changed = listener_ && listener_->TakeChanges();
    if (changed || !lookedUpAt_ || now - *lookedUpAt_ >= kRouteRecheck) {
      source_ = halvoro::linuxnet::RouteSourceTo(server_, platform::vpn::kTransportFirewallMark);
      lookedUpAt_ = now;
    }
    return source_;
  }

 private:
  platform::Clock& clock_;
  const std::string server_;
  std::unique_ptr<halvoro::linuxnet::RouteChangeListener> listener_;
  std::optional<std::chrono::nanoseconds> lookedUpAt_;
  std::optional<std::string> source_;
};

// The plug-in's time since the peer last spoke, while it has an authenticated peer.
std::optional<Duration> PeerSilence() {
  const auto counters = ReadPlugInCounters();
  if (!counters || counters->connectionState < 2 || counters->lastActivityTicks <= 0) return std::nullopt;
  const std::int64_t ticks = counters->nowTicks - counters->lastActivityTicks;
  return Duration(ticks > 0 ? ticks * 100 : 0);
}

// Waits `delay`; false when the user's stop came first.
bool WaitUnlessStopped(platform::Clock& clock, Duration delay, const std::atomic<bool>& stopSignal) {
  const auto until = clock.Monotonic() + delay;
  while (clock.Monotonic() < until) {
    if (stopSignal.load()) return false;
    clock.Sleep(std::min<Duration>(kWaitStep, until - clock.Monotonic()));
  }
  return !stopSignal.load();
}

}  // namespace

int RunAlwaysOn(ClientSession& session, const TunnelParams& params, std::atomic<bool>& stopSignal,
                TunnelProgress* progress, const AlwaysOnOptions& options) {
  const std::shared_ptr<platform::Clock> clock = platform::CurrentClock();
  std::unique_ptr<platform::vpn::KillSwitch> killSwitch;
  if (options.tunChannel && options.killSwitch) {
    const auto routed = RoutedPrefix(params);
    killSwitch = std::make_unique<platform::vpn::KillSwitch>(routed, kTransportPort);
    WriteStatusLine("Kill switch on: traffic to " + routed.ToString() + " is dropped while the tunnel is down");
  }

  AttemptWatch::Sources sources{.routeSource = {}, .silence = PeerSilence};
  std::unique_ptr<RouteSourceCache> route;
  if (auto server = ServerAddress(params.host)) {
    route = std::make_unique<RouteSourceCache>(*clock, *server);
    sources.routeSource = [&route] { return route->Read(); };
  }
  AttemptWatch watch(*clock, sources);

  int exitCode = 0;
  std::uint32_t failures = 0;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const auto attemptStart = clock->Monotonic();
    watch.Begin();
    exitCode = DriveTunnel(session, params, stopSignal, {}, progress, &watch);
    if (stopSignal.load()) break;
    if (!watch.ending() || !RetryCanMend(*watch.ending())) break;
    failures = NextFailureCount(failures, watch.connectedFor());
    const Duration delay = RemainingWait(RetryDelay(failures), clock->Monotonic() - attemptStart);
    WriteStatusLine(ReconnectLine(delay, attempt + 1));
    if (!WaitUnlessStopped(*clock, delay, stopSignal)) {
      exitCode = 0;
      break;
    }
    while (session.NextEvent(std::chrono::milliseconds(0))) {
    }  // nothing of the ended run may pass for the next one's
  }

  if (killSwitch) {
    const std::string failed = killSwitch->Release();
    if (!failed.empty()) {
      WriteErrorLine("halvoro: removing the kill switch failed: " + failed);
      if (exitCode == 0) exitCode = 1;
    }
  }
  return exitCode;
}

}  // namespace halvoro
