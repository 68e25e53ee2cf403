// Checksum updates and the address translation of the forwarding server, each compared with a
// packet whose checksums were computed in full.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Ipv4Packets.h"
#include "linuxnet/Checksum.h"
#include "server/AddressTranslation.h"

namespace halvoro::server {
namespace {

using namespace test;  // NOLINT: packet builders of this test folder

// Builds each packet twice, once around the inner and once around the outer address, and requires
// that translating the first gives the second byte for byte. Kinds() supplies the builders, which
// take the changed address as a parameter, so one row yields both the input and the expected
// result; the same rows seed the random-damage test. A second table pairs broken or foreign
// packets with the verdict each must get. The client knows itself as kInner, the remote side sees
// kOuter, and kRemote stands for the peer whose address must come out unchanged. Translation edits
// the packet in place, so tests that compare with the earlier bytes keep a copy.
constexpr std::uint32_t kInner = Addr(172, 26, 24, 1);
constexpr std::uint32_t kOuter = Addr(10, 99, 0, 7);
constexpr std::uint32_t kRemote = Addr(192, 0, 2, 80);
// TranslateFromClient is expected to replace the first address by the second, TranslateToClient
// the second by the first.
constexpr AddressMapping kMapping{kInner, kOuter};

// --- checksum helpers -------------------------------------------------------------------------

TEST(ChecksumUpdate, MatchesAFullRecomputationOverSizesAndOffsets) {
  std::mt19937 random(1624);
  for (std::size_t size = 8; size <= 101; ++size) {  // even and odd lengths
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    for (std::size_t checksumAt = 0; checksumAt + 2 <= size; checksumAt += 2) {
      Put16(data, checksumAt, 0);
      Put16(data, checksumAt, linuxnet::InternetChecksum(data));
      for (std::size_t field = 0; field + 4 <= size; field += 2) {
        if (field + 4 > checksumAt && field < checksumAt + 2) continue;  // never the checksum itself
        Bytes changed = data;
        const std::uint32_t before = Get32(changed, field);
        const std::uint32_t after = static_cast<std::uint32_t>(random());
        Put32(changed, field, after);
        Put16(changed, checksumAt, linuxnet::ChecksumAfterAddressChange(Get16(data, checksumAt), before, after));
        Bytes reference = changed;
        Put16(reference, checksumAt, 0);
        ASSERT_EQ(Get16(changed, checksumAt), linuxnet::InternetChecksum(reference)) << "size " << size << " field " << field;
        ASSERT_EQ(linuxnet::InternetChecksum(changed), 0) << "size " << size;
      }
    }
  }
}

TEST(ChecksumUpdate, WordChangeCases) {
  struct Case {
    std::uint16_t checksum, before, after, expected;
  };
  // Each expected value is what a full computation over [word, other words] gives.
  const Case cases[] = {
      {0xB861, 0x0000, 0x0000, 0xB861},  // no change
      {0x0000, 0x1234, 0x1234, 0x0000},  // a sum of 0xFFFF stays so
      {0xFFFE, 0x0000, 0x0001, 0xFFFD},
      {0x0001, 0xFFFF, 0x0000, 0x0001},  // +0 and -0 are the same number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linuxnet::ChecksumAfterWordChange(c.checksum, c.before, c.after), c.expected)
        << std::hex << c.checksum << " " << c.before << "->" << c.after;
  }
  // Against a full computation: a buffer of two words, the first one changed.
  for (std::uint32_t other : {0x0001u, 0x1234u, 0xFFFEu}) {
    for (std::uint32_t before : {0x0000u, 0x00FFu, 0xFFFFu, 0x8000u}) {
      for (std::uint32_t after : {0x0000u, 0x0001u, 0xFFFFu, 0x7FFFu}) {
        Bytes data(4);
        Put16(data, 0, static_cast<std::uint16_t>(before));
        Put16(data, 2, static_cast<std::uint16_t>(other));
        const std::uint16_t checksum = linuxnet::InternetChecksum(data);
        Put16(data, 0, static_cast<std::uint16_t>(after));
        const std::uint16_t updated = linuxnet::ChecksumAfterWordChange(checksum, static_cast<std::uint16_t>(before),
                                                              static_cast<std::uint16_t>(after));
        EXPECT_EQ(updated, linuxnet::InternetChecksum(data)) << other << " " << before << " " << after;
      }
    }
  }
}

// --- translation: packet kinds ----------------------------------------------------------------

enum class Way { FromClient, ToClient };

// The way decides both which translation is called and which of the two addresses the input is
// built with.
struct Kind {
  const char* name;
  Way way;
  // The packet with `a` in the place that the translation changes (and wherever an ICMP error
  // quotes it). From the client: built with kInner, it must come out as if built with kOuter;
  // towards the client the other way round.
  std::function<Bytes(std::uint32_t a)> build;
};

// The packet an ICMP error answers, quoted as routers do: its IP header and `quoted` more bytes.
Bytes Quote(const Bytes& packet, std::size_t quoted) {
  // The low four bits of the first byte count 32-bit words: 0x45 gives 20 bytes, and 0x47, with 8
  // bytes of options, gives 28.
  const std::size_t headerLength = std::size_t{packet[0] & 0x0Fu} * 4;
  // The end is not checked against the packet, so the caller must ask for no more bytes than
  // follow the header.
  return Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength + quoted));
}

