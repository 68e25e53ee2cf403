#include "tools/halvoro/ui/UiServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tools/halvoro/ui/StartupLog.h"
#include "tools/halvoro/ui/UiAssets.h"

// Flow of a request: the library reads the request line and headers into the connection's memory
// (bounded), then calls OnRequest on the connection's own thread: first with the headers (the
// Host and token checks run here, so a refused request never gets its body read), then with each
// piece of the body (counted, kept up to 16 KiB), then once more to answer (Route). An event
// stream's answer is a callback response that blocks on its subscription.

namespace halvoro::ui {
namespace {

constexpr std::size_t kMaxEventStreams = 4;  // each open stream holds a connection and its thread
constexpr std::size_t kMaxBody = 16 * 1024;  // the form is a few hundred bytes
constexpr std::size_t kMaxDropped = 64 * 1024;  // past kMaxBody, before the connection is closed
constexpr std::size_t kStartupLogShown = 16 * 1024;
constexpr std::chrono::seconds kStreamKeepAlive{10};  // well inside the inactivity limit
constexpr char kTokenPlaceholder[] = "{{TOKEN}}";

constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

using Answer = UiServer::Answer;

Answer Json(int status, const nlohmann::json& body) { return {status, "application/json", body.dump(), nullptr}; }

Answer Error(int status, const std::string& message, const std::string& field = {}) {
  nlohmann::json body = {{"message", message}};
  if (!field.empty()) body["field"] = field;
  return Json(status, body);
}

// The page with the token in the places that need it (the script reads it from a meta element;
// the script and style are linked with it). The token is 64 hexadecimal digits: nothing to escape.
std::string PageWithToken(const std::string& token) {
  std::string page(assets::kIndexHtml);
  for (std::size_t at = page.find(kTokenPlaceholder); at != std::string::npos;
       at = page.find(kTokenPlaceholder, at + token.size())) {
    page.replace(at, sizeof kTokenPlaceholder - 1, token);
  }
  return page;
}

// Where the token may come in the query: the page and what it links, and the event stream.
bool QueryTokenAllowed(const UiServer::Request& req) {
  return req.method == "GET" &&
         (req.path == "/" || req.path == "/app.js" || req.path == "/app.css" || req.path == "/api/events");
}

// One request's state between the library's calls.
struct RequestState {
  UiServer::Request request;
  bool tooLarge = false;
  std::size_t dropped = 0;  // body bytes past the limit, read and dropped
  bool answered = false;
};

// An event stream's text as the library asks for it, in pieces of at most `max` bytes.
struct StreamReader {
  std::shared_ptr<EventHub::Subscription> subscription;
  std::string pending;
  std::size_t sent = 0;
};

std::string Value(MHD_Connection* connection, MHD_ValueKind kind, const char* key) {
  const char* value = MHD_lookup_connection_value(connection, kind, key);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

struct MhdGlue {
  static MHD_Result Queue(MHD_Connection* connection, const Answer& answer) {
    MHD_Response* response = nullptr;
    if (answer.stream) {
      auto* reader = new StreamReader{answer.stream, {}, 0};
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadStream, reader, &FreeStream);
      if (response == nullptr) {
        FreeStream(reader);
        return MHD_NO;
      }
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    } else {
      response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                 MHD_RESPMEM_MUST_COPY);
      if (response == nullptr) return MHD_NO;
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    }
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static ssize_t ReadStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto* reader = static_cast<StreamReader*>(cls);
    if (reader->sent == reader->pending.size()) {
      bool closed = false;
      const auto message = reader->subscription->Next(kStreamKeepAlive, closed);
      if (closed) return MHD_CONTENT_READER_END_OF_STREAM;
      reader->pending = message ? *message : std::string(": keep-alive\n\n");
      reader->sent = 0;
    }
    const std::size_t n = std::min(max, reader->pending.size() - reader->sent);
    std::memcpy(buffer, reader->pending.data() + reader->sent, n);
    reader->sent += n;
    return static_cast<ssize_t>(n);
  }

