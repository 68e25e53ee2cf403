#pragma once
// Who may use the page: the checks every request of `halvoro ui` passes before any route runs.
// Pure functions (the token's bytes come from libsodium's generator); the server applies them.
//
// - The listen address is a numeric IPv4 address; one outside 127.0.0.0/8 needs --allow-remote.
// - Every request carries the access token, compared in constant time.
// - The Host header names the listen address and port (or localhost with the port on loopback),
//   so a page of another site whose name was rebound to this address cannot reach it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoro::ui {

struct ListenAddress {
  std::string address;  // dotted IPv4, e.g. "127.0.0.1"
  std::uint16_t port = 0;  // 0: the kernel picks a free port
};

// "ADDRESS:PORT" (or "ADDRESS" alone, port 0). The message names the flag on failure.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error);

// 127.0.0.0/8.
bool IsLoopback(std::string_view address);

// What --listen may name: loopback always; another specific address only with --allow-remote;
// 0.0.0.0 never (the Host check needs the one address the page is reached at). Nothing when
// allowed, else the message for the user.
std::optional<std::string> CheckListenAllowed(const ListenAddress& listen, bool allowRemote);

// 32 random bytes as 64 lowercase hexadecimal digits.
std::string NewAccessToken();

// Constant-time comparison of a presented token with the expected one (lengths differ: no match).
bool TokenMatches(std::string_view presented, std::string_view expected);

// The token a request presents: "Authorization: Bearer T" or "X-Halvoro-Token: T" (headers),
// else the "token" query parameter when `queryAllowed`.
struct PresentedToken {
  std::string authorization;  // the Authorization header's value, if any
  std::string headerToken;    // X-Halvoro-Token, if any
  std::string queryToken;     // the query parameter, if any
};
std::optional<std::string> TokenOf(const PresentedToken& presented, bool queryAllowed);

// The Host header is the listen address with the bound port, or on loopback also "localhost"
// with that port.
bool HostAllowed(std::string_view host, const ListenAddress& bound);

}  // namespace halvoro::ui
