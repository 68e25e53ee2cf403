#pragma once
// The HTTP side of `halvoro ui` (cpp-httplib): the page, its script and style, a small JSON API
// over UiTunnel and a server-sent event stream of its changes.
//
//   GET  /                    the page (token in the query: the URL printed at start)
//   GET  /app.js, /app.css    the page's script and style (token in the query, as the page links them)
//   GET  /api/events          text/event-stream: "state" first, then the module's
//                             "vpnStatusDidChange" events, "state" and "traffic" events
//                             (token in the query: EventSource cannot send headers)
//   GET  /api/state           the state as JSON
//   GET  /api/connection-type {"connectionType": ...} from "getVPNConnectionType"
//   GET  /api/status          {"status": ..., "mac": ...} from "getVPNStatus"
//   GET  /api/log             {"startupLog": ..., "lastFailure": ...}
//   POST /api/params          the form (JSON) to "setVPNParams"
//   POST /api/start           "startVPN"
//   POST /api/stop            "stopVPN"
//
// Every request first passes the checks of UiAccess.h: the Host header (else 403) and the token
// (else 401); the API takes the token only from a header. Every response carries a strict
// Content-Security-Policy, nosniff, no-store and no referrer; no cookie is ever set.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/halvoro/ui/EventHub.h"
#include "tools/halvoro/ui/UiAccess.h"
#include "tools/halvoro/ui/UiTunnel.h"

namespace httplib {
class Server;
}

namespace halvoro::ui {

class UiServer {
 public:
  // `tunnel` outlives the server.
  UiServer(UiTunnel& tunnel, ListenAddress listen, std::string token);
  ~UiServer();  // Stop
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds and starts serving on a thread of its own; throws std::runtime_error when the address
  // cannot be bound. Returns the bound port.
  std::uint16_t Start();
  // Ends every event stream, stops serving and joins the threads.
  void Stop();

  const ListenAddress& Bound() const { return bound_; }
  // The URL to open: http://ADDRESS:PORT/?token=TOKEN.
  std::string Url() const;

 private:
  void Routes();

  UiTunnel& tunnel_;
  ListenAddress bound_;
  const std::string token_;
  EventHub hub_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace halvoro::ui
