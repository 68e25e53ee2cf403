/*
 * Checks how a trigger event gets from VpnChannel::ProcessEventAsync to the plug-in. The plug-in
 * and the details arrive as plain objects, are checked for their kind, and the matching handler is
 * then called with the channel the details carry. A handler's failure result ends up in the
 * channel's record and the debug output, while unusable arguments raise a PlatformError before any
 * handler runs. A channel that has dispatched Connect holds on to the plug-in until Stop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnTriggerDetails.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace {

using platform::PlatformError;
using platform::vpn::VpnChannel;
using platform::vpn::VpnTriggerDetails;
using platform::vpn::VpnTriggerKind;

std::shared_ptr<VpnTriggerDetails> Details(VpnTriggerKind kind, std::shared_ptr<VpnChannel> channel) {
  return std::make_shared<VpnTriggerDetails>(kind, std::move(channel));
}

// Both handlers store what they were given, so the test can compare thread and channel afterwards
// without any waiting.
TEST(TriggerDispatchTest, ConnectAndDisconnectRunOnTheCallingThreadWithTheChannel) {
  auto channel = VpnChannel::Create(u"", nullptr);
  auto plugIn = std::make_shared<vpntest::FakePlugIn>();
  std::thread::id connectThread;
  std::shared_ptr<VpnChannel> connectChannel;
  plugIn->onConnect = [&](const std::shared_ptr<VpnChannel>& given) {
    connectThread = std::this_thread::get_id();
    connectChannel = given;
    return platform::S_OK;
  };
  std::shared_ptr<VpnChannel> disconnectChannel;
  plugIn->onDisconnect = [&](const std::shared_ptr<VpnChannel>& given) {
    disconnectChannel = given;
    // A failing result on purpose: ProcessEventAsync must return normally all the same.
    return platform::E_FAIL;
  };

  VpnChannel::ProcessEventAsync(plugIn, Details(VpnTriggerKind::Connect, channel));
  EXPECT_EQ(connectThread, std::this_thread::get_id());
  EXPECT_EQ(connectChannel, channel);
  EXPECT_EQ(plugIn->disconnectCalls, 0);

  // Capturing starts only now, so the text searched below comes from the Disconnect event and not
  // from the Connect before it.
  platform::DebugOutputCapture debug;
  VpnChannel::ProcessEventAsync(plugIn, Details(VpnTriggerKind::Disconnect, channel));
  EXPECT_EQ(disconnectChannel, channel);
  EXPECT_EQ(plugIn->connectCalls, 1);

  auto record = channel->Record();
  EXPECT_EQ(record.connectResult, platform::S_OK);
  EXPECT_EQ(record.disconnectResult, platform::E_FAIL) << "a failure result is recorded, not raised";
  EXPECT_NE(debug.text().find("Disconnect failed with 0x80004005"), std::string::npos) << debug.text();
  connectChannel.reset();
  disconnectChannel.reset();
  channel->Stop();
}

// The packet buffer is a valid platform object but neither a plug-in nor trigger details. Each
// side is tried once with it and once with null, the other argument being right, and all four
// cases must give the same error.
TEST(TriggerDispatchTest, ObjectsOfTheWrongKindAreRefusedWithNoInterface) {
  auto channel = VpnChannel::Create(u"", nullptr);
  auto plugIn = std::make_shared<vpntest::FakePlugIn>();
  auto notAPlugIn = std::make_shared<platform::vpn::VpnPacketBuffer>(1);
  for (auto [plugInObject, args] :
       {std::pair<std::shared_ptr<platform::IInspectable>, std::shared_ptr<platform::IInspectable>>{
            notAPlugIn, Details(VpnTriggerKind::Connect, channel)},
        {nullptr, Details(VpnTriggerKind::Connect, channel)},
        {plugIn, notAPlugIn},
        {plugIn, nullptr}}) {
    try {
      VpnChannel::ProcessEventAsync(plugInObject, args);
      // Reached only if no exception came. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "the event was dispatched";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), platform::E_NOINTERFACE);
    }
  }
  EXPECT_EQ(plugIn->connectCalls, 0);
}

// The details have the right type here and only their content is unusable, hence a different code
// from the one for a wrong object.
TEST(TriggerDispatchTest, DetailsWithoutAChannelAreAnInvalidArgument) {
  auto plugIn = std::make_shared<vpntest::FakePlugIn>();
  try {
    VpnChannel::ProcessEventAsync(plugIn, Details(VpnTriggerKind::Connect, nullptr));
    FAIL() << "the event was dispatched";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_INVALIDARG);
  }
}

// The plug-in keeps its channel and the channel keeps the plug-in for its pump; stopping the
// channel must break that cycle.
TEST(TriggerDispatchTest, StoppingTheChannelLetsGoOfThePlugIn) {
  auto channel = VpnChannel::Create(u"", nullptr);
  auto plugIn = std::make_shared<vpntest::FakePlugIn>();
  VpnChannel::ProcessEventAsync(plugIn, Details(VpnTriggerKind::Connect, channel));
  // Shows that the channel really took a reference. Without this the last check would also pass
  // for a channel that never held the plug-in.
  EXPECT_GT(plugIn.use_count(), 1);
  channel->Stop();
  // The one reference left is the test's own, and it must be so as soon as Stop returns.
  EXPECT_EQ(plugIn.use_count(), 1);
}

}  // namespace
