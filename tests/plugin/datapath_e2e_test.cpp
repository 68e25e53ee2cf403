// Encapsulate and Decapsulate of a connected plug-in, called as the platform calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Vellicor/plugin/TcpMssClampSwitch.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/PacketCode.h"
#include "Vellicor/protocol/Reassembly.h"
#include "Vellicor/protocol/Sealing.h"
#include "Vellicor/protocol/SegmentationOrder.h"
#include "linuxnet/IcmpEcho.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/vpn/VpnPacketBufferList.h"
#include "tests/plugin/e2e_fixture.h"
#include "tests/server/Ipv4Packets.h"

namespace e2e {
namespace {

using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;
using Bytes = std::vector<std::uint8_t>;

// Connects a real service to the reference server and then calls its Encapsulate and Decapsulate
// directly, so each test sees exactly what a call returned. The pump of the connected channel
// keeps running beside these calls, which is why some checks have to tolerate traffic of its own.
class DataPath : public PluginEndToEnd {
 protected:
  void SetUp() override {
    PluginEndToEnd::SetUp();
    // No keep-alives from the server: the tests compare the console output of the calls they
    // make, and a keep-alive arriving on the channel would add its own line.
    StartServer(false, std::chrono::milliseconds(0));
    Settings settings;
    // Direct mode leaves out the registration, and the tunnel is in state 2 when the tests begin.
    settings.direct = true;
    ASSERT_EQ(Connect(settings), platform::S_OK);
    // Drops what connecting printed, so the tests can compare the whole output of their own calls.
    console.clear();
  }

  std::shared_ptr<VpnPacketBuffer> Buffer(const Bytes& bytes) {
    auto buffer = channel->GetVpnReceivePacketBuffer();
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(buffer->Buffer().data(), bytes.data(), bytes.size());
    // The buffer's length, not its capacity, says how much of it is the packet.
    buffer->Buffer().Length(static_cast<std::uint32_t>(bytes.size()));
    return buffer;
  }

  static Bytes Contents(VpnPacketBuffer& buffer) {
    return Bytes(buffer.Buffer().data(), buffer.Buffer().data() + buffer.Buffer().Length());
  }

  // Returns the datagrams in the order the plug-in appended them. The input list must be drained
  // by the call: a packet left in it would count as not handled.
  std::vector<Bytes> Encapsulate(const std::vector<Bytes>& packets) {
    VpnPacketBufferList in, out;
    for (const auto& p : packets) in.Append(Buffer(p));
    EXPECT_EQ(service->Encapsulate(channel, in, out), platform::S_OK);
    EXPECT_EQ(in.Size(), 0u);
    std::vector<Bytes> datagrams;
    while (out.Size() > 0) datagrams.push_back(Contents(*out.RemoveAtBegin()));
    return datagrams;
  }

  // The two lists differ in where the entries go: packets are meant for the local system, control
  // for the peer.
  struct Decapsulated {
    platform::HRESULT result;
    std::vector<Bytes> packets, control;
  };
  Decapsulated Decapsulate(const Bytes& datagram) {
    VpnPacketBufferList packets, control;
    Decapsulated d;
    d.result = service->Decapsulate(channel, Buffer(datagram), packets, control);
    while (packets.Size() > 0) d.packets.push_back(Contents(*packets.RemoveAtBegin()));
    while (control.Size() > 0) d.control.push_back(Contents(*control.RemoveAtBegin()));
    return d;
  }

