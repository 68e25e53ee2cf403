#include "Vellicor/plugin/Establishment.h"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "Vellicor/plugin/SendDatagram.h"
#include "Vellicor/plugin/StatusLink.h"
#include "Vellicor/plugin/Timing.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/NumberText.h"
#include "Vellicor/protocol/RegistrationResponse.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using platform::hstring;
using platform::net::DatagramSocket;
using platform::net::HostName;

Establishment::Establishment(HVVPNService& service, std::shared_ptr<DatagramSocket>& slot,
                             std::vector<Endpoint>& askedToAuthenticate)
    : service_(service), slot_(slot), askedToAuthenticate_(askedToAuthenticate) {}

void Establishment::Fail() { platform::ThrowPlatformError(platform::E_FAIL, "Operation timed out"); }

bool Establishment::StopRequested() { return ConsumeStopRequest(); }

void Establishment::ThrowIfEnded() {
  if (service_.AttemptEndedByDisconnect()) {
    platform::ThrowPlatformError(platform::E_CANCELLED, "The connect attempt was ended by a disconnect.");
  }
}

void Establishment::Open(EstablishmentPhase phase, const HostName& host, const hstring& service) {
  ThrowIfEnded();  // after the pause before it, say
  slot_->BindServiceNameAsync(u"4550").get();
  if (phase != EstablishmentPhase::Registration) service_.OpenAuthentication(phase);
  std::weak_ptr<HVVPNService> weak = service_.weak_from_this();
  receiveToken_ = slot_->MessageReceived(
      [weak, phase](const std::shared_ptr<DatagramSocket>&, const platform::net::DatagramSocketMessageReceivedEventArgs& args) {
        auto self = weak.lock();
        if (!self) return;
        if (phase == EstablishmentPhase::Registration) platform::OutputDebugString(u"ZNK Preconnect Message Received\n");
        auto reader = args.GetDataReader();
        Bytes bytes(reader.UnconsumedBufferLength());
        reader.ReadBytes(bytes);
        hstring address = args.RemoteAddress().DisplayName();
        std::uint16_t port = ParsePortNumber(args.RemotePort());
        HandleEstablishmentDatagram(*self, phase, bytes, address, port);
      });
  handlerRegistered_ = true;
  slot_->ConnectAsync(host, service).get();
}

void Establishment::RemoveHandler() {
  if (handlerRegistered_) slot_->MessageReceived(receiveToken_);
  handlerRegistered_ = false;
}

void Establishment::ReplaceSocket() {
  RemoveHandler();
  slot_->Close();
  slot_ = DatagramSocket::Create();
  service_.clock().Sleep(kSocketPause);
}

void Establishment::SetRelayFromConnectedSocket(std::uint16_t relayPort) {
  service_.SetRelay(Endpoint{slot_->Information().RemoteAddress().DisplayName(), relayPort});
}

bool Establishment::Authenticate(int attempts, std::int32_t success, const Endpoint& to) {
  for (int i = 0; i < attempts; ++i) {
    ThrowIfEnded();
    if (StopRequested()) Fail();
    if (i == 0 && std::find(askedToAuthenticate_.begin(), askedToAuthenticate_.end(), to) == askedToAuthenticate_.end()) {
      askedToAuthenticate_.push_back(to);
    }
    SendAuthRequest(service_, *slot_);
    service_.clock().Sleep(kPollStep);
    if (service_.connectionState() == success) {
      RemoveHandler();
      return true;
    }
  }
  // The last check found no answer. An answer may be in the handler at this very moment: closing
  // the phase settles it, so it either counted (and this phase succeeds) or is refused, and never
  // reports "Connected" while the next phase or the failure begins.
  const bool answered = service_.CloseAuthentication(success);
  RemoveHandler();
  return answered;
}

void Establishment::Run() {
  try {
    RunPhases();
  } catch (...) {
    // However the establishment fails, no answer that arrives later may report "Connected".
    service_.CloseAuthentication(0);
    throw;
  }
}

void Establishment::RunPhases() {
  auto& clock = service_.clock();
  const auto t0 = clock.Monotonic();

  const HVVPNService::Settings settings = service_.settings();
  const hstring& port = settings.port;
  const bool directMode = settings.direct;
  const HostName serverHost(settings.hostname);
  bool tryDirect = true;

  if (!directMode) {
    Open(EstablishmentPhase::Registration, serverHost, port);
    SetRelayFromConnectedSocket(ParsePortNumber(port));
    Register(t0);
    // An answer that named no usable direct endpoint goes straight to the relay, rather than
    // towards whatever endpoint an earlier connection left behind.
    tryDirect = service_.directEndpointUsable();
  } else {
    service_.EnterDirectOnly(Endpoint{settings.hostname, ParsePortNumber(port)});
  }

  if (tryDirect) {
    Endpoint direct;
    if (directMode) {
      Open(EstablishmentPhase::Direct, serverHost, port);
      SetRelayFromConnectedSocket(ParsePortNumber(port));
      direct = Endpoint{settings.hostname, ParsePortNumber(port)};
    } else {
      direct = service_.direct();
      Open(EstablishmentPhase::Direct, HostName(direct.host), platform::FromUtf8(std::to_string(direct.port)));
    }
    if (EstablishmentDeadlinePassed(t0, clock.Monotonic())) Fail();
    if (Authenticate(kDirectAttempts, 2, direct)) return;
    if (directMode) Fail();
    platform::OutputDebugString(u"ZNK Direct Attempt Failed, Try Relay\n");
    ReplaceSocket();
  } else {
    // No direct attempt: the deadline that would have been checked at its start still holds, and
    // the socket made (with its pause) after the registration serves the relay.
    if (EstablishmentDeadlinePassed(t0, clock.Monotonic())) Fail();
    platform::OutputDebugString(u"ZNK No Direct Endpoint, Try Relay\n");
  }

  Open(EstablishmentPhase::Relay, serverHost, port);
  if (Authenticate(kRelayAttempts, 3, service_.relay())) return;
  platform::OutputDebugString(u"Relay Auth Timed Out");
  Fail();
}

