#pragma once
// A stream of sealed two-fragment packets over a link that loses, repeats and reorders datagrams,
// for reassembly tests. Packet numbers run past the 16-bit wrap, and each packet's plaintext says
// which packet it is, so a receiver can check that whatever it completes opens and is a packet
// that was sent, with the number it came under.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Sealing.h"

namespace Vellicor::test {

struct Impairment {
  const char* name;
  std::uint32_t packets;         // sealed packets sent, the first under number 0
  std::uint32_t numberStep;      // packet numbers from one of them to the next (the others go unseen)
  std::int64_t ticksPerNumber;   // sending time per packet number, 100 ns ticks
  double loss = 0;               // per datagram
  double duplication = 0;        // per datagram: a second copy arrives reorderDepth datagrams later
  double reordering = 0;         // per datagram: it arrives reorderDepth datagrams later
  std::uint32_t reorderDepth = 0;
  std::uint32_t firstLostEvery = 0;   // when not 0: fragment 0 of every packet p with p % this == 0 is lost
  std::uint32_t secondLostEvery = 0;  // when not 0: fragment 1 of every packet p with p % this == 1 is lost
  std::uint32_t seed = 1;
};

struct ImpairedArrival {
  std::int64_t time;
  std::uint32_t packet;  // which packet the datagram belongs to
  Bytes datagram;
};

// Plaintext of packet p: 1300 bytes (sealed 1340, two fragments) that start with p.
inline Bytes PayloadOf(std::uint32_t packet) {
  Bytes payload(1300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(packet * 131 + i);
  for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(packet >> (8 * i));
  return payload;
}

inline std::uint16_t NumberOf(const Impairment& impairment, std::uint32_t packet) {
  return static_cast<std::uint16_t>(packet * impairment.numberStep);
}

// Which packet a completed sealed packet is: it opens with `key` and its plaintext is exactly the
// payload of the packet it names; nothing otherwise.
inline std::optional<std::uint32_t> OpenedPacket(ByteView sealed, ByteView key) {
  Bytes plain;
  try {
    plain = DecryptPayload(sealed, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (plain.size() < 4) return std::nullopt;
  std::uint32_t packet = 0;
  for (std::size_t i = 0; i < 4; ++i) packet |= static_cast<std::uint32_t>(plain[i]) << (8 * i);
  if (plain != PayloadOf(packet)) return std::nullopt;
  return packet;
}

// Sends the stream and hands every datagram that arrives, in arrival order, to receive(const
// ImpairedArrival&). Returns, per packet, whether each of its fragments arrived at least once.
template <class Receive>
std::vector<bool> RunImpairedStream(const Impairment& impairment, ByteView key, Receive&& receive) {
  std::mt19937 random(impairment.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::multimap<std::uint64_t, std::pair<std::uint32_t, Bytes>> inFlight;  // by arrival slot
  std::vector<std::uint8_t> arrived(impairment.packets, 0);                // fragment bits
  std::uint64_t slot = 0;
  std::int64_t now = 0;
  const auto deliverUpTo = [&](std::uint64_t last) {
    while (!inFlight.empty() && inFlight.begin()->first <= last) {
      auto node = inFlight.extract(inFlight.begin());
      const auto [packet, datagram] = std::move(node.mapped());
      arrived[packet] |= static_cast<std::uint8_t>(1u << datagram[3]);
      receive(ImpairedArrival{now, packet, datagram});
    }
  };
  for (std::uint32_t packet = 0; packet < impairment.packets; ++packet) {
    now = static_cast<std::int64_t>(packet) * impairment.numberStep * impairment.ticksPerNumber;
    const auto datagrams = FragmentSealedPacket(EncryptPayload(PayloadOf(packet), key), NumberOf(impairment, packet));
    for (std::size_t index = 0; index < datagrams.size(); ++index) {
      ++slot;
      const bool lost = chance(random) < impairment.loss ||
                        (index == 0 && impairment.firstLostEvery != 0 && packet % impairment.firstLostEvery == 0) ||
                        (index == 1 && impairment.secondLostEvery != 0 && packet % impairment.secondLostEvery == 1);
      const bool repeated = chance(random) < impairment.duplication;
      const bool late = chance(random) < impairment.reordering;
      if (lost) continue;
      inFlight.emplace(slot + (late ? impairment.reorderDepth : 0), std::pair(packet, datagrams[index]));
      if (repeated) inFlight.emplace(slot + impairment.reorderDepth, std::pair(packet, datagrams[index]));
    }
    deliverUpTo(slot);
  }
  deliverUpTo(UINT64_MAX);
  std::vector<bool> complete(impairment.packets);
  for (std::uint32_t packet = 0; packet < impairment.packets; ++packet) complete[packet] = arrived[packet] == 3;
  return complete;
}

// Patterns that leave unfinished entries behind and then bring their numbers round again: loss,
// repetition and reordering, at rates where the number wraps in 2.2 s (the age decides) or faster
// (the numbers decide), and a sender whose fragmented packets are sparse among the numbers.
inline std::vector<Impairment> WrapPatterns() {
  return {
      {.name = "1% loss, 30,000 packets/s", .packets = 70'000, .numberStep = 1, .ticksPerNumber = 333, .loss = 0.01},
      {.name = "1% loss, 200,000 packets/s", .packets = 70'000, .numberStep = 1, .ticksPerNumber = 50, .loss = 0.01},
      {.name = "first or second fragment of every 7th packet lost, 200,000 packets/s",
       .packets = 70'000, .numberStep = 1, .ticksPerNumber = 50, .firstLostEvery = 7, .secondLostEvery = 7},
      {.name = "5% duplication, late by 3 datagrams, 200,000 packets/s",
       .packets = 70'000, .numberStep = 1, .ticksPerNumber = 50, .duplication = 0.05, .reorderDepth = 3},
      {.name = "5% loss, 2% duplication, 25% reordering by 3, 30,000 packets/s",
       .packets = 70'000, .numberStep = 1, .ticksPerNumber = 333, .loss = 0.05, .duplication = 0.02,
       .reordering = 0.25, .reorderDepth = 3},
      {.name = "1% loss, 10% reordering by 500 datagrams, 100,000 packets/s",
       .packets = 70'000, .numberStep = 1, .ticksPerNumber = 100, .loss = 0.01, .reordering = 0.10,
       .reorderDepth = 500},
      {.name = "one packet in 4096 fragmented, 20% loss, 10% duplication, 1,000,000 packets/s",
       .packets = 400, .numberStep = 4096, .ticksPerNumber = 10, .loss = 0.2, .duplication = 0.1, .reorderDepth = 1},
  };
}

}  // namespace Vellicor::test
