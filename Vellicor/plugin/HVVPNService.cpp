#include "Vellicor/plugin/HVVPNService.h"

#include <string>
#include <utility>

#include "Vellicor/module/SettingsDocument.h"
#include "Vellicor/plugin/ChannelStart.h"
#include "Vellicor/plugin/Establishment.h"
#include "Vellicor/plugin/StatusLink.h"
#include "Vellicor/plugin/Timing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sodium.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using platform::hstring;
using platform::net::DatagramSocket;
using platform::net::HostName;
using platform::vpn::VpnChannel;

HVVPNService::HVVPNService(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)) {}

HVVPNService::~HVVPNService() = default;

platform::HRESULT HVVPNService::Connect(const std::shared_ptr<VpnChannel>& channel) noexcept {
  return platform::InvokeForResult([&] { ConnectSequence(channel); });
}

platform::HRESULT HVVPNService::GetKeepAlivePayload(const std::shared_ptr<VpnChannel>&,
                                                    std::shared_ptr<platform::vpn::VpnPacketBuffer>& keepAlivePacket) noexcept {
  // The plug-in sends no keep-alive traffic of its own; it only echoes the peer's.
  keepAlivePacket.reset();
  return platform::S_OK;
}

namespace {

// Closes a socket that a failed connect leaves behind, so local port 4550 is free for the next.
void CloseQuietly(const std::shared_ptr<DatagramSocket>& socket) noexcept {
  if (!socket) return;
  try {
    socket->Close();
  } catch (...) {
  }
}

}  // namespace

void HVVPNService::ConnectSequence(const std::shared_ptr<VpnChannel>& channel) {
  BeginConnection(channel);
  counters_.Reset();

  std::shared_ptr<DatagramSocket> socket;
  std::vector<Endpoint> askedToAuthenticate;  // filled by the establishment
  try {
    InitializeSodium();
    ReadSettings(channel);
    {
      std::lock_guard lock(fieldsMutex_);
      macHash_ = ComputeMacHash(macAddress_);
      StoreTunnelKey(std::make_shared<const Bytes>(DeriveTunnelKey(password_)));
    }

    socket = DatagramSocket::Create();
    Establishment(*this, socket, askedToAuthenticate).Run();
    socket->Close();

    socket = DatagramSocket::Create();
    clock_->Sleep(kSocketPause);
    socket->BindServiceNameAsync(u"4550").get();
    channel->AssociateTransport(socket, nullptr);
    Endpoint peerEndpoint = peer();
    socket->ConnectAsync(HostName(peerEndpoint.host), platform::FromUtf8(std::to_string(peerEndpoint.port))).get();
    StartChannelUnlessEnded(*channel);
  } catch (const platform::PlatformError& error) {
    // A platform error terminates the channel with its message; Connect itself succeeds.
    CloseQuietly(socket);
    const hstring message = error.message();
    EndFailedConnection(*channel, &message, askedToAuthenticate);
  } catch (...) {
    // Any other failure (libsodium, a port or mask that is not a number, ...) still ends the
    // attempt: back to "not connected" and "Disconnected", so the app can start again. The
    // platform receives the error's own result code.
    CloseQuietly(socket);
    EndFailedConnection(*channel, nullptr, askedToAuthenticate);
    throw;
  }
}

void HVVPNService::BeginConnection(const std::shared_ptr<VpnChannel>& channel) {
  // Under the disconnect lock: a Disconnect either comes before "Connecting" (and finds another
  // channel stored) or after it, and then ends this attempt.
  std::lock_guard lock(disconnectMutex_);
  ReportStatus(u"Connecting", macAddress(), u"");
  {
    std::lock_guard fields(fieldsMutex_);
    channel_ = channel;
    directOnly_ = false;
    acceptingPhase_.reset();
    attempt_ = Attempt::Registering;
  }
  connectionId_.fetch_add(1);
}

void HVVPNService::StartChannelUnlessEnded(VpnChannel& channel) {
  // Under the disconnect lock, so a Disconnect either ended the attempt before (the channel is
  // already stopped: nothing starts) or waits until the channel runs and then stops it whole.
  std::lock_guard lock(disconnectMutex_);
  if (AttemptEndedByDisconnect()) platform::ThrowPlatformError(platform::E_CANCELLED, "The connect attempt was ended.");
  ConfigureAndStartChannel(*this, channel);
  std::lock_guard fields(fieldsMutex_);
  attempt_ = Attempt::None;
}

void HVVPNService::EndFailedConnection(VpnChannel& channel, const hstring* termination,
                                       const std::vector<Endpoint>& askedToAuthenticate) {
  {
    std::lock_guard lock(disconnectMutex_);
    bool endedByDisconnect = false;
    {
      std::lock_guard fields(fieldsMutex_);
      endedByDisconnect = attempt_ == Attempt::Disconnected;
      if (!endedByDisconnect) {
        attempt_ = Attempt::Failed;
        // The failed connection is over: a Disconnect for its channel only stops the channel
        // and reports nothing a second time.
        if (channel_.get() == &channel) channel_.reset();
      }
    }
    if (!endedByDisconnect) {
      if (termination != nullptr) channel.TerminateConnection(*termination);
      connectionState_.store(0);
      ReportStatus(u"Disconnected", macAddress(), u"");
      return;
    }
  }
  // The Disconnect that ended the attempt could not tell the peer (this attempt held local port
  // 4550): every endpoint that was asked to authenticate may hold a session for us.
  for (const Endpoint& to : askedToAuthenticate) SendDisconnectSignal(to);
  platform::ThrowPlatformError(platform::E_CANCELLED, "The connect attempt was ended by a disconnect.");
}

