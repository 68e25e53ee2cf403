#include "tools/halvoro/UpOptions.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "linuxnet/TunDevice.h"
#include "tools/control/ControlPath.h"
#include "tools/settings/PasswordSource.h"

namespace halvoro {
namespace {

// Stricter than std::stoi and its kin, which also take leading spaces, a sign or trailing text.
// Empty text fails, so a conversion after this check always finds a digit.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four dotted decimal numbers 0-255 (one to three digits each), as the platform reads an address.
std::optional<std::array<std::uint8_t, 4>> ParseDotted(std::string_view text) {
  std::array<std::uint8_t, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    // The last piece is all the text that remains, so a fifth number is caught: "1.2.3.4.5" leaves
    // "4.5", whose dot fails AllDigits.
    const std::string_view piece = i + 1 < parts.size() ? text.substr(0, dot) : text;
    // The length limit comes before the conversion: three digits are at most 999, which std::stoi
    // cannot overflow on.
    if ((i + 1 < parts.size() && dot == std::string_view::npos) || !AllDigits(piece) || piece.size() > 3) {
      return std::nullopt;
    }
    const int value = std::stoi(std::string(piece));
    if (value > 255) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(value);
    if (i + 1 < parts.size()) text.remove_prefix(dot + 1);
  }
  return parts;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::optional<std::string> CheckPort(std::string_view text) {
  // Five digits are at most 99999, so std::stol cannot go out of range. Leading zeros count
  // towards the length: "00080" passes as 80, "000080" is refused.
  if (AllDigits(text) && text.size() <= 5) {
    const long port = std::stol(std::string(text));
    if (port >= 1 && port <= 65535) return std::nullopt;
  }
  return "halvoro: --port must be a UDP port number from 1 to 65535, not " + Quoted(text);
}

std::optional<std::string> CheckRoute(std::string_view text) {
  if (ParseDotted(text)) return std::nullopt;
  return "halvoro: --route must be an IPv4 address such as 10.26.0.0 (0.0.0.0: all traffic), not " + Quoted(text);
}

std::optional<std::string> CheckRouteSubnet(std::string_view text) {
  const auto parts = ParseDotted(text);
  if (!parts) {
    return "halvoro: --route-subnet must be a mask of four dotted numbers such as 255.255.255.0, not " + Quoted(text);
  }
  const std::uint32_t mask = (std::uint32_t{(*parts)[0]} << 24) | (std::uint32_t{(*parts)[1]} << 16) |
                             (std::uint32_t{(*parts)[2]} << 8) | std::uint32_t{(*parts)[3]};
  // A mask's one bits come first: inverted, it is a run of ones at the bottom (x & (x + 1) == 0).
  const std::uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) {
    return "halvoro: --route-subnet " + Quoted(text) + " is not a mask: its one bits must come first (255.255.255.0)";
  }
  return std::nullopt;
}

std::optional<std::string> CheckMtu(std::string_view text) {
  if (AllDigits(text) && text.size() <= 5) {
    const unsigned long mtu = std::stoul(std::string(text));
    if (mtu >= kMinimumMtu && mtu <= kMaximumMtu) return std::nullopt;
  }
  return "halvoro: --mtu must be a number from " + std::to_string(kMinimumMtu) + " to " + std::to_string(kMaximumMtu) +
         ", not " + Quoted(text);
}

// Text that does not start with a number makes std::stoul throw, so CheckMtu has to run first.
std::uint32_t ParseMtu(std::string_view text) { return static_cast<std::uint32_t>(std::stoul(std::string(text))); }

std::optional<std::string> CheckPassword(std::string_view password, std::string_view source) {
  if (password.empty()) return "halvoro: the password is empty (" + std::string(source) + ")";
  if (password.find('\0') != std::string_view::npos) {
    return "halvoro: the password holds a NUL character (U+0000), which the tunnel settings cannot carry (" +
           std::string(source) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> CheckHost(const std::string& host) {
  if (host.empty()) return "halvoro: --host must not be empty";
  // The same question the platform's sockets ask: an IPv4 address for the name.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps the lookup from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Frees the result list on both returns below. A null pointer does not run the deleter, so a
  // lookup that found nothing needs no special case.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (rc == 0 && found != nullptr) return std::nullopt;
  return "halvoro: --host " + Quoted(host) + " does not resolve to an IPv4 address (" +
         (rc == 0 ? std::string("no address") : std::string(gai_strerror(rc))) + ")";
}

// The MTU is not among these checks; the caller passes it to CheckMtu separately.
std::optional<std::string> CheckUpFlags(const TunnelParams& params) {
  if (auto error = CheckPort(params.port)) return error;
  if (auto error = CheckRoute(params.route)) return error;
  if (auto error = CheckRouteSubnet(params.routeSubnet)) return error;
  return std::nullopt;
}

std::optional<std::string> ReadUpPassword(const std::string& passwordFile, std::string& error,
                                          const std::string& namedPasswordFile) {
  std::string password;
  std::string source;
  std::error_code ignored;
  // An explicit file takes precedence even when NAME's file exists. With the error_code overload a
  // failed lookup does not throw but counts as "does not exist", and the environment is tried
  // next.
  const bool named = passwordFile.empty() && !namedPasswordFile.empty() && std::filesystem::exists(namedPasswordFile, ignored);
  const std::string file = named ? namedPasswordFile : passwordFile;
  if (!file.empty()) {
    try {
      password = settings::ReadPasswordFile(file);
    } catch (const std::exception& e) {
      // Once a file is chosen, failing to read it ends the search; the environment is not a
      // fallback. The flag is named only when the path came from it.
      error = std::string("halvoro: ") + e.what() + (named ? "" : " (--password-file)");
      return std::nullopt;
    }
    source = named ? file : "--password-file " + file;
  } else if (auto fromEnvironment = settings::PasswordFromEnvironment()) {
    password = std::move(*fromEnvironment);
    source = "HALVORO_PASSWORD";
  } else {
    error = namedPasswordFile.empty()
                ? "halvoro: no password: give --password-file FILE or set HALVORO_PASSWORD"
                : "halvoro: no password: put it in " + namedPasswordFile + ", give --password-file FILE or set HALVORO_PASSWORD";
    return std::nullopt;
  }
  if (auto refused = CheckPassword(password, source)) {
    // The message is built from the source label, so it does not depend on the password's text
    // after this call.
    settings::WipePassword(password);
    error = *refused;
    return std::nullopt;
  }
  return password;
}

std::optional<std::string> CheckClientName(const std::string& name) {
  if (auto refused = control::CheckControlName(name)) return "halvoro: bad client NAME: " + *refused;
  // The TUN device is named after the client.
  if (std::string problem = halvoro::linuxnet::InterfaceNameProblem(name); !problem.empty()) {
    return "halvoro: bad client NAME \"" + name + "\" (it names the TUN device): " + problem;
  }
  return std::nullopt;
}

std::string ClientConfigDirectory() {
  const char* folder = std::getenv("HALVORO_CONFIG_DIR");
  // A variable that is set but empty counts as unset; otherwise the paths built below would start
  // at the root folder.
  return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string("/etc/halvoro");
}

// The name goes into the path unchanged, so CheckClientName comes first, as `up NAME` does it.
std::string SettingsFileOf(const std::string& name) { return ClientConfigDirectory() + "/" + name + ".conf"; }
std::string PasswordFileOf(const std::string& name) { return ClientConfigDirectory() + "/" + name + ".password"; }

}  // namespace halvoro
