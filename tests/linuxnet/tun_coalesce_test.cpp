// Coalescing received TCP segments for the TUN device: what goes in comes out of the kernel's cut
// unchanged and in order, and whatever breaks the flow breaks the super-packet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linuxnet/TunCoalesce.h"
#include "linuxnet/TunOffload.h"
#include "tests/linuxnet/OffloadFixture.h"

namespace halvoro::linuxnet {
namespace {

using namespace platform;

using namespace halvoro_test::offload;

// What the coalescer wrote: each write's header and packet.
struct Writes {
  std::vector<Packet> frames;
  TcpCoalescer::Emit Sink() {
    return [this](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
      Packet frame(header.begin(), header.end());
      frame.insert(frame.end(), packet.begin(), packet.end());
      frames.push_back(std::move(frame));
    };
  }
  // The packets the kernel makes of the writes (the same cut as for reads).
  std::vector<Packet> AsKernelSeesThem() const {
    std::vector<Packet> packets;
    for (const Packet& frame : frames) EXPECT_TRUE(Split(frame, packets));
    return packets;
  }
};

// Segments of one flow as a sender's kernel cuts them: valid checksums, consecutive sequence
// numbers and identifications, PSH on the last.
std::vector<Packet> Segments(std::size_t payload, std::uint16_t size = 1448) {
  std::vector<Packet> segments;
  EXPECT_TRUE(Split(OffloadedRead({payload, size}), segments));
  return segments;
}

std::vector<Packet> Coalesce(const std::vector<Packet>& packets, Writes& writes) {
  TcpCoalescer coalescer;
  for (const Packet& packet : packets) coalescer.Add(packet, writes.Sink());
  coalescer.Flush(writes.Sink());
  return writes.AsKernelSeesThem();
}

TEST(TcpCoalescer, ABurstOfOneFlowIsOneWriteThatTheKernelCutsBackIntoTheSamePackets) {
  const std::vector<Packet> segments = Segments(1448 * 30 + 100);
  Writes writes;
  EXPECT_EQ(Coalesce(segments, writes), segments);
  ASSERT_EQ(writes.frames.size(), 1u);
  const Packet& frame = writes.frames[0];
  std::uint16_t fields[4];
  std::memcpy(fields, frame.data() + 2, sizeof fields);
  EXPECT_EQ(frame[0], 1) << "checksum left partial";
  EXPECT_EQ(frame[1], 1) << "TCP/IPv4 segmentation";
  EXPECT_EQ(fields[0], 20 + 32) << "header length";
  EXPECT_EQ(fields[1], 1448) << "segment size";
  EXPECT_EQ(fields[2], 20);
  EXPECT_EQ(fields[3], 16);
  EXPECT_EQ(frame.size() - kVirtioNetHeaderSize, Word(frame, kVirtioNetHeaderSize + 2)) << "IPv4 total length";
}

TEST(TcpCoalescer, AnythingThatBreaksTheFlowIsWrittenApartAndInOrder) {
  const auto changed = [](std::function<void(Packet&)> change, bool reseal = true) {
    return [change, reseal](Packet& p) {
      change(p);
      if (reseal) Reseal(p);
    };
  };
  const struct {
    const char* name;
    std::function<void(Packet&)> change;  // applied to the third of four segments
    std::size_t writes;
  } cases[] = {
      {"sequence gap", changed([](Packet& p) { p[27] += 1; }), 3},
      {"another port", changed([](Packet& p) { p[21] += 1; }), 3},
      {"another acknowledgement", changed([](Packet& p) { p[31] += 1; }), 3},
      {"another window", changed([](Packet& p) { p[35] += 1; }), 3},
      {"another TTL", changed([](Packet& p) { p[8] -= 1; }), 3},
      {"identification gap", changed([](Packet& p) { p[5] += 2; }), 3},
      {"other TCP options", changed([](Packet& p) { p[50] += 1; }), 3},
      {"SYN", changed([](Packet& p) { p[33] |= 0x02; }), 3},
      {"URG", changed([](Packet& p) { p[33] |= 0x20; }), 3},
      {"more-fragments bit", changed([](Packet& p) { p[6] |= 0x20; }), 3},
      {"damaged payload (TCP checksum wrong)", changed([](Packet& p) { p[100] ^= 1; }, false), 3},
      {"damaged IPv4 header checksum", changed([](Packet& p) { p[11] ^= 1; }, false), 3},
      {"longer payload than the first", changed([](Packet& p) { p.push_back(0); p[3] += 1; }), 3},
      {"PSH: joins, then the next starts anew", changed([](Packet& p) { p[33] |= 0x08; }), 2},
      {"shorter payload: joins, then the next starts anew", changed([](Packet& p) { p.pop_back(); p[3] -= 1; }), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> segments = Segments(1448 * 4);
    ASSERT_EQ(segments.size(), 4u);
    segments[3][33] &= static_cast<std::uint8_t>(~0x08);  // the last one PSH-free, so only the change ends a run
    Reseal(segments[3]);
    c.change(segments[2]);
    Writes writes;
    const std::vector<Packet> seen = Coalesce(segments, writes);
    EXPECT_EQ(writes.frames.size(), c.writes);
    // Every packet reaches the kernel as it came, a damaged one too (the kernel drops it).
    EXPECT_EQ(seen, segments);
    EXPECT_EQ(Packet(writes.frames.back().begin() + kVirtioNetHeaderSize, writes.frames.back().end()), segments[3]);
  }
}

TEST(TcpCoalescer, WritesStayWithin64KiBAndOtherPacketsAreNotHeld) {
  const std::vector<Packet> segments = Segments(1448 * 50);
  Writes writes;
  EXPECT_EQ(Coalesce(segments, writes), segments);
  ASSERT_EQ(writes.frames.size(), 2u);
  for (const Packet& frame : writes.frames) EXPECT_LE(frame.size() - kVirtioNetHeaderSize, 65535u);

  // A UDP datagram is written at once, after what was held; a bare ACK too.
  TcpCoalescer coalescer;
  Writes direct;
  const Packet udp = {0x45, 0, 0, 29, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 96, 0, 2, 10, 98, 0, 2,
                      0x30, 0x39, 0x00, 0x35, 0, 9, 0, 0, 'x'};
  coalescer.Add(segments[0], direct.Sink());
  EXPECT_TRUE(direct.frames.empty()) << "a segment that others may continue is held";
  coalescer.Add(udp, direct.Sink());
  ASSERT_EQ(direct.frames.size(), 2u);
  EXPECT_EQ(Packet(direct.frames[1].begin() + kVirtioNetHeaderSize, direct.frames[1].end()), udp);
  EXPECT_TRUE(coalescer.Empty());
  coalescer.Flush(direct.Sink());
  EXPECT_EQ(direct.frames.size(), 2u) << "nothing left to flush";
}

}  // namespace
}  // namespace halvoro::linuxnet
