#pragma once
// The HTTP side of `halvoro ui` (libmicrohttpd): the page, its script and style, a small JSON API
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
//
// Limits (UiServerLimits): a request line and header block larger than the connection's memory
// is refused while it is read (the library's own answer), request bodies past 16 KiB are refused
// whatever their transfer encoding (413; a chunked body going on far past it has its connection
// closed), connections beyond the cap (in all, and per client address) are closed at accept, and idle connections are few and short-lived (ConnectionGuard).
// One thread per connection: an event stream blocks its own thread only.
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tools/halvoro/ui/ConnectionGuard.h"
#include "tools/halvoro/ui/EventHub.h"
#include "tools/halvoro/ui/Secret.h"
#include "tools/halvoro/ui/UiAccess.h"
#include "tools/halvoro/ui/UiTunnel.h"

struct MHD_Daemon;

namespace halvoro::ui {

struct UiServerLimits {
  std::size_t connectionMemory = 16 * 1024;  // request line, headers and I/O buffers per connection
  std::size_t maxConnections = 32;           // open in all; more are closed as they are accepted
  // The library's own caps, checked before a connection is accepted; they also count connections
  // being closed, so they are set above maxConnections.
  unsigned acceptedConnections = 128;        // in all
  unsigned acceptedPerAddress = 64;          // from one client address
  std::size_t maxIdleConnections = 8;        // waiting for a request; the longest idle is closed
  std::chrono::milliseconds idleLimit{10'000};  // for a whole header block, or between requests
  unsigned inactivitySeconds = 30;           // no byte moving either way on a busy connection
};

class UiServer {
 public:
  // `tunnel` outlives the server.
  UiServer(UiTunnel& tunnel, ListenAddress listen, std::string token, UiServerLimits limits = {});
  ~UiServer();  // Stop
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds (SO_REUSEADDR only: a port another server listens on is refused) and starts serving on
  // threads of its own; throws std::runtime_error when the address cannot be bound. Returns the
  // bound port.
  std::uint16_t Start();
  // Ends every event stream, stops serving and joins the threads.
  void Stop();

  const ListenAddress& Bound() const { return bound_; }
  // The URL to open: http://ADDRESS:PORT/?token=TOKEN.
  std::string Url() const;
  // Connections accepted and not yet closed.
  std::size_t OpenConnections() const { return guard_.Open(); }

  // A parsed request, as the routes see it.
  struct Request {
    std::string method, path, host, authorization, headerToken, queryToken;
    SecretText body;  // may hold the password (the form): wiped when it goes
  };
  struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::shared_ptr<EventHub::Subscription> stream;  // set: an event stream instead of the body
  };

 private:
  friend struct MhdGlue;  // the library's callbacks (UiServer.cpp)
  Answer Route(const Request& request);
  Answer Checked(const Request& request);

  UiTunnel& tunnel_;
  ListenAddress bound_;
  const std::string token_;
  const UiServerLimits limits_;
  EventHub hub_;
  ConnectionGuard guard_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace halvoro::ui
