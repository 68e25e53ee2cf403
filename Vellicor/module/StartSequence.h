#pragma once
// The start sequence behind "startVPN": removes every VPN profile of the app, builds the tunnel
// settings document from the module's settings, submits the profile "HVVPN" for this package's
// plug-in and asks the platform to connect each profile of the app. It runs on a pool thread while
// "startVPN" waits, and settles the promise: true when it ran to its end, a rejection with the
// platform's message when a platform call failed. Result codes other than success are only written
// to the debug output. The password never reaches the debug output: the document is shown with
// its password masked.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Text.h"
#include "reactnative/ReactPromise.h"

namespace Vellicor {

class HVVPNInterface;

inline constexpr std::u16string_view kProfileName = u"HVVPN";

// The server URI the profile carries. The platform keeps it with the profile; the plug-in does not
// read it (the server comes from the settings document).
inline constexpr std::u16string_view kDefaultServerUri = u"https://vpn.halvoro.example/";
platform::hstring ServerUri();
// Replaces the server URI for later runs; an empty text restores the default. Thread-safe.
void SetServerUri(platform::hstring uri);

// How a run of the sequence ended.
struct StartOutcome {
  bool tunnelUp = false;             // the platform connected at least one profile
  std::optional<std::string> error;  // set when an error ended the sequence: the rejection message
};

// Runs the steps on the calling thread without settling anything. A platform error, and any other
// exception, ends the steps with "ZNK Exception Occured\n", the message and "\n" on the debug output.
StartOutcome RunStartSteps(const HVVPNInterface& module);

// Settles `promise` as the outcome says: true, or a rejection with the error's message.
void SettleStart(const StartOutcome& outcome, const reactnative::ReactPromise<bool>& promise);

// Runs the whole sequence on the calling thread and settles `promise`.
void RunStartSequence(const std::shared_ptr<const HVVPNInterface>& module, const reactnative::ReactPromise<bool>& promise);

}  // namespace Vellicor
