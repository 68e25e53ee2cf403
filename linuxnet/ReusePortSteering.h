#pragma once
// Several UDP sockets on one port (SO_REUSEPORT), one per shard of a server, with the kernel told
// which socket each datagram goes to: a classic BPF program on the socket group picks the socket
// (source address XOR source port) mod N, the same function as ShardOfClient. Every datagram of a
// client endpoint then reaches the same socket, on every port whose group carries the program (a
// server's main and direct ports alike), and code that has only the endpoint finds the shard
// that holds its session.
//
// The program reads the source port right after a 20-byte IPv4 header; a datagram with IP options
// is steered by other bytes, consistently for that client, only not by this formula.
#include <cstddef>

#include "linuxnet/Endpoint.h"

namespace halvoro::linuxnet {

// The shard of `client` among `shards` (at least 1).
inline std::size_t ShardOfClient(const Endpoint& client, std::size_t shards) noexcept {
  return (client.address ^ client.port) % shards;
}

// Attaches the program to the reuse-port group of `fd` (the sockets of the group joined it in
// shard order: the kernel counts them in the order they were bound). Throws std::system_error
// when the kernel refuses.
void SteerByClient(int fd, std::size_t shards);

}  // namespace halvoro::linuxnet