  // Derived from the same passphrase as the connected tunnel's key, so the tests can open what the
  // service seals and seal what it has to open.
  const Bytes key = Vellicor::DeriveTunnelKey(u"correct horse battery staple");
};

// Sealing adds 40 bytes and each fragment carries up to 1300 sealed bytes behind a 5-byte header.
// 1260 bytes become 1300 and fit one datagram of 1305. 1261 become 1301, so a full datagram is
// followed by one with a single byte, 6 in all. The 20-byte packet fits one, which makes four
// datagrams.
TEST_F(DataPath, PacketsAreSealedAndCutAtThirteenHundredBytes) {
  const std::uint16_t first = service->packetNumber();
  const auto datagrams = Encapsulate({Bytes(1260, 0xAB), Bytes(1261, 0xCD), Bytes(20, 0xEF)});
  ASSERT_EQ(datagrams.size(), 4u);
  EXPECT_EQ(datagrams[0].size(), 1305u);
  EXPECT_EQ(datagrams[1].size(), 1305u);
  EXPECT_EQ(datagrams[2].size(), 6u);
  // Bytes 1 and 2 hold the packet number, high byte first.
  const auto number = [](const Bytes& d) { return static_cast<std::uint16_t>(d[1] << 8 | d[2]); };
  EXPECT_EQ(number(datagrams[0]), first);
  // The cast keeps the comparison right when the number wraps from 65535 to 0. Both fragments of
  // the second packet share one number.
  EXPECT_EQ(number(datagrams[1]), static_cast<std::uint16_t>(first + 1));
  EXPECT_EQ(number(datagrams[2]), static_cast<std::uint16_t>(first + 1));
  EXPECT_EQ(number(datagrams[3]), static_cast<std::uint16_t>(first + 2));
  EXPECT_EQ(datagrams[1][4], 2);  // count
  EXPECT_EQ(datagrams[2][3], 1);  // index
  // The single fragment opens back to the packet with the shared key.
  const Bytes sealed(datagrams[0].begin() + 5, datagrams[0].end());
  EXPECT_EQ(Vellicor::DecryptPayload(sealed, key), Bytes(1260, 0xAB));
}

TEST_F(DataPath, EmptyOutgoingListOnlyTraces) {
  // Only this thread's trace: the connected tunnel's own threads may write theirs meanwhile.
  const auto self = std::this_thread::get_id();
  std::mutex mutex;
  std::u16string traced;
  platform::DebugOutputListener listener([&](std::u16string_view text) {
    // Text from other threads is passed over before the lock is taken.
    if (std::this_thread::get_id() != self) return;
    std::lock_guard lock(mutex);
    traced += text;
  });
  EXPECT_TRUE(Encapsulate({}).empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(traced, u"ZNK Encapsulating\n");
}

TEST_F(DataPath, KeepAliveIsEchoedByteForByte) {
  const Bytes keepAlive{6, 1, 2, 3, 0, 255, 9};
  const auto d = Decapsulate(keepAlive);
  EXPECT_EQ(d.result, platform::S_OK);
  EXPECT_TRUE(d.packets.empty());
  // The echo is in the control list, so it goes back to the peer and nothing reaches the local
  // system.
  ASSERT_EQ(d.control.size(), 1u);
  EXPECT_EQ(d.control[0], keepAlive);
  EXPECT_EQ(console.out(), "Received Keep Alive\n");
}

// 1400 bytes seal to 1440 and are cut into 1300 and 140. The second fragment is handed in first:
// it must be kept without delivering anything, and the first one then completes the packet.
TEST_F(DataPath, FragmentsAreReassembledIntoOnePacket) {
  const Bytes packet(1400, 0x5A);
  const auto datagrams = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(packet, key), 777);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(Decapsulate(datagrams[1]).packets.empty());
  const auto d = Decapsulate(datagrams[0]);
  ASSERT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.packets[0], packet);
}

// A TCP SYN's MSS is lowered to what one datagram carries on the way out (before sealing) and on
// the way in (after opening), while the clamp is on; with it off both pass as they are. The
// clamp's own cases are in tests/protocol.
TEST_F(DataPath, TcpSynsAreClampedBothWaysWhileTheClampIsOn) {
  using namespace halvoro::server::test;
  const auto syn = [](std::uint16_t mss) {
    const Bytes options{2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
    return Ipv4({kTcp, Addr(172, 26, 24, 1), Addr(10, 99, 0, 7)},
                Tcp(Addr(172, 26, 24, 1), Addr(10, 99, 0, 7), {}, 0x02, 40001, 443, 1, options));
  };
  struct RestoreClamp {
    ~RestoreClamp() { Vellicor::SetTcpMssClamp(true); }
  } restore;
  std::uint16_t number = 900;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "clamp on" : "clamp off");
    Vellicor::SetTcpMssClamp(on);
    const Bytes expected = on ? syn(1220) : syn(1460);
    const auto datagrams = Encapsulate({syn(1460)});
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(Vellicor::DecryptPayload(Bytes(datagrams[0].begin() + 5, datagrams[0].end()), key), expected);
    const auto d = Decapsulate(Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(syn(1460), key), number++)[0]);
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0], expected);
  }
}

