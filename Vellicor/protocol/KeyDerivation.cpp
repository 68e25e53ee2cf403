/*
 * Derives the tunnel key and the client identifier with libsodium hashes. The UTF-16 password form
 * converts its text and calls the UTF-8 form, so the same password gives the same key either way,
 * and the temporary copies of secret material are wiped after use.
 */
#include "Vellicor/protocol/KeyDerivation.h"

#include <sodium.h>

#include <string>

#include "Vellicor/protocol/ProtocolConstants.h"
#include "Vellicor/protocol/Sodium.h"

namespace Vellicor {

Bytes DeriveTunnelKeyFromUtf8(std::string_view password) {
  InitializeSodium();
  unsigned char digest[crypto_hash_BYTES];
  crypto_hash(digest, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  Bytes key(digest, digest + kTunnelKeySize);
  // The discarded half of the digest does not linger in memory.
  sodium_memzero(digest, sizeof digest);
  return key;
}

Bytes DeriveTunnelKey(std::u16string_view password) {
  std::string utf8 = platform::ToUtf8(password);
  Bytes key = DeriveTunnelKeyFromUtf8(utf8);
  sodium_memzero(utf8.data(), utf8.size());
  return key;
}

platform::hstring ComputeMacHash(std::u16string_view macAddress) {
  InitializeSodium();
  std::string bytes;
  bytes.reserve(macAddress.size());
  for (const char16_t unit : macAddress) {
    // Separators do not count, so AA:BB and AABB hash alike, but aa:bb gives another hash because
    // case is kept.
    if (unit != u':') {
      bytes.push_back(static_cast<char>(unit & 0xFF));
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());

  static constexpr char16_t kHexDigits[] = u"0123456789abcdef";
  platform::hstring hex;
  hex.reserve(2 * sizeof digest);
  for (const unsigned char byte : digest) {
    // High half first: the byte 0xA5 becomes "a5".
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace Vellicor
