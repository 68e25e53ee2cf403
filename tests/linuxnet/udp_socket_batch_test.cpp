// Batched receives and sends of the server's UDP socket over loopback: order, senders and
// destinations kept, oversized datagrams dropped without losing their neighbours, a batch larger
// than one system call spread over several, and a refused datagram dropped alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linuxnet/UdpSocket.h"

namespace halvoro::linuxnet {
namespace {

linuxnet::UdpSocket Loopback() { return linuxnet::UdpSocket::Bind(linuxnet::Endpoint::Parse("127.0.0.1", 0)); }

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Reads until `count` datagrams were taken off the socket (loopback delivers at once, so this only
// waits for the test's own sends), collecting the kept ones as "text@port".
std::vector<std::string> ReadAll(const linuxnet::UdpSocket& socket, linuxnet::ReceiveBatch& batch, std::size_t count,
                                 std::vector<std::size_t>* perCall = nullptr) {
  std::vector<std::string> seen;
  std::size_t taken = 0;
  while (taken < count) {
    const std::size_t n = socket.ReceiveMany(batch);
    if (n == 0) break;
    taken += n;
    if (perCall) perCall->push_back(n);
    for (const linuxnet::ReceivedDatagram& d : batch.datagrams()) seen.push_back(Text(d.bytes) + "@" + std::to_string(d.from.port));
  }
  return seen;
}

TEST(UdpSocketBatch, ReceiveKeepsOrderAndSendersAndDropsOnlyTheOversized) {
  const linuxnet::UdpSocket server = Loopback();
  const linuxnet::UdpSocket a = Loopback();
  const linuxnet::UdpSocket b = Loopback();
  const linuxnet::Endpoint to = server.LocalEndpoint();
  const std::string pa = std::to_string(a.LocalEndpoint().port);
  const std::string pb = std::to_string(b.LocalEndpoint().port);
  linuxnet::ReceiveBatch batch(8, 16);
  EXPECT_EQ(server.ReceiveMany(batch), 0u);  // nothing waiting
  EXPECT_TRUE(batch.datagrams().empty());

  ASSERT_TRUE(a.SendTo(to, Text("a1")));
  ASSERT_TRUE(b.SendTo(to, Text("b1")));
  ASSERT_TRUE(a.SendTo(to, std::vector<std::uint8_t>(17, 'x')));  // one byte more than a slot
  ASSERT_TRUE(b.SendTo(to, std::vector<std::uint8_t>(16, 'y')));  // exactly a slot
  ASSERT_TRUE(a.SendTo(to, {}));                                  // empty datagrams are datagrams
  ASSERT_TRUE(b.SendTo(to, Text("b2")));
  EXPECT_EQ(ReadAll(server, batch, 6),
            (std::vector<std::string>{"a1@" + pa, "b1@" + pb, std::string(16, 'y') + "@" + pb, "@" + pa, "b2@" + pb}));
  EXPECT_EQ(server.ReceiveMany(batch), 0u);
}

TEST(UdpSocketBatch, MoreThanABatchIsReadOverSeveralCalls) {
  const linuxnet::UdpSocket server = Loopback();
  const linuxnet::UdpSocket client = Loopback();
  linuxnet::ReceiveBatch batch(4, 64);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.SendTo(server.LocalEndpoint(), Text(std::to_string(i))));
    expected.push_back(std::to_string(i) + "@" + std::to_string(client.LocalEndpoint().port));
  }
  std::vector<std::size_t> perCall;
  EXPECT_EQ(ReadAll(server, batch, 10, &perCall), expected);
  EXPECT_EQ(perCall, (std::vector<std::size_t>{4, 4, 2}));
}

TEST(UdpSocketBatch, SendGoesInOrderToEachDestination) {
  const linuxnet::UdpSocket server = Loopback();
  const linuxnet::UdpSocket a = Loopback();
  const linuxnet::UdpSocket b = Loopback();
  linuxnet::SendBatch out;
  // 150 datagrams: more than one sendmmsg call takes.
  for (int i = 0; i < 150; ++i) out.Add(i % 3 == 0 ? b.LocalEndpoint() : a.LocalEndpoint(), Text(std::to_string(i)));
  EXPECT_EQ(server.SendMany(out), 150u);

  linuxnet::ReceiveBatch batch(64, 64);
  const std::string from = "@" + std::to_string(server.LocalEndpoint().port);
  std::vector<std::string> toA, toB;
  for (int i = 0; i < 150; ++i) (i % 3 == 0 ? toB : toA).push_back(std::to_string(i) + from);
  EXPECT_EQ(ReadAll(a, batch, toA.size()), toA);
  EXPECT_EQ(ReadAll(b, batch, toB.size()), toB);
}

// A batch handed over by move leaves an empty one behind that can be filled again: the moved-from
// batch must not keep a capacity for storage it no longer has.
TEST(UdpSocketBatch, AMovedFromBatchFillsAgain) {
  const linuxnet::UdpSocket server = Loopback();
  const linuxnet::UdpSocket client = Loopback();
  linuxnet::SendBatch first;
  first.Add(server.LocalEndpoint(), Text("before"));
  linuxnet::SendBatch taken = std::move(first);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(first.empty());
  first.Add(server.LocalEndpoint(), Text("after"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Text(first.Datagram(0)), "after");
  EXPECT_EQ(client.SendMany(first), 1u);
  EXPECT_EQ(client.SendMany(taken), 1u);
  linuxnet::ReceiveBatch batch(4, 64);
  std::vector<std::string> got;
  for (const std::string& text : ReadAll(server, batch, 2, nullptr)) got.push_back(text.substr(0, text.find('@')));
  EXPECT_EQ(got, (std::vector<std::string>{"after", "before"}));
}

TEST(UdpSocketBatch, ARefusedDatagramIsDroppedAndTheRestStillGo) {
  const linuxnet::UdpSocket server = Loopback();
  const linuxnet::UdpSocket client = Loopback();
  linuxnet::SendBatch out;
  out.Add(client.LocalEndpoint(), Text("first"));
  // Larger than any UDP datagram: the kernel refuses it (EMSGSIZE) after taking the first one, so
  // the call returns short, and the next call fails on it.
  out.Append(client.LocalEndpoint(), 70000)[0] = 'z';
  out.Add(client.LocalEndpoint(), Text("third"));
  EXPECT_EQ(server.SendMany(out), 2u);
  linuxnet::ReceiveBatch batch(8, 128);
  const std::string from = "@" + std::to_string(server.LocalEndpoint().port);
  EXPECT_EQ(ReadAll(client, batch, 2), (std::vector<std::string>{"first" + from, "third" + from}));

  // A batch reused after Clear holds only what came after.
  out.Clear();
  out.Add(client.LocalEndpoint(), Text("again"));
  EXPECT_EQ(server.SendMany(out), 1u);
  EXPECT_EQ(ReadAll(client, batch, 1), (std::vector<std::string>{"again" + from}));
}

TEST(UdpSocketBatch, AClosedSocketTakesNothing) {
  linuxnet::UdpSocket socket = Loopback();
  socket.Close();
  linuxnet::SendBatch out;
  out.Add(linuxnet::Endpoint::Parse("127.0.0.1", 9), Text("x"));
  EXPECT_EQ(socket.SendMany(out), 0u);
  linuxnet::ReceiveBatch batch(2, 16);
  EXPECT_EQ(socket.ReceiveMany(batch), 0u);
}

}  // namespace
}  // namespace halvoro::linuxnet
