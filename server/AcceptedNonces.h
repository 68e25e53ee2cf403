#pragma once
// A bounded memory of the nonces of accepted authentication requests. A real client seals every
// request with a fresh random nonce, so a nonce seen before is a replay of captured traffic. The
// oldest nonces are forgotten first once `capacity` are held: a replay older than that many
// authentications is not recognised here (its session still needs the client's traffic to be of
// any use, since data carries no identity but the endpoint the replay came from).
//
// The shards of a server share one memory (a replay may come from a port that another shard
// serves), so it is guarded by a lock of its own, and a nonce is claimed in one step: two copies
// of one request that reach two shards at once cannot both be taken as new.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>

#include "linuxnet/Endpoint.h"

namespace halvoro::server {

class AcceptedNonces {
 public:
  static constexpr std::size_t kNonceSize = 24;
  using Nonce = std::array<std::uint8_t, kNonceSize>;

  explicit AcceptedNonces(std::size_t capacity) : capacity_(capacity) {}

  enum class Claim {
    New,           // not seen before: now remembered for `from`
    SameEndpoint,  // presented before by `from` itself (a request sent again)
    Replay,        // presented before by another endpoint
  };
  Claim ClaimFor(std::span<const std::uint8_t, kNonceSize> nonce, const linuxnet::Endpoint& from);
  std::size_t Size() const;

 private:
  struct Hash {
    std::size_t operator()(const Nonce& nonce) const noexcept;
  };
  mutable std::mutex mutex_;  // guards what follows
  std::size_t capacity_;
  std::unordered_map<Nonce, linuxnet::Endpoint, Hash> byNonce_;
  std::deque<Nonce> order_;  // oldest first
};

}  // namespace halvoro::server