// The payload is tuned for kOuter whatever `a` is. Built with kInner the packet therefore has a
// different sum, and the zero arises only through the translation.
Bytes UdpWhoseTranslatedChecksumIsZero(std::uint32_t a) {
  // The last payload word is chosen so that the sum with kOuter is 0xFFFF: a full computation
  // then gives 0, sent as 0xFFFF.
  Bytes payload = Payload(10);
  // The tuned word must be 0 first, so that the checksum taken next covers everything except it.
  Put16(payload, 8, 0);
  Bytes segment = Udp(kOuter, kRemote, payload);
  const std::uint16_t partial = TransportChecksum(kOuter, kRemote, kUdp, segment, 6);
  // The checksum is the complement of the remaining sum, so adding it as data brings the sum to
  // exactly 0xFFFF. The length does not change, and with it the pseudo-header stays the same.
  Put16(payload, 8, partial);
  return Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, payload));
}

// Each builder computes its packet from scratch for the given address, quoted packets included, so
// the result holds correct checksums at every level. The fragment rows cut a finished datagram: a
// first fragment carries a checksum over data that it does not hold, which can be updated but not
// recomputed from the fragment.
std::vector<Kind> Kinds() {
  // An odd length leaves a last byte without a partner in the 16-bit sum.
  const Bytes odd = Payload(333);
  // Eight bytes keep the header a multiple of 4 and move the transport header from offset 20 to
  // 28, which exposes code that assumes a fixed offset.
  const Bytes options{0x94, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00};  // router alert, NOPs, end
  // The lambdas capture by copy because they outlive the local payload and options.
  return {
      {"tcp", Way::FromClient, [=](std::uint32_t a) { return Ipv4({kTcp, a, kRemote}, Tcp(a, kRemote, odd)); }},
      {"tcp to client", Way::ToClient, [=](std::uint32_t a) { return Ipv4({kTcp, kRemote, a}, Tcp(kRemote, a, odd)); }},
      {"tcp, ip options", Way::FromClient,
       [=](std::uint32_t a) { return Ipv4({kTcp, a, kRemote, options}, Tcp(a, kRemote, Payload(5))); }},
      {"udp", Way::FromClient, [=](std::uint32_t a) { return Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd)); }},
      {"udp to client", Way::ToClient, [=](std::uint32_t a) { return Ipv4({kUdp, kRemote, a}, Udp(kRemote, a, odd)); }},
      {"udp, empty", Way::FromClient, [=](std::uint32_t a) { return Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, {})); }},
      {"udp, checksum 0 stays 0", Way::FromClient,
       [=](std::uint32_t a) { return Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd, false)); }},
      {"udp, checksum 0 stays 0, to client", Way::ToClient,
       [=](std::uint32_t a) { return Ipv4({kUdp, kRemote, a}, Udp(kRemote, a, odd, false)); }},
      {"udp, computed 0 sent as 0xFFFF", Way::FromClient, UdpWhoseTranslatedChecksumIsZero},
      {"icmp echo", Way::FromClient,
       [=](std::uint32_t a) { return Ipv4({kIcmp, a, kRemote}, Icmp(8, 0, 0x002A0001, Payload(56))); }},
      {"icmp echo reply to client", Way::ToClient,
       [=](std::uint32_t a) { return Ipv4({kIcmp, kRemote, a}, Icmp(0, 0, 0x002A0001, Payload(57))); }},
      {"other protocol (gre)", Way::FromClient, [=](std::uint32_t a) { return Ipv4({47, a, kRemote}, odd); }},
      // A router's answer to a packet the client sent: the quote holds the client's (translated)
      // address as its source.
      {"icmp error to client quoting udp", Way::ToClient,
       [=](std::uint32_t a) {
         const Bytes sent = Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd));
         // Eight quoted bytes are the whole UDP header, so its checksum must change along with the
         // quoted IP header and the outer one. The sender is a router and not kRemote, so the
         // outer source cannot serve to recognise the flow.
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(3, 3, 0, Quote(sent, 8)));
       }},
      {"icmp error to client quoting udp without checksum", Way::ToClient,
       [=](std::uint32_t a) {
         // A quoted UDP checksum of 0 means that none was sent, and it has to stay 0 inside the
         // quote as well.
         const Bytes sent = Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd, false));
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(11, 0, 0, Quote(sent, 8)));
       }},
      {"icmp error to client quoting a whole tcp header", Way::ToClient,
       [=](std::uint32_t a) {
         const Bytes sent = Ipv4({kTcp, a, kRemote}, Tcp(a, kRemote, odd));
         // Forty bytes reach past the TCP checksum at offset 16, so the quoted checksum is there
         // to be updated.
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(3, 4, 1400, Quote(sent, 40)));
       }},
      {"icmp error to client quoting 8 bytes of tcp", Way::ToClient,
       [=](std::uint32_t a) {
         const Bytes sent = Ipv4({kTcp, a, kRemote}, Tcp(a, kRemote, odd));
         // The quote ends before the TCP checksum at offset 16. Only the quoted IP header can be
         // adjusted; touching the checksum would go past the end of the packet.
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(11, 0, 0, Quote(sent, 8)));
       }},
      {"icmp error to client quoting an echo request", Way::ToClient,
       [=](std::uint32_t a) {
         // An ICMP checksum has no pseudo-header, so the quoted echo request keeps its checksum
         // when the address changes.
         const Bytes sent = Ipv4({kIcmp, a, kRemote}, Icmp(8, 0, 7, Payload(56)));
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(11, 0, 0, Quote(sent, 8)));
       }},
      {"icmp error to client quoting a later fragment", Way::ToClient,
       [=](std::uint32_t a) {
         // The quoted bytes come from the middle of the datagram. They are payload, and changing
         // them as if they were a UDP header would corrupt the quote.
         const Bytes sent = Fragment(Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd)), 16, 64, true);
         return Ipv4({kIcmp, Addr(198, 51, 100, 1), a}, Icmp(11, 1, 0, Quote(sent, 8)));
       }},
      // The client's own error about a packet it received: the quote holds it as destination.
      {"icmp error from client quoting udp", Way::FromClient,
       [=](std::uint32_t a) {
         const Bytes received = Ipv4({kUdp, kRemote, a}, Udp(kRemote, a, odd, true, 53, 40000));
         return Ipv4({kIcmp, a, kRemote}, Icmp(3, 3, 0, Quote(received, 8)));
       }},
      {"icmp error from client quoting tcp, ip options", Way::FromClient,
       [=](std::uint32_t a) {
         const Bytes received = Ipv4({kTcp, kRemote, a, options}, Tcp(kRemote, a, odd));
         // Outer and quoted header both have 28 bytes here, so each length must be read from its
         // own header.
         return Ipv4({kIcmp, a, kRemote, options}, Icmp(3, 1, 0, Quote(received, 28)));
       }},
      {"udp, first fragment", Way::FromClient,
       [=](std::uint32_t a) { return Fragment(Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd)), 0, 160, true); }},
      {"udp, later fragment", Way::FromClient,
       [=](std::uint32_t a) { return Fragment(Ipv4({kUdp, a, kRemote}, Udp(a, kRemote, odd)), 160, 181, false); }},
      {"tcp, first fragment to client", Way::ToClient,
       [=](std::uint32_t a) { return Fragment(Ipv4({kTcp, kRemote, a}, Tcp(kRemote, a, odd)), 0, 24, true); }},
      {"tcp, middle fragment to client", Way::ToClient,
       [=](std::uint32_t a) { return Fragment(Ipv4({kTcp, kRemote, a}, Tcp(kRemote, a, odd)), 8, 8, true); }},
      {"icmp error, later fragment", Way::FromClient,
       [=](std::uint32_t a) {
         // The piece starts at offset 200, behind the ICMP header and the quoted headers. Although
         // the protocol field says ICMP, only the outer IP header may change.
         const Bytes received = Ipv4({kUdp, kRemote, a}, Udp(kRemote, a, odd));
         return Fragment(Ipv4({kIcmp, a, kRemote}, Icmp(3, 3, 0, received)), 200, 161, false);
       }},
  };
}

