#pragma once
// A bounded memory of the nonces of accepted authentication requests. A real client seals every
// request with a fresh random nonce, so a nonce seen before is a replay of captured traffic. The
// oldest nonces are forgotten first once `capacity` are held: a replay older than that many
// authentications is not recognised here (its session still needs the client's traffic to be of
// any use, since data carries no identity but the endpoint the replay came from).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>

#include "linuxnet/Endpoint.h"

namespace halvoro::server {

class AcceptedNonces {
 public:
  static constexpr std::size_t kNonceSize = 24;
  using Nonce = std::array<std::uint8_t, kNonceSize>;

  explicit AcceptedNonces(std::size_t capacity) : capacity_(capacity) {}

  // The endpoint that first presented this nonce, if it is remembered.
  const linuxnet::Endpoint* Find(std::span<const std::uint8_t, kNonceSize> nonce) const;
  // Remembers an accepted nonce for the endpoint that presented it.
  void Remember(std::span<const std::uint8_t, kNonceSize> nonce, const linuxnet::Endpoint& from);
  std::size_t Size() const noexcept { return byNonce_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const Nonce& nonce) const noexcept;
  };
  std::size_t capacity_;
  std::unordered_map<Nonce, linuxnet::Endpoint, Hash> byNonce_;
  std::deque<Nonce> order_;  // oldest first
};

}  // namespace halvoro::server
