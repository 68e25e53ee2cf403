#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnPacketBufferList.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace {

using platform::PlatformError;
using platform::vpn::Buffer;
using platform::vpn::VpnChannel;
using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;

TEST(BufferTest, LengthUpToCapacityIsAcceptedBeyondItRejected) {
  Buffer buffer(8);
  EXPECT_EQ(buffer.Capacity(), 8u);
  EXPECT_EQ(buffer.Length(), 0u);
  buffer.Length(8);
  EXPECT_EQ(buffer.Length(), 8u);
  try {
    buffer.Length(9);
    FAIL() << "a length beyond the capacity was accepted";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_INVALIDARG);
  }
  EXPECT_EQ(buffer.Length(), 8u) << "a rejected length must leave the buffer unchanged";
}

TEST(BufferTest, BytesAreTheValidPrefix) {
  Buffer buffer(4);
  const std::uint8_t content[] = {1, 2, 3, 4};
  std::copy(std::begin(content), std::end(content), buffer.data());
  buffer.Length(2);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.bytes().begin(), buffer.bytes().end()), (std::vector<std::uint8_t>{1, 2}));
}

TEST(VpnPacketBufferListTest, RemovesInAppendOrder) {
  VpnPacketBufferList list;
  auto first = std::make_shared<VpnPacketBuffer>(1);
  auto second = std::make_shared<VpnPacketBuffer>(1);
  list.Append(first);
  list.Append(second);
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.RemoveAtBegin(), first);
  EXPECT_EQ(list.RemoveAtBegin(), second);
  EXPECT_EQ(list.Size(), 0u);
}

// Appends while the list is being emptied, across the point where the taken prefix is dropped:
// the order stays the append order, and the list empties and refills.
TEST(VpnPacketBufferListTest, InterleavedAppendsAndRemovalsKeepTheOrder) {
  VpnPacketBufferList list;
  std::vector<std::shared_ptr<VpnPacketBuffer>> appended;
  std::size_t removed = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      appended.push_back(std::make_shared<VpnPacketBuffer>(1));
      list.Append(appended.back());
      if (i % 3 != 0) {
        ASSERT_EQ(list.RemoveAtBegin(), appended[removed]) << "round " << round << ", step " << i;
        ++removed;
      }
    }
    ASSERT_EQ(list.Size(), appended.size() - removed);
    while (list.Size() > 0) ASSERT_EQ(list.RemoveAtBegin(), appended[removed++]);
  }
  EXPECT_EQ(removed, appended.size());
}

TEST(VpnPacketBufferListTest, EmptyListAndNullBufferAreErrors) {
  VpnPacketBufferList list;
  try {
    list.RemoveAtBegin();
    FAIL() << "RemoveAtBegin on an empty list succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_BOUNDS);
  }
  try {
    list.Append(nullptr);
    FAIL() << "a null buffer was appended";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_INVALIDARG);
  }
  EXPECT_EQ(list.Size(), 0u);
}

// The tunnel's largest data datagram (5-byte header + 24-byte nonce + 16-byte tag + 1260 bytes)
// must fit a send buffer; a 1500-byte IP packet must fit a receive buffer.
TEST(ChannelBufferTest, SendBuffersFitAFullDataDatagramReceiveBuffersAnMtuPacket) {
  auto channel = VpnChannel::Create(u"", nullptr);
  auto send = channel->GetVpnSendPacketBuffer();
  EXPECT_GE(send->Buffer().Capacity(), 1305u);
  EXPECT_EQ(send->Buffer().Length(), 0u);
  auto receive = channel->GetVpnReceivePacketBuffer();
  EXPECT_EQ(receive->Buffer().Capacity(), 1500u);
  EXPECT_EQ(receive->Buffer().Length(), 0u);
  EXPECT_NE(channel->GetVpnSendPacketBuffer(), send) << "every call hands out a fresh buffer";
}

// A memory backend whose interface runs with an MTU of its own, as a TUN device with a chosen MTU does.
class BackendWithMtu final : public platform::vpn::ChannelBackend {
 public:
  explicit BackendWithMtu(std::optional<std::uint32_t> mtu) : mtu_(mtu) {}
  void Start(const platform::vpn::ChannelStartParameters& parameters) override { inner.Start(parameters); }
  bool ReadOutgoing(platform::PacketBatch& batch, std::chrono::milliseconds timeout) override {
    return inner.ReadOutgoing(batch, timeout);
  }
  void DeliverIncoming(std::span<const std::uint8_t> packet) override { inner.DeliverIncoming(packet); }
  void Close() override { inner.Close(); }
  std::optional<std::uint32_t> InterfaceMtu() const override { return mtu_; }

  platform::vpn::MemoryChannelBackend inner;

 private:
  std::optional<std::uint32_t> mtu_;
};

// The started MTU is the plug-in's unless the backend's interface has its own; the backend is
// started with it and the receive buffers follow it. An interface MTU no IPv4 interface can have
// fails the start.
TEST(ChannelBufferTest, ReceiveBuffersFollowTheStartedMtu) {
  const struct {
    std::uint32_t plugIn;
    std::optional<std::uint32_t> backend;
    std::uint32_t started;  // 0: the start fails
  } cases[] = {{1400, std::nullopt, 1400}, {1500, 1260, 1260}, {1500, 1500, 1500}, {1500, 67, 0}, {1500, 65536, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plugIn) + " / " + (c.backend ? std::to_string(*c.backend) : "none"));
    auto backend = std::make_shared<BackendWithMtu>(c.backend);
    auto channel = VpnChannel::Create(u"", backend);
    channel->AssociateTransport(platform::net::DatagramSocket::Create(), nullptr);
    if (c.started == 0) {
      EXPECT_THROW(vpntest::StartLikeThePlugIn(*channel, u"10.0.0.0", 8, c.plugIn), PlatformError);
      EXPECT_FALSE(backend->inner.StartParameters());
    } else {
      vpntest::StartLikeThePlugIn(*channel, u"10.0.0.0", 8, c.plugIn);
      EXPECT_EQ(channel->GetVpnReceivePacketBuffer()->Buffer().Capacity(), c.started);
      ASSERT_TRUE(backend->inner.StartParameters());
      EXPECT_EQ(backend->inner.StartParameters()->mtuSize, c.started);
    }
    channel->Stop();
  }
}

}  // namespace
