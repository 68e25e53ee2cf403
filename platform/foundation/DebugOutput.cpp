#include "platform/foundation/DebugOutput.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
// Captures plus listeners alive that see every text, changed under sinkMutex. The data path
// writes a trace line per datagram from two threads; with nobody reading it, a write takes neither
// the lock nor a copy.
std::atomic<int> readers{0};
// The lengths (modulo 64, one bit each) of the texts that listeners with a filter wait for,
// recomputed under sinkMutex. A text whose length bit is clear is wanted by none of them.
std::atomic<std::uint64_t> wantedLengths{0};

std::uint64_t LengthBit(std::size_t length) { return std::uint64_t{1} << (length % 64); }

void RecomputeWantedLengths() {  // under sinkMutex
  std::uint64_t bits = 0;
  for (const DebugOutputListener* listener : listeners) bits |= listener->WantedLengthBits();
  wantedLengths.store(bits, std::memory_order_release);
}

bool AnyReaderFor(std::size_t length) {
  return readers.load(std::memory_order_acquire) != 0 ||
         (wantedLengths.load(std::memory_order_acquire) & LengthBit(length)) != 0;
}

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
    : filtered_(false), onText_(std::move(onText)) {
  std::lock_guard lock(sinkMutex);
  listeners.push_back(this);
  readers.fetch_add(1);
}

DebugOutputListener::DebugOutputListener(std::vector<std::u16string> wanted,
                                         std::function<void(std::u16string_view text)> onText)
    : filtered_(true), wanted_(std::move(wanted)), onText_(std::move(onText)) {
  std::lock_guard lock(sinkMutex);
  listeners.push_back(this);
  RecomputeWantedLengths();
}

DebugOutputListener::~DebugOutputListener() {
  std::lock_guard lock(sinkMutex);
  if (std::erase(listeners, this) == 0) return;
  if (filtered_) {
    RecomputeWantedLengths();
  } else {
    readers.fetch_sub(1);
  }
}

std::uint64_t DebugOutputListener::WantedLengthBits() const {
  std::uint64_t bits = 0;
  if (filtered_) {
    for (const auto& text : wanted_) bits |= LengthBit(text.size());
  }
  return bits;
}

bool DebugOutputListener::Wants(std::u16string_view text) const {
  return !filtered_ || std::find(wanted_.begin(), wanted_.end(), text) != wanted_.end();
}

void OutputDebugString(std::u16string_view text) {
  if (!AnyReaderFor(text.size()) && !DebugToStderr()) return;
  std::lock_guard lock(sinkMutex);
  if (activeCapture != nullptr) activeCapture->append(text);
  for (DebugOutputListener* listener : listeners) {
    try {
      if (listener->onText_ && listener->Wants(text)) listener->onText_(text);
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
  // UTF-8 and UTF-16 lengths differ, so any filtered listener makes the conversion worth doing.
  if (readers.load(std::memory_order_acquire) == 0 && wantedLengths.load(std::memory_order_acquire) == 0 &&
      !DebugToStderr()) {
    return;
  }
  OutputDebugString(FromUtf8(text));
}

}  // namespace platform
