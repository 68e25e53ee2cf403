/*
 * Tracks the deferrals a task takes. The instance shares ownership of each, so one dropped without
 * Complete() still counts as open.
 */
#include "platform/app/BackgroundTask.h"

#include <algorithm>

namespace platform::app {

void BackgroundTaskDeferral::Complete() {
  // exchange lets just the first of several racing callers pass, so onComplete_ cannot run twice.
  if (completed_.exchange(true)) return;
  if (onComplete_) onComplete_();
}

std::shared_ptr<BackgroundTaskDeferral> BackgroundTaskInstance::GetDeferral() {
  auto deferral = std::make_shared<BackgroundTaskDeferral>();
  std::lock_guard lock(mutex_);
  deferrals_.push_back(deferral);
  return deferral;
}

std::size_t BackgroundTaskInstance::DeferralCount() const {
  std::lock_guard lock(mutex_);
  return deferrals_.size();
}

bool BackgroundTaskInstance::AllDeferralsCompleted() const {
  std::lock_guard lock(mutex_);
  return std::all_of(deferrals_.begin(), deferrals_.end(), [](const auto& d) { return d->IsCompleted(); });
}

}  // namespace platform::app
