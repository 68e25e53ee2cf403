/*
 * Decides whether UTF-16 text is a numeric address by converting it to UTF-8 and letting inet_pton
 * parse it for the wanted family.
 */
#include "platform/vpn/AddressLiteral.h"

#include <arpa/inet.h>

#include <string>

#include "platform/foundation/Text.h"

namespace platform::vpn {
namespace {

bool Parses(int family, std::u16string_view text) {
  std::string narrow = ToUtf8(text);
  if (narrow.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  return inet_pton(family, narrow.c_str(), address) == 1;
}

}  // namespace

bool IsIpv4Literal(std::u16string_view text) { return Parses(AF_INET, text); }
bool IsIpv6Literal(std::u16string_view text) { return Parses(AF_INET6, text); }

}  // namespace platform::vpn
