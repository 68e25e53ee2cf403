#pragma once
// Connection establishment: registration with the configured server, the direct attempt towards
// the endpoint it names, and the relay fallback through the server itself.
//
// Flow: Run() sends (the registration request again every second until its answer arrives,
// authentication requests every poll step) and polls on the caller's (Connect's) thread; datagrams arriving on the
// socket of the phase go, on the socket's worker thread, to HandleEstablishmentDatagram, which
// records answers in the service object. The two sides meet only through the service's fields:
// the handler completes the endpoints under the service's field lock before it publishes the
// connection state that Run() polls. A Disconnect during the establishment marks the attempt as
// ended in the service; Run() finds the mark at its next poll and gives up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "platform/net/DatagramSocket.h"

namespace Vellicor {

class Establishment {
 public:
  // `slot` holds a new, unbound socket; Run() may close it and put a new one there. The caller
  // closes whatever the slot holds afterwards. Every endpoint sent an authentication request is
  // added to `askedToAuthenticate` (once), so that an attempt ended early can tell it.
  Establishment(HVVPNService& service, std::shared_ptr<platform::net::DatagramSocket>& slot,
                std::vector<Endpoint>& askedToAuthenticate);

  // Returns once an authentication answer has been accepted (the service's peer is then set);
  // throws PlatformError(E_FAIL, "Operation timed out") when it gives up,
  // PlatformError(E_CANCELLED) when a Disconnect has ended the attempt, and passes socket errors
  // and the port conversion's errors through.
  void Run();

 private:
  void RunPhases();
  void Open(EstablishmentPhase phase, const platform::net::HostName& host, const platform::hstring& service);
  void RemoveHandler();
  void ReplaceSocket();
  void SetRelayFromConnectedSocket(std::uint16_t relayPort);
  // The registration request, repeated until the answer arrives or the deadline passes.
  void Register(std::chrono::nanoseconds t0);
  // Sends authentication requests to `to` every poll step until the state reaches `success`;
  // false after `attempts` requests, with the phase closed to later answers. A stop request fails
  // the establishment.
  bool Authenticate(int attempts, std::int32_t success, const Endpoint& to);
  [[noreturn]] static void Fail();
  bool StopRequested();
  // Ends the establishment once a Disconnect has ended its attempt.
  void ThrowIfEnded();

  HVVPNService& service_;
  std::shared_ptr<platform::net::DatagramSocket>& slot_;
  std::vector<Endpoint>& askedToAuthenticate_;
  platform::net::EventToken receiveToken_{};
  bool handlerRegistered_ = false;
};

// Handles one datagram received during establishment on the socket of `phase`.
void HandleEstablishmentDatagram(HVVPNService& service, EstablishmentPhase phase, std::span<const std::uint8_t> datagram,
                                 const platform::hstring& senderAddress, std::uint16_t senderPort);

void SendRegistrationRequest(HVVPNService& service, platform::net::DatagramSocket& socket);
void SendAuthRequest(HVVPNService& service, platform::net::DatagramSocket& socket);

}  // namespace Vellicor
