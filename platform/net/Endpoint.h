#pragma once
// IPv4 endpoints for the datagram socket: service-name parsing, name resolution and the
// numeric text forms the socket reports. Internal to platform/net.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Text.h"

namespace platform::net::detail {

// A service name is a decimal port number, 0..65535. An empty name means "any port" (0).
// Anything else throws PlatformError(E_INVALIDARG).
std::uint16_t ParseServiceName(std::u16string_view service);

// Resolves `host` to its first IPv4 address (getaddrinfo, AF_INET) with the given port.
// Unknown names throw PlatformError(E_HOST_NOT_FOUND, "No such host is known. (<host>)").
sockaddr_in ResolveIPv4(std::u16string_view host, std::uint16_t port);

hstring AddressText(const sockaddr_in& address);  // "127.0.0.1"
hstring PortText(const sockaddr_in& address);     // "4550"

// "<what> failed: <strerror> (errno <n>)", the message of a failed socket call.
std::string SystemErrorText(std::string_view what, int error);

}  // namespace platform::net::detail
