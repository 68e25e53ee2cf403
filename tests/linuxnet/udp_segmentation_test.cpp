// Segmentation offload on send and receive coalescing over loopback: each batch of the table is
// sent with segmentation and with the plain path forced, to plain receivers and to receivers that
// coalesce (read through ReceiveBatch), and every receiver gets exactly the datagrams sent to it,
// byte for byte, in order. A refused message reports its first datagram to the refusal handler,
// and a socket whose segmentation the kernel refuses falls back to plain datagrams for good.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "linuxnet/DatagramSend.h"
#include "linuxnet/UdpSocket.h"

namespace halvoro::linuxnet {
namespace {

UdpSocket LoopbackSocket() { return UdpSocket::Bind(Endpoint::Parse("127.0.0.1", 0)); }

// A datagram of `size` bytes that says which one it is: its number in the first two bytes, then a
// pattern of it, so a datagram cut or joined at the wrong place shows.
std::vector<std::uint8_t> Numbered(std::size_t number, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(number * 7 + i);
  if (size > 0) bytes[0] = static_cast<std::uint8_t>(number >> 8);
  if (size > 1) bytes[1] = static_cast<std::uint8_t>(number);
  return bytes;
}

struct DatagramRun {
  std::size_t count;
  std::size_t size;
  int receiver = 0;  // 0 or 1
};

struct SegmentationCase {
  std::string label;
  std::vector<DatagramRun> runs;  // the batch, run after run
  bool joins = true;      // some datagrams to one receiver follow each other
  friend void PrintTo(const SegmentationCase& c, std::ostream* os) { *os << c.label; }
};

enum class Path { Segmented, Plain };
enum class Receiver { Plain, Coalescing };

using Combination = std::tuple<SegmentationCase, Path, Receiver>;

class UdpSegmentation : public ::testing::TestWithParam<Combination> {};

// Reads `socket` until it has `count` datagrams or nothing more is waiting.
std::vector<std::vector<std::uint8_t>> Drain(const UdpSocket& socket, std::size_t count, std::size_t* messages) {
  ReceiveBatch batch;
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < count) {
    const std::size_t taken = socket.ReceiveMany(batch);
    if (taken == 0) break;
    *messages += taken;
    for (const ReceivedDatagram& d : batch.datagrams()) got.emplace_back(d.bytes.begin(), d.bytes.end());
  }
  return got;
}

TEST_P(UdpSegmentation, EveryReceiverGetsItsDatagramsAsSent) {
  const auto& [c, path, receiverKind] = GetParam();
  const UdpSocket sender = LoopbackSocket();
  if (path == Path::Plain) sender.Segmentation().TurnOff();
  const UdpSocket receivers[2] = {LoopbackSocket(), LoopbackSocket()};
  for (const UdpSocket& r : receivers) {
    if (receiverKind == Receiver::Coalescing) {
      ASSERT_TRUE(EnableReceiveCoalescing(r.fd()));
    }
  }

  SendBatch batch;
  std::vector<std::vector<std::uint8_t>> expected[2];
  std::size_t number = 0;
  for (const DatagramRun& run : c.runs) {
    for (std::size_t i = 0; i < run.count; ++i) {
      const auto bytes = Numbered(number++, run.size);
      batch.Add(receivers[run.receiver].LocalEndpoint(), bytes);
      expected[run.receiver].push_back(bytes);
    }
  }
  EXPECT_EQ(sender.SendMany(batch), number);
  for (int r = 0; r < 2; ++r) {
    std::size_t messages = 0;
    const auto got = Drain(receivers[r], expected[r].size(), &messages);
    ASSERT_EQ(got.size(), expected[r].size()) << "receiver " << r;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[r][i]) << "receiver " << r << ", datagram " << i;
    // A segmented run reaches a coalescing receiver as one message: the offload was used at all.
    if (path == Path::Segmented && receiverKind == Receiver::Coalescing && c.joins && got.size() >= 2) {
      EXPECT_LT(messages, got.size()) << "receiver " << r;
    }
  }
  EXPECT_EQ(sender.Segmentation().On(), path == Path::Segmented);
}

// `runs` runs of `count` datagrams, to the two receivers in turn.
std::vector<DatagramRun> InTurn(std::size_t runs, std::size_t count, std::size_t size) {
  std::vector<DatagramRun> result;
  for (std::size_t i = 0; i < runs; ++i) result.push_back({count, size, static_cast<int>(i % 2)});
  return result;
}

