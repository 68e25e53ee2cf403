/*
 * Holds four independent route lists, split by address family and by inclusion or exclusion, plus
 * a flag for local subnets. Nothing is checked or locked here: an IPv6 address put into an IPv4
 * list is accepted as it stands.
 */
#pragma once
// The routes of a channel: which IPv4 and IPv6 destinations go into the tunnel and which stay out.
#include <vector>

#include "platform/vpn/VpnRoute.h"

namespace platform::vpn {

class VpnRouteAssignment {
 public:
  // The list accessors return references to the members, so callers fill a list by appending to it
  // directly; such a reference must not outlive this object.
  std::vector<VpnRoute>& Ipv4InclusionRoutes() noexcept { return ipv4Inclusion_; }
  const std::vector<VpnRoute>& Ipv4InclusionRoutes() const noexcept { return ipv4Inclusion_; }
  std::vector<VpnRoute>& Ipv4ExclusionRoutes() noexcept { return ipv4Exclusion_; }
  const std::vector<VpnRoute>& Ipv4ExclusionRoutes() const noexcept { return ipv4Exclusion_; }
  std::vector<VpnRoute>& Ipv6InclusionRoutes() noexcept { return ipv6Inclusion_; }
  const std::vector<VpnRoute>& Ipv6InclusionRoutes() const noexcept { return ipv6Inclusion_; }
  std::vector<VpnRoute>& Ipv6ExclusionRoutes() noexcept { return ipv6Exclusion_; }
  const std::vector<VpnRoute>& Ipv6ExclusionRoutes() const noexcept { return ipv6Exclusion_; }
  bool ExcludeLocalSubnets() const noexcept { return excludeLocalSubnets_; }
  void ExcludeLocalSubnets(bool value) noexcept { excludeLocalSubnets_ = value; }

 private:
  std::vector<VpnRoute> ipv4Inclusion_;
  std::vector<VpnRoute> ipv4Exclusion_;
  std::vector<VpnRoute> ipv6Inclusion_;
  std::vector<VpnRoute> ipv6Exclusion_;
  bool excludeLocalSubnets_ = false;
};

}  // namespace platform::vpn