TEST(AddressTranslation, EveryPacketKindComesOutAsIfBuiltWithTheOtherAddress) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const bool fromClient = kind.way == Way::FromClient;
    Bytes packet = kind.build(fromClient ? kInner : kOuter);
    const Bytes expected = kind.build(fromClient ? kOuter : kInner);
    ASSERT_EQ(packet.size(), expected.size());
    const Translation result =
        fromClient ? TranslateFromClient(packet, kMapping) : TranslateToClient(packet, kMapping);
    ASSERT_EQ(result.verdict, TranslationVerdict::Forward);
    EXPECT_EQ(result.length, packet.size());
    EXPECT_EQ(packet, expected);
    const std::size_t headerLength = std::size_t{packet[0] & 0x0Fu} * 4;
    EXPECT_EQ(linuxnet::InternetChecksum(Vellicor::ByteView(packet).first(headerLength)), 0);
  }
}

TEST(AddressTranslation, UdpChecksumThatComputesToZeroIsSentAsAllOnes) {
  Bytes packet = UdpWhoseTranslatedChecksumIsZero(kInner);
  ASSERT_EQ(TranslateFromClient(packet, kMapping).verdict, TranslationVerdict::Forward);
  // Offset 26 is the 20-byte IP header plus 6. A 0 there would tell the receiver that the datagram
  // has no checksum.
  EXPECT_EQ(Get16(packet, 26), 0xFFFF);
}

