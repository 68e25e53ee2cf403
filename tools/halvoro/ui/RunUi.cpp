#include "tools/halvoro/ui/RunUi.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/foundation/Console.h"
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
  UiTunnel tunnel(session, TunnelTraffic(options.channel == "tun" ? options.tunName : "memory"));
  UiServer server(tunnel, *listen, NewAccessToken());
  try {
    server.Start();
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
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
  return 0;
}

}  // namespace halvoro::ui
