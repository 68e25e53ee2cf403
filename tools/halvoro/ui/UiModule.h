#pragma once
// The entry point of libhalvoro_ui.so, the web page's module, and the program's side that loads
// it (the module sits beside the platform library).
#include <atomic>

#include "tools/halvoro/ui/RunUi.h"

namespace halvoro::ui {

inline constexpr char kUiModuleName[] = "libhalvoro_ui.so";
inline constexpr char kUiEntryName[] = "HalvoroRunUi";
using UiEntry = int (*)(const UiOptions* options, std::atomic<bool>* stopSignal);

// Loads the module and runs the page (see RunUi); 1 with one line on standard error when the
// module cannot be loaded.
int LoadAndRunUi(const UiOptions& options, std::atomic<bool>& stopSignal);

}  // namespace halvoro::ui
