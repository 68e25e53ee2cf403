// The reference server's datagram handling, fed through ReferenceServer::Receive without sockets
// (the server is never started, so its answers go to closed sockets and are dropped).
//
// The input is a script of datagrams from a few client endpoints. Beside raw bytes the script can
// ask for what only a key holder can make: registrations, sealed authentication bodies, and IP
// packets sealed and cut into fragments (some left out, reordered or repeated), so the fuzzer
// reaches the authenticated paths (reassembly, opening, the echo reply's ICMP reader, keep-alive
// echoes, disconnects). Invariants: the session table keeps its limit, and no event line carries
// the password.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Vellicor/protocol/ClientAuthRequest.h"
#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sealing.h"
#include "fuzz/FuzzCheck.h"
#include "server/ReferenceServer.h"

namespace {

constexpr const char* kPassword = "fuzz-server-password";
constexpr std::size_t kMaxSessions = 3;

enum Op : std::uint8_t { Raw, Register, Authenticate, SealedData, Fragment, KeepAliveEcho, Disconnect, kOps };

Vellicor::Bytes Sealed(Vellicor::ByteView plaintext) {
  static const Vellicor::Bytes key = Vellicor::DeriveTunnelKeyFromUtf8(kPassword);
  return Vellicor::EncryptPayload(plaintext, key);
}

// An IPv4 ICMP echo request with correct checksums, its fields from the input, so the echo
// path is reached often; the fuzzer's raw plaintext covers everything else.
Vellicor::Bytes EchoRequest(FuzzedDataProvider& input) {
  const std::string payload = input.ConsumeRandomLengthString(64);
  Vellicor::Bytes p(28 + payload.size());
  p[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(p.size());
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 1;  // ICMP
  p[12] = 172, p[13] = 26, p[14] = 24, p[15] = 1;
  p[16] = 10, p[19] = input.ConsumeIntegral<std::uint8_t>();
  p[20] = input.ConsumeBool() ? 8 : input.ConsumeIntegral<std::uint8_t>();
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  auto checksum = [&](std::size_t from, std::size_t to, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) sum += (p[i] << 8) | (i + 1 < to ? p[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto value = static_cast<std::uint16_t>(~sum);
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
  };
  checksum(0, 20, 10);
  checksum(20, p.size(), 22);
  if (input.ConsumeBool()) p[input.ConsumeIntegralInRange<std::size_t>(0, p.size() - 1)] ^= input.ConsumeIntegral<std::uint8_t>();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  halvoro::server::ServerConfig config;
  config.password = kPassword;
  config.echo = true;
  config.maxSessions = kMaxSessions;
  halvoro::server::ReferenceServer server(config, [&](const std::string& line) {
    FUZZ_CHECK(line.find(kPassword) == std::string::npos, "the password in an event line");
  });
  std::size_t delivered = 0;
  server.SetPacketHandler([&](const halvoro::linuxnet::Endpoint&, Vellicor::ByteView) { ++delivered; });

  std::uint16_t packetNumber = 0;
  while (input.remaining_bytes() > 0) {
    const halvoro::linuxnet::Endpoint from{0x7F000001u + input.ConsumeIntegralInRange<std::uint32_t>(0, 1),
                                         static_cast<std::uint16_t>(4550 + input.ConsumeIntegralInRange<int>(0, 2))};
    const bool viaDirect = input.ConsumeIntegralInRange<int>(0, 7) == 0;
    switch (input.ConsumeIntegralInRange<std::uint8_t>(0, kOps - 1)) {
      case Raw: {
        const std::string bytes = input.ConsumeRandomLengthString(1400);
        server.Receive(from, Vellicor::AsBytes(bytes), viaDirect);
        break;
      }
      case Register:
        server.Receive(from, Vellicor::BuildRegistrationPacket(platform::FromUtf8(input.ConsumeRandomLengthString(80))),
                       viaDirect);
        break;
      case Authenticate: {
        const std::string body = input.ConsumeBool() ? input.ConsumeRandomLengthString(120)
                                                     : std::string(R"({"macHash":"0123abcd"})");
        Vellicor::Bytes datagram{static_cast<std::uint8_t>(Vellicor::PacketCode::AuthRequest)};
        const Vellicor::Bytes sealed = Sealed(Vellicor::AsBytes(body));
        datagram.insert(datagram.end(), sealed.begin(), sealed.end());
        server.Receive(from, datagram, viaDirect);
        break;
      }
      case SealedData: {
        Vellicor::Bytes plaintext;
        if (input.ConsumeBool()) {
          plaintext = EchoRequest(input);
        } else {
          const std::string raw = input.ConsumeRandomLengthString(3000);
          plaintext.assign(raw.begin(), raw.end());
        }
        const auto datagrams = Vellicor::FragmentSealedPacket(Sealed(plaintext), packetNumber++);
        // Each fragment is sent, left out or sent twice; the order may turn around.
        const bool reverse = input.ConsumeBool();
        for (std::size_t n = 0; n < datagrams.size(); ++n) {
          const auto& datagram = datagrams[reverse ? datagrams.size() - 1 - n : n];
          const int times = input.ConsumeIntegralInRange<int>(0, 3) == 0 ? input.ConsumeIntegralInRange<int>(0, 2) : 1;
          for (int t = 0; t < times; ++t) server.Receive(from, datagram, viaDirect);
        }
        break;
      }
      case Fragment: {
        // A data header of the input's choosing over bytes of a sealed packet (or none).
        Vellicor::Bytes datagram{3, input.ConsumeIntegral<std::uint8_t>(), input.ConsumeIntegral<std::uint8_t>(),
                                 input.ConsumeIntegral<std::uint8_t>(), input.ConsumeIntegral<std::uint8_t>()};
        const Vellicor::Bytes sealed = Sealed(Vellicor::AsBytes(input.ConsumeRandomLengthString(64)));
        datagram.insert(datagram.end(), sealed.begin(),
                        sealed.begin() + static_cast<std::ptrdiff_t>(input.ConsumeIntegralInRange<std::size_t>(0, sealed.size())));
        server.Receive(from, datagram, viaDirect);
        break;
      }
      case KeepAliveEcho: {
        Vellicor::Bytes datagram{6, 'H', 'V', 'K', 'A', 0, 0, 0, 0, 0, 0, 0, input.ConsumeIntegral<std::uint8_t>()};
        if (input.ConsumeBool()) datagram.resize(input.ConsumeIntegralInRange<std::size_t>(1, datagram.size()));
        server.Receive(from, datagram, viaDirect);
        break;
      }
      case Disconnect:
        server.Receive(from, Vellicor::BuildDisconnectPacket(), viaDirect);
        break;
      default:
        break;
    }
    FUZZ_CHECK(server.AuthenticatedClients().size() <= kMaxSessions, "the session table outgrew its limit");
  }
  const auto counters = server.Counters();
  FUZZ_CHECK(counters.data_packets_in >= delivered, "more packets delivered than opened");
  return 0;
}
