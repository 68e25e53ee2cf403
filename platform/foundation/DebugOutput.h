#pragma once
// The debugger output: trace text written as-is (callers add their own line breaks).
// Silent by default; written to standard error when HALVORO_DEBUG=1; captured while a
// DebugOutputCapture is alive (tests); seen by every DebugOutputListener alive. Safe to call from
// any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Calls `onText` with each debug string (one call's text, as written) while the listener lives,
// the way a debugger attached to the process sees the trace. The callback runs on the writing
// thread under the output's lock: it must be short and must not write debug output itself.
// Several listeners may live at once.
//
// A listener that names the exact texts it waits for sees only those. The data path writes a
// trace line per packet from two threads; when every reader alive has named its texts and the
// line is none of them, writing it costs two atomic loads: no lock, no copy, no callback.
class DebugOutputListener {
 public:
  explicit DebugOutputListener(std::function<void(std::u16string_view text)> onText);
  DebugOutputListener(std::vector<std::u16string> wanted, std::function<void(std::u16string_view text)> onText);
  ~DebugOutputListener();
  DebugOutputListener(const DebugOutputListener&) = delete;
  DebugOutputListener& operator=(const DebugOutputListener&) = delete;

  // One bit per length (modulo 64) of the texts it waits for; 0 when it sees every text.
  std::uint64_t WantedLengthBits() const;

 private:
  friend void OutputDebugString(std::u16string_view);
  bool Wants(std::u16string_view text) const;
  const bool filtered_;
  const std::vector<std::u16string> wanted_;  // the only texts seen when filtered_
  const std::function<void(std::u16string_view text)> onText_;
};

}  // namespace platform
