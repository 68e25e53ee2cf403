#pragma once
// VpnBackgroundTask: the background task in which the VPN platform runs the plug-in. The platform
// activates it ("Vellicor.VpnBackgroundTask") for every event it has for the plug-in and calls Run,
// which hands the event to the one HVVPNService object of the process. That object lives in the
// application's property set under "TestVpnPlugin", so every event of every connection reaches the
// same object. Each construction appends a line to the start-up log in the app's local folder.
#include <cstdint>
#include <memory>
#include <string_view>

#include "Vellicor/module/ObjectCount.h"
#include "platform/app/BackgroundTask.h"
#include "platform/foundation/Text.h"

namespace Vellicor {

inline constexpr std::u16string_view kVpnBackgroundTaskClassName = u"Vellicor.VpnBackgroundTask";
// The property-set key under which the plug-in object is kept.
inline constexpr std::u16string_view kPlugInPropertyKey = u"TestVpnPlugin";
// The start-up log, a file inside the app's local folder.
inline constexpr std::u16string_view kStartupLogFileName = u"HVVPNServiceLog.txt";

// The start-up log is bounded: an entry that would take it past this size first moves the log to
// "HVVPNServiceLog.txt.1" (replacing the older one), and a new log begins. At most about twice
// the limit stays on disk (some 2,000 activations fit in each file).
inline constexpr std::uintmax_t kStartupLogLimit = 64 * 1024;

// Appends `message` and a line end to the start-up log, rotating it first when it is full. A log
// file that cannot be opened is silently skipped; a platform failure finding the local folder
// raises PlatformError.
void WriteStartupLog(std::string_view message);

class VpnBackgroundTask final : public platform::app::IBackgroundTask {
 public:
  // Writes "ZNK Construct BackGround Task\n" to the debug output and one start-up log line.
  VpnBackgroundTask();

  // Hands the task's event to the plug-in (creating the plug-in on the first run of the process).
  // Platform errors are dropped; the deferral taken is always completed.
  void Run(const std::shared_ptr<platform::app::IBackgroundTaskInstance>& taskInstance) override;

 private:
  ObjectCountToken counted_;
};

}  // namespace Vellicor
