/*
 * Turns text into IPv4 socket addresses and back, and words failed system calls for error
 * messages. ParseServiceName yields a port in host byte order, ResolveIPv4 stores it in network
 * order, and PortText converts it back. The functions share no state.
 */
#include "platform/net/Endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/foundation/PlatformError.h"

namespace platform::net::detail {

std::uint16_t ParseServiceName(std::u16string_view service) {
  if (service.empty()) return 0;
  std::uint32_t port = 0;
  for (char16_t c : service) {
    // At most five digits get through, so port cannot exceed 99999 or overflow; "70000" passes
    // here and fails the range check below.
    if (c < u'0' || c > u'9' || service.size() > 5) {
      ThrowPlatformError(E_INVALIDARG, "The service name is not a port number: \"" + ToUtf8(service) + "\".");
    }
    port = port * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  if (port > 65535) {
    ThrowPlatformError(E_INVALIDARG, "The service name is not a port number: \"" + ToUtf8(service) + "\".");
  }
  return static_cast<std::uint16_t>(port);
}

sockaddr_in ResolveIPv4(std::u16string_view host, std::uint16_t port) {
  const std::string name = ToUtf8(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // Takes the list before rc is examined, so the throws below free it too; a null list is skipped.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && found == nullptr)) {
    ThrowPlatformError(E_HOST_NOT_FOUND, "No such host is known. (" + name + ")");
  }
  if (rc == EAI_AGAIN || rc == EAI_FAIL) {
    ThrowPlatformError(E_HOST_NOT_FOUND, "No such host is known. (" + name + ": " + gai_strerror(rc) + ")");
  }
  if (rc != 0) {
    ThrowPlatformError(E_FAIL, "Resolving " + name + " failed: " + gai_strerror(rc));
  }
  sockaddr_in address{};
  // Copied out because the list is freed on return; AF_INET in the hints makes ai_addr a
  // sockaddr_in.
  std::memcpy(&address, found->ai_addr, sizeof address);
  address.sin_port = htons(port);
  return address;
}

hstring AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return FromUtf8(text);
}

hstring PortText(const sockaddr_in& address) { return FromUtf8(std::to_string(ntohs(address.sin_port))); }

std::string SystemErrorText(std::string_view what, int error) {
  char buffer[256] = {};
  // The text may lie outside buffer, so the returned pointer is the one to use.
  const char* text = strerror_r(error, buffer, sizeof buffer);  // GNU form: returns the text
  return std::string(what) + " failed: " + text + " (errno " + std::to_string(error) + ")";
}

}  // namespace platform::net::detail
