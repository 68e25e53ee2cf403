#include "Vellicor/plugin/VpnBackgroundTask.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "Vellicor/plugin/HVVPNService.h"
#include "platform/app/LocalFolder.h"
#include "platform/app/PropertySet.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/IVpnPlugIn.h"
#include "platform/vpn/VpnChannel.h"

namespace Vellicor {

namespace {

// The key text, made once per process on first use (thread-safe static initialisation).
const platform::hstring& PlugInKey() {
  static const platform::hstring key(kPlugInPropertyKey);
  return key;
}

// A new plug-in object whose deleter keeps the library counted until the object is gone: the
// property set holds it for the life of the process, and its code lives in this library.
std::shared_ptr<HVVPNService> MakePlugIn() {
  struct CountedDelete {
    ObjectCountToken counted;
    void operator()(HVVPNService* service) const noexcept { delete service; }
  };
  return std::shared_ptr<HVVPNService>(new HVVPNService(), CountedDelete{});
}

// Completes the deferral when the run ends, however it ends.
class DeferralCompleter {
 public:
  DeferralCompleter() = default;
  DeferralCompleter(const DeferralCompleter&) = delete;
  DeferralCompleter& operator=(const DeferralCompleter&) = delete;
  ~DeferralCompleter() {
    if (deferral) deferral->Complete();
  }
  std::shared_ptr<platform::app::BackgroundTaskDeferral> deferral;
};

}  // namespace

void WriteStartupLog(std::string_view message) {
  const platform::hstring fileName = platform::app::LocalFolder().Path() + u"/" + platform::hstring(kStartupLogFileName);
  const std::string path = platform::ToUtf8(fileName);
  // One writer at a time in this process, so that two activations never rotate at once.
  static std::mutex* const logMutex = new std::mutex;  // never destroyed: threads may log while the process exits
  std::lock_guard lock(*logMutex);
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(path, ignored);
  if (!ignored && size + message.size() + 1 > kStartupLogLimit) {
    std::filesystem::rename(path, path + ".1", ignored);  // if that fails, the entry is appended anyway
  }
  std::ofstream file(path, std::ios::out | std::ios::app);
  if (!file.is_open()) return;
  file << message << '\n';
  file.flush();
}

VpnBackgroundTask::VpnBackgroundTask() {
  platform::OutputDebugString(u"ZNK Construct BackGround Task\n");
  WriteStartupLog("ZNK Construct Background Task\n");
}

void VpnBackgroundTask::Run(const std::shared_ptr<platform::app::IBackgroundTaskInstance>& taskInstance) {
  DeferralCompleter completer;
  try {
    completer.deferral = taskInstance->GetDeferral();
    platform::app::PropertySet& properties = platform::app::CoreApplicationProperties();

    std::shared_ptr<platform::vpn::IVpnPlugIn> plugIn;
    if (!properties.HasKey(PlugInKey())) {
      std::shared_ptr<HVVPNService> service = MakePlugIn();
      // Another run may have inserted its own object since the test above: the insertion then
      // replaced it, and this run leaves the event alone.
      if (properties.Insert(PlugInKey(), service)) {
        throw platform::PlatformError(platform::E_UNEXPECTED, "Reinsertion of store App Name");
      }
      plugIn = std::move(service);
    } else {
      plugIn = platform::As<platform::vpn::IVpnPlugIn>(properties.Lookup(PlugInKey()));
    }

    platform::vpn::VpnChannel::ProcessEventAsync(plugIn, taskInstance->TriggerDetails());
  } catch (const platform::PlatformError&) {
    // Dropped without output: the platform learns nothing of it, and the deferral is completed.
  }
}

}  // namespace Vellicor
