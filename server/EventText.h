#pragma once
// Event lines as the server's logs carry them: bytes that came from a peer (a client's identifier,
// say) may hold newlines or terminal escape sequences, which must not forge log lines or drive
// the operator's terminal. And a per-second limit for the lines that every datagram can cause.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvoro::server {

// Control characters, DEL, bytes of 0x80 and above and the backslash itself written as "\xNN"
// (the backslash as "\\"): what is left is printable ASCII and the line stays one line.
std::string EscapeForLog(std::string_view text);

// At most `perSecond` lines per second of the steady clock pass; the rest are counted, and once
// the second is over the count is handed out once (for a summary line). Thread-safe.
class LogLimiter {
 public:
  explicit LogLimiter(std::uint32_t perSecond) : perSecond_(perSecond) {}

  struct Verdict {
    bool pass = false;
    // Lines held back in an earlier second, reported with the first line of a new one.
    std::uint64_t suppressedBefore = 0;
  };
  Verdict Admit(std::chrono::steady_clock::time_point now);
  // The count of held-back lines once their second is over (and resets it); nothing otherwise.
  std::optional<std::uint64_t> TakeSuppressed(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::uint32_t perSecond_;
  std::chrono::steady_clock::time_point windowStart_{};
  std::uint32_t passed_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace halvoro::server
