#pragma once
// A raw test client that authenticates to the reference server and carries IP packets through
// the tunnel by hand: sealed and fragmented on the way out, reassembled and opened on the way in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TestClient.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Reassembly.h"
#include "Vellicor/protocol/Sealing.h"

namespace halvoro::server::test {

inline constexpr const char* kTunnelPassword = "correct horse battery staple";

class SealedClient {
 public:
  SealedClient() : key_(Vellicor::DeriveTunnelKey(u"correct horse battery staple")) {}

  linuxnet::Endpoint endpoint() const { return socket_.endpoint(); }

  void SendAuthRequest(std::uint16_t port) const {
    const std::u16string macHash = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";
    socket_.Send(port, Vellicor::BuildSealedPacket(Vellicor::PacketCode::AuthRequest,
                                                   Vellicor::ClientAuthRequest(macHash), key_));
  }

  // Authenticates; true when the server answered with an AuthResponse.
  bool Authenticate(std::uint16_t port) const {
    SendAuthRequest(port);
    const auto answer = socket_.Receive();
    return answer && answer->bytes == Vellicor::Bytes{2};
  }

  void SendIp(std::uint16_t port, Vellicor::ByteView packet) {
    const Vellicor::Bytes sealed = Vellicor::EncryptPayload(packet, key_);
    Vellicor::ForEachFragment(sealed, nextPacketNumber_++, [&](Vellicor::ByteView d) { socket_.Send(port, d); });
  }

  void SendRaw(std::uint16_t port, Vellicor::ByteView datagram) const { socket_.Send(port, datagram); }
  std::optional<Datagram> ReceiveRaw() const { return socket_.Receive(); }

  // The next IP packet from the server, or nothing when none came within `limit` (other datagrams,
  // such as keep-alives, are skipped).
  std::optional<Vellicor::Bytes> ReceiveIp(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      const auto datagram = socket_.Receive(limit);
      if (!datagram) return std::nullopt;
      const auto fragment = Vellicor::ParseDataFragment(datagram->bytes);
      if (!fragment) continue;
      if (fragment->count == 1) return Vellicor::DecryptPayload(fragment->bytes, key_);
      if (auto sealed = table_.AddFragment(0, fragment->packetNumber, fragment->index, fragment->count,
                                           fragment->bytes)) {
        return Vellicor::DecryptPayload(*sealed, key_);
      }
    }
  }

 private:
  TestClient socket_;
  Vellicor::Bytes key_;
  std::uint16_t nextPacketNumber_ = 0;
  Vellicor::ReassemblyTable table_;
};

}  // namespace halvoro::server::test