const SegmentationCase kCases[] = {
    {"all of one size", {{40, 1305}}},
    {"pairs after the ordering", {{20, 1305}, {20, 235}, {3, 1305}, {3, 235}}},
    {"longer than 64 segments", {{150, 100}}},
    {"more than 65507 bytes", {{60, 1305}}},
    {"a shorter one in the middle", {{10, 1000}, {1, 500}, {10, 1000}}},
    {"a larger one after a run", {{10, 500}, {1, 1000}, {2, 500}}},
    {"empty datagrams", {{3, 0}, {2, 10}, {2, 0}}},
    {"runs to two receivers", {{5, 1305, 0}, {5, 1305, 1}, {5, 1305, 0}, {3, 245, 1}}},
    {"each datagram its own receiver", InTurn(4, 1, 800), false},
    {"more messages than one call takes", InTurn(80, 2, 64)},
    {"more datagrams than one call's vectors", {{1100, 10}}},
};

INSTANTIATE_TEST_SUITE_P(Table, UdpSegmentation,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Path::Segmented, Path::Plain),
                                            ::testing::Values(Receiver::Plain, Receiver::Coalescing)),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                           std::string name;
                           for (const char ch : std::get<0>(info.param).label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           name += std::get<1>(info.param) == Path::Segmented ? "_segmented" : "_plain";
                           name += std::get<2>(info.param) == Receiver::Coalescing ? "_to_coalescing" : "_to_plain";
                           return name;
                         });

struct SocketPair {
  UdpSocket sender;
  UdpSocket receiver;
};

// Two loopback sockets, the receiver's coalescing on (the kernel of every machine this runs on has
// it: a refusal here is a fault).
SocketPair SenderAndCoalescingReceiver() {
  SocketPair pair{LoopbackSocket(), LoopbackSocket()};
  EXPECT_TRUE(EnableReceiveCoalescing(pair.receiver.fd()));
  return pair;
}

// A connected socket (the client's, which names no destination per datagram) joins its runs too.
TEST(UdpSegmentationConnected, RunsToTheConnectedPeerArriveAsSent) {
  for (const bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "segmented" : "plain");
    const auto [sender, receiver] = SenderAndCoalescingReceiver();
    const sockaddr_in peer = receiver.LocalEndpoint().ToSockaddr();
    ASSERT_EQ(connect(sender.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < 30; ++i) datagrams.push_back(Numbered(i, i < 20 ? 1305 : 235));
    std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
    SendSegmentation segmentation(segmented);
    const SendOutcome outcome =
        SendDatagrams(sender.fd(), ConnectedDatagrams(views), [](int, std::size_t, unsigned) { return Refusal::Stop; },
                      segmentation);
    EXPECT_EQ(outcome.sent, 30u);
    EXPECT_EQ(outcome.bytes, 20u * 1305 + 10u * 235);
    std::size_t messages = 0;
    EXPECT_EQ(Drain(receiver, datagrams.size(), &messages), datagrams);
    if (segmented) {
      EXPECT_EQ(messages, 2u);  // the run of 1305s and the run of 235s
    }
  }
}