void Establishment::Register(std::chrono::nanoseconds t0) {
  // The request goes out in clear over UDP, so one lost datagram (either way) would cost the whole
  // 60 s: it is sent again every second until the answer is seen, within the same deadline. The
  // server answers a repeat like the first; an answer to any of them registers.
  auto& clock = service_.clock();
  SendRegistrationRequest(service_, *slot_);
  int requests = 1;
  auto lastRequest = clock.Monotonic();
  for (;;) {
    const bool registered = service_.connectionState() == 1;
    if (registered || EstablishmentDeadlinePassed(t0, clock.Monotonic())) {
      RemoveHandler();
      slot_->Close();
      if (!registered) Fail();
      slot_ = DatagramSocket::Create();
      clock.Sleep(kSocketPause);
      return;
    }
    ThrowIfEnded();
    if (StopRequested()) Fail();
    const auto now = clock.Monotonic();
    if (RegistrationRequestDue(requests, lastRequest, now)) {
      SendRegistrationRequest(service_, *slot_);
      ++requests;
      lastRequest = now;
    }
    clock.Sleep(kPollStep);
  }
}

namespace {

void HandleAuthResponse(HVVPNService& service, EstablishmentPhase phase, const Endpoint& sender) {
  platform::OutputDebugString(u"Server Auth Response Packet Received");
  if (service.connectionState() != 1) return;
  // The activity time and the watchdog come before the state is published: the watchdog never
  // sees an authenticated state with an old activity time, and when its thread cannot be created
  // (std::system_error leaves the handler) the answer is not accepted, so no tunnel runs without a
  // watchdog; the next answer tries again, or the establishment times out.
  service.TouchActivity();
  service.StartWatchdog();
  if (const char16_t* type = service.AcceptAndReportAuthentication(phase, sender)) {
    platform::WriteOutLine(type == std::u16string_view(u"Direct") ? "Auth Response from Direct" : "Auth Response from Relay");
  }
}

}  // namespace

void HandleEstablishmentDatagram(HVVPNService& service, EstablishmentPhase phase, std::span<const std::uint8_t> datagram,
                                 const hstring& senderAddress, std::uint16_t senderPort) {
  platform::WriteOutLine("Received datagram of size " + std::to_string(datagram.size()));
  switch (ParsePacketCode(datagram)) {
    case PacketCode::Registration: {
      // Only the registration's own socket takes its answers. The relay fallback's socket talks
      // to the same server from the same local port, so a late answer to a repeated request may
      // reach it: that one is ignored.
      if (phase != EstablishmentPhase::Registration) {
        platform::OutputDebugString(u"ZNK Late Registration Response Ignored\n");
        break;
      }
      service.ApplyRegistration(ReadRegistrationResponse(datagram));
      break;
    }
    case PacketCode::AuthResponse:
      HandleAuthResponse(service, phase, Endpoint{senderAddress, senderPort});
      break;
    case PacketCode::KeepAlive:
      platform::OutputDebugString(u"Keep Alive Packet Recieved (while attached to socket)");
      service.TouchActivity();
      platform::WriteOutLine("Received Keep Alive");
      break;
    case PacketCode::DisconnectSignal:
      platform::WriteOutLine("Received Disconnect Signal");
      break;
    case PacketCode::AuthRequest:
    case PacketCode::Data:
      platform::WriteErrLine("Unknown packet code received");
      break;
  }
}

void SendRegistrationRequest(HVVPNService& service, DatagramSocket& socket) {
  try {
    SendDatagram(socket, BuildRegistrationPacket(service.macHash()));
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("Failed to serialize or send InitiateConnection packet, error: ") + e.what());
  }
}

void SendAuthRequest(HVVPNService& service, DatagramSocket& socket) {
  try {
    auto key = service.tunnelKey();
    Bytes packet = BuildSealedPacket(PacketCode::AuthRequest, ClientAuthRequest(service.macHash()),
                                     key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>());
    platform::OutputDebugString(u"Sending Auth Request");
    SendDatagram(socket, packet);
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("Did fail to authenticate: ") + e.what());
  }
}

}  // namespace Vellicor
