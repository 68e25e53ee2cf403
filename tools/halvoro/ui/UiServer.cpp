#include "tools/halvoro/ui/UiServer.h"

#include <httplib.h>

#include <stdexcept>

#include "tools/halvoro/ui/StartupLog.h"
#include "tools/halvoro/ui/UiAssets.h"

namespace halvoro::ui {
namespace {

constexpr std::size_t kMaxEventStreams = 4;       // each open stream holds one of the server's threads
constexpr std::size_t kMaxBody = 16 * 1024;       // the form is a few hundred bytes
constexpr std::size_t kStartupLogShown = 16 * 1024;
constexpr std::chrono::seconds kStreamKeepAlive{15};
constexpr char kTokenPlaceholder[] = "{{TOKEN}}";

constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message, const std::string& field = {}) {
  nlohmann::json body = {{"message", message}};
  if (!field.empty()) body["field"] = field;
  SendJson(res, status, body);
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
bool QueryTokenAllowed(const httplib::Request& req) {
  return req.method == "GET" &&
         (req.path == "/" || req.path == "/app.js" || req.path == "/app.css" || req.path == "/api/events");
}

}  // namespace

UiServer::UiServer(UiTunnel& tunnel, ListenAddress listen, std::string token)
    : tunnel_(tunnel), bound_(std::move(listen)), token_(std::move(token)), hub_(kMaxEventStreams),
      server_(std::make_unique<httplib::Server>()) {
  Routes();
  tunnel_.SetPublisher([this](const std::string& name, const std::string& data) {
    hub_.Publish(FormatServerSentEvent(name, data));
  });
}

UiServer::~UiServer() {
  Stop();
  tunnel_.SetPublisher({});
}

std::uint16_t UiServer::Start() {
  const int port = bound_.port == 0 ? server_->bind_to_any_port(bound_.address)
                                    : (server_->bind_to_port(bound_.address, bound_.port) ? bound_.port : -1);
  if (port <= 0) {
    throw std::runtime_error("cannot listen on " + bound_.address + ":" + std::to_string(bound_.port) +
                             " (address in use or not on this machine?)");
  }
  bound_.port = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The server's stop only takes effect once its loop runs: wait for it (bounded), so a stop that
  // comes at once cannot be missed and leave the loop running.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return bound_.port;
}

void UiServer::Stop() {
  hub_.Close();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string UiServer::Url() const {
  return "http://" + bound_.address + ":" + std::to_string(bound_.port) + "/?token=" + token_;
}

void UiServer::Routes() {
  auto& server = *server_;
  server.set_payload_max_length(kMaxBody);
  server.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  });

  // The checks every request passes before any route runs.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req.get_header_value("Host"), bound_)) {
      SendError(res, 403, "this page answers only to the address it listens on");
      return httplib::Server::HandlerResponse::Handled;
    }
    PresentedToken presented{req.get_header_value("Authorization"), req.get_header_value("X-Halvoro-Token"),
                             req.get_param_value("token")};
    const auto token = TokenOf(presented, QueryTokenAllowed(req));
    if (!token || !TokenMatches(*token, token_)) {
      SendError(res, 401, "open the URL that halvoro ui printed at start (it holds the access token)");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(PageWithToken(token_), "text/html; charset=utf-8");
  });
  server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(assets::kAppJs), "text/javascript; charset=utf-8");
  });
  server.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(assets::kAppCss), "text/css; charset=utf-8");
  });

  server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, tunnel_.State());
  });
  server.Get("/api/connection-type", [this](const httplib::Request&, httplib::Response& res) {
    try {
      SendJson(res, 200, {{"connectionType", tunnel_.ConnectionType()}});
    } catch (const std::exception& e) {
      SendError(res, 500, e.what());
    }
  });
  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    try {
      const StatusEvent status = tunnel_.ModuleStatus();
      SendJson(res, 200, {{"status", status.status}, {"mac", status.mac}});
    } catch (const std::exception& e) {
      SendError(res, 500, e.what());
    }
  });
  server.Get("/api/log", [this](const httplib::Request&, httplib::Response& res) {
    std::string log;
    try {
      log = StartupLogTail(kStartupLogShown);
    } catch (const std::exception& e) {
      log = std::string("(the start-up log cannot be read: ") + e.what() + ")";
    }
    SendJson(res, 200, {{"startupLog", log}, {"lastFailure", tunnel_.State().value("lastFailure", std::string())}});
  });

  server.Post("/api/params", [this](const httplib::Request& req, httplib::Response& res) {
    const auto form = nlohmann::json::parse(req.body, nullptr, false);
    if (form.is_discarded()) return SendError(res, 400, "the form must be sent as a JSON object");
    if (auto error = tunnel_.SetParams(form)) return SendError(res, 400, error->message, error->field);
    SendJson(res, 200, tunnel_.State());
  });
  server.Post("/api/start", [this](const httplib::Request&, httplib::Response& res) {
    if (auto refused = tunnel_.Start()) return SendError(res, 409, *refused);
    SendJson(res, 200, tunnel_.State());
  });
  server.Post("/api/stop", [this](const httplib::Request&, httplib::Response& res) {
    if (auto refused = tunnel_.Stop()) return SendError(res, 409, *refused);
    SendJson(res, 200, tunnel_.State());
  });

  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<EventHub::Subscription> subscription;
    tunnel_.WithState([&](const nlohmann::json& state) {
      subscription = hub_.Subscribe(FormatServerSentEvent("state", state.dump()));
    });
    if (!subscription) return SendError(res, 503, "too many open pages; close one and reload");
    res.set_chunked_content_provider("text/event-stream", [subscription](std::size_t, httplib::DataSink& sink) {
      bool closed = false;
      const auto message = subscription->Next(kStreamKeepAlive, closed);
      if (closed) {
        sink.done();
        return true;
      }
      const std::string text = message ? *message : std::string(": keep-alive\n\n");
      return sink.write(text.data(), text.size());
    });
  });
}

}  // namespace halvoro::ui
