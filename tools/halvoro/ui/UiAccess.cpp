/*
 * Decides where the page may listen and which requests may reach it. At start, the listen text is
 * parsed and then checked against the loopback rule, and a random token is made. For each request,
 * HostAllowed compares the Host header with the bound address, TokenOf picks the one token to
 * judge, and TokenMatches compares it. Nothing is kept between calls, so the caller holds the
 * address and the token.
 */
#include "tools/halvoro/ui/UiAccess.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <stdexcept>

namespace halvoro::ui {
namespace {

std::optional<in_addr> ParseIpv4(std::string_view text) {
  in_addr parsed{};
  if (text.empty() || text.size() > 15) return std::nullopt;
  if (::inet_pton(AF_INET, std::string(text).c_str(), &parsed) != 1) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error) {
  // Without a colon the port stays 0; with one, an empty port is refused.
  const std::size_t colon = text.rfind(':');
  const std::string_view address = colon == std::string_view::npos ? text : text.substr(0, colon);
  ListenAddress listen;
  if (!ParseIpv4(address)) {
    error = "halvoro: --listen must be a numeric IPv4 address with an optional port, such as 127.0.0.1:8080, not \"" +
            std::string(text) + "\"";
    return std::nullopt;
  }
  listen.address = std::string(address);
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    // Five digits keep value at 99999 or less, so it cannot overflow before the range test: 65536
    // passes here and fails there.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || value > 65535) {
      error = "halvoro: the port of --listen must be a number from 0 to 65535 (0: any free port), not \"" +
              std::string(port) + "\"";
      return std::nullopt;
    }
    listen.port = static_cast<std::uint16_t>(value);
  }
  return listen;
}

bool IsLoopback(std::string_view address) {
  const auto parsed = ParseIpv4(address);
  return parsed && (ntohl(parsed->s_addr) >> 24) == 127;
}

std::optional<std::string> CheckListenAllowed(const ListenAddress& listen, bool allowRemote) {
  if (IsLoopback(listen.address)) return std::nullopt;
  if (listen.address == "0.0.0.0") {
    return "halvoro: --listen must name one address, not 0.0.0.0 (the page checks that requests name the address "
           "it listens on)";
  }
  if (!allowRemote) {
    return "halvoro: --listen " + listen.address +
           " is not a loopback address; add --allow-remote to let other machines reach the page";
  }
  return std::nullopt;
}

std::string NewAccessToken() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("Failed to initialize libsodium");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 64 digits plus the terminating NUL that sodium_bin2hex writes.
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 64);
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
  // The length is no secret (always 64); the content is compared without an early exit.
  if (presented.size() != expected.size() || expected.empty()) return false;
  // Reads expected.size() bytes from both, which the length test above makes valid.
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> TokenOf(const PresentedToken& presented, bool queryAllowed) {
  constexpr std::string_view kBearer = "Bearer ";
  if (presented.authorization.size() > kBearer.size() &&
      std::string_view(presented.authorization).substr(0, kBearer.size()) == kBearer) {
    // The first source found is final: a wrong bearer token is not followed by a try of the other
    // two.
    return presented.authorization.substr(kBearer.size());
  }
  if (!presented.headerToken.empty()) return presented.headerToken;
  if (queryAllowed && !presented.queryToken.empty()) return presented.queryToken;
  return std::nullopt;
}

bool HostAllowed(std::string_view host, const ListenAddress& bound) {
  // Needs the port really bound: if 0 was asked for and the kernel gave 40123, the header must end
  // in ":40123".
  const std::string port = ":" + std::to_string(bound.port);
  if (host == bound.address + port) return true;
  return IsLoopback(bound.address) && host == "localhost" + port;
}

}  // namespace halvoro::ui