// The refusal handler hears of the first datagram of each refused message, and a datagram it drops
// leaves the rest of its run to go: here every datagram to the broadcast address is refused
// (EACCES: the socket may not broadcast), a run of three between runs that go.
TEST(UdpSegmentationRefusal, TheHandlerSeesTheFirstDatagramOfTheRefusedMessage) {
  for (const bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "segmented" : "plain");
    const auto [sender, receiver] = SenderAndCoalescingReceiver();
    SendSegmentation segmentation(segmented);
    SendBatch batch;
    const Endpoint broadcast = Endpoint::Parse("255.255.255.255", 9);
    for (std::size_t i = 0; i < 7; ++i) {
      batch.Add(i >= 2 && i < 5 ? broadcast : receiver.LocalEndpoint(), Numbered(i, 300));
    }
    std::vector<std::pair<std::size_t, unsigned>> refused;
    const SendOutcome outcome = SendDatagrams(
        sender.fd(), batch,
        [&](int error, std::size_t index, unsigned refusals) {
          EXPECT_EQ(error, EACCES);
          refused.emplace_back(index, refusals);
          // The first refusal is tried again once, to see that the same datagram comes back.
          return refusals == 0 && index == 2 ? Refusal::SendAgain : Refusal::Drop;
        },
        segmentation);
    EXPECT_EQ(refused, (std::vector<std::pair<std::size_t, unsigned>>{{2, 0}, {2, 1}, {3, 0}, {4, 0}}));
    EXPECT_EQ(outcome.sent, 4u);
    EXPECT_EQ(outcome.bytes, 4u * 300);
    EXPECT_EQ(segmentation.On(), segmented);  // a refusal of the datagrams is no refusal of segmentation
    std::size_t messages = 0;
    const auto got = Drain(receiver, 4, &messages);
    EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{Numbered(0, 300), Numbered(1, 300), Numbered(5, 300),
                                                           Numbered(6, 300)}));

    // Stopping reports where: the datagram the handler stopped on and none after it.
    SendSegmentation again(segmented);
    const SendOutcome stopped =
        SendDatagrams(sender.fd(), batch, [](int, std::size_t, unsigned) { return Refusal::Stop; }, again);
    EXPECT_EQ(stopped.error, EACCES);
    EXPECT_EQ(stopped.stoppedAt, 2u);
    EXPECT_EQ(stopped.sent, 2u);
    EXPECT_EQ(Drain(receiver, 2, &messages).size(), 2u);
  }
}

// A socket that sends without UDP checksums (SO_NO_CHECK) cannot segment: the kernel refuses the
// segmented message (EINVAL), which goes again as plain datagrams, and the socket's segmentation
// stays off; the handler hears nothing of it.
TEST(UdpSegmentationRefusal, ARefusedSegmentationFallsBackToPlainDatagrams) {
  const UdpSocket sender = LoopbackSocket();
  const int on = 1;
  ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  const UdpSocket receiver = LoopbackSocket();
  SendBatch batch;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t i = 0; i < 10; ++i) {
    expected.push_back(Numbered(i, i < 8 ? 1000 : 300));
    batch.Add(receiver.LocalEndpoint(), expected.back());
  }
  bool heard = false;
  EXPECT_EQ(SendDatagrams(sender.fd(), batch,
                          [&](int, std::size_t, unsigned) {
                            heard = true;
                            return Refusal::Drop;
                          },
                          sender.Segmentation())
                .sent,
            10u);
  EXPECT_FALSE(heard);
  EXPECT_FALSE(sender.Segmentation().On());
  std::size_t messages = 0;
  EXPECT_EQ(Drain(receiver, expected.size(), &messages), expected);
  // Off for good: the next batch goes plain from the start, and still arrives whole.
  EXPECT_EQ(sender.SendMany(batch), 10u);
  EXPECT_FALSE(sender.Segmentation().On());
  EXPECT_EQ(Drain(receiver, expected.size(), &messages), expected);
}

// The storage given back is mapped again by the next read, which sees its datagrams whole.
TEST(UdpSegmentationStorage, AReleasedBatchReadsAsBefore) {
  const UdpSocket sender = LoopbackSocket();
  const UdpSocket receiver = LoopbackSocket();
  ASSERT_TRUE(EnableReceiveCoalescing(receiver.fd()));
  ReceiveBatch batch(4);
  EXPECT_FALSE(batch.HoldsPages());
  for (int round = 0; round < 2; ++round) {
    SendBatch out;
    for (std::size_t i = 0; i < 20; ++i) out.Add(receiver.LocalEndpoint(), Numbered(i + round, 1200));
    ASSERT_EQ(sender.SendMany(out), 20u);
    std::size_t kept = 0;
    while (kept < 20) {
      if (receiver.ReceiveMany(batch) == 0) break;
      EXPECT_TRUE(batch.HoldsPages());
      for (const ReceivedDatagram& d : batch.datagrams()) {
        EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin(), d.bytes.end()), Numbered(kept + round, 1200));
        ++kept;
      }
    }
    EXPECT_EQ(kept, 20u);
    batch.ReleaseStorage();
    EXPECT_FALSE(batch.HoldsPages());
    EXPECT_TRUE(batch.datagrams().empty());
  }
}

}  // namespace
}  // namespace halvoro::linuxnet
