#include "tools/halvoro/TunnelDriver.h"

#include <thread>

#include "platform/foundation/Console.h"

namespace halvoro {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::seconds kStopLimit{10};

// The module records the path as it reports "Connected"; the event may be delivered first.
std::string AwaitConnectionType(ClientSession& session) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string type = session.ConnectionType();
    if (!type.empty()) return type;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "unknown";
}

}  // namespace

int DriveTunnel(ClientSession& session, std::atomic<bool>& stopSignal, const ConnectedStep& onConnected) {
  bool stopAsked = false;
  bool connected = false;
  bool failed = false;
  Clock::time_point stopDeadline;
  for (;;) {
    if (stopSignal.load() && !stopAsked) {
      session.RequestStop();
      stopAsked = true;
      stopDeadline = Clock::now() + kStopLimit;
    }
    if (stopAsked && Clock::now() > stopDeadline) {
      platform::WriteErrLine("halvoro: the tunnel did not stop within 10 seconds");
      return 1;
    }
    auto event = session.NextEvent(kPoll);
    if (!event) continue;

    if (event->status == "Connected") {
      const std::string type = AwaitConnectionType(session);
      platform::WriteOutLine("status: Connected (" + type + ")");
      connected = true;
      if (onConnected && !onConnected(type)) {
        failed = true;
        stopSignal.store(true);
      }
      continue;
    }
    platform::WriteOutLine("status: " + event->status);
    if (event->status != "Disconnected") continue;
    if (stopAsked) return failed ? 1 : 0;
    platform::WriteErrLine(connected ? "halvoro: the tunnel ended: the server disconnected or the tunnel was idle for 30 s"
                                     : "halvoro: the tunnel did not come up (see the server's log; is the password right?)");
    return 1;
  }
}

}  // namespace halvoro
