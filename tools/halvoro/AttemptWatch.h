#pragma once
// The always-on loop's eyes on one attempt: it gathers what ReconnectPolicy's CutShortReason
// needs (the clock, the plug-in's time since the peer last spoke, the source address of the route
// to the server) and remembers how the attempt ended. The decisions themselves are the policy's.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Clock.h"
#include "tools/halvoro/AttemptObserver.h"
#include "tools/halvoro/ReconnectPolicy.h"

namespace halvoro {

class AttemptWatch final : public AttemptObserver {
 public:
  // The seams the watch reads, so that tests can drive it: the source address of the route to
  // the server now (nothing: no route), and the time since the peer last spoke (nothing: no
  // tunnel to ask about).
  struct Sources {
    std::function<std::optional<std::string>()> routeSource;
    std::function<std::optional<Duration>()> silence;
  };

  AttemptWatch(platform::Clock& clock, Sources sources);

  // A new attempt starts now: forgets the previous one.
  void Begin();
  std::optional<std::string> Check(const TunnelFacts& facts) override;
  void Ended(const TunnelFacts& facts) override;

  // How the latest attempt ended (nothing while it runs, or when its stop did not finish).
  const std::optional<TunnelFacts>& ending() const { return ending_; }
  // How long it was connected (nothing: it never connected).
  std::optional<Duration> connectedFor() const { return connectedFor_; }

 private:
  platform::Clock& clock_;
  Sources sources_;
  AttemptView view_;
  std::optional<TunnelFacts> ending_;
  std::optional<Duration> connectedFor_;
};

}  // namespace halvoro
