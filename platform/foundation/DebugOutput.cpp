#include "platform/foundation/DebugOutput.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/foundation/Text.h"

namespace platform {
namespace {

// Never destroyed, so threads still writing while the process exits find it intact.
std::mutex& sinkMutex = *new std::mutex;
DebugOutputCapture* activeCapture = nullptr;  // guarded by sinkMutex
std::vector<DebugOutputListener*>& listeners = *new std::vector<DebugOutputListener*>;  // guarded by sinkMutex
// Captures plus listeners alive, changed under sinkMutex. The data path writes a trace line per
// datagram from two threads; with nobody reading it, a write takes neither the lock nor a copy.
std::atomic<int> readers{0};

bool DebugToStderr() {
  static const bool enabled = [] {
    const char* v = std::getenv("HALVORO_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard lock(sinkMutex);
  if (activeCapture == nullptr) readers.fetch_add(1);
  activeCapture = this;
}

DebugOutputCapture::~DebugOutputCapture() {
  std::lock_guard lock(sinkMutex);
  if (activeCapture == this) {
    activeCapture = nullptr;
    readers.fetch_sub(1);
  }
}

std::string DebugOutputCapture::text() const {
  std::lock_guard lock(mutex_);
  return ToUtf8(captured_);
}

void DebugOutputCapture::clear() {
  std::lock_guard lock(mutex_);
  captured_.clear();
}

void DebugOutputCapture::append(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  captured_.append(text);
}

DebugOutputListener::DebugOutputListener(std::function<void(std::u16string_view text)> onText)
    : onText_(std::move(onText)) {
  std::lock_guard lock(sinkMutex);
  listeners.push_back(this);
  readers.fetch_add(1);
}

DebugOutputListener::~DebugOutputListener() {
  std::lock_guard lock(sinkMutex);
  if (std::erase(listeners, this) != 0) readers.fetch_sub(1);
}

void OutputDebugString(std::u16string_view text) {
  if (readers.load(std::memory_order_acquire) == 0 && !DebugToStderr()) return;
  std::lock_guard lock(sinkMutex);
  if (activeCapture != nullptr) activeCapture->append(text);
  for (DebugOutputListener* listener : listeners) {
    try {
      if (listener->onText_) listener->onText_(text);
    } catch (...) {
      // A failing listener must not break the code that writes the trace.
    }
  }
  if (DebugToStderr()) {
    std::string utf8 = ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
  }
}

void OutputDebugStringUtf8(std::string_view text) {
  if (readers.load(std::memory_order_acquire) == 0 && !DebugToStderr()) return;
  OutputDebugString(FromUtf8(text));
}

}  // namespace platform