  static void FreeStream(void* cls) { delete static_cast<StreamReader*>(cls); }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* uploadData, std::size_t* uploadSize, void** requestState) {
    auto& server = *static_cast<UiServer*>(cls);
    auto* state = static_cast<RequestState*>(*requestState);
    if (state == nullptr) {
      // The header block is complete: check who asks before any body is read.
      server.guard_.Busy(connection);
      state = new RequestState;
      *requestState = state;
      auto& request = state->request;
      request.method = method;
      request.path = url;
      request.host = Value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
      request.authorization = Value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
      request.headerToken = Value(connection, MHD_HEADER_KIND, "X-Halvoro-Token");
      request.queryToken = Value(connection, MHD_GET_ARGUMENT_KIND, "token");
      Answer refused = server.Checked(request);
      if (refused.status == 200) {
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody) {
          refused = Error(413, "the request body is larger than 16 KiB");
        }
      }
      if (refused.status == 200) return MHD_YES;
      state->answered = true;
      return Queue(connection, refused);
    }
    if (*uploadSize != 0) {
      // A piece of the body, whatever its transfer encoding: kept up to the limit. Past it, this
      // library version cannot answer before the body has ended, so a little more is read and
      // dropped to answer 413; a body that goes on beyond that has its connection closed.
      // The piece lies in the connection's own memory (its read buffer) and may hold the
      // password: it is wiped here once taken, and the library is told it was all consumed.
      // (Debian's 0.9.75 also zeroes that memory when it resets the pool after the request; the
      // page does not rely on that.)
      const std::size_t size = *uploadSize;
      if (!state->tooLarge && state->request.body.Size() + size > kMaxBody) {
        state->tooLarge = true;
        state->request.body = SecretText();  // wiped and freed
      }
      if (!state->tooLarge) state->request.body.Append(std::string_view(uploadData, size));
      sodium_memzero(const_cast<char*>(uploadData), size);
      *uploadSize = 0;
      if (state->tooLarge) {
        state->dropped += size;
        return state->dropped > kMaxDropped ? MHD_NO : MHD_YES;
      }
      return MHD_YES;
    }
    if (state->answered) return MHD_YES;
    state->answered = true;
    if (state->tooLarge) return Queue(connection, Error(413, "the request body is larger than 16 KiB"));
    return Queue(connection, server.Route(state->request));
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** requestState, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*requestState);
    *requestState = nullptr;
    static_cast<UiServer*>(cls)->guard_.Idle(connection);
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& guard = static_cast<UiServer*>(cls)->guard_;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      guard.Opened(connection, info == nullptr ? -1 : info->connect_fd);
    } else {
      guard.Closed(connection);
    }
  }
};

UiServer::UiServer(UiTunnel& tunnel, ListenAddress listen, std::string token, UiServerLimits limits)
    : tunnel_(tunnel), bound_(std::move(listen)), token_(std::move(token)), limits_(limits), hub_(kMaxEventStreams),
      guard_(limits.maxConnections, limits.maxIdleConnections, limits.idleLimit) {
  tunnel_.SetPublisher([this](const std::string& name, const std::string& data) {
    hub_.Publish(FormatServerSentEvent(name, data));
  });
}

UiServer::~UiServer() {
  Stop();
  tunnel_.SetPublisher({});
}

std::uint16_t UiServer::Start() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bound_.port);
  if (::inet_pton(AF_INET, bound_.address.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("cannot listen on " + bound_.address + ": not an IPv4 address");
  }
  // The listening socket is bound here, so the port is known (and the address the Host check
  // compares with is complete) before any connection's thread can read it. SO_REUSEADDR only (a
  // restart binds over TIME_WAIT); no SO_REUSEPORT, so a port another server listens on is refused.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  socklen_t length = sizeof address;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("cannot listen on " + bound_.address + ":" + std::to_string(bound_.port) +
                             " (address in use or not on this machine?)");
  }
  bound_.port = ntohs(address.sin_port);
  // One thread per connection (their number capped): an event stream may block its own thread
  // while it waits for the next event, and a slow client holds only its own thread. The
  // inter-thread channel wakes the listening thread whenever a connection's thread ends, so a
  // closed connection leaves the counts behind the caps at once (without it they wait for the
  // next accept, which the stale counts may refuse). The library closes the socket when it stops.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC, 0,
      nullptr, nullptr,
      &MhdGlue::OnRequest, this,                                                    //
      MHD_OPTION_LISTEN_SOCKET, listener,                                           //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory,                 //
      MHD_OPTION_CONNECTION_LIMIT, limits_.acceptedConnections,                     //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.acceptedPerAddress,               //
      MHD_OPTION_CONNECTION_TIMEOUT, limits_.inactivitySeconds,                     //
      MHD_OPTION_NOTIFY_COMPLETED, &MhdGlue::OnCompleted, this,                     //
      MHD_OPTION_NOTIFY_CONNECTION, &MhdGlue::OnConnection, this,                   //
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(listener);
    throw std::runtime_error("cannot serve on " + bound_.address + ":" + std::to_string(bound_.port));
  }
  return bound_.port;
}