bool HVVPNService::AttemptEndedByDisconnect() const {
  std::lock_guard lock(fieldsMutex_);
  return attempt_ == Attempt::Disconnected;
}

void HVVPNService::ReadSettings(const std::shared_ptr<VpnChannel>& channel) {
  const hstring text = channel->Configuration().CustomField();
  std::lock_guard lock(fieldsMutex_);
  TunnelSettings held{hostname_, port_, macAddress_, password_, route_, routeSubnet_, direct_};
  ReadSettingsDocument(text, held);
  hostname_ = std::move(held.hostname);
  port_ = std::move(held.port);
  macAddress_ = std::move(held.macAddress);
  password_ = std::move(held.password);
  route_ = std::move(held.route);
  routeSubnet_ = std::move(held.routeSubnet);
  direct_ = held.direct;
}

HVVPNService::Settings HVVPNService::settings() const {
  std::lock_guard lock(fieldsMutex_);
  return Settings{hostname_, port_, route_, routeSubnet_, macAddress_, direct_};
}

void HVVPNService::SetRelay(Endpoint relay) {
  std::lock_guard lock(fieldsMutex_);
  relay_ = std::move(relay);
}

void HVVPNService::EnterDirectOnly(Endpoint direct) {
  std::lock_guard lock(fieldsMutex_);
  direct_endpoint_ = std::move(direct);
  directEndpointUsable_ = true;
  directOnly_ = true;
  if (attempt_ != Attempt::Disconnected) connectionState_.store(1);
}

void HVVPNService::ApplyRegistration(const RegistrationResponse& response) {
  std::lock_guard lock(fieldsMutex_);
  // The address is kept even when the port then fails to convert; only an accepted answer counts.
  if (response.directAddress) direct_endpoint_.host = *response.directAddress;
  if (response.directPort) direct_endpoint_.port = *response.directPort;
  if (!response.accepted) return;
  const std::int32_t state = connectionState_.load();
  const bool counts = attempt_ == Attempt::Registering || (attempt_ == Attempt::None && state != 2 && state != 3);
  if (!counts) return;
  directOnly_ = false;
  directEndpointUsable_ = response.directAddress && response.directPort && !response.directAddress->empty() &&
                          *response.directPort != 0;
  connectionState_.store(1);
}

bool HVVPNService::directEndpointUsable() const {
  std::lock_guard lock(fieldsMutex_);
  return directEndpointUsable_;
}

const char16_t* HVVPNService::AcceptAuthentication(EstablishmentPhase phase, const Endpoint& sender) {
  std::lock_guard lock(fieldsMutex_);
  // Classified by the phase whose socket received the answer, so "Connected" is reported once and
  // with the right type. The direct attempt's socket is connected to the direct endpoint; in
  // direct-only mode that is the configured server, whose numeric address is the relay endpoint.
  if (acceptingPhase_ != phase) return nullptr;  // that phase is over (or has not begun)
  std::int32_t state = 0;
  const char16_t* type = nullptr;
  if (phase == EstablishmentPhase::Direct && (sender == direct_endpoint_ || (directOnly_ && sender == relay_))) {
    state = 2, type = u"Direct";
  } else if (phase == EstablishmentPhase::Relay && sender == relay_) {
    state = 3, type = u"Relay";
  } else {
    return nullptr;
  }
  // The peer is complete before the state that Establish waits for is published.
  Endpoint previous = std::exchange(peer_, sender);
  std::int32_t expected = 1;
  if (!connectionState_.compare_exchange_strong(expected, state)) {
    peer_ = std::move(previous);  // another answer, or a disconnect, came first
    return nullptr;
  }
  return type;
}

const char16_t* HVVPNService::AcceptAndReportAuthentication(EstablishmentPhase phase, const Endpoint& sender) {
  std::lock_guard lock(disconnectMutex_);
  const char16_t* type = AcceptAuthentication(phase, sender);
  if (type != nullptr) ReportStatus(u"Connected", macAddress(), type);
  return type;
}

void HVVPNService::OpenAuthentication(EstablishmentPhase phase) {
  std::lock_guard lock(fieldsMutex_);
  acceptingPhase_ = phase;
  if (attempt_ == Attempt::Registering) attempt_ = Attempt::Authenticating;
}

bool HVVPNService::CloseAuthentication(std::int32_t success) {
  std::lock_guard lock(fieldsMutex_);
  acceptingPhase_.reset();
  return connectionState_.load() == success;
}

Endpoint HVVPNService::peer() const {
  std::lock_guard lock(fieldsMutex_);
  return peer_;
}

Endpoint HVVPNService::relay() const {
  std::lock_guard lock(fieldsMutex_);
  return relay_;
}

Endpoint HVVPNService::direct() const {
  std::lock_guard lock(fieldsMutex_);
  return direct_endpoint_;
}

hstring HVVPNService::macAddress() const {
  std::lock_guard lock(fieldsMutex_);
  return macAddress_;
}

hstring HVVPNService::macHash() const {
  std::lock_guard lock(fieldsMutex_);
  return macHash_;
}

std::shared_ptr<VpnChannel> HVVPNService::channel() const {
  std::lock_guard lock(fieldsMutex_);
  return channel_;
}

}  // namespace Vellicor
