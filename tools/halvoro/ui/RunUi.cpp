#include "tools/halvoro/ui/RunUi.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/foundation/Console.h"
#include "tools/halvoro/ClientControl.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/TunChannel.h"
#include "tools/halvoro/ui/UiServer.h"
#include "tools/halvoro/ui/UiTraffic.h"

namespace halvoro::ui {
namespace {

constexpr std::chrono::seconds kShutdownLimit{15};  // "stopVPN" plus the end of the stop

}  // namespace

int RunUi(const UiOptions& options, std::atomic<bool>& stopSignal) {
  std::string error;
  const auto listen = ParseListenAddress(options.listen, error);
  if (!listen) {
    platform::WriteErrLine(error);
    return 2;
  }
  if (auto refused = CheckListenAllowed(*listen, options.allowRemote)) {
    platform::WriteErrLine(*refused);
    return 2;
  }
  if (options.channel == "tun") UseTunChannel(options.tunName);

  ClientSession session;
  const std::string device = options.channel == "tun" ? options.tunName : "memory";
  UiTunnel tunnel(session, TunnelTraffic(device));
  // The page's tunnel answers `halvoro status` and `down` as `up`'s does, under UiControlName;
  // `down` ends the page as Ctrl-C does. A second page of the same name stops here.
  TunnelIdentity identity;
  identity.name = UiControlName(options);
  identity.device = device;
  ClientControl control(identity, stopSignal, [&tunnel] { return tunnel.StatusIdentity(); });
  UiServer server(tunnel, *listen, NewAccessToken());
  try {
    server.Start();
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
    control.Finish(1);
    return 1;
  }
  if (!IsLoopback(listen->address)) {
    platform::WriteErrLine("halvoro: warning: the page listens on " + listen->address +
                           ", reachable from other machines; anyone who sees the URL (plain HTTP) can drive the VPN");
  }
  // The one line that shows the token.
  platform::WriteOutLine("halvoro ui: open " + server.Url());
  platform::WriteOutLine("halvoro ui: Ctrl-C stops the page (and a running tunnel)");

  while (!stopSignal.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tunnel.Shutdown(kShutdownLimit);
  server.Stop();
  control.Finish(0);
  return 0;
}

std::string UiControlName(const UiOptions& options) {
  return options.channel == "tun" ? options.tunName : "ui";
}

}  // namespace halvoro::ui
