// How `halvoro up` decides that a stop has finished and what it tells the user about a tunnel that
// failed or ended, from the facts the platform and the plug-in's trace recorded.
#include "tools/halvoro/TunnelOutcome.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/PlatformError.h"
#include "platform/net/DatagramSocket.h"
#include "tools/halvoro/PlugInTrace.h"

namespace {

using platform::vpn::ChannelRecord;
using platform::vpn::VpnManagementErrorStatus;

halvoro::TunnelParams Params(bool direct = false) {
  halvoro::TunnelParams params;
  params.host = "203.0.113.5";
  params.port = "4551";
  params.direct = direct;
  return params;
}

// A connect that ended without a tunnel, its channel terminated with `message`.
halvoro::TunnelFacts Terminated(const std::u16string& message) {
  halvoro::TunnelFacts facts;
  // The start call itself has come back, so the failure lies in the connect that follows;
  // startRejection stays unset, unlike in the rejected case below.
  facts.startSettled = true;
  facts.history.connectBegun = true;
  facts.history.connectResult = VpnManagementErrorStatus::Other;
  ChannelRecord channel;
  channel.connectResult = platform::S_OK;
  channel.terminations = {message};
  facts.history.channel = channel;
  return facts;
}

// The message the platform's socket gives when the local port is taken, made for real.
std::u16string PortInUseMessage() {
  auto first = platform::net::DatagramSocket::Create();
  // An empty service name lets the system pick a free port. `first` must outlive the second bind:
  // once it is destroyed its port is free again and nothing would be refused.
  first->BindServiceNameAsync(u"").get();
  auto second = platform::net::DatagramSocket::Create();
  try {
    second->BindServiceNameAsync(first->Information().LocalPort()).get();
  } catch (const platform::PlatformError& error) {
    return error.message();
  }
  // Reached only when the second bind succeeded. The text is an ordinary message, so the
  // expectations about a taken port fail instead of passing unnoticed.
  return u"the port was not refused";
}

TEST(TunnelOutcome, AFailedTunnelIsExplainedFromWhatWasRecorded) {
  const std::string noUp = "halvoro: the tunnel did not come up: ";
  halvoro::TunnelFacts timedOut = Terminated(u"Operation timed out");
  // Differs from timedOut in one flag. The termination text is the same in both, so
  // authRequestsSent alone moves the blame from the registration to the authentication.
  halvoro::TunnelFacts registered = timedOut;
  registered.authRequestsSent = true;
  halvoro::TunnelFacts pluginFailed = Terminated(u"");
  // No termination message remains here, so the text is put together from connectFailure and
  // connectResult; E_INVALIDARG is the 0x80070057 that ends the expected line.
  pluginFailed.history.channel->terminations.clear();
  pluginFailed.history.channel->connectResult = platform::E_INVALIDARG;
  pluginFailed.history.channel->connectFailure = u"invalid stoi argument";
  halvoro::TunnelFacts rejected;
  rejected.startSettled = true;
  rejected.startRejection = "Access is denied.";
  // history.channel stays empty, which leaves only the platform's own connect status to report:
  // Other is printed as status 1.
  halvoro::TunnelFacts noChannel;
  noChannel.startSettled = true;
  noChannel.history.connectBegun = true;
  noChannel.history.connectResult = VpnManagementErrorStatus::Other;

  const struct {
    const char* name;
    // The direct flag is the only parameter that varies between the cases. With the same
    // `registered` facts it replaces the password hint by a missing answer to the authentication
    // requests.
    halvoro::TunnelParams params;
    halvoro::TunnelFacts facts;
    std::string expected;
  } cases[] = {
      {"no registration answer", Params(), timedOut, noUp + "no answer from 203.0.113.5:4551 within 60 s"},
      {"registration answered, authentication not", Params(), registered,
       noUp + "the server answered the registration but not the authentication (is the password right?)"},
      {"direct-only, no answer", Params(true), registered,
       noUp + "no answer from 203.0.113.5:4551 to the authentication requests (direct-only mode)"},
      {"local port taken", Params(), Terminated(PortInUseMessage()), ""},
      {"unknown host", Params(), Terminated(u"No such host is known. (vpn.example)"),
       noUp + "No such host is known. (vpn.example)"},
      {"TUN device refused", Params(), Terminated(u"Creating the TUN device halvoro0 failed: Operation not permitted"),
       noUp + "Creating the TUN device halvoro0 failed: Operation not permitted"},
      {"plug-in failure", Params(), pluginFailed, noUp + "the plug-in failed: invalid stoi argument (0x80070057)"},
      {"start rejected", Params(), rejected, "halvoro: the VPN could not be started: Access is denied."},
      {"plug-in never ran", Params(), noChannel, noUp + "the VPN platform could not connect the profile (status 1)"},
  };
  for (const auto& c : cases) {
    const std::string explained = halvoro::ExplainTunnelEnd(c.params, c.facts);
    // An empty expectation marks the taken port. Its number is picked anew on each run, so only
    // the text before and after it can be compared.
    if (c.expected.empty()) {
      EXPECT_TRUE(explained.starts_with(noUp + "local UDP port ")) << explained;
      EXPECT_TRUE(explained.ends_with(" is in use (another client running?)")) << explained;
    } else {
      EXPECT_EQ(explained, c.expected) << c.name;
    }
  }
}

// Only a taken local port earns the exit code that keeps the unit from restarting.
TEST(TunnelOutcome, ALocalPortInUseIsToldApart) {
  EXPECT_TRUE(halvoro::LocalPortInUse(Terminated(PortInUseMessage()).history));
  EXPECT_FALSE(halvoro::LocalPortInUse(Terminated(u"Operation timed out").history));
  // Default facts have no channel, so the check has to answer false without a termination message
  // to look at.
  EXPECT_FALSE(halvoro::LocalPortInUse(halvoro::TunnelFacts{}.history));
}

TEST(TunnelOutcome, ATunnelThatRanSaysWhatEndedIt) {
  halvoro::TunnelFacts facts;
  facts.startSettled = true;
  // `connected` turns the wording from "did not come up" to "ended"; with no recorded cause the
  // sentence stops there.
  facts.connected = true;
  facts.history.connectResult = VpnManagementErrorStatus::Ok;
  EXPECT_EQ(halvoro::ExplainTunnelEnd(Params(), facts), "halvoro: the tunnel ended");
  facts.inactivity = true;
  EXPECT_EQ(halvoro::ExplainTunnelEnd(Params(), facts),
            "halvoro: the tunnel ended: nothing was received from the server for 30 s");
  // inactivity is still set from the step before, so this also pins the order: the server's signal
  // wins over the silence.
  facts.peerSignal = true;
  EXPECT_EQ(halvoro::ExplainTunnelEnd(Params(), facts), "halvoro: the tunnel ended: the server sent its disconnect signal");
}

TEST(TunnelOutcome, TheStopHasFinishedOnlyOnceItsLastStepHasRun) {
  const auto ran = VpnManagementErrorStatus::Ok;
  const auto failed = VpnManagementErrorStatus::Other;
  // The rows add up to this rule: nothing is finished before the start has settled; a tunnel that
  // never connected is then finished at once; one that connected waits for a completed disconnect,
  // unless its channel start failed and no stop was asked. So connected with `failed` and 0
  // disconnects is unfinished when stopAsked is true and finished when it is false.
  const struct {
    const char* name;
    bool startSettled, connected, stopAsked;
    std::optional<VpnManagementErrorStatus> connectResult;
    std::uint32_t disconnects;
    bool finished;
  } cases[] = {
      {"start still running", false, false, true, std::nullopt, 0, false},
      {"failed before any tunnel", true, false, false, failed, 0, true},
      {"stopped while connecting", true, false, true, failed, 0, true},
      {"tunnel ran, profiles not yet disconnected", true, true, true, ran, 0, false},
      {"tunnel ran, profiles disconnected", true, true, true, ran, 1, true},
      {"peer ended the tunnel, profiles not yet disconnected", true, true, false, ran, 0, false},
      {"stopped between Connected and the channel start", true, true, true, failed, 0, false},
      {"same, full stop done", true, true, true, failed, 1, true},
      {"channel start failed after Connected, nobody stopping", true, true, false, failed, 0, true},
  };
  for (const auto& c : cases) {
    halvoro::TunnelFacts facts;
    facts.startSettled = c.startSettled;
    facts.connected = c.connected;
    facts.stopAsked = c.stopAsked;
    facts.history.connectResult = c.connectResult;
    facts.history.disconnectsCompleted = c.disconnects;
    EXPECT_EQ(halvoro::StopFinished(facts), c.finished) << c.name;
  }
}

TEST(PlugInTrace, ReadsThePlugInsOwnLines) {
  // Built before the first line is output; the trace is handed nothing directly and picks the
  // lines up from OutputDebugString.
  halvoro::PlugInTrace trace;
  platform::OutputDebugString(u"Sending Auth Requests");  // not the line
  // Lacks the full stop that the real line ends with. Together with the plural above it, this
  // shows that neither a longer nor a shortened line may count.
  platform::OutputDebugString(u"Disconnecting due to inactivity");
  EXPECT_FALSE(trace.authRequestsSent());
  EXPECT_FALSE(trace.inactivity());
  platform::OutputDebugString(u"Sending Auth Request");
  // A trailing newline does not spoil the match.
  platform::OutputDebugString(u"Disconnecting due to inactivity.\n");
  platform::OutputDebugString(u"ZNK Received Vpn Disconnect Signal");
  EXPECT_TRUE(trace.authRequestsSent());
  EXPECT_TRUE(trace.inactivity());
  EXPECT_TRUE(trace.peerSignal());
}

}  // namespace
