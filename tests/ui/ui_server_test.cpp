// `halvoro ui`'s server against the real library and the reference server on loopback: every
// endpoint behind the Host and token checks, the headers every answer carries, the form's
// checks, and whole connects and disconnects seen by two event streams at once, with the password
// in no answer, event, trace or log. The process runs in a private network namespace as root
// (PORT_4550), so port 4550 is its own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/LocalFolder.h"
#include "platform/foundation/DebugOutput.h"
#include "server/ReferenceServer.h"
#include "tests/ui/HttpTestClient.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ui/UiServer.h"
#include "tools/halvoro/ui/UiTunnel.h"

namespace halvoro::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Made only of letters, digits and a hyphen, so JSON writes it without escapes and a plain text
// search finds it in bodies and events.
constexpr char kPassword[] = "ui-Secret-Pa55word";
// The limit that each wait on an event stream passes to the reader.
constexpr auto kWait = 20s;

// One open event stream, read on a thread of its own; the text as it arrived.
class EventStream {
 public:
  // The token goes in the query, which the stream's endpoint accepts. Building the object opens
  // the stream, so a test that must see every state builds it before it starts a tunnel.
  EventStream(std::uint16_t port, const std::string& token) : reader_(port, "/api/events?token=" + token) {}

  // The "state" events so far, parsed.
  std::vector<json> States() { return Events("state"); }
  std::vector<json> Events(const std::string& name) { return EventsIn(reader_.Body(), name); }
  // Waits until a "state" event after the one the last wait matched satisfies `match`.
  bool WaitForState(const std::function<bool(const json&)>& match) {
    // The whole text is parsed again at each look, and matched_ counts "state" events from its
    // beginning. A match at index 0 sets matched_ to 1, so the next wait skips that event; this is
    // how a second round waits for its own "Connected" and is not satisfied by the first round's.
    // A wait that fails leaves matched_ as it was.
    return reader_.WaitFor(kWait, [&](const std::string& text) {
      const auto states = EventsIn(text, "state");
      for (std::size_t i = matched_; i < states.size(); ++i) {
        if (match(states[i])) {
          matched_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  bool WaitForEvent(const std::string& name) {
    // Looks at the whole text and leaves matched_ alone, so an event that came before the call
    // satisfies it at once.
    return reader_.WaitFor(kWait, [&](const std::string& text) { return !EventsIn(text, name).empty(); });
  }
  std::string Text() { return reader_.Body(); }
  // The sequence of status lines the stream showed, repeats folded.
  std::vector<std::string> StatusLine() {
    std::vector<std::string> line;
    for (const auto& state : States()) {
      std::string shown = state["status"].get<std::string>();
      // The connection type becomes part of the text before repeats are compared, so a change of
      // type while connected makes an entry of its own. Connecting, Connecting, Connected with
      // type Direct gives "Connecting", "Connected (Direct)".
      if (shown == "Connected") shown += " (" + state["connectionType"].get<std::string>() + ")";
      if (line.empty() || line.back() != shown) line.push_back(shown);
    }
    return line;
  }

 private:
  // Picks the events called `name` out of the raw stream text. The newline in the head ends the
  // name, so a longer name with the same beginning does not match. An event is taken to have one
  // data line, directly after its name, holding JSON; other data makes json::parse throw.
  static std::vector<json> EventsIn(const std::string& text, const std::string& name) {
    std::vector<json> events;
    const std::string head = "event: " + name + "\ndata: ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const std::size_t start = at + head.size();
      const std::size_t end = text.find("\n\n", start);
      // The last event may have arrived in part. Without its closing blank line it is left out
      // here and found at a later look, when the text has grown.
      if (end == std::string::npos) break;
      events.push_back(json::parse(text.substr(start, end - start)));
    }
    return events;
  }

  httptest::StreamReader reader_;
  std::size_t matched_ = 0;  // "state" events before this one are past
};

// Gives each test a temporary folder, a reference server, a session, a tunnel and a UI server of
// its own. The tunnel is built on *session_ and the UI server on *tunnel_, so they are made in
// that order and taken down in reverse.
class UiServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. If it fails, the assertion leaves SetUp with the pointers still null.
    char folder[] = "/tmp/halvoro-ui-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    platform::app::SetLocalFolderPath(folder_);

    server::ServerConfig config;
    // No fixed number is relied on: Form() asks the running server for its port.
    config.port = 0;
    config.directPort = 0;
    config.keepAliveInterval = 1s;
    config.password = kPassword;
    reference_ = std::make_unique<server::ReferenceServer>(std::move(config));
    reference_->Start();

    session_ = std::make_unique<ClientSession>();
    tunnel_ = std::make_unique<UiTunnel>(*session_, [this]() -> std::optional<TrafficSample> {
      // Samples rise with each call: the first is {1000, 500}, the second {2000, 1000}. The
      // counter is atomic, so calls from another thread need no lock.
      const auto n = samples_.fetch_add(1) + 1;
      return TrafficSample{n * 1000, n * 500};
    });
    token_ = NewAccessToken();
    ui_ = std::make_unique<UiServer>(*tunnel_, ListenAddress{"127.0.0.1", 0}, token_);
    // The server was given port 0, so the port that requests and Host() need is known only from
    // here on.
    port_ = ui_->Start();
  }

  void TearDown() override {
    // The tunnel goes down first, while the session and the reference server still exist, and gets
    // up to 15 seconds. The null checks matter because googletest runs TearDown even after a fatal
    // failure in SetUp.
    if (tunnel_) tunnel_->Shutdown(15s);
    ui_.reset();
    tunnel_.reset();
    session_.reset();
    if (reference_) reference_->Stop();
    platform::app::SetLocalFolderPath({});
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  httptest::Headers Auth() const { return {{"Authorization", "Bearer " + token_}}; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request as a browser would send it; every answer's body is kept for the password check.
  httptest::HttpAnswer Send(const std::string& method, const std::string& path, const httptest::Headers& headers,
                           const std::string& body = {}) {
    // Only requests made through Send() reach answers_; a test that calls httptest::Request
    // directly leaves its body out of the password check.
    auto result = httptest::Request(port_, method, path, headers, body);
    answers_ += result.body;
    return result;
  }

  json Form(const std::string& password = kPassword) const {
    // A complete form that the server accepts. The port is text and "direct" a JSON boolean, since
    // the server refuses a numeric port and a textual "direct". The port is read at each call, so
    // a test may replace reference_ first.
    return {{"hostname", "127.0.0.1"}, {"port", std::to_string(reference_->Port())},
            {"macAddress", "02:00:5E:10:00:01"}, {"password", password}, {"route", "10.26.0.0"},
            {"routeSubnet", "255.255.255.0"}, {"direct", false}};
  }

  std::filesystem::path folder_;
  std::unique_ptr<server::ReferenceServer> reference_;
  std::unique_ptr<ClientSession> session_;
  std::atomic<std::uint64_t> samples_{0};
  std::unique_ptr<UiTunnel> tunnel_;
  std::string token_;
  std::unique_ptr<UiServer> ui_;
  std::uint16_t port_ = 0;
  std::string answers_;  // every body answered
};

// queryTokenAllowed tells whether "?token=" is enough by itself. A browser cannot add an
// Authorization header when it opens a page, loads a script or stylesheet, or opens an
// EventSource, so those paths take it; the others answer 401.
struct Endpoint {
  const char* method;
  const char* path;
  bool queryTokenAllowed;
};
// The unknown path is listed so that it, too, must answer 401 to a request without a valid token,
// before anything is said about whether the page exists.
const Endpoint kEndpoints[] = {
    {"GET", "/", true},           {"GET", "/app.js", true},          {"GET", "/app.css", true},
    {"GET", "/api/state", false}, {"GET", "/api/connection-type", false}, {"GET", "/api/log", false},
    {"GET", "/api/status", false},
    {"POST", "/api/params", false}, {"POST", "/api/start", false},     {"POST", "/api/stop", false},
    {"GET", "/api/events", true}, {"GET", "/no-such-page", false},
};

TEST_F(UiServerTest, EveryEndpointNeedsTheTokenAndTheListenHost) {
  std::string wrongToken = token_;
  wrongToken[10] = wrongToken[10] == 'a' ? 'b' : 'a';  // same length, one digit off
  for (const auto& endpoint : kEndpoints) {
    SCOPED_TRACE(std::string(endpoint.method) + " " + endpoint.path);
    const std::string path = endpoint.path;
    // The event stream is checked for its answer status only (its body never ends).
    if (path == "/api/events") continue;
    EXPECT_EQ(Send(endpoint.method, path, {}).status, 401);
    EXPECT_EQ(Send(endpoint.method, path, {{"Authorization", "Bearer " + wrongToken}}).status, 401);
    EXPECT_EQ(Send(endpoint.method, path, {{"X-Halvoro-Token", wrongToken}}).status, 401);
    EXPECT_EQ(Send(endpoint.method, path + "?token=" + wrongToken, {}).status, 401);
    // The right token under the wrong scheme: only "Bearer" counts in this header.
    EXPECT_EQ(Send(endpoint.method, path, {{"Authorization", "Basic " + token_}}).status, 401);
    // The API takes the token only from a header.
    const int byQuery = Send(endpoint.method, path + "?token=" + token_, {}).status;
    if (endpoint.queryTokenAllowed) {
      EXPECT_EQ(byQuery, 200);
    } else {
      EXPECT_EQ(byQuery, 401);
    }
    // Right token, wrong Host: a rebound name, another port, no port.
    for (const std::string& host : {std::string("evil.example:") + std::to_string(port_),
                                   std::string("127.0.0.1:") + std::to_string(port_ + 1), std::string("127.0.0.1")}) {
      httptest::Headers headers = Auth();
      headers.emplace_back("Host", host);
      // 403 and not 401: the token is right here, so the refusal comes from the Host check alone.
      EXPECT_EQ(Send(endpoint.method, path, headers).status, 403) << host;
    }
    // With the token in a header and the listen host (or localhost), the route answers.
    for (const std::string& host : {Host(), "localhost:" + std::to_string(port_)}) {
      httptest::Headers headers = Auth();
      headers.emplace_back("Host", host);
      // Only the two refusals are ruled out, because the route's own answer varies: /api/start,
      // for one, says 409 while no parameters are stored.
      const int status = Send(endpoint.method, path, headers).status;
      EXPECT_NE(status, 401);
      EXPECT_NE(status, 403);
    }
    EXPECT_NE(Send(endpoint.method, path, {{"X-Halvoro-Token", token_}}).status, 401);
  }
  // The event stream: refused without the token or with a wrong one or a wrong Host.
  EXPECT_EQ(httptest::Request(port_, "GET", "/api/events").status, 401);
  EXPECT_EQ(httptest::Request(port_, "GET", "/api/events?token=" + wrongToken).status, 401);
  // The right token does not help with a foreign Host. This request can be made in the plain way
  // because a refusal has a body that ends.
  EXPECT_EQ(httptest::Request(port_, "GET", "/api/events?token=" + token_,
                             {{"Host", "evil.example:" + std::to_string(port_)}})
                .status,
            403);
}

TEST_F(UiServerTest, EveryAnswerCarriesTheStrictHeadersAndNoCookie) {
  // Without headers, /api/state is refused, while the other two paths still get in by their query
  // token. The strict headers are therefore checked on a refusal as well as on successful answers.
  for (const auto& headers : {httptest::Headers{}, Auth()}) {
    for (const char* path : {"/", "/api/state", "/app.js"}) {
      SCOPED_TRACE(path);
      const auto result = Send("GET", std::string(path) + (std::string(path) == "/api/state" ? "" : "?token=" + token_),
                               headers);
      // No HTTP answer has the status -1; going on without an answer would only report every
      // header as missing.
      ASSERT_NE(result.status, -1);
      EXPECT_EQ(result.Header("Content-Security-Policy"),
                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
                "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
      EXPECT_EQ(result.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(result.Header("Cache-Control"), "no-store");
      EXPECT_FALSE(result.HasHeader("Set-Cookie"));
    }
  }
}

TEST_F(UiServerTest, ThePageHoldsItsTokenAndNeedsNothingFromElsewhere) {
  const auto page = Send("GET", "/?token=" + token_, {});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("content=\"" + token_ + "\""), std::string::npos);
  // The placeholder must be gone altogether, so a second use of it in the page has to be filled in
  // too.
  EXPECT_EQ(page.body.find("{{TOKEN}}"), std::string::npos);
  // The search is for the bare letters anywhere in the body, so even an http-equiv attribute or a
  // comment with an address in it fails the test.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page links nothing outside this server";
  const auto script = Send("GET", "/app.js?token=" + token_, {});
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("setVPNParams"), std::string::npos);
}

TEST_F(UiServerTest, TheFormIsCheckedFieldByField) {
  struct Case {
    const char* name;
    json change;  // merged into a good form
    const char* field;
  };
  const Case cases[] = {
      {"empty server", {{"hostname", ""}}, "hostname"},
      {"port zero", {{"port", "0"}}, "port"},
      {"port not a number", {{"port", "45a"}}, "port"},
      {"port as a number", {{"port", 4551}}, "port"},
      {"no device identifier", {{"macAddress", ""}}, "macAddress"},
      {"no password yet", {{"password", ""}}, "password"},
      {"route not an address", {{"route", "10.26.0"}}, "route"},
      {"mask with a gap", {{"routeSubnet", "255.0.255.0"}}, "routeSubnet"},
      {"direct as text", {{"direct", "yes"}}, "direct"},
      {"NUL in the server", {{"hostname", std::string("127.0.0.1\0x", 11)}}, "hostname"},
      {"NUL in the password", {{"password", std::string("pw\0x", 4)}}, "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json form = Form();
    // update() replaces the keys that `change` holds and keeps the rest of the form.
    form.update(c.change);
    const auto result = Send("POST", "/api/params", Auth(), form.dump());
    ASSERT_EQ(result.status, 400);
    // value() turns a missing "field" into an empty string, which then fails the comparison and
    // does not throw.
    EXPECT_EQ(json::parse(result.body).value("field", ""), c.field);
  }
  EXPECT_EQ(Send("POST", "/api/params", Auth(), "not json").status, 400);
  EXPECT_EQ(Send("POST", "/api/params", Auth(), "[1,2]").status, 400);
  // Nothing was stored, so nothing can start; and there is no tunnel to stop.
  EXPECT_EQ(Send("POST", "/api/start", Auth()).status, 409);
  // 409 here means that the request is well formed but does not fit the present state.
  EXPECT_EQ(Send("POST", "/api/stop", Auth()).status, 409);
  EXPECT_FALSE(json::parse(Send("GET", "/api/state", Auth()).body)["passwordSet"].get<bool>());
}

TEST_F(UiServerTest, TwoPagesFollowTheSameConnectAndDisconnectAndNeverSeeThePassword) {
  // Made before the streams and the connects, so that their trace output is there for the password
  // search at the end.
  platform::DebugOutputCapture trace;
  EventStream first(port_, token_);
  EventStream second(port_, token_);
  // Both streams must have shown the idle state before anything starts. Otherwise one could join
  // late, miss the first entry, and make the comparison of the two status lines fail.
  ASSERT_TRUE(first.WaitForState([](const json& s) { return s["status"] == "Disconnected"; }));
  ASSERT_TRUE(second.WaitForState([](const json& s) { return s["status"] == "Disconnected"; }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second round keeps the stored password: an empty field leaves it as it was.
    ASSERT_EQ(Send("POST", "/api/params", Auth(), Form(round == 0 ? kPassword : "").dump()).status, 200);
    ASSERT_EQ(Send("POST", "/api/start", Auth()).status, 200);
    // Both values must be in the same event, so a "Connected" with another type does not end the
    // wait.
    const auto connected = [](const json& s) { return s["status"] == "Connected" && s["connectionType"] == "Direct"; };
    ASSERT_TRUE(first.WaitForState(connected));
    ASSERT_TRUE(second.WaitForState(connected));
    EXPECT_EQ(json::parse(Send("GET", "/api/connection-type", Auth()).body)["connectionType"], "Direct");
    EXPECT_EQ(json::parse(Send("GET", "/api/status", Auth()).body),
              json({{"status", "Connected"}, {"mac", "02:00:5E:10:00:01"}}));
    const json state = json::parse(Send("GET", "/api/state", Auth()).body);
    EXPECT_EQ(state["server"], "127.0.0.1:" + std::to_string(reference_->Port()));
    EXPECT_TRUE(state["connectedSince"].is_number_integer());
    EXPECT_TRUE(state["passwordSet"].get<bool>());
    // Only the first stream is asked, and in the second round the first round's traffic event
    // already satisfies this.
    EXPECT_TRUE(first.WaitForEvent("traffic"));
    // A second start while one runs is refused; the module is not asked again.
    EXPECT_EQ(Send("POST", "/api/start", Auth()).status, 409);

    ASSERT_EQ(Send("POST", "/api/stop", Auth()).status, 200);
    // "Disconnected" alone is not enough, as it may be shown while the stop is still at work. The
    // next round posts and starts right after this, so the wait goes on until the tunnel is no
    // longer busy.
    const auto stopped = [](const json& s) { return s["status"] == "Disconnected" && !s["busy"].get<bool>(); };
    ASSERT_TRUE(first.WaitForState(stopped));
    ASSERT_TRUE(second.WaitForState(stopped));
    // A stop that was asked for leaves no failure behind.
    EXPECT_EQ(json::parse(Send("GET", "/api/state", Auth()).body)["lastFailure"], "");
  }
  EXPECT_EQ(first.StatusLine(), second.StatusLine());
  // The module's events themselves, forwarded as they came, to both pages alike.
  // (The module and the plug-in both report "Connecting", and the stop reports "Disconnected"
  // more than once; repeats are folded here.)
  std::vector<std::string> changes;
  for (const auto& change : first.Events("vpnStatusDidChange")) {
    if (changes.empty() || changes.back() != change["status"]) changes.push_back(change["status"]);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"Connecting", "Connected", "Disconnected", "Connecting", "Connected",
                                               "Disconnected"}));
  // Compared unfolded, so both pages must have got the same events in the same number and order.
  EXPECT_EQ(first.Events("vpnStatusDidChange"), second.Events("vpnStatusDidChange"));
  EXPECT_EQ(first.StatusLine(), (std::vector<std::string>{"Disconnected", "Connecting", "Connected (Direct)",
                                                          "Disconnected", "Connecting", "Connected (Direct)",
                                                          "Disconnected"}));
  const auto log = json::parse(Send("GET", "/api/log", Auth()).body);
  // Shows that the log has real content; an empty one would pass the password search below without
  // proving anything.
  EXPECT_NE(log["startupLog"].get<std::string>().find("ZNK Construct Background Task"), std::string::npos);

  // answers_ holds the bodies of both rounds, including those that followed the posting of the
  // password.
  for (const auto& [what, text] : {std::pair<const char*, std::string>{"answers", answers_},
                                   {"first stream", first.Text()},
                                   {"second stream", second.Text()},
                                   {"trace", trace.text()},
                                   {"start-up log", log["startupLog"].get<std::string>()}}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password is in the " << what;
  }
}

TEST_F(UiServerTest, TheRelayPathIsShownAsTheModuleNamesIt) {
  // A server whose direct endpoint stays silent: the client falls back to the relay.
  reference_->Stop();
  // The same settings as in SetUp except for silentDirect. The UI server and the tunnel stay as
  // they are, since nothing has connected yet.
  server::ServerConfig config;
  config.port = 0;
  config.directPort = 0;
  config.silentDirect = true;
  config.keepAliveInterval = 1s;
  config.password = kPassword;
  reference_ = std::make_unique<server::ReferenceServer>(std::move(config));
  reference_->Start();

  EventStream stream(port_, token_);
  ASSERT_EQ(Send("POST", "/api/params", Auth(), Form().dump()).status, 200);
  ASSERT_EQ(Send("POST", "/api/start", Auth()).status, 200);
  // The wait accepts either type, so a direct connection would show up as a clear mismatch in the
  // next check and not as a timeout.
  ASSERT_TRUE(stream.WaitForState([](const json& s) { return s["status"] == "Connected"; }));
  EXPECT_EQ(stream.StatusLine().back(), "Connected (Relay)");
  EXPECT_EQ(json::parse(Send("GET", "/api/connection-type", Auth()).body)["connectionType"], "Relay");
  ASSERT_EQ(Send("POST", "/api/stop", Auth()).status, 200);
  ASSERT_TRUE(stream.WaitForState([](const json& s) { return !s["busy"].get<bool>(); }));
}

TEST_F(UiServerTest, AFailedStartIsNamedOnThePage) {
  EventStream stream(port_, token_);
  // The start is still answered with 200, because it only accepts the job; the failure comes
  // later, through the state events. With "direct" set there is no relay to fall back to.
  json form = Form("not-the-password");
  form["direct"] = true;  // direct-only: the authentication requests go unanswered
  ASSERT_EQ(Send("POST", "/api/params", Auth(), form.dump()).status, 200);
  ASSERT_EQ(Send("POST", "/api/start", Auth()).status, 200);
  // Waits for the end of the attempt and its reason together, since the state at the very
  // beginning is also idle but has an empty lastFailure.
  ASSERT_TRUE(stream.WaitForState([](const json& s) { return !s["busy"].get<bool>() && s["lastFailure"] != ""; }));
  const json state = json::parse(Send("GET", "/api/state", Auth()).body);
  EXPECT_EQ(state["status"], "Disconnected");
  EXPECT_NE(state["lastFailure"].get<std::string>().find("direct-only"), std::string::npos) << state.dump();
  // The log and the state must give the same reason, word for word.
  EXPECT_EQ(json::parse(Send("GET", "/api/log", Auth()).body)["lastFailure"], state["lastFailure"]);
}

TEST_F(UiServerTest, OpenEventStreamsAreLimited) {
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<EventStream>(port_, token_));
    // Waiting for the first event makes sure that this stream is open before the next is asked
    // for. The vector keeps all four open until the test ends.
    ASSERT_TRUE(streams.back()->WaitForEvent("state"));
  }
  // The token is right, so the fifth stream is refused for the number of open ones alone.
  EXPECT_EQ(httptest::Request(port_, "GET", "/api/events?token=" + token_).status, 503);
}

}  // namespace
}  // namespace halvoro::ui
