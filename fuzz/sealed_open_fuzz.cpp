// Opening sealed payloads under a fixed key: any bytes either open (never, short of a forgery) or
// fail with the sealing errors; sealing the same bytes and opening them gives them back, and one
// flipped bit makes the opening fail. Keys of other lengths are refused first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vellicor/protocol/Sealing.h"
#include "fuzz/FuzzCheck.h"

namespace {

const Vellicor::Bytes& FixedKey() {
  static const Vellicor::Bytes key = [] {
    Vellicor::Bytes k(Vellicor::kTunnelKeySize);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    return k;
  }();
  return key;
}

enum class Outcome { Opened, TooShort, BadKey, Forged };

Outcome Open(Vellicor::ByteView sealed, Vellicor::ByteView key, Vellicor::Bytes* plaintext) {
  try {
    Vellicor::Bytes opened = Vellicor::DecryptPayload(sealed, key);
    FUZZ_CHECK(opened.size() + Vellicor::kSealOverhead == sealed.size(), "opened size");
    if (plaintext) *plaintext = std::move(opened);
    return Outcome::Opened;
  } catch (const Vellicor::EncryptionError& e) {
    FUZZ_CHECK(std::string(e.what()) == "Decryption failed", e.what());
    return Outcome::Forged;
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    if (what == "Ciphertext is too short") return Outcome::TooShort;
    FUZZ_CHECK(what == "Key must be exactly 32 bytes long", what);
    return Outcome::BadKey;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Vellicor::ByteView input(data, size);
  const Vellicor::ByteView key = FixedKey();

  // The bytes as a sealed payload from a peer.
  const Outcome outcome = Open(input, key, nullptr);
  FUZZ_CHECK(outcome == (size < Vellicor::kSealOverhead ? Outcome::TooShort : Outcome::Forged), "opening of peer bytes");
  std::vector<std::uint8_t> buffer(size);
  try {
    (void)Vellicor::DecryptPayloadInto(input, key, buffer);
    FUZZ_CHECK(false, "peer bytes opened in place");
  } catch (const std::exception&) {
  }

  // A key of another length is refused before anything else.
  const std::size_t keyLength = std::min<std::size_t>(size == 0 ? 0 : data[0] % 40, size);
  if (keyLength != Vellicor::kTunnelKeySize) {
    FUZZ_CHECK(Open(input, input.first(keyLength), nullptr) == Outcome::BadKey, "a key of the wrong length");
  }

  // The bytes as a plaintext: sealed, they open back; with one bit flipped, they do not.
  const Vellicor::Bytes sealed = Vellicor::EncryptPayload(input, key);
  FUZZ_CHECK(sealed.size() == size + Vellicor::kSealOverhead, "sealed size");
  Vellicor::Bytes opened;
  FUZZ_CHECK(Open(sealed, key, &opened) == Outcome::Opened, "a sealed payload does not open");
  FUZZ_CHECK(opened.size() == size && std::equal(opened.begin(), opened.end(), data), "opened bytes differ");
  Vellicor::Bytes flipped = sealed;
  const std::size_t bit = (size == 0 ? 0 : (data[size - 1] * 131u + size)) % (flipped.size() * 8);
  flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  FUZZ_CHECK(Open(flipped, key, nullptr) == Outcome::Forged, "a flipped bit went unnoticed");
  return 0;
}
