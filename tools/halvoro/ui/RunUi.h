#pragma once
// `halvoro ui`: serves the page on the listen address until SIGINT/SIGTERM, then stops a running
// tunnel (waiting for its stop, as `halvoro up` does) and ends.
#include <atomic>
#include <string>

namespace halvoro::ui {

struct UiOptions {
  std::string listen = "127.0.0.1:0";  // ADDRESS[:PORT]; port 0: any free port
  bool allowRemote = false;            // needed for a listen address outside 127.0.0.0/8
  std::string channel = "memory";      // memory or tun
  std::string tunName = "halvoro0";
};

// The name of the page's control socket (`halvoro status`, `down`): the TUN device's name, as for
// `halvoro up` on that device, or "ui" on the memory channel.
std::string UiControlName(const UiOptions& options);

// Exit code: 0 after a stop signal (or `halvoro down`); 2 for a refused --listen; 1 when the page cannot be served.
int RunUi(const UiOptions& options, std::atomic<bool>& stopSignal);

}  // namespace halvoro::ui
