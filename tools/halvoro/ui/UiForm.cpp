/*
 * Turns the page's JSON into tunnel parameters, stopping at the first failure. One pass checks the
 * types and copies the text members, and a second checks the values after filling in the stored
 * password and the default route. A result holds either the parameters or an error, not both.
 */
#include "tools/halvoro/ui/UiForm.h"

#include "tools/halvoro/UpOptions.h"

namespace halvoro::ui {
namespace {

// The text of a string member ("" when absent); nothing when present but not a string.
std::optional<std::string> Text(const nlohmann::json& body, const char* key) {
  // A JSON null counts as absent, so it gives the empty text too.
  const auto member = body.find(key);
  if (member == body.end() || member->is_null()) return std::string();
  if (!member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

FormResult Fail(std::string field, std::string message) {
  return FormResult{std::nullopt, FormError{std::move(field), std::move(message)}};
}

}  // namespace

FormResult ParseForm(const nlohmann::json& body, const std::string& storedPassword) {
  if (!body.is_object()) return Fail("", "the form must be sent as a JSON object");
  TunnelParams params;
  struct Field {
    const char* key;
    std::string* target;
  };
  // Each target points into params, so the loop below fills the parameters directly.
  const Field fields[] = {{"hostname", &params.host},   {"port", &params.port},   {"macAddress", &params.mac},
                          {"password", &params.password}, {"route", &params.route}, {"routeSubnet", &params.routeSubnet}};
  for (const auto& field : fields) {
    auto text = Text(body, field.key);
    if (!text) return Fail(field.key, std::string(field.key) + " must be text");
    // The tunnel settings document (XML 1.0) cannot carry U+0000 in any value.
    if (text->find('\0') != std::string::npos) return Fail(field.key, std::string(field.key) + " holds a NUL character");
    *field.target = std::move(*text);
  }
  const auto direct = body.find("direct");
  if (direct != body.end() && !direct->is_null() && !direct->is_boolean()) return Fail("direct", "direct must be true or false");
  // A missing or null member means false.
  params.direct = direct != body.end() && direct->is_boolean() && direct->get<bool>();

  if (params.host.empty()) return Fail("hostname", "Server is required");
  // A Check function's result is true when the value is bad; only that is used, and the message is
  // the form's own.
  if (CheckPort(params.port)) return Fail("port", "Port must be a UDP port number from 1 to 65535");
  if (params.mac.empty()) return Fail("macAddress", "Device identifier is required");
  // The stored password must be filled in before the emptiness test, which then fails only if
  // neither was given.
  if (params.password.empty()) params.password = storedPassword;
  if (params.password.empty()) return Fail("password", "Password is required");
  if (params.route.empty()) params.route = "0.0.0.0";
  if (params.routeSubnet.empty()) params.routeSubnet = "0.0.0.0";
  if (CheckRoute(params.route)) return Fail("route", "Route must be an IPv4 address such as 10.26.0.0 (0.0.0.0: all traffic)");
  if (CheckRouteSubnet(params.routeSubnet)) {
    return Fail("routeSubnet", "Route mask must be a mask such as 255.255.255.0 whose one bits come first");
  }
  // Comes last, so a form with another mistake is answered without checking the host.
  if (CheckHost(params.host)) return Fail("hostname", "Server does not resolve to an IPv4 address");
  return FormResult{std::move(params), std::nullopt};
}

}  // namespace halvoro::ui
