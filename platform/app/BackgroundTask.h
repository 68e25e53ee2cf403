#pragma once
// Background tasks: the task a package implements (IBackgroundTask), the instance the platform
// hands to its Run (IBackgroundTaskInstance), and the deferral with which a task tells the platform
// that it has finished its work.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/Inspectable.h"

namespace platform::app {

class BackgroundTaskDeferral {
 public:
  BackgroundTaskDeferral() = default;
  // onComplete runs once, on the thread of the first Complete().
  explicit BackgroundTaskDeferral(std::function<void()> onComplete) : onComplete_(std::move(onComplete)) {}

  void Complete();  // idempotent
  bool IsCompleted() const { return completed_.load(); }

 private:
  std::atomic<bool> completed_{false};
  std::function<void()> onComplete_;
};

struct IBackgroundTaskInstance : IInspectable {
  virtual std::shared_ptr<BackgroundTaskDeferral> GetDeferral() = 0;
  virtual std::shared_ptr<IInspectable> TriggerDetails() = 0;
};

struct IBackgroundTask : IInspectable {
  virtual void Run(const std::shared_ptr<IBackgroundTaskInstance>& taskInstance) = 0;
};

// A task instance carrying fixed trigger details; it hands out a new deferral per GetDeferral and
// remembers them, so the platform can tell whether the task still holds one open.
class BackgroundTaskInstance : public IBackgroundTaskInstance {
 public:
  explicit BackgroundTaskInstance(std::shared_ptr<IInspectable> triggerDetails)
      : triggerDetails_(std::move(triggerDetails)) {}

  std::shared_ptr<BackgroundTaskDeferral> GetDeferral() override;
  std::shared_ptr<IInspectable> TriggerDetails() override { return triggerDetails_; }

  std::size_t DeferralCount() const;
  bool AllDeferralsCompleted() const;  // true also when none was taken

 private:
  std::shared_ptr<IInspectable> triggerDetails_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<BackgroundTaskDeferral>> deferrals_;
};

}  // namespace platform::app
