// The packet pump over real loopback UDP: the channel's tunnel socket is connected to a plain
// POSIX peer socket; the fake plug-in's script (ChannelTestSupport.h) decides what each packet does.
// Every case runs four times: sending and delivering on the pump's and the socket reader's
// threads, and pipelined on threads of their own (as for a TUN device); each with a plug-in that
// takes one datagram per call and with one that takes the socket's bursts whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DebugOutput.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnTriggerDetails.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace {

using platform::net::DatagramSocket;
using platform::net::HostName;
using platform::vpn::MemoryChannelBackend;
using platform::vpn::VpnChannel;
using platform::vpn::VpnTriggerDetails;
using platform::vpn::VpnTriggerKind;
using vpntest::Bytes;

struct PumpShape {
  MemoryChannelBackend::Calls calls;
  bool batches;  // the plug-in has the batch entry for received datagrams
};

class PacketPumpTest : public ::testing::TestWithParam<PumpShape> {
 protected:
  void SetUp() override {
    tunnel = DatagramSocket::Create();
    // Connecting an unbound socket binds it to a free port; the pump does not care which.
    tunnel->ConnectAsync(HostName(u"127.0.0.1"), platform::FromUtf8(std::to_string(peer.Port()))).get();
    // The port is known only once the connect has bound the socket. The peer needs it as the
    // address for its datagrams, and the stop tests check that this same port is released.
    tunnelPort = static_cast<std::uint16_t>(std::stoi(platform::ToUtf8(tunnel->Information().LocalPort())));

    channel = VpnChannel::Create(u"", backend);
    // The hook has to be in place before the Connect event below, because the dispatch runs it on
    // this thread. Inside it the transport is associated first and the channel started second.
    plugIn->onConnect = [this](const std::shared_ptr<VpnChannel>& connecting) {
      connecting->AssociateTransport(tunnel, nullptr);
      vpntest::StartLikeThePlugIn(*connecting);
      return platform::S_OK;
    };
    VpnChannel::ProcessEventAsync(plugIn, std::make_shared<VpnTriggerDetails>(VpnTriggerKind::Connect, channel));
    // This can be checked at once, without waiting, since the Connect handler has already
    // returned.
    ASSERT_TRUE(channel->IsRunning());
  }
  // This also runs after tests that stopped the channel themselves, so a second Stop has to be
  // harmless.
  void TearDown() override { channel->Stop(); }

  vpntest::UdpPeer peer;
  std::shared_ptr<DatagramSocket> tunnel;
  std::uint16_t tunnelPort = 0;
  std::shared_ptr<MemoryChannelBackend> backend = std::make_shared<MemoryChannelBackend>(GetParam().calls);
  std::shared_ptr<vpntest::FakeBatchPlugIn> batchPlugIn =
      GetParam().batches ? std::make_shared<vpntest::FakeBatchPlugIn>() : nullptr;
  std::shared_ptr<vpntest::FakePlugIn> plugIn =
      batchPlugIn ? std::shared_ptr<vpntest::FakePlugIn>(batchPlugIn) : std::make_shared<vpntest::FakePlugIn>();
  std::shared_ptr<VpnChannel> channel;
};

TEST_P(PacketPumpTest, OutgoingPacketsAreEncapsulatedAndReachThePeerInOrder) {
  backend->InjectOutgoing({1, 2, 3});
  backend->InjectOutgoing({4});
  EXPECT_EQ(peer.Receive(), (Bytes{'E', 1, 2, 3}));
  EXPECT_EQ(peer.Receive(), (Bytes{'E', 4}));
  EXPECT_EQ(channel->Record().encapsulateResult, platform::S_OK);
}

TEST_P(PacketPumpTest, ReceivedDatagramsAreDecapsulatedIntoTheBackend) {
  peer.SendTo(tunnelPort, {'D', 9, 8, 7});
  peer.SendTo(tunnelPort, {'D', 6});
  ASSERT_TRUE(backend->WaitForDelivered(2, vpntest::kPatience));
  EXPECT_EQ(backend->Delivered(), (std::vector<Bytes>{{9, 8, 7}, {6}}));
}

TEST_P(PacketPumpTest, ControlPacketsGoBackToThePeer) {
  peer.SendTo(tunnelPort, {'C', 6, 5});
  EXPECT_EQ(peer.Receive(), (Bytes{'C', 6, 5}));
  EXPECT_TRUE(backend->Delivered().empty());
}

TEST_P(PacketPumpTest, AFailedPlugInCallIsLoggedAndThePumpGoesOn) {
  platform::DebugOutputCapture debug;
  peer.SendTo(tunnelPort, {'F'});
  peer.SendTo(tunnelPort, {'D', 1});
  ASSERT_TRUE(backend->WaitForDelivered(1, vpntest::kPatience));
  EXPECT_NE(debug.text().find("Decapsulate failed with 0x80004005"), std::string::npos) << debug.text();
  EXPECT_EQ(channel->Record().decapsulateCalls, 2u);

  backend->InjectOutgoing({2});
  EXPECT_EQ(peer.Receive(), (Bytes{'E', 2}));
}

TEST_P(PacketPumpTest, StopFromInsideDecapsulateEndsThePumpAndFreesThePort) {
  peer.SendTo(tunnelPort, {'S'});
  ASSERT_TRUE(plugIn->stoppedInsideDecapsulate.WaitRaised()) << "Stop inside Decapsulate did not return";
  EXPECT_TRUE(channel->Record().stopped);
  EXPECT_TRUE(backend->IsClosed());
  EXPECT_TRUE(vpntest::UdpPeer::PortIsFree(tunnelPort));
  EXPECT_FALSE(backend->InjectOutgoing({1})) << "a stopped channel takes no more outgoing packets";
}

