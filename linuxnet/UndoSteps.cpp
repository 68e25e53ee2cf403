#include "linuxnet/UndoSteps.h"

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

using platform::PlatformError;
using platform::OutputDebugStringUtf8;

using platform::MessageFromCaughtException;

UndoSteps::~UndoSteps() {
  std::string failures = RunAll();
  if (!failures.empty()) OutputDebugStringUtf8("Undoing network changes failed: " + failures + "\n");
}

void UndoSteps::Add(std::string what, std::function<void()> step) {
  steps_.push_back({std::move(what), std::move(step)});
}

std::string UndoSteps::RunAll() noexcept {
  std::string failures;
  std::vector<Step> steps = std::move(steps_);
  steps_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      it->run();
    } catch (...) {
      try {
        if (!failures.empty()) failures += "; ";
        failures += it->what + ": " + MessageFromCaughtException();
      } catch (...) {
        // Out of memory while joining messages: the step still ran; keep going.
      }
    }
  }
  return failures;
}

}  // namespace halvoro::linuxnet
