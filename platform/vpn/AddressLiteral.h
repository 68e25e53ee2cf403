#pragma once
// Whether a text is a numeric IP address as the channel accepts it: dotted-decimal IPv4 with
// exactly four parts, or an IPv6 address in its textual form. No name resolution.
#include <string_view>

namespace platform::vpn {

bool IsIpv4Literal(std::u16string_view text);
bool IsIpv6Literal(std::u16string_view text);

}  // namespace platform::vpn