TEST_F(DataPath, DamagedOrShortDataIsDroppedAndStillCountsAsActivity) {
  auto datagram = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(Bytes(100, 1), key), 5)[0];
  // The datagram is 5 header bytes plus 140 sealed ones, so index 60 lies in the sealed part. One
  // flipped bit there leaves the header readable and must make the opening fail.
  datagram[60] ^= 0x01;
  struct Case {
    const char* name;
    Bytes datagram;
    std::string err;
  };
  const Case cases[] = {
      {"altered in transit", datagram, "Exception during decryption: Decryption failed\n"},
      {"shorter than a header", Bytes{3, 0, 1, 0}, ""},
      {"header only, count 1", Bytes{3, 0, 1, 0, 1}, "Exception during decryption: Ciphertext is too short\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    const auto before = service->lastActivity();
    // Lets the clock move on, so that a new stamp is strictly greater than the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto d = Decapsulate(c.datagram);
    // Data that cannot be used is dropped without failing the call. Only the console tells of it,
    // and a datagram shorter than the header leaves no line at all.
    EXPECT_EQ(d.result, platform::S_OK);
    EXPECT_TRUE(d.packets.empty());
    EXPECT_EQ(console.err(), c.err);
    EXPECT_GT(service->lastActivity(), before);
  }
}

// An empty datagram and one with an unknown code make the call itself fail, unlike damaged data.
// The stamp must move all the same, so it has to be set before the datagram is judged.
TEST_F(DataPath, InvalidDatagramsFailTheCallAfterCountingAsActivity) {
  const std::pair<Bytes, platform::HRESULT> cases[] = {{Bytes{}, platform::E_FAIL}, {Bytes{9, 1}, platform::E_FAIL}};
  for (const auto& [datagram, result] : cases) {
    const auto before = service->lastActivity();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Decapsulate(datagram).result, result);
    EXPECT_GT(service->lastActivity(), before);
  }
}

TEST_F(DataPath, ControlCodesOnTheRunningTunnelAreReportedOnly) {
  // These codes belong to establishing a connection: 1 asks for authentication, 2 answers it and 4
  // is the registration. Once the tunnel runs they must neither be answered nor change its state.
  for (std::uint8_t code : {1, 2, 4}) {
    console.clear();
    const auto d = Decapsulate(Bytes{code, '{', '}'});
    EXPECT_EQ(d.result, platform::S_OK);
    EXPECT_TRUE(d.packets.empty() && d.control.empty());
    EXPECT_EQ(console.err(), "Unknown packet code received\n") << int(code);
  }
  EXPECT_EQ(service->connectionState(), 2);
}

// The platform may call Encapsulate and Decapsulate at once, from several threads (here four of
// each, besides the pump and the socket's own reader): every packet goes out under a number of its
// own and comes back whole.
TEST_F(DataPath, EncapsulateAndDecapsulateRunAtOnceOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 100;
  // Taken before the threads start, so the difference at the end covers their packets alone.
  const std::uint16_t numberBefore = service->packetNumber();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        Bytes packet(1400, static_cast<std::uint8_t>(i));
        // The first byte names the thread and the rest the round, so a packet put together from
        // two threads' fragments would not compare equal.
        packet[0] = static_cast<std::uint8_t>(t);
        const auto datagrams = Encapsulate({packet});
        // A failed ASSERT here only leaves this thread's lambda. The other threads go on and are
        // still joined.
        ASSERT_EQ(datagrams.size(), 2u);
        std::vector<Bytes> delivered;
        // Fragments are handed in last first, so each packet has to wait in the shared reassembly
        // while other threads add theirs. Two packets under one number would mix there.
        for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
          const auto d = Decapsulate(*it);
          EXPECT_EQ(d.result, platform::S_OK);
          delivered.insert(delivered.end(), d.packets.begin(), d.packets.end());
        }
        ASSERT_EQ(delivered, std::vector<Bytes>{packet}) << "thread " << t << ", packet " << i;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 100 packets use 400 numbers, one per packet and not per fragment. The 16-bit
  // cast keeps the difference right across a wrap.
  EXPECT_EQ(static_cast<std::uint16_t>(service->packetNumber() - numberBefore), kThreads * kPackets);
}