TEST(AddressTranslation, BytesPastTheTotalLengthAreNotPartOfThePacket) {
  Bytes packet = Ipv4({kUdp, kInner, kRemote}, Udp(kInner, kRemote, Payload(11)));
  const std::size_t size = packet.size();
  // The total length field still gives the old size, so these three bytes lie behind the packet,
  // as link padding would.
  packet.insert(packet.end(), {1, 2, 3});
  const Translation result = TranslateFromClient(packet, kMapping);
  ASSERT_EQ(result.verdict, TranslationVerdict::Forward);
  EXPECT_EQ(result.length, size);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(size)),
            Ipv4({kUdp, kOuter, kRemote}, Udp(kOuter, kRemote, Payload(11))));
}

// --- translation: drops -----------------------------------------------------------------------

TEST(AddressTranslation, DropsLeaveThePacketUntouched) {
  const Bytes udp = Ipv4({kUdp, kInner, kRemote}, Udp(kInner, kRemote, Payload(20)));
  // The packet is taken by value, so the shared originals stay intact for the other rows.
  const auto edit = [](Bytes packet, const std::function<void(Bytes&)>& change) {
    change(packet);
    return packet;
  };
  // The error comes from the client, so a valid quote must name kInner as destination; this is why
  // the quoted packets below run from kRemote to kInner.
  const auto icmpError = [](const Bytes& quote) { return Ipv4({kIcmp, kInner, kRemote}, Icmp(3, 3, 0, quote)); };
  const Bytes received = Ipv4({kUdp, kRemote, kInner}, Udp(kRemote, kInner, Payload(20)));
  // Eight no-operation options make a 28-byte header, so a quote of 24 bytes ends inside it.
  const Bytes withOptions = Ipv4({kUdp, kRemote, kInner, Bytes(8, 1)}, Udp(kRemote, kInner, Payload(20)));
  struct Case {
    const char* name;
    Bytes packet;
    TranslationVerdict verdict;
  };
  // The edited rows sit just past a limit: 0x44 announces a 16-byte header where 20 is the least,
  // 0x4F announces 60 bytes in a packet of 48, and a total length of 19 is less than the header
  // itself.
  const Case cases[] = {
      {"empty", {}, TranslationVerdict::Truncated},
      {"ipv6", edit(udp, [](Bytes& p) { p[0] = 0x60; }), TranslationVerdict::NotIpv4},
      {"version 0", Bytes(40, 0), TranslationVerdict::NotIpv4},
      {"19 bytes", Bytes(udp.begin(), udp.begin() + 19), TranslationVerdict::Truncated},
      {"header length 16", edit(udp, [](Bytes& p) { p[0] = 0x44; }), TranslationVerdict::Malformed},
      {"header longer than the packet", edit(udp, [](Bytes& p) { p[0] = 0x4F; Put16(p, 2, 40); }),
       TranslationVerdict::Malformed},
      {"total length below the header", edit(udp, [](Bytes& p) { Put16(p, 2, 19); }), TranslationVerdict::Malformed},
      {"total length past the bytes", edit(udp, [](Bytes& p) { Put16(p, 2, static_cast<std::uint16_t>(p.size() + 1)); }),
       TranslationVerdict::Truncated},
      {"not the client's source", Ipv4({kUdp, Addr(172, 26, 24, 2), kRemote}, Udp(kInner, kRemote, Payload(3))),
       TranslationVerdict::ForeignAddress},
      {"tcp first fragment shorter than a tcp header", Ipv4({kTcp, kInner, kRemote, {}, 0x2000}, Payload(16)),
       TranslationVerdict::Malformed},
      {"udp shorter than its header", Ipv4({kUdp, kInner, kRemote}, Payload(7)), TranslationVerdict::Malformed},
      {"icmp shorter than its header", Ipv4({kIcmp, kInner, kRemote}, Payload(7)), TranslationVerdict::Malformed},
      {"icmp error quoting less than an ip header", icmpError(Bytes(received.begin(), received.begin() + 19)),
       TranslationVerdict::Truncated},
      {"icmp error quoting ipv6", icmpError(edit(received, [](Bytes& p) { p[0] = 0x60; })),
       TranslationVerdict::Malformed},
      {"icmp error quoting a bad header length", icmpError(edit(received, [](Bytes& p) { p[0] = 0x43; })),
       TranslationVerdict::Malformed},
      {"icmp error quoting a cut header", icmpError(Bytes(received.begin(), received.begin() + 20)),
       TranslationVerdict::Forward},
      {"icmp error quoting a cut option header",
       icmpError(Bytes(withOptions.begin(), withOptions.begin() + 24)),
       TranslationVerdict::Truncated},
      {"icmp error quoting another client's packet",
       icmpError(Ipv4({kUdp, kRemote, Addr(10, 99, 0, 8)}, Udp(kRemote, Addr(10, 99, 0, 8), Payload(4)))),
       TranslationVerdict::ForeignAddress},
  };
  for (const Case& c : cases) {
    Bytes packet = c.packet;
    const Translation result = TranslateFromClient(packet, kMapping);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << ": " << VerdictName(result.verdict);
    // One row expects Forward: its quote is exactly the 20-byte IP header with nothing behind it,
    // which is enough to translate. For the others the comparison shows that nothing was written
    // before the drop was decided, even when the fault lies deep in the quote.
    if (c.verdict != TranslationVerdict::Forward) {
      EXPECT_EQ(packet, c.packet) << c.name;
    }
  }
}

