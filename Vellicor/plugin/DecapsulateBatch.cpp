// The datagrams of one receive burst, decapsulated together.
//
// Flow: for each datagram in turn, on the calling thread, everything that Decapsulate does except
// the opening (code, reassembly, the duplicate filter, keep-alive echoes, the disconnect signal),
// with every packet it completes collected in completion order -> a receive buffer taken for each
// -> the collected packets opened, each into its buffer, on several cores when the burst is
// large enough (openers_)
// -> on the calling thread, in completion order: a packet that did not open is reported, a second
// copy of one that opened earlier in the burst is dropped, the others are recorded in the
// duplicate filter and handed over. So the system gets the same packets in the same order as
// from one Decapsulate call per datagram; only the opening runs elsewhere.
//
// A disconnect signal stops the tunnel inside the burst: the datagrams after it are not looked at
// (as the platform drops what arrives once the channel has stopped), the packets before it are
// still opened and handed over.
#include <memory>
#include <span>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/ReceivedPacket.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using platform::vpn::VpnChannel;
using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;

void HVVPNService::DecapsulateBatch(const std::shared_ptr<VpnChannel>& channel,
                                    std::span<std::shared_ptr<VpnPacketBuffer>> encapBuffers,
                                    VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend,
                                    std::span<platform::HRESULT> results) noexcept {
  // Reused from burst to burst by the thread (its room stays); emptied however a burst ends, so
  // no datagram is held between bursts.
  thread_local std::vector<ReceivedPacket> perThread;
  // A reference by its own name: the openers on other threads must see this thread's vector, not
  // their own (a lambda names a thread-local variable, it does not capture it).
  std::vector<ReceivedPacket>& received = perThread;
  struct EmptyOnExit {
    std::vector<ReceivedPacket>& packets;
    ~EmptyOnExit() { packets.clear(); }
  } emptyOnExit{received};

  // One clock read for the burst: every datagram of it has arrived by now, so no activity stamp
  // is earlier than its datagram, and the reassembly sees one time for the burst.
  const std::int64_t now = clock_->SystemTime();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < encapBuffers.size(); ++i) {
    // Taken out of the list: a held first fragment is then referenced by the reassembly alone,
    // which lets its second fragment be copied in behind it instead of both going to the table.
    const std::shared_ptr<VpnPacketBuffer> datagram = std::move(encapBuffers[i]);
    if (!datagram) continue;
    bool goOn = true;
    const std::size_t before = received.size();
    results[i] = platform::InvokeForResult([&] {
      goOn = DecapsulateDatagram(*channel, datagram, decapsulatedPackets, controlPacketsToSend, &received, i, now);
    });
    for (std::size_t k = before; k < received.size(); ++k) bytes += received[k].sealed.size();
    if (!goOn) break;
  }
  if (received.empty()) return;

  // The key of this thread's copy, read once: the openers only read it, and it stays referenced
  // by that copy until the last of them returns.
  const std::shared_ptr<const Bytes>& key = CurrentDataPathKey();
  const ByteView keyBytes = key ? ByteView(*key) : ByteView();
  // The receive buffers are taken here, not by the openers: a worker that took one from an empty
  // pool would allocate it in a heap arena of its own, which stays with the process.
  for (ReceivedPacket& packet : received) TakeReceiveBuffer(*channel, packet.opened, packet.bufferFailure);
  try {
    openers_.Run(received.size(), bytes, [&](std::size_t k) {
      ReceivedPacket& packet = received[k];
      try {
        packet.opened = OpenIntoReceiveBuffer(std::move(packet.opened), packet.bufferFailure, packet.sealed, keyBytes,
                                              counters_);
      } catch (...) {
        packet.failure = std::current_exception();
      }
    });
  } catch (...) {
    // Every call catches its own failure; nothing reaches here.
  }

  for (ReceivedPacket& packet : received) {
    if (packet.failure) {
      const platform::HRESULT result = platform::InvokeForResult([&] {
        try {
          std::rethrow_exception(packet.failure);
        } catch (const std::exception& e) {
          ReportDecryptionFailure(e);  // as Decapsulate does: the packet is dropped, no failure
        }
      });
      if (platform::Failed(result)) results[packet.datagram] = result;
      continue;
    }
    // A second copy inside the burst was checked before its first had been recorded.
    if (duplicates_.Seen(packet.number, packet.sealed)) {
      DataPathCounters::Count(counters_.droppedDuplicate);
      continue;
    }
    duplicates_.Record(packet.number, packet.sealed);
    if (!packet.opened) continue;  // too large for a receive buffer (counted)
    const platform::HRESULT result =
        platform::InvokeForResult([&] { decapsulatedPackets.Append(std::move(packet.opened)); });
    if (platform::Failed(result)) results[packet.datagram] = result;
  }
}

}  // namespace Vellicor