// A batch sealed on several cores leaves exactly as one sealed on the calling thread alone: the
// same datagrams in the same order (sizes, numbers counted up from the first, fragment headers),
// which open to the same packets; only the random nonces differ.
TEST_F(DataPath, ABatchSealedOnSeveralCoresLeavesAsOneSealedAlone) {
  // Packets of one and two fragments, an empty one and one of 1500 bytes, in a mixed order.
  const std::size_t sizes[] = {1400, 40, 1260, 1261, 0, 1500, 20, 1400, 1399, 576};
  struct Shape {
    std::size_t size;
    std::uint16_t numberOffset;  // from the batch's first number
    std::uint8_t index, count;
    bool operator==(const Shape&) const = default;
  };
  struct Sent {
    std::vector<Shape> shapes;
    std::vector<Bytes> opened;
  };
  const auto send = [&](const std::vector<Bytes>& packets, std::size_t workers) {
    service->sealers().SetWorkers(workers);
    const std::uint16_t first = service->packetNumber();
    const auto datagrams = Encapsulate(packets);
    EXPECT_EQ(static_cast<std::uint16_t>(service->packetNumber() - first), packets.size());
    Sent sent;
    Vellicor::ReassemblyTable table;
    for (const Bytes& d : datagrams) {
      const auto fragment = Vellicor::ParseDataFragment(d);
      if (!fragment) {
        ADD_FAILURE() << "not a data datagram";
        return sent;
      }
      sent.shapes.push_back(
          {d.size(), static_cast<std::uint16_t>(fragment->packetNumber - first), fragment->index, fragment->count});
      const auto sealed = fragment->count == 1
                              ? std::optional<Bytes>(Bytes(fragment->bytes.begin(), fragment->bytes.end()))
                              : table.AddFragment(0, fragment->packetNumber, fragment->index, fragment->count, fragment->bytes);
      if (sealed) sent.opened.push_back(Vellicor::DecryptPayload(*sealed, key));
    }
    return sent;
  };
  for (const std::size_t n : {1u, 7u, 8u, 9u, 64u, 100u}) {
    SCOPED_TRACE("batch of " + std::to_string(n));
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes packet(sizes[i % std::size(sizes)]);
      for (std::size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<std::uint8_t>(i * 31 + b);
      packets.push_back(std::move(packet));
    }
    const Sent alone = send(packets, 0);
    const Sent together = send(packets, 3);
    EXPECT_EQ(alone.opened, packets);
    EXPECT_EQ(together.opened, packets);
    EXPECT_EQ(together.shapes, alone.shapes);
    // Numbers in send order: each packet's fragments together, in index order.
    for (std::size_t i = 1; i < alone.shapes.size(); ++i) {
      const Shape& a = alone.shapes[i - 1];
      const Shape& b = alone.shapes[i];
      EXPECT_TRUE((b.numberOffset == a.numberOffset && b.index == a.index + 1) ||
                  (b.numberOffset == a.numberOffset + 1 && b.index == 0 && a.index + 1 == a.count));
    }
  }
}

