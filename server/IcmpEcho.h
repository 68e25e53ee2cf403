#pragma once
// Answering ICMP echo requests carried inside the tunnel (the server's echo mode).
#include <cstdint>
#include <optional>

#include "Vellicor/protocol/Bytes.h"
#include "server/Checksum.h"

namespace halvoro::server {

// When `packet` is a well-formed, unfragmented IPv4 ICMP echo request (type 8, code 0) with valid
// checksums, its echo reply: addresses swapped, TTL 64, type 0, both checksums recomputed, the
// identifier, sequence number and data unchanged. Otherwise nothing. Bytes past the IP total
// length are not part of the packet and are dropped.
std::optional<Vellicor::Bytes> MakeEchoReply(Vellicor::ByteView packet);

}  // namespace halvoro::server
