// libhalvoro_demo.so: `halvoro demo` behind one C entry point.
#include "tools/halvoro/demo/DemoModule.h"

#include "tools/halvoro/demo/Demo.h"

extern "C" __attribute__((visibility("default"))) int HalvoroRunDemo(bool relay, std::atomic<bool>* stopSignal) {
  return halvoro::RunDemo(relay, *stopSignal);
}
