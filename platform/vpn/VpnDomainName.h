/*
 * Plain value types that a plug-in fills in and passes to the channel's start. An assignment owns
 * its entries, and each entry owns its two server lists, so copying an assignment copies
 * everything below it. Nothing here locks, and only the name is checked, when an entry is built.
 */
#pragma once
// Name resolution of a channel: name spaces, each with its name servers and web proxies.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/HostName.h"

namespace platform::vpn {

enum class VpnDomainNameType : std::int32_t { Suffix = 0, FullyQualified = 1, Reserved = 65535 };

class VpnDomainNameInfo {
 public:
  // An empty name raises PlatformError(E_INVALIDARG) (as any empty host name does).
  VpnDomainNameInfo(std::u16string_view name, VpnDomainNameType nameType, std::vector<net::HostName> dnsServers,
                    std::vector<net::HostName> proxyServers)
      : domainName_(name), nameType_(nameType), dnsServers_(std::move(dnsServers)), proxyServers_(std::move(proxyServers)) {}

  // Name and type have no setters; to change them, replace the whole entry.
  net::HostName DomainName() const { return domainName_; }
  VpnDomainNameType DomainNameType() const noexcept { return nameType_; }
  std::vector<net::HostName>& DnsServers() noexcept { return dnsServers_; }
  const std::vector<net::HostName>& DnsServers() const noexcept { return dnsServers_; }
  std::vector<net::HostName>& WebProxyServers() noexcept { return proxyServers_; }
  const std::vector<net::HostName>& WebProxyServers() const noexcept { return proxyServers_; }

 private:
  net::HostName domainName_;
  VpnDomainNameType nameType_;
  std::vector<net::HostName> dnsServers_;
  std::vector<net::HostName> proxyServers_;
};

class VpnDomainNameAssignment {
 public:
  // The list is edited in place through this reference. Adding an entry may reallocate it, which
  // invalidates references to entries taken earlier.
  std::vector<VpnDomainNameInfo>& DomainNameList() noexcept { return domainNames_; }
  const std::vector<VpnDomainNameInfo>& DomainNameList() const noexcept { return domainNames_; }

 private:
  std::vector<VpnDomainNameInfo> domainNames_;
};

}  // namespace platform::vpn