// A batch leaves in the order for segmentation offload: the order OrderForSegmentation gives the
// batch's datagrams in packet order (each packet's fragments in index order). Into an output list
// that holds datagrams already, they are ordered together with those, as the platform sends the
// whole list.
TEST_F(DataPath, ABatchLeavesInTheOrderForSegmentationOffload) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t alreadyInTheList;
    std::size_t firstWave;  // datagrams of 1305 bytes at the front (fragment 0 of equal packets)
  };
  const Case cases[] = {
      {"equal packets, one wave each", {1400, 1400, 1400, 1400, 1400}, 0, 5},
      {"stretches broken by other sizes", {1400, 1400, 20, 1400, 1400, 1399, 1399, 1500, 40}, 0, 2},
      {"one packet alone", {1400}, 0, 1},
      {"behind datagrams already in the list", {1400, 1400, 1400, 20}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VpnPacketBufferList in, out;
    std::vector<Bytes> listed;  // the list's datagrams, then the batch's in packet order
    for (std::size_t i = 0; i < c.alreadyInTheList; ++i) {
      const Bytes keepAlive{static_cast<std::uint8_t>(Vellicor::PacketCode::KeepAlive), static_cast<std::uint8_t>(i)};
      out.Append(Buffer(keepAlive));
      listed.push_back(keepAlive);
    }
    for (const std::size_t size : c.sizes) in.Append(Buffer(Bytes(size, static_cast<std::uint8_t>(size))));
    const std::uint16_t first = service->packetNumber();
    ASSERT_EQ(service->Encapsulate(channel, in, out), platform::S_OK);
    std::vector<Bytes> sent;
    while (out.Size() > 0) sent.push_back(Contents(*out.RemoveAtBegin()));

    std::vector<Bytes> batch(sent.begin() + static_cast<std::ptrdiff_t>(std::min(c.alreadyInTheList, sent.size())), sent.end());
    const auto place = [first](const Bytes& d) {
      const auto fragment = Vellicor::ParseDataFragment(d);
      return std::pair(static_cast<std::uint16_t>(fragment->packetNumber - first), fragment->index);
    };
    std::stable_sort(batch.begin(), batch.end(), [&](const Bytes& a, const Bytes& b) { return place(a) < place(b); });
    listed.insert(listed.end(), batch.begin(), batch.end());
    std::vector<Vellicor::ByteView> views(listed.begin(), listed.end());
    std::vector<std::uint32_t> order;
    Vellicor::OrderForSegmentation(views, {}, order);
    std::vector<Bytes> expected;
    for (const std::uint32_t i : order) expected.push_back(listed[i]);
    EXPECT_EQ(sent, expected);
    for (std::size_t i = 0; i < c.firstWave; ++i) EXPECT_EQ(sent[i].size(), 1305u) << "datagram " << i;
  }
}

