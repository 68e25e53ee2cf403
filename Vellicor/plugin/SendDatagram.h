#pragma once
#include <cstdint>
#include <span>

#include "platform/net/DatagramSocket.h"

namespace Vellicor {

// Puts one datagram on a connected socket through a data writer over its output stream. The
// stream is detached before the writer goes, so the socket's stream stays open. Platform errors
// pass to the caller.
void SendDatagram(platform::net::DatagramSocket& socket, std::span<const std::uint8_t> bytes);

}  // namespace Vellicor
