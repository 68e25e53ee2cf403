/*
 * Makes text fit for a one-line log and limits how many lines pass per second. The limiter's two
 * methods share one window and one suppressed count under a mutex, so each held-back line is
 * reported once, by whichever method first finds the second over.
 */
#include "server/EventText.h"

#include <cstdio>

namespace halvoro::server {

std::string EscapeForLog(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast, byte 0xC3 would print as a negative int widened
    // to eight hex digits and be cut off by the buffer.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      escaped += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

LogLimiter::Verdict LogLimiter::Admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  Verdict verdict;
  // With a limit of 2, five lines in one window give two passes and three suppressed; the next
  // line after it passes with suppressedBefore 3.
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    passed_ = 0;
    verdict.suppressedBefore = suppressed_;
    suppressed_ = 0;
  }
  if (passed_ < perSecond_) {
    ++passed_;
    verdict.pass = true;
  } else {
    ++suppressed_;
  }
  return verdict;
}

std::optional<std::uint64_t> LogLimiter::TakeSuppressed(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (suppressed_ == 0 || now - windowStart_ < std::chrono::seconds(1)) return std::nullopt;
  const std::uint64_t count = suppressed_;
  suppressed_ = 0;
  windowStart_ = now;
  passed_ = 0;
  return count;
}

}  // namespace halvoro::server