// A receive burst handed over whole (the platform's batch entry) gives the system the packets that
// one Decapsulate call per datagram gives, in the same order, with the same reports and results,
// whether its packets are opened on the workers or on the calling thread. The burst is shaped as a
// sender's batch arrives: every packet's first fragment, then every second one; with a second copy
// of a packet inside the burst, one from before the burst, a damaged packet, a keep-alive and an
// empty datagram among them.
TEST_F(DataPath, ABurstDecapsulatedTogetherMatchesOneCallPerDatagram) {
  const std::size_t sizes[] = {1400, 40, 1260, 1500, 1261, 20, 1399, 576};
  struct Outcome {
    std::vector<platform::HRESULT> results;
    std::vector<Bytes> packets, control;
    std::string errors;
  };
  std::uint16_t base = 1000;
  // A fresh burst each time (fresh nonces, numbers further on), so the duplicate filter keeps
  // nothing of an earlier round; `sent` gets the packets that should come out, in order.
  const auto burst = [&](std::vector<Bytes>& sent) {
    std::vector<Bytes> first, second, completeLater;
    sent.clear();
    for (std::size_t i = 0; i < 40; ++i) {
      Bytes packet(sizes[i % std::size(sizes)]);
      for (std::size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<std::uint8_t>(i * 7 + b);
      auto fragments = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(packet, key), base++);
      if (i == 13) fragments.back().back() ^= 1;  // damaged: reported, not delivered
      first.push_back(fragments[0]);
      if (fragments.size() > 1) second.push_back(fragments[1]);
      if (i == 13) continue;
      // Completed by their only fragment in the first wave, or by their second in the second.
      (fragments.size() == 1 ? sent : completeLater).push_back(std::move(packet));
    }
    sent.insert(sent.end(), completeLater.begin(), completeLater.end());
    std::vector<Bytes> datagrams = first;
    datagrams.insert(datagrams.begin() + 5, first[1]);  // the link's second copy of a one-fragment packet
    datagrams.push_back(Bytes{6, 1, 2, 3});             // a keep-alive, echoed
    datagrams.push_back(Bytes{});                       // empty: fails its own call only
    datagrams.insert(datagrams.end(), second.begin(), second.end());
    return datagrams;
  };
  const auto oneByOne = [&](const std::vector<Bytes>& datagrams) {
    Outcome o;
    console.clear();
    for (const Bytes& datagram : datagrams) {
      const auto d = Decapsulate(datagram);
      o.results.push_back(d.result);
      o.packets.insert(o.packets.end(), d.packets.begin(), d.packets.end());
      o.control.insert(o.control.end(), d.control.begin(), d.control.end());
    }
    o.errors = console.err();
    return o;
  };
  const auto together = [&](const std::vector<Bytes>& datagrams, std::size_t workers) {
    service->openers().SetWorkers(workers);
    Outcome o;
    console.clear();
    std::vector<std::shared_ptr<VpnPacketBuffer>> buffers;
    for (const Bytes& datagram : datagrams) buffers.push_back(Buffer(datagram));
    o.results.assign(buffers.size(), platform::S_OK);
    VpnPacketBufferList packets, control;
    service->DecapsulateBatch(channel, buffers, packets, control, o.results);
    while (packets.Size() > 0) o.packets.push_back(Contents(*packets.RemoveAtBegin()));
    while (control.Size() > 0) o.control.push_back(Contents(*control.RemoveAtBegin()));
    o.errors = console.err();
    return o;
  };

  std::vector<Bytes> sent;
  // Compared whole (EXPECT_TRUE): a dump of forty packets would say less than the counts.
  const Outcome alone = oneByOne(burst(sent));
  EXPECT_EQ(alone.packets.size(), sent.size());
  EXPECT_TRUE(alone.packets == sent);
  EXPECT_EQ(alone.control, std::vector<Bytes>{Bytes({6, 1, 2, 3})});
  EXPECT_NE(alone.errors.find("Exception during decryption: "), std::string::npos);
  EXPECT_TRUE(platform::Failed(alone.results[42]));  // the empty datagram
  for (const std::size_t workers : {0u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const Outcome batch = together(burst(sent), workers);
    EXPECT_EQ(batch.packets.size(), sent.size());
    EXPECT_TRUE(batch.packets == sent);
    EXPECT_EQ(batch.results, alone.results);
    EXPECT_EQ(batch.control, alone.control);
    EXPECT_EQ(batch.errors, alone.errors);
  }
  // Every datagram again, after the burst: each packet is known, nothing comes out twice.
  std::vector<Bytes> again = burst(sent);
  EXPECT_TRUE(together(again, 3).packets == sent);
  EXPECT_TRUE(together(again, 3).packets.empty());
}

// The peer's disconnect signal inside a burst stops the tunnel there: the packets before it are
// handed over, the datagrams after it are not looked at.
TEST_F(DataPath, ADisconnectSignalEndsTheBurstWhereItLies) {
  const auto data = [&](std::uint16_t number, std::uint8_t fill) {
    return Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(Bytes(1000, fill), key), number)[0];
  };
  std::vector<std::shared_ptr<VpnPacketBuffer>> buffers{Buffer(data(1, 0xA1)), Buffer(data(2, 0xA2)), Buffer(Bytes{7}),
                                                        Buffer(data(3, 0xA3))};
  std::vector<platform::HRESULT> results(buffers.size(), platform::S_OK);
  VpnPacketBufferList packets, control;
  service->DecapsulateBatch(channel, buffers, packets, control, results);
  ASSERT_EQ(packets.Size(), 2u);
  EXPECT_EQ(Contents(*packets.RemoveAtBegin()), Bytes(1000, 0xA1));
  EXPECT_EQ(Contents(*packets.RemoveAtBegin()), Bytes(1000, 0xA2));
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_NE(buffers[3], nullptr) << "the datagram after the signal was not taken";
}

