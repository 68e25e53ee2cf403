// Ending a tunnel: Disconnect (platform call, or the plug-in's own stops), the disconnect signal to
// the peer, the full stop AppStop, and the inactivity watchdog that triggers it.
//
// Disconnects are serialised by disconnectMutex_: the platform, watchdogs and Decapsulate may all
// ask at once. AppStop releases the lock before it asks the platform to disconnect the profiles,
// because the platform may come back into Disconnect for a channel that is still running.
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "Vellicor/module/ProfileOperations.h"
#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/SendDatagram.h"
#include "Vellicor/plugin/StatusLink.h"
#include "Vellicor/plugin/Timing.h"
#include "Vellicor/protocol/Bodies.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using platform::net::DatagramSocket;
using platform::net::HostName;
using platform::vpn::VpnChannel;

platform::HRESULT HVVPNService::Disconnect(const std::shared_ptr<VpnChannel>& channel) noexcept {
  return platform::InvokeForResult([&] {
    std::lock_guard lock(disconnectMutex_);
    DisconnectLocked(channel);
  });
}

void HVVPNService::DisconnectLocked(const std::shared_ptr<VpnChannel>& channel) {
  // An empty channel means an earlier disconnect already ended this tunnel (and told the peer):
  // there is nothing left to stop, report or signal.
  if (!channel) return;
  if (channel != this->channel()) {
    // Not the stored channel: an earlier disconnect already ended its connection, reported it and
    // told the peer (the platform's own Disconnect after the plug-in's stop, say), and a newer
    // connection may be running. Only the channel itself is stopped.
    try {
      channel->PlugInContext(nullptr);
      channel->Stop();
    } catch (const platform::PlatformError&) {
      platform::OutputDebugString(u"ZNK Failure in Disconnect Method\n");
    }
    return;
  }
  try {
    // A Connect still running for this channel ends its attempt: no answer counts from here on
    // (the state and the mark change together, under the lock the answers are taken under), no
    // "Connected" follows this report, and the channel is not started.
    bool connecting = false;
    {
      std::lock_guard lock(fieldsMutex_);
      connecting = Establishing();
      if (connecting) attempt_ = Attempt::Disconnected;
      connectionState_.store(0);
    }
    ReportStatus(u"Disconnected", macAddress(), u"");
    channel->PlugInContext(nullptr);
    channel->Stop();
    Endpoint peerEndpoint;
    {
      std::lock_guard lock(fieldsMutex_);
      channel_.reset();
      peerEndpoint = peer_;
    }
    // While Connect runs it holds local port 4550 and knows whom it asked to authenticate: it
    // sends the signal itself once its sockets are closed.
    if (!connecting) SendDisconnectSignal(peerEndpoint);
  } catch (const platform::PlatformError&) {
    platform::OutputDebugString(u"ZNK Failure in Disconnect Method\n");
  }
}

void HVVPNService::SendDisconnectSignal(const Endpoint& to) {
  Bytes packet;
  try {
    packet = BuildDisconnectPacket();
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("Failed to serialize Disconnect packet, error: ") + e.what());
    return;
  }
  try {
    // A socket of its own, from the tunnel's local port, to the endpoint that authenticated us.
    auto socket = DatagramSocket::Create();
    socket->BindServiceNameAsync(u"4550").get();
    socket->ConnectAsync(HostName(to.host), platform::FromUtf8(std::to_string(to.port))).get();
    SendDatagram(*socket, packet);
    socket->Close();
  } catch (const std::exception&) {
    platform::OutputDebugString(u"Failed to send disconnect signal\n");
  }
}

void HVVPNService::AppStop() {
  platform::OutputDebugString(u"AppStop() Called\n");
  {
    std::lock_guard lock(disconnectMutex_);
    DisconnectLocked(channel());
  }
  const auto profiles = ListManagedProfiles();
  for (const auto& profile : profiles) DisconnectProfile(profile);
}

void HVVPNService::StartWatchdog() {
  const std::uint64_t connection = connectionId_.load();
  // One live watchdog per connection: later answers of the same connection start none. The mark is
  // set by the watchdog's thread once it runs (see InactivityWatchdog), so a thread that could not
  // be created leaves none behind.
  if (watchdogConnection_.load() == connection) return;
  std::thread(&HVVPNService::InactivityWatchdog, weak_from_this(), connection).detach();
}

std::optional<bool> HVVPNService::TakeStopRequestFor(std::uint64_t connection) {
  // Under the lock that a connection's begin and a failed connect's end take, so a stop raised for
  // the next establishment (after "Disconnected" was reported) is never taken by this watchdog.
  std::lock_guard lock(disconnectMutex_);
  if (connectionId_.load() != connection) return std::nullopt;
  // A connection that has ended leaves the request to the next establishment's loops.
  if (connectionState_.load() == 0) return false;
  return ConsumeStopRequest();
}

void HVVPNService::InactivityWatchdog(std::weak_ptr<HVVPNService> weak, std::uint64_t connection) {
  {
    auto self = weak.lock();
    if (!self) return;
    // This thread now runs: it becomes its connection's watchdog, unless another thread started
    // for the same connection got there first.
    std::uint64_t marked = self->watchdogConnection_.load();
    do {
      if (marked == connection) return;
    } while (!self->watchdogConnection_.compare_exchange_weak(marked, connection));
  }

  bool keepRunning = true;
  while (keepRunning) {
    auto self = weak.lock();
    if (!self) return;
    try {
      // A newer connection has begun: its own watchdog (started on its authentication) takes over,
      // and the stop request is left to it.
      const std::optional<bool> stop = self->TakeStopRequestFor(connection);
      if (!stop) break;
      if (*stop) self->AppStop();
      switch (DecideWatchdog(self->connectionState(), self->clock_->SystemTime(), self->lastActivity())) {
        case WatchdogAction::End:
          keepRunning = false;
          break;
        case WatchdogAction::DisconnectDirect:
          platform::OutputDebugString(u"Disconnecting due to inactivity\n");
          keepRunning = false;
          self->AppStop();
          break;
        case WatchdogAction::DisconnectRelay:
          platform::OutputDebugString(u"Disconnecting due to inactivity.\n");
          keepRunning = false;
          self->AppStop();
          break;
        case WatchdogAction::Wait:
          break;
      }
    } catch (...) {
      // A failing full stop (a profile list the platform refuses, say) must not end the process:
      // report it and let the next check decide.
      const std::string message = platform::MessageFromCaughtException();
      platform::WriteErrLine("Inactivity watchdog: stop failed: " + message);
      platform::OutputDebugString(platform::FromUtf8("ZNK Watchdog stop failed: " + message + "\n"));
    }
    if (!keepRunning) break;
    const auto clock = self->clock_;
    self.reset();  // hold no reference to the service while sleeping
    std::this_thread::yield();
    clock->Sleep(kWatchdogPoll);
  }
  if (auto self = weak.lock()) {
    std::uint64_t expected = connection;
    self->watchdogConnection_.compare_exchange_strong(expected, 0);
  }
}

}  // namespace Vellicor
