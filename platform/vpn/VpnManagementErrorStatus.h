/*
 * Fixes the numeric result codes of profile operations as a signed 32-bit enumeration; since each
 * value is written out, adding or moving an enumerator does not renumber the others.
 */
#pragma once
// The outcome of a VPN profile operation; 0 is success.
#include <cstdint>

namespace platform::vpn {

enum class VpnManagementErrorStatus : std::int32_t {
  Ok = 0,
  Other = 1,
  InvalidXmlSyntax = 2,
  ProfileNameTooLong = 3,
  ProfileInvalidAppId = 4,
  AccessDenied = 5,
  CannotFindProfile = 6,
  AlreadyDisconnecting = 7,
  AlreadyConnected = 8,
  GeneralAuthenticationFailure = 9,
  EapFailure = 10,
  SmartCardFailure = 11,
  CertificateFailure = 12,
  ServerConfiguration = 13,
  NoConnection = 14,
  ServerConnection = 15,
  UserNamePassword = 16,
  DnsNotResolvable = 17,
  InvalidIP = 18,
};

}  // namespace platform::vpn