// Disconnecting while other threads seal large batches on the workers: nothing crashes or hangs,
// and the calls after the stop still return.
TEST_F(DataPath, DisconnectWhileLargeBatchesAreSealed) {
  service->sealers().SetWorkers(3);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      for (int round = 0; round < 2000 && !stop.load(); ++round) {
        VpnPacketBufferList in, out;
        try {
          for (int i = 0; i < 64; ++i) in.Append(Buffer(Bytes(1400, static_cast<std::uint8_t>(i))));
        } catch (const platform::PlatformError&) {
          return;  // the stopped channel hands out no more buffers
        }
        service->Encapsulate(channel, in, out);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(service->Disconnect(channel), platform::S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(service->connectionState(), 0);
}

TEST_F(DataPath, EchoRequestsThroughThePumpAreAnswered) {
  const halvoro::linuxnet::Ipv4Address client{172, 26, 24, 1}, target{10, 26, 0, 1};
  backend->InjectOutgoing(halvoro::linuxnet::BuildEchoRequest(client, target, 7, 1));
  ASSERT_TRUE(backend->WaitForDelivered(1, std::chrono::seconds(10)));
  const auto reply = halvoro::linuxnet::ParseEchoReply(backend->Delivered()[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->source, target);
  EXPECT_EQ(reply->sequence, 1);
  EXPECT_EQ(server->Counters().echo_replies, 1u);
}

// The data path's figures (what `halvoro status` shows) follow each kind of datagram exactly; the
// server's own keep-alives may arrive meanwhile, so those are counted at least.
TEST_F(DataPath, CountersFollowWhatTheDataPathSaw) {
  const Vellicor::DataPathCounters& c = service->dataPathCounters();
  struct Figures {
    std::uint64_t fragmentsIn, fragmentsOut, decryptionFailures, malformed, unexpected, oversize, duplicates,
        keepAlives;
  };
  const auto read = [&] {
    return Figures{c.fragmentsIn.load(), c.fragmentsOut.load(), c.decryptionFailures.load(), c.droppedMalformed.load(),
                   c.droppedUnexpected.load(), c.droppedOversize.load(), c.droppedDuplicate.load(),
                   c.keepAlivesEchoed.load()};
  };
  const Figures before = read();
  EXPECT_EQ(Encapsulate({Bytes(1400, 1), Bytes(20, 2)}).size(), 3u);
  const auto good = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(Bytes(100, 1), key), 5)[0];
  auto damaged = good;
  damaged[60] ^= 0x01;
  Decapsulate(damaged);                     // ahead of the genuine packet: does not open
  EXPECT_EQ(Decapsulate(good).packets.size(), 1u);
  EXPECT_TRUE(Decapsulate(good).packets.empty());  // the link's second copy
  Decapsulate(Bytes{3, 0, 1, 0});           // shorter than a data header
  Decapsulate(Bytes{});                     // empty
  Decapsulate(Bytes{9, 1});                 // unknown code
  Decapsulate(Bytes{1, '{', '}'});          // an authentication request on the running tunnel
  Decapsulate(Bytes{6, 1, 2, 3, 0, 255, 9});  // a keep-alive, echoed
  const Figures after = read();
  EXPECT_EQ(after.fragmentsOut - before.fragmentsOut, 3u);
  EXPECT_EQ(after.fragmentsIn - before.fragmentsIn, 3u);
  EXPECT_EQ(after.decryptionFailures - before.decryptionFailures, 1u);
  EXPECT_EQ(after.malformed - before.malformed, 3u);
  EXPECT_EQ(after.unexpected - before.unexpected, 1u);
  EXPECT_EQ(after.oversize - before.oversize, 0u);
  EXPECT_EQ(after.duplicates - before.duplicates, 1u);
  EXPECT_GE(after.keepAlives - before.keepAlives, 1u);
}

}  // namespace
}  // namespace e2e
