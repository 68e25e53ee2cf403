// Data path.
//
// Send:    platform hands outgoing IP packets -> Encapsulate: a TCP SYN's MSS clamped to one
//          datagram (TcpMssClampSwitch) -> the send buffers of every packet's
//          fragments -> each packet sealed with the tunnel key into its first send buffer and cut
//          into its fragments' buffers (a large batch on several cores, sealers_) -> in packet
//          order: the next packet numbers, the fragment headers -> the batch's datagrams handed
//          over once, in the order for segmentation offload (OrderForSegmentation).
// Receive: platform hands one datagram -> Decapsulate: note activity -> by code: Data (single
//          fragment, or put together with the others of its packet: ReceivedFragments) -> a
//          packet seen already (DuplicateFilter) is dropped -> open straight into a receive
//          buffer for the system -> a TCP SYN's MSS clamped as on the way out;
//          KeepAlive -> echo the whole datagram back; DisconnectSignal -> full stop. A burst of
//          datagrams through the platform's batch entry takes the same steps, with the openings
//          collected and done together (DecapsulateBatch.cpp).
// Both may run on several platform threads at once: the packet counter is atomic, the received
// fragments are guarded by reassemblyMutex_, the duplicate filter's slots are atomic, the tunnel
// key is an atomic shared reference of which each thread keeps a copy until a connect stores a
// new key (DataPathKey).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/OutgoingPacket.h"
#include "Vellicor/plugin/ReceivedPacket.h"
#include "Vellicor/plugin/SegmentationSendOrder.h"
#include "Vellicor/plugin/TcpMssClampSwitch.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/Sealing.h"
#include "Vellicor/protocol/SegmentationOrder.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using namespace std::string_view_literals;  // the debug lines' lengths known at compile time
using platform::vpn::VpnChannel;
using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;

namespace {

std::span<const std::uint8_t> KeyBytes(const std::shared_ptr<const Bytes>& key) {
  return key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>();
}

// Copies bytes into a fresh buffer and appends it; bytes that do not fit are dropped silently
// (false; the caller counts the drop).
bool AppendCopy(std::shared_ptr<VpnPacketBuffer> buffer, std::span<const std::uint8_t> bytes, VpnPacketBufferList& list) {
  auto& storage = buffer->Buffer();
  if (bytes.size() > storage.Capacity()) return false;
  if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  storage.Length(static_cast<std::uint32_t>(bytes.size()));
  list.Append(std::move(buffer));
  return true;
}

// Versions of stored tunnel keys, process-wide so that no two stores share one.
std::atomic<std::uint64_t> keyVersions{0};

// What a data-path thread keeps from call to call, in one thread-local object so that a call
// looks it up once: its copy of the tunnel key and the buffers that packets put together from
// fragments and oversized packets are written to (reused: no allocation per packet).
struct DataPathThread {
  HVVPNService::KeyCache key;
  Bytes assembled;
  // An Encapsulate call's packets and their fragments' send buffers (empty between calls).
  std::vector<OutgoingPacket> outgoing;
  std::vector<std::shared_ptr<VpnPacketBuffer>> sendBuffers;
  // The datagrams that go out (their places in sendBuffers and their bytes) and the order they
  // leave in (OrderForSegmentation), worked out before any is handed over.
  std::vector<std::uint32_t> sending;
  std::vector<ByteView> sendingBytes;
  std::vector<std::uint32_t> sendOrder;
};

// Not inlined: the caller keeps the one address it returns. Inlined, the compiler computed the
// thread-local address again (a __tls_get_addr call) at every use of the vectors in it.
[[gnu::noinline]] DataPathThread& ThisThread() {
  thread_local DataPathThread state;
  return state;
}

}  // namespace

const std::shared_ptr<const Bytes>& HVVPNService::CurrentDataPathKey() const { return DataPathKey(ThisThread().key); }

void HVVPNService::StoreTunnelKey(std::shared_ptr<const Bytes> key) {
  tunnelKey_.store(std::move(key));
  // After the key: a thread that sees the new version loads at least that key.
  tunnelKeyVersion_.store(keyVersions.fetch_add(1) + 1, std::memory_order_release);
}

const std::shared_ptr<const Bytes>& HVVPNService::DataPathKey(KeyCache& cache) const {
  const std::uint64_t version = tunnelKeyVersion_.load(std::memory_order_acquire);
  if (version != cache.version) {
    cache.key = tunnelKey_.load();
    cache.version = version;
  }
  return cache.key;
}

platform::HRESULT HVVPNService::Encapsulate(const std::shared_ptr<VpnChannel>& channel, VpnPacketBufferList& packets,
                                            VpnPacketBufferList& encapsulatedPackets) noexcept {
  return platform::InvokeForResult([&] { EncapsulatePackets(*channel, packets, encapsulatedPackets); });
}

