#pragma once
// The start-up log that the plug-in's background task appends to in the app's local folder
// ("HVVPNServiceLog.txt"): its last part, for the page.
#include <cstddef>
#include <string>

namespace halvoro::ui {

// The last `maxBytes` of the log, cut at a line start when cut at all; empty when there is no log.
std::string StartupLogTail(std::size_t maxBytes);

}  // namespace halvoro::ui
