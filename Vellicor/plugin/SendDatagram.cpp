/*
 * Sends the bytes synchronously: the calling thread blocks until the store finishes.
 */
#include "Vellicor/plugin/SendDatagram.h"

#include "platform/net/DataWriter.h"

namespace Vellicor {

void SendDatagram(platform::net::DatagramSocket& socket, std::span<const std::uint8_t> bytes) {
  platform::net::DataWriter writer(socket.OutputStream());
  // An empty span skips only the write; the store still runs.
  if (!bytes.empty()) writer.WriteBytes(bytes);
  writer.StoreAsync().get();
  writer.DetachStream();
}

}  // namespace Vellicor
