// The registration request goes out in clear over UDP: it is repeated every second until its
// answer arrives, within the 60 s deadline, so a lost request or answer costs a second, not the
// connection. Repeated and late answers change nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Vellicor/plugin/Timing.h"
#include "platform/foundation/PlatformError.h"
#include "tests/plugin/e2e_fixture.h"
#include "tests/plugin/scripted_peer.h"

namespace e2e {
namespace {

using Bytes = ScriptedPeer::Bytes;
using std::chrono::seconds;
const Bytes kAcceptedRegistration{4, '{', '}'};  // accepted, no direct endpoint: the relay is tried
const Bytes kAcceptedAuth{2};
constexpr std::uint8_t kRegistrationCode = 4, kAuthRequestCode = 1;

TEST_F(PluginEndToEnd, LostRegistrationRequestsAreRepeatedUntilAnswered) {
  struct Case {
    const char* name;
    int dropped;              // the first requests the peer ignores
    int answerCopies;         // answers to each request it takes
    bool lateAnswerAfterAuth;  // one more registration answer right after the authentication answer
  };
  const Case cases[] = {
      {"the first is answered", 0, 1, false},
      {"one lost", 1, 1, false},
      {"five lost", 5, 1, false},
      {"answers duplicated", 2, 3, false},
      {"a late answer after the authentication", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = std::make_shared<Vellicor::HVVPNService>(clock);
    ScriptedPeer peer([&](std::uint8_t code, int nth) -> std::vector<Bytes> {
      if (code == kRegistrationCode) {
        if (nth <= c.dropped) return {};
        return std::vector<Bytes>(static_cast<std::size_t>(c.answerCopies), kAcceptedRegistration);
      }
      if (code == kAuthRequestCode) {
        if (c.lateAnswerAfterAuth) return {kAcceptedAuth, kAcceptedRegistration};
        return {kAcceptedAuth};
      }
      return {};
    });
    Settings settings;
    settings.port = platform::FromUtf8(std::to_string(peer.Port()));
    const auto started = clock->Monotonic();

    ASSERT_EQ(Connect(SettingsXml(settings)), platform::S_OK);
    const auto took = clock->Monotonic() - started;
    EXPECT_TRUE(channel->Record().terminations.empty());
    EXPECT_EQ(service->connectionState(), 3);
    EXPECT_EQ(Reports().back().status, u"Connected");
    EXPECT_GE(peer.Received(kRegistrationCode), c.dropped + 1);
    // A second apart: the request that got through left no earlier than `dropped` seconds in.
    EXPECT_GE(took, Vellicor::kRegistrationRepeat * c.dropped);
    EXPECT_LT(took, seconds(30));
    // Whatever answers are still on their way, the tunnel stays authenticated.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service->connectionState(), 3);
    EXPECT_EQ(service->Disconnect(channel), platform::S_OK);
  }
}

TEST_F(PluginEndToEnd, UnansweredRegistrationRepeatsAreBoundedAndTheDeadlineStays) {
  ScriptedPeer peer([](std::uint8_t, int) { return std::vector<Bytes>{}; });
  Settings settings;
  settings.port = platform::FromUtf8(std::to_string(peer.Port()));
  const auto started = clock->Monotonic();
  ASSERT_EQ(Connect(SettingsXml(settings)), platform::S_OK);
  EXPECT_GE(clock->Monotonic() - started, seconds(60));
  EXPECT_EQ(channel->Record().terminations, std::vector<platform::hstring>{u"Operation timed out"});
  EXPECT_EQ(Reports().back().status, u"Disconnected");
  ASSERT_TRUE(WaitUntil([&] { return peer.Received(kRegistrationCode) >= 30; }));
  EXPECT_LE(peer.Received(kRegistrationCode), Vellicor::kMaxRegistrationRequests);
}

}  // namespace
}  // namespace e2e
