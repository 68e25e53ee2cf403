#pragma once
// The debugger output: trace text written as-is (callers add their own line breaks).
// Silent by default; written to standard error when HALVORO_DEBUG=1; captured while a
// DebugOutputCapture is alive (tests). Safe to call from any thread.
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

void OutputDebugString(std::u16string_view text);
void OutputDebugStringUtf8(std::string_view text);

// Collects every debug string written while it lives (process-wide, one at a time).
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::string text() const;  // all captured text, UTF-8, concatenated in order
  void clear();

 private:
  friend void OutputDebugString(std::u16string_view);
  void append(std::u16string_view text);
  mutable std::mutex mutex_;
  std::u16string captured_;
};

}  // namespace platform
