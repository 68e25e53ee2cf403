// Flow: Start ("startVPN") -> status events printed until "Disconnected" (a raised stop signal
// asks "stopVPN" on the way) -> wait until the stop has finished, reading what the platform and
// the plug-in's trace recorded -> exit code, and for a run that was not asked to stop, the reason
// on standard error. Everything runs on the caller's thread; the facts come from the module's
// events, the start's promise and the platform's records.
#include "tools/halvoro/TunnelDriver.h"

#include <optional>
#include <thread>

#include "platform/vpn/VpnConnectionHistory.h"
#include "tools/halvoro/ClientOutput.h"
#include "tools/halvoro/PlugInTrace.h"
#include "tools/halvoro/TunnelOutcome.h"

namespace halvoro {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{50};
constexpr std::chrono::seconds kStopLimit{10};    // from the stop request to "Disconnected"
constexpr std::chrono::seconds kFinishLimit{5};   // from "Disconnected" to the end of the stop
constexpr std::chrono::seconds kUnreportedEnd{2};  // a start that ended without a tunnel and without a report
constexpr char16_t kProfileName[] = u"HVVPN";      // the profile the module installs

// The module records the path as it reports "Connected"; the event may be delivered first.
std::string AwaitConnectionType(ClientSession& session) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string type = session.ConnectionType();
    if (!type.empty()) return type;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "unknown";
}

// Status lines, each printed once when the same one comes back to back (the module and the
// plug-in both report "Connecting" for one start).
class StatusPrinter {
 public:
  void Print(const std::string& line) {
    if (line == last_) return;
    last_ = line;
    WriteStatusLine(line);
  }

 private:
  std::string last_;
};

// The start's outcome first: once it has settled, the platform's history includes the connect.
void Refresh(TunnelFacts& facts, const ClientSession& session, const PlugInTrace& trace) {
  if (!facts.startSettled) {
    if (auto outcome = session.StartOutcome()) {
      facts.startSettled = true;
      if (!outcome->resolved) {
        facts.startRejection = outcome->value.is_object() ? outcome->value.value("message", std::string("rejected"))
                                                          : std::string("rejected");
      }
    }
  }
  facts.history = platform::vpn::ConnectionHistoryOf(kProfileName);
  facts.authRequestsSent = trace.authRequestsSent();
  facts.inactivity = trace.inactivity();
  facts.peerSignal = trace.peerSignal();
}

}  // namespace

int DriveTunnel(ClientSession& session, const TunnelParams& params, std::atomic<bool>& stopSignal,
                const ConnectedStep& onConnected, TunnelProgress* progress, AttemptObserver* observer) {
  auto report = [progress](const std::string& status, const std::string& path = {}) {
    if (progress) progress->Report(status, path);
  };
  PlugInTrace trace;  // listening before the start, so no line of this run is missed
  TunnelFacts facts;
  StatusPrinter printer;
  bool failed = false;
  std::optional<std::string> cutShort;  // the observer's reason, once it ended the tunnel
  std::optional<Clock::time_point> stopDeadline;
  std::optional<Clock::time_point> endedWithoutTunnel;
  session.Start();

  // Until "Disconnected" (or a start that ended without a tunnel and without any report).
  for (;;) {
    if (stopSignal.load() && !facts.stopAsked) {
      session.RequestStop();
      facts.stopAsked = true;
      stopDeadline = Clock::now() + kStopLimit;
    }
    if (observer && !facts.stopAsked) {
      if ((cutShort = observer->Check(facts))) {
        session.RequestStop();
        facts.stopAsked = true;
        stopDeadline = Clock::now() + kStopLimit;
      }
    }
    if (stopDeadline && Clock::now() > *stopDeadline) {
      WriteErrorLine("halvoro: the tunnel did not stop within 10 seconds");
      return 1;
    }
    if (auto event = session.NextEvent(kPoll)) {
      if (event->status == "Connected") {
        const std::string type = AwaitConnectionType(session);
        report("Connected", type);
        printer.Print("status: Connected (" + type + ")");
        if (!facts.connected) {
          facts.connected = true;
          if (onConnected && !onConnected(type)) {
            failed = true;
            stopSignal.store(true);
          }
        }
        continue;
      }
      report(event->status);
      printer.Print("status: " + event->status);
      if (event->status == "Disconnected") break;
      continue;
    }
    Refresh(facts, session, trace);
    if (facts.startSettled && !TunnelRan(facts)) {
      if (!endedWithoutTunnel) endedWithoutTunnel = Clock::now();
      if (Clock::now() - *endedWithoutTunnel > kUnreportedEnd) break;
    }
  }

  // Until the stop has run to its end: the plug-in may still be stopping the channel, signalling
  // the peer and disconnecting the profiles on its own threads, which end with this process.
  const auto finishDeadline = Clock::now() + kFinishLimit;
  for (;;) {
    Refresh(facts, session, trace);
    if (StopFinished(facts)) break;
    if (Clock::now() > finishDeadline) {
      WriteErrorLine("halvoro: the stop did not finish within 5 seconds");
      return 1;
    }
    // Late reports of this run (a failed channel start after a stop, say) still show.
    if (auto event = session.NextEvent(kPoll); event && event->status != "Connected") {
      report(event->status);
      printer.Print("status: " + event->status);
    }
  }

  if (observer) observer->Ended(facts);
  if (cutShort) {
    WriteErrorLine(std::string(facts.connected ? "halvoro: the tunnel ended: " : "halvoro: the tunnel did not come up: ") +
                           *cutShort);
    return 1;
  }
  if (facts.stopAsked) return failed ? 1 : 0;
  WriteErrorLine(ExplainTunnelEnd(params, facts));
  return 1;
}

}  // namespace halvoro
