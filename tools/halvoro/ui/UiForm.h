#pragma once
// The page's form: seven fields in the order "setVPNParams" takes them (hostname, port,
// macAddress, password, route, routeSubnet, direct). The checks are those of `halvoro up`, each
// failure named by its field for the page. The password is write-only: an empty password field
// keeps the one given before, and nothing here ever returns it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/halvoro/ClientSession.h"

namespace halvoro::ui {

struct FormError {
  std::string field;    // the form field's name ("hostname", "port", ...), empty for the whole form
  std::string message;  // for the user; never holds the password
};

// The parameters from the form's JSON object. `storedPassword` is the password given before
// (empty when none). Returns the parameters or the first failure, in field order.
struct FormResult {
  std::optional<TunnelParams> params;
  std::optional<FormError> error;
};
FormResult ParseForm(const nlohmann::json& body, const std::string& storedPassword);

}  // namespace halvoro::ui