void UiServer::Stop() {
  hub_.Close();  // every event stream's callback returns, so their threads can end
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

std::string UiServer::Url() const {
  return "http://" + bound_.address + ":" + std::to_string(bound_.port) + "/?token=" + token_;
}

// The checks every request passes before any route runs (and before its body is read); status
// 200 when it may go on.
UiServer::Answer UiServer::Checked(const Request& req) {
  if (!HostAllowed(req.host, bound_)) return Error(403, "this page answers only to the address it listens on");
  const auto token = TokenOf({req.authorization, req.headerToken, req.queryToken}, QueryTokenAllowed(req));
  if (!token || !TokenMatches(*token, token_)) {
    return Error(401, "open the URL that halvoro ui printed at start (it holds the access token)");
  }
  return {200, {}, {}, nullptr};
}

UiServer::Answer UiServer::Route(const Request& req) {
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  const std::string& path = req.path;

  if (get && path == "/") return {200, "text/html; charset=utf-8", PageWithToken(token_), nullptr};
  if (get && path == "/app.js") return {200, "text/javascript; charset=utf-8", std::string(assets::kAppJs), nullptr};
  if (get && path == "/app.css") return {200, "text/css; charset=utf-8", std::string(assets::kAppCss), nullptr};

  if (get && path == "/api/state") return Json(200, tunnel_.State());
  if (get && path == "/api/connection-type") {
    try {
      return Json(200, {{"connectionType", tunnel_.ConnectionType()}});
    } catch (const std::exception& e) {
      return Error(500, e.what());
    }
  }
  if (get && path == "/api/status") {
    try {
      const StatusEvent status = tunnel_.ModuleStatus();
      return Json(200, {{"status", status.status}, {"mac", status.mac}});
    } catch (const std::exception& e) {
      return Error(500, e.what());
    }
  }
  if (get && path == "/api/log") {
    std::string log;
    try {
      log = StartupLogTail(kStartupLogShown);
    } catch (const std::exception& e) {
      log = std::string("(the start-up log cannot be read: ") + e.what() + ")";
    }
    return Json(200, {{"startupLog", log}, {"lastFailure", tunnel_.State().value("lastFailure", std::string())}});
  }

  if (post && path == "/api/params") {
    // The form is read from the body by ParseForm (wiped memory only), not by the JSON library.
    if (auto error = tunnel_.SetParams(req.body.View())) return Error(400, error->message, error->field);
    return Json(200, tunnel_.State());
  }
  if (post && path == "/api/start") {
    if (auto refused = tunnel_.Start()) return Error(409, *refused);
    return Json(200, tunnel_.State());
  }
  if (post && path == "/api/stop") {
    if (auto refused = tunnel_.Stop()) return Error(409, *refused);
    return Json(200, tunnel_.State());
  }

  if (get && path == "/api/events") {
    std::shared_ptr<EventHub::Subscription> subscription;
    tunnel_.WithState([&](const nlohmann::json& state) {
      subscription = hub_.Subscribe(FormatServerSentEvent("state", state.dump()));
    });
    if (!subscription) return Error(503, "too many open pages; close one and reload");
    return {200, "text/event-stream", {}, subscription};
  }
  return Error(404, "no such page");
}

}  // namespace halvoro::ui