TEST(AddressTranslation, PacketsToAnotherAddressAreNotTheSessions) {
  // This address is the neighbour of kOuter, so only a comparison of the full address tells them
  // apart.
  Bytes packet = Ipv4({kUdp, kRemote, Addr(10, 99, 0, 8)}, Udp(kRemote, Addr(10, 99, 0, 8), Payload(9)));
  const Bytes before = packet;
  EXPECT_EQ(TranslateToClient(packet, kMapping).verdict, TranslationVerdict::ForeignAddress);
  EXPECT_EQ(packet, before);
  EXPECT_EQ(Ipv4Destination(packet), Addr(10, 99, 0, 8));
  // One byte short of a header gives no destination, and neither does a long enough packet whose
  // version is 6.
  EXPECT_EQ(Ipv4Destination(Bytes(19, 0x45)), std::nullopt);
  EXPECT_EQ(Ipv4Destination(Bytes(40, 0x60)), std::nullopt);
}

// Arbitrary bytes (valid packets with random damage) never crash the translation, and a packet
// it forwards has a valid header checksum whenever it came with one.
TEST(AddressTranslation, DamagedPacketsNeverBreakIt) {
  std::mt19937 random(9);
  std::vector<Bytes> seeds;
  for (const Kind& kind : Kinds()) seeds.push_back(kind.build(kind.way == Way::FromClient ? kInner : kOuter));
  for (int round = 0; round < 20000; ++round) {
    Bytes packet = seeds[random() % seeds.size()];
    const int damage = static_cast<int>(random() % 4);
    for (int i = 0; i < damage && !packet.empty(); ++i) {
      packet[random() % packet.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    }
    if (random() % 3 == 0) packet.resize(random() % (packet.size() + 1));
    const bool headerValid = packet.size() >= 20 && (packet[0] >> 4) == 4 && (packet[0] & 0x0F) >= 5 &&
                             packet.size() >= std::size_t{packet[0] & 0x0Fu} * 4 &&
                             linuxnet::InternetChecksum(Vellicor::ByteView(packet).first(std::size_t{packet[0] & 0x0Fu} * 4)) == 0;
    const Translation result =
        round % 2 == 0 ? TranslateFromClient(packet, kMapping) : TranslateToClient(packet, kMapping);
    if (result.verdict == TranslationVerdict::Forward) {
      ASSERT_LE(result.length, packet.size());
      if (headerValid) {
        ASSERT_EQ(linuxnet::InternetChecksum(Vellicor::ByteView(packet).first(std::size_t{packet[0] & 0x0Fu} * 4)), 0);
      }
    }
  }
}

}  // namespace
}  // namespace halvoro::server
