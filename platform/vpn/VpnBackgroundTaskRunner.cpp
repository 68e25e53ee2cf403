/*
 * Activates the background task class, wraps the trigger kind and the channel in a task instance,
 * and runs the task on the calling thread.
 */
#include "platform/vpn/VpnBackgroundTaskRunner.h"

#include <exception>
#include <string>

#include "platform/app/BackgroundTask.h"
#include "platform/foundation/Activation.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/VpnManagementAgent.h"

namespace platform::vpn {

bool RunVpnBackgroundTask(VpnTriggerKind kind, const std::shared_ptr<VpnChannel>& channel) {
  // Activation, the interface conversion and Run share this block, so an exception from any of
  // them becomes false, with its message in the debug output. True means only that Run returned
  // without throwing.
  try {
    auto task = As<app::IBackgroundTask>(ActivateInstance(kVpnBackgroundTaskClass));
    auto instance = std::make_shared<app::BackgroundTaskInstance>(std::make_shared<VpnTriggerDetails>(kind, channel));
    task->Run(instance);
    return true;
  } catch (...) {
    OutputDebugStringUtf8("VPN platform: the background task " + ToUtf8(kVpnBackgroundTaskClass) +
                          " failed: " + MessageFromCaughtException() + "\n");
    return false;
  }
}

}  // namespace platform::vpn
