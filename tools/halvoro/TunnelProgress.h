#pragma once
// Where the tunnel stands as the driver follows it: the latest status, the path once connected,
// and when it connected. Written by the driver's thread, read by the control socket's listener
// (halvoro status); guarded by one lock, held only to copy.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace halvoro {

class TunnelProgress {
 public:
  struct Snapshot {
    std::string state;  // "Connecting", "Connected", "Disconnected"; empty before the start
    std::string path;   // "Direct" or "Relay" while connected
    std::optional<std::int64_t> connectedSince;  // Unix seconds
  };

  void Report(const std::string& state, const std::string& path = {}) {
    std::lock_guard lock(mutex_);
    if (state == "Connected" && snapshot_.state != "Connected") {
      snapshot_.connectedSince =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    } else if (state != "Connected") {
      snapshot_.connectedSince.reset();
    }
    snapshot_.state = state;
    snapshot_.path = state == "Connected" ? path : std::string();
  }

  Snapshot Read() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace halvoro
