#pragma once
// The process-wide link between the plug-in and the native module: the status callback through
// which the plug-in reports, and the stop request that the module raises and the plug-in's loops
// consume. Both connect plug-in and module only when they run in the same process.
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/foundation/Text.h"

namespace Vellicor {

using StatusCallback = std::function<void(platform::hstring status, platform::hstring deviceIdentifier,
                                          platform::hstring connectionType)>;

// Calls the installed callback with copies of the three texts on the caller's thread; does nothing
// when none is installed. Safe against a concurrent SetStatusCallback: a report already running
// finishes with the callable it started with.
void ReportStatus(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                  const platform::hstring& connectionType);

// Replaces the installed callable (an empty function empties the slot).
void SetStatusCallback(StatusCallback callback);

// 1 while a stop has been requested and no loop has consumed it yet.
extern std::atomic<std::uint8_t> stopRequested;

// Consumes the stop request: true (and the flag cleared) when one was raised.
inline bool ConsumeStopRequest() noexcept { return stopRequested.exchange(0) != 0; }

}  // namespace Vellicor
