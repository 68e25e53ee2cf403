#pragma once
// The entry point of libhalvoro_demo.so, the module of `halvoro demo` (it holds the in-process
// server, which no other command needs), and the program's side that loads it.
#include <atomic>

namespace halvoro {

inline constexpr char kDemoModuleName[] = "libhalvoro_demo.so";
inline constexpr char kDemoEntryName[] = "HalvoroRunDemo";
using DemoEntry = int (*)(bool relay, std::atomic<bool>* stopSignal);

// Loads the module and runs the demo (see RunDemo); 1 with one line on standard error when the
// module cannot be loaded.
int LoadAndRunDemo(bool relay, std::atomic<bool>& stopSignal);

}  // namespace halvoro