platform::HRESULT HVVPNService::Decapsulate(const std::shared_ptr<VpnChannel>& channel,
                                            const std::shared_ptr<VpnPacketBuffer>& encapBuffer,
                                            VpnPacketBufferList& decapsulatedPackets,
                                            VpnPacketBufferList& controlPacketsToSend) noexcept {
  return platform::InvokeForResult(
      [&] {
        // One clock read per datagram, for the activity stamps and the reassembly's time of this
        // call. The precise one: the watchdog compares the stamp with the precise clock, and a
        // stamp taken from the coarse clock (up to a timer tick behind) would let it close the
        // tunnel before 30 s.
        DecapsulateDatagram(*channel, encapBuffer, decapsulatedPackets, controlPacketsToSend, nullptr, 0,
                            clock_->SystemTime());
      });
}

void HVVPNService::EncapsulatePackets(VpnChannel& channel, VpnPacketBufferList& packets,
                                      VpnPacketBufferList& encapsulatedPackets) {
  platform::OutputDebugString(u"ZNK Encapsulating\n"sv);
  DataPathThread& thread = ThisThread();
  const auto& key = DataPathKey(thread.key);
  // Emptied however this call ends, so no buffer is held between calls.
  auto& batch = thread.outgoing;
  auto& buffers = thread.sendBuffers;
  struct EmptyOnExit {
    DataPathThread& thread;
    ~EmptyOnExit() {
      thread.outgoing.clear();
      thread.sendBuffers.clear();
      thread.sending.clear();
      thread.sendingBytes.clear();
    }
  } emptyOnExit{thread};

  // The sent fragments are counted once per call, one atomic addition instead of one per fragment;
  // on the way out, so the fragments already handed over count even if a later step raises.
  struct SentCount {
    std::atomic<std::uint64_t>& counter;
    std::uint64_t n = 0;
    ~SentCount() {
      if (n != 0) DataPathCounters::Count(counter, n);
    }
  } sent{counters_.fragmentsOut};
  const ByteView keyBytes = KeyBytes(key);

  // 1. Every packet of the list with the send buffers of all its fragments. A fetch that fails
  // (memory exhausted) drops that packet whole with no number used, instead of leaving its first
  // fragment to be sent: the peer would keep that fragment as an unfinished packet under a number
  // that comes round again. The failure ends the call once the packets before it are sent; the
  // packets after it stay in the list, as they were.
  std::exception_ptr failure;
  std::size_t bytes = 0;
  while (packets.Size() > 0) {
    OutgoingPacket& outgoing = batch.emplace_back();
    outgoing.packet = packets.RemoveAtBegin();
    auto& packetBytes = outgoing.packet->Buffer();
    ClampTcpMssWhenOn(MutableByteView(packetBytes.data(), packetBytes.Length()));
    outgoing.firstDatagram = buffers.size();
    try {
      outgoing.sealedSize = SealedSize(outgoing.packet->Buffer().Length());
      outgoing.count = FragmentCount(outgoing.sealedSize);
      for (std::size_t index = 0; index < outgoing.count; ++index) buffers.push_back(channel.GetVpnSendPacketBuffer());
    } catch (...) {
      buffers.resize(outgoing.firstDatagram);
      batch.pop_back();
      failure = std::current_exception();
      break;
    }
    bytes += outgoing.sealedSize;
  }

  // 2. Sealed, each into its own buffers: on several cores when the batch is large enough
  // (sealing needs no packet number, and each packet's bytes are its own).
  for (OutgoingPacket& outgoing : batch) {
    outgoing.datagrams = std::span(buffers).subspan(outgoing.firstDatagram, outgoing.count);
  }
  sealers_.Run(batch.size(), bytes, [&](std::size_t i) { SealIntoFragments(batch[i], keyBytes); });

  // 3. In packet order: the numbers (one per packet that sealed, in send order; a packet whose
  // sealing failed ends the call there, as it did when it was the one in hand, and the ones after
  // it go with it) and the headers. A number is used whether or not every fragment finds room,
  // which the fixed 2048-byte send buffers never refuse.
  std::size_t sealed = 0;
  while (sealed < batch.size() && !batch[sealed].failure) ++sealed;
  if (sealed < batch.size()) failure = batch[sealed].failure;
  std::uint16_t number = sealed == 0 ? 0 : packetNumber_.fetch_add(static_cast<std::uint16_t>(sealed));
  auto& sending = thread.sending;
  auto& sendingBytes = thread.sendingBytes;
  for (std::size_t i = 0; i < sealed; ++i, ++number) {
    const OutgoingPacket& outgoing = batch[i];
    for (std::size_t index = 0; index < outgoing.count; ++index) {
      auto& storage = outgoing.datagrams[index]->Buffer();
      // A fragment that did not fit its buffer was left empty (a datagram has 5 bytes at least).
      if (storage.Length() == 0) {
        DataPathCounters::Count(counters_.droppedOversize);
        continue;
      }
      SetFragmentPacketNumber(MutableByteView(storage.data(), storage.Length()), number);
      sending.push_back(static_cast<std::uint32_t>(outgoing.firstDatagram + index));
      sendingBytes.emplace_back(storage.data(), storage.Length());
    }
  }

  // 4. The hand-over, in the order for segmentation offload. What was handed over goes out, also
  // when a packet failed. An output list that holds datagrams already (never the platform's) is
  // ordered as a whole, as if these had been appended one by one.
  if (encapsulatedPackets.Size() != 0) {
    for (const std::uint32_t datagram : sending) {
      encapsulatedPackets.Append(std::move(buffers[datagram]));
      ++sent.n;
    }
    OrderForSegmentation(encapsulatedPackets);
  } else {
    auto& order = thread.sendOrder;
    OrderForSegmentation(sendingBytes, {}, order);
    for (const std::uint32_t i : order) {
      encapsulatedPackets.Append(std::move(buffers[sending[i]]));
      ++sent.n;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

bool HVVPNService::DecapsulateDatagram(VpnChannel& channel, const std::shared_ptr<VpnPacketBuffer>& encapBuffer,
                                       VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend,
                                       std::vector<ReceivedPacket>* toOpen, std::size_t index, std::int64_t now) {
  TouchActivity(now);
  auto& buffer = encapBuffer->Buffer();
  const std::span<const std::uint8_t> datagram(buffer.data(), buffer.Length());

  PacketCode code;
  try {
    code = ParsePacketCode(datagram);
  } catch (...) {
    DataPathCounters::Count(counters_.droppedMalformed);
    throw;
  }
  switch (code) {
    case PacketCode::Data: {
      platform::OutputDebugString(u"ZNK Received Vpn Data"sv);
      TouchActivity(now);
      const auto fragment = ParseDataFragment(datagram);
      if (!fragment) {  // shorter than a fragment header
        DataPathCounters::Count(counters_.droppedMalformed);
        return true;
      }
      DataPathCounters::Count(counters_.fragmentsIn);
      std::span<const std::uint8_t> sealed = fragment->bytes;
      DataPathThread& thread = ThisThread();
      ReceivedFragments::Completed completed;  // keeps a held datagram alive while it is opened
      if (fragment->count != 1) {
        std::lock_guard lock(reassemblyMutex_);
        if (!fragments_.Add(now, *fragment, encapBuffer, thread.assembled, completed)) {
          return true;
        }
        sealed = completed.sealed;
      }
      // A packet that came twice (the link duplicated a datagram) goes to the system once: a
      // second copy would only make the receiving TCP report a duplicate, which its peer takes
      // as reordering and answers by waiting longer before it repairs a loss.
      if (duplicates_.Seen(fragment->packetNumber, sealed)) {
        DataPathCounters::Count(counters_.droppedDuplicate);
        return true;
      }
      if (toOpen) {
        // Opened later with the batch's others: the packet keeps what its bytes lie in.
        ReceivedPacket& packet = toOpen->emplace_back();
        packet.datagram = index;
        packet.number = fragment->packetNumber;
        packet.sealed = sealed;
        if (fragment->count == 1) {
          packet.holder = encapBuffer;
        } else if (completed.holder) {
          packet.holder = std::move(completed.holder);
        } else {
          packet.assembled.swap(thread.assembled);  // the bytes stay where they are
        }
        return true;
      }
      try {
        std::shared_ptr<VpnPacketBuffer> buffer;
        std::exception_ptr bufferFailure;
        TakeReceiveBuffer(channel, buffer, bufferFailure);
        auto opened =
            OpenIntoReceiveBuffer(std::move(buffer), bufferFailure, sealed, KeyBytes(DataPathKey(thread.key)), counters_);
        // Only a packet that opened is recorded: a damaged copy ahead of it cannot get it dropped.
        duplicates_.Record(fragment->packetNumber, sealed);
        if (opened) decapsulatedPackets.Append(std::move(opened));
      } catch (const std::exception& e) {
        ReportDecryptionFailure(e);
      }
      return true;
    }
    case PacketCode::KeepAlive:
      platform::OutputDebugString(u"ZNK Received Vpn Keep Alive");
      TouchActivity();
      platform::WriteOutLine("Received Keep Alive");
      try {
        DataPathCounters::Count(AppendCopy(channel.GetVpnSendPacketBuffer(), datagram, controlPacketsToSend)
                                    ? counters_.keepAlivesEchoed
                                    : counters_.droppedOversize);
      } catch (const std::exception& e) {
        platform::WriteErrLine(std::string("Exception during keep alive: ") + e.what());
      }
      return true;
    case PacketCode::DisconnectSignal:
      platform::OutputDebugString(u"ZNK Received Vpn Disconnect Signal");
      AppStop();
      return false;
    case PacketCode::AuthRequest:
    case PacketCode::AuthResponse:
    case PacketCode::Registration:
      DataPathCounters::Count(counters_.droppedUnexpected);
      platform::OutputDebugString(u"ZNK Unknown Packet Code Received");
      platform::WriteErrLine("Unknown packet code received");
      return true;
  }
  return true;
}

void HVVPNService::ReportDecryptionFailure(const std::exception& e) {
  DataPathCounters::Count(counters_.decryptionFailures);
  platform::WriteErrLine(std::string("Exception during decryption: ") + e.what());
}

}  // namespace Vellicor
