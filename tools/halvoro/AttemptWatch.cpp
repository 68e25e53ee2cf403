/*
 * One AttemptView carries an attempt from Begin, which resets it, through each Check, which
 * refreshes it before asking CutShortReason, to Ended, which takes the connected time from it.
 */
#include "tools/halvoro/AttemptWatch.h"

namespace halvoro {

AttemptWatch::AttemptWatch(platform::Clock& clock, Sources sources) : clock_(clock), sources_(std::move(sources)) {}

void AttemptWatch::Begin() {
  view_ = AttemptView{};
  view_.startedAt = view_.now = clock_.Monotonic();
  if (sources_.routeSource) view_.sourceAtStart = sources_.routeSource();
  // Ended may not come for this attempt; without the reset the loop would judge it by the previous
  // one's facts.
  ending_.reset();
  connectedFor_.reset();
}

std::optional<std::string> AttemptWatch::Check(const TunnelFacts& facts) {
  view_.now = clock_.Monotonic();
  view_.registrationAnswered = facts.authRequestsSent;
  // Only the first connected turn counts: connected at 10 s and ended at 70 s gives 60 s.
  if (facts.connected && !view_.connectedAt) view_.connectedAt = view_.now;
  view_.silentFor = view_.connectedAt && sources_.silence ? sources_.silence() : std::nullopt;
  if (sources_.routeSource) {
    view_.sourceNow = sources_.routeSource();
    // A start without a route learns its source from the first route that appears.
    if (!view_.sourceAtStart) view_.sourceAtStart = view_.sourceNow;
  }
  return CutShortReason(view_);
}

void AttemptWatch::Ended(const TunnelFacts& facts) {
  ending_ = facts;
  if (view_.connectedAt) connectedFor_ = clock_.Monotonic() - *view_.connectedAt;
}

}  // namespace halvoro