TEST_P(PacketPumpTest, StopFromInsideEncapsulateDoesNotWaitForItself) {
  backend->InjectOutgoing({0xFF, 1});
  ASSERT_TRUE(plugIn->stoppedInsideEncapsulate.WaitRaised()) << "Stop inside Encapsulate did not return";
  EXPECT_TRUE(channel->Record().stopped);
  EXPECT_TRUE(vpntest::UdpPeer::PortIsFree(tunnelPort));
}

TEST_P(PacketPumpTest, StopFromAnotherThreadWhileTrafficFlows) {
  std::thread sender([&] {
    for (std::uint8_t i = 0; i < 50; ++i) {
      backend->InjectOutgoing({i});
      peer.SendTo(tunnelPort, {'D', i});
    }
  });
  std::thread stopper([&] { channel->Stop(); });
  sender.join();
  stopper.join();
  EXPECT_TRUE(channel->Record().stopped);
  EXPECT_TRUE(vpntest::UdpPeer::PortIsFree(tunnelPort));
}

}  // namespace

namespace {

// The pump's traffic figures: IP packets and bytes each way between the backend and the plug-in,
// and the tunnel socket's datagrams (data out, data and control in, the control answer out).
TEST_P(PacketPumpTest, TrafficCountsPacketsAndDatagramsEachWay) {
  backend->InjectOutgoing({1, 2, 3});
  backend->InjectOutgoing({4});
  EXPECT_EQ(peer.Receive(), (Bytes{'E', 1, 2, 3}));
  EXPECT_EQ(peer.Receive(), (Bytes{'E', 4}));
  peer.SendTo(tunnelPort, {'D', 9, 8, 7});
  peer.SendTo(tunnelPort, {'C', 6, 5});
  ASSERT_TRUE(backend->WaitForDelivered(1, vpntest::kPatience));
  EXPECT_EQ(peer.Receive(), (Bytes{'C', 6, 5}));

  // A send is counted once the system call returns, which may be after the peer has the datagram.
  platform::vpn::ChannelTraffic traffic = channel->Traffic();
  for (int i = 0; i < 500 && traffic.transport.datagramsSent < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    traffic = channel->Traffic();
  }
  EXPECT_EQ(traffic.ipPacketsOut, 2u);
  EXPECT_EQ(traffic.ipBytesOut, 4u);
  EXPECT_EQ(traffic.ipPacketsIn, 1u);
  EXPECT_EQ(traffic.ipBytesIn, 3u);
  EXPECT_EQ(traffic.transport.datagramsSent, 3u);
  EXPECT_EQ(traffic.transport.bytesSent, 4u + 2u + 3u);
  EXPECT_EQ(traffic.transport.datagramsReceived, 2u);
  EXPECT_EQ(traffic.transport.bytesReceived, 4u + 3u);
}

// Many datagrams in quick bursts reach the backend in the order they were sent, and every packet
// is flushed to the system in the end (none is held once the bursts are over).
TEST_P(PacketPumpTest, ManyDatagramsArriveInOrderAndAllAreFlushed) {
  constexpr int kDatagrams = 600;
  std::vector<Bytes> expected;
  for (int i = 0; i < kDatagrams; ++i) {
    const Bytes packet{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    Bytes datagram{'D'};
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    peer.SendTo(tunnelPort, datagram);
    expected.push_back(packet);
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a few bursts
  }
  ASSERT_TRUE(backend->WaitForDelivered(kDatagrams, vpntest::kPatience));
  EXPECT_EQ(backend->Delivered(), expected);
  EXPECT_EQ(channel->Record().decapsulateCalls, static_cast<std::uint64_t>(kDatagrams));
  if (batchPlugIn) {
    EXPECT_LE(batchPlugIn->largestBurst.load(), 128u) << "a burst is handed over in bounded parts";
  }
  bool flushed = false;
  for (int i = 0; i < 500 && !flushed; ++i) {
    const auto flushes = backend->Flushes();
    flushed = !flushes.empty() && flushes.back() == static_cast<std::size_t>(kDatagrams);
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flushed);
  const auto flushes = backend->Flushes();
  EXPECT_TRUE(std::is_sorted(flushes.begin(), flushes.end()));
}

// Many outgoing packets leave in the order they were read, batch after batch (as many as the
// peer's default receive buffer holds, should it read late).
TEST_P(PacketPumpTest, ManyOutgoingPacketsReachThePeerInOrder) {
  constexpr int kPackets = 200;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(backend->InjectOutgoing({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(peer.Receive(), (Bytes{'E', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, PacketPumpTest,
                         ::testing::Values(PumpShape{MemoryChannelBackend::Calls::Inline, false},
                                           PumpShape{MemoryChannelBackend::Calls::Pipelined, false},
                                           PumpShape{MemoryChannelBackend::Calls::Inline, true},
                                           PumpShape{MemoryChannelBackend::Calls::Pipelined, true}),
                         [](const auto& info) {
                           return std::string(info.param.calls == MemoryChannelBackend::Calls::Pipelined ? "Pipelined"
                                                                                                         : "Inline") +
                                  (info.param.batches ? "Batches" : "");
                         });

}  // namespace
