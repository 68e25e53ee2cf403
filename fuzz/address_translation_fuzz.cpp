// The forwarding server's address translation, both directions. The first byte of the input
// chooses the direction and what the harness repairs before the call (the address the session
// expects, the IPv4 header checksum, the transport checksum, an ICMP error's quoted address), so
// the fuzzer reaches the rewriting paths often; the rest is the packet.
//
// Invariants: a dropped packet is left exactly as it came; a forwarded one has the new address,
// no byte past its total length touched, and every checksum that was valid before (IPv4 header;
// TCP, UDP or ICMP over a whole unfragmented datagram) still valid after; a UDP checksum of 0
// ("none") stays 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "server/AddressTranslation.h"

namespace {

using halvoro::server::TranslationVerdict;

constexpr std::uint32_t kInner = 0xAC1A1801;  // 172.26.24.1
constexpr std::uint32_t kOuter = 0x0A630007;  // 10.99.0.7

std::uint16_t Read16(const Vellicor::Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t Read32(const Vellicor::Bytes& b, std::size_t at) { return (std::uint32_t{Read16(b, at)} << 16) | Read16(b, at + 2); }
void Write16(Vellicor::Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Write32(Vellicor::Bytes& b, std::size_t at, std::uint32_t v) {
  Write16(b, at, static_cast<std::uint16_t>(v >> 16));
  Write16(b, at + 2, static_cast<std::uint16_t>(v));
}

// One's-complement sum of bytes [from, to), plus `start`, folded.
std::uint16_t Sum(const Vellicor::Bytes& b, std::size_t from, std::size_t to, std::uint32_t start = 0) {
  std::uint64_t sum = start;
  for (std::size_t i = from; i < to; i += 2) sum += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The parts of an IPv4 packet that the checks look at; nothing when the header is unusable.
struct Layout {
  std::size_t header = 0, total = 0;
  std::uint8_t protocol = 0;
  bool whole = false;  // one unfragmented datagram: the transport checksum covers all of it
};

std::optional<Layout> Parse(const Vellicor::Bytes& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  Layout l;
  l.header = std::size_t{p[0] & 0x0Fu} * 4;
  l.total = Read16(p, 2);
  if (l.header < 20 || l.total < l.header || l.total > p.size()) return std::nullopt;
  l.protocol = p[9];
  l.whole = (Read16(p, 6) & 0x3FFF) == 0;
  return l;
}

std::size_t ChecksumOffset(std::uint8_t protocol) { return protocol == 6 ? 16 : protocol == 17 ? 6 : 2; }
std::size_t MinTransport(std::uint8_t protocol) { return protocol == 6 ? 20 : 8; }
bool Checked(std::uint8_t protocol) { return protocol == 1 || protocol == 6 || protocol == 17; }

bool HeaderValid(const Vellicor::Bytes& p, const Layout& l) { return Sum(p, 0, l.header) == 0xFFFF; }

// The transport checksum over a whole datagram; TCP and UDP with the pseudo-header.
std::uint16_t TransportSum(const Vellicor::Bytes& p, const Layout& l) {
  std::uint32_t pseudo = 0;
  if (l.protocol != 1) {
    pseudo = Read16(p, 12) + Read16(p, 14) + Read16(p, 16) + Read16(p, 18) + l.protocol +
             static_cast<std::uint32_t>(l.total - l.header);
  }
  return Sum(p, l.header, l.total, pseudo);
}

bool TransportChecked(const Vellicor::Bytes& p, const Layout& l) {
  return l.whole && Checked(l.protocol) && l.total - l.header >= MinTransport(l.protocol) &&
         !(l.protocol == 17 && Read16(p, l.header + 6) == 0);
}

void FixTransport(Vellicor::Bytes& p, const Layout& l) {
  if (!l.whole || !Checked(l.protocol) || l.total - l.header < MinTransport(l.protocol)) return;
  const std::size_t at = l.header + ChecksumOffset(l.protocol);
  Write16(p, at, 0);
  std::uint16_t value = static_cast<std::uint16_t>(~TransportSum(p, l));
  if (l.protocol == 17 && value == 0) value = 0xFFFF;
  Write16(p, at, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const bool fromClient = flags & 1;
  const std::size_t addressAt = fromClient ? 12 : 16;
  const std::uint32_t before = fromClient ? kInner : kOuter;
  const std::uint32_t after = fromClient ? kOuter : kInner;
  Vellicor::Bytes packet(data + 1, data + size);

  // Repairs, so that most inputs get past the checks that guard the rewriting.
  if (packet.size() >= 20 && (flags & 2)) {
    packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x0F));
    Write32(packet, addressAt, before);
    if (flags & 64) Write16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  }
  if (auto l = Parse(packet)) {
    const std::size_t quote = l->header + 8;
    if ((flags & 16) && l->protocol == 1 && l->total >= quote + 20) {
      // The quoted packet travelled the other way: its opposite address is this session's.
      Write32(packet, quote + (fromClient ? 16 : 12), before);
      Write16(packet, quote + 10, 0);
      const std::size_t quotedHeader = std::size_t{packet[quote] & 0x0Fu} * 4;
      if (quotedHeader >= 20 && quote + quotedHeader <= l->total) {
        Write16(packet, quote + 10, static_cast<std::uint16_t>(~Sum(packet, quote, quote + quotedHeader)));
      }
    }
    if (flags & 8) FixTransport(packet, *l);
    if (flags & 4) {
      Write16(packet, 10, 0);
      Write16(packet, 10, static_cast<std::uint16_t>(~Sum(packet, 0, l->header)));
    }
  }

  const Vellicor::Bytes original = packet;
  const auto layout = Parse(original);
  const bool headerValid = layout && HeaderValid(original, *layout);
  const bool transportValid = layout && TransportChecked(original, *layout) && TransportSum(original, *layout) == 0xFFFF;
  const bool udpNone = layout && layout->whole && layout->protocol == 17 && layout->total - layout->header >= 8 &&
                       Read16(original, layout->header + 6) == 0;

  const halvoro::server::AddressMapping mapping{kInner, kOuter};
  const auto translation = fromClient ? halvoro::server::TranslateFromClient(packet, mapping)
                                      : halvoro::server::TranslateToClient(packet, mapping);
  (void)halvoro::server::Ipv4Destination(packet);

  if (translation.verdict != TranslationVerdict::Forward) {
    FUZZ_CHECK(packet == original, std::string("a dropped packet was changed: ") + halvoro::server::VerdictName(translation.verdict));
    return 0;
  }
  FUZZ_CHECK(layout && translation.length == layout->total, "forwarded length");
  FUZZ_CHECK(Read32(original, addressAt) == before && Read32(packet, addressAt) == after, "the rewritten address");
  FUZZ_CHECK(std::equal(packet.begin() + static_cast<std::ptrdiff_t>(translation.length), packet.end(),
                        original.begin() + static_cast<std::ptrdiff_t>(translation.length)),
             "bytes past the total length changed");
  if (headerValid) FUZZ_CHECK(HeaderValid(packet, *layout), "the IPv4 header checksum broke");
  if (transportValid) {
    FUZZ_CHECK(TransportSum(packet, *layout) == 0xFFFF,
               "the transport checksum broke (protocol " + std::to_string(layout->protocol) + ")");
  }
  if (udpNone) FUZZ_CHECK(Read16(packet, layout->header + 6) == 0, "a UDP checksum of 0 was filled in");
  return 0;
}
