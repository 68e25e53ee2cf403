#pragma once
// The page's form: seven fields in the order "setVPNParams" takes them (hostname, port,
// macAddress, password, route, routeSubnet, direct). The checks are those of `halvoro up`, each
// failure named by its field for the page. The password is write-only: an empty password field
// keeps the one given before, and nothing here ever returns it.
//
// The form's JSON text is read here, not by a general JSON library: such a parser keeps the raw
// text of each token in buffers of its own and frees them unwiped. This reader decodes every
// string straight into wiped memory (SecretText) and keeps no other copy of the text.
#include <optional>
#include <string>
#include <string_view>

#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ui/Secret.h"

namespace halvoro::ui {

struct FormError {
  std::string field;    // the form field's name ("hostname", "port", ...), empty for the whole form
  std::string message;  // for the user; never holds the password
};

// The parameters from the form's JSON text (an object; anything else, or text that is not JSON,
// fails for the whole form). `storedPassword` is the password given before (empty when none).
// Returns the parameters or the first failure, in field order. The caller wipes the returned
// params.password (WipeString) once it has handed it on.
struct FormResult {
  std::optional<TunnelParams> params;
  std::optional<FormError> error;
};
FormResult ParseForm(std::string_view body, const SecretText& storedPassword);

}  // namespace halvoro::ui
