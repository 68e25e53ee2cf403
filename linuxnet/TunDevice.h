#pragma once
// A Linux TUN device (IFF_TUN | IFF_NO_PI), not persistent: the interface exists exactly as long
// as this object holds its descriptor, so a crashed process leaves no device behind.
//
// Offloads: the device is opened with IFF_VNET_HDR and TUNSETOFFLOAD(TUN_F_CSUM | TUN_F_TSO4), so
// the kernel's TCP senders hand over up to 64 KiB per read with the checksum left to us, instead
// of one read (and one pass through the stack) per 1500-byte packet. ReadBatch cuts such reads
// into ordinary IP packets with complete checksums (TunOffload.h); callers see no difference. A
// kernel that refuses the offloads still gets the header and hands over plain packets.
//
// Thread safety: ReadBatch on one thread at a time; Write, WriteCoalesced and FlushWrites from
// any thread, also while a read waits (a packet given to Write overtakes those still queued; the
// overloads with a caller's coalescer need that coalescer used by one thread at a time);
// Close from any thread, also the reader's own thread between reads. Close wakes a waiting
// ReadBatch, waits until no read or write is inside the descriptor, then closes it (the interface
// is gone when Close returns).
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linuxnet/TunCoalesce.h"
#include "linuxnet/TunOffload.h"
#include "platform/foundation/PacketBatch.h"
#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

// Checks an interface name as the kernel would take it: 1 to 15 bytes, no '/', ':' or white
// space, not "." or "..". Returns the reason it is not, or "" when it is fine.
std::string InterfaceNameProblem(std::string_view name);

// The error of a failed step in creating the TUN device `name` ("open", "TUNSETIFF", ...) with
// `error` (errno): EACCES names the device file that is not accessible, EPERM at "open" a device
// policy, EPERM otherwise the CAP_NET_ADMIN capability; a missing device file, a name in use.
platform::PlatformError TunOpenError(std::string_view name, std::string_view step, int error);

class TunDevice {
 public:
  // Creates the device `name` (empty: the kernel picks "tunN"). Raises platform::PlatformError:
  //   no /dev/net/tun                   -> "... /dev/net/tun does not exist ..."
  //   no permission                     -> TunOpenError below
  //   an interface of that name exists  -> "The network interface name \"NAME\" is already in use."
  //   a bad name                        -> platform::E_INVALIDARG with the reason
  explicit TunDevice(std::string_view name);
  // With `multiQueue`, the device is made with IFF_MULTI_QUEUE: AttachQueue then adds queues,
  // each a descriptor of its own that reads the packets of some flows (the kernel picks a flow's
  // queue by its hash, the same for all of the flow's packets). The interface exists as long as
  // any of its queues is open.
  TunDevice(std::string_view name, bool multiQueue);
  // Another queue of `device` (made with multiQueue), with the same offloads; TunOpenError's
  // errors.
  static std::unique_ptr<TunDevice> AttachQueue(const TunDevice& device);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }

  // Waits up to `timeout` for packets, then appends those waiting to `batch` (cut straight into
  // its arena; a batch the caller clears and reuses costs no allocation per read): it reads until
  // `maxPackets` have been appended, so the last read's segments may go past it (at most one
  // read's worth: 64 KiB of payload). Returns false once Close has begun (nothing appended then).
  // A read error other than "nothing waiting" raises platform::PlatformError. A read the offload code
  // cannot cut is dropped with a debug line.
  bool ReadBatch(platform::PacketBatch& batch, std::size_t maxPackets,
                 std::chrono::milliseconds timeout);

  // Hands one IP packet to the kernel at once. Returns false when it was not taken: closed, or
  // the kernel refused it (not an IP packet, no buffer space); the caller drops the packet either way.
  bool Write(std::span<const std::uint8_t> packet);

  // Queues one IP packet for the kernel: consecutive TCP segments of one flow leave as one
  // super-packet (TcpCoalescer), written when the flow changes or at FlushWrites, which the caller
  // runs at the end of each burst it delivers. Returns false when a write made in this call was
  // refused (closed, or the kernel did not take it); the packets of that write are dropped.
  bool WriteCoalesced(std::span<const std::uint8_t> packet);
  bool FlushWrites();
  // The same with a coalescer the caller keeps (and guards): writers with one each build their
  // super-packets apart and write without waiting for each other (the kernel takes concurrent
  // writes to one descriptor), where the device's own coalescer makes them take turns.
  bool WriteCoalesced(TcpCoalescer& coalescer, std::span<const std::uint8_t> packet);
  bool FlushWrites(TcpCoalescer& coalescer);

  void Close();  // idempotent
  bool IsClosed() const { return closing_.load(); }

  // The largest packet one read returns (a super-packet, before it is cut).
  static constexpr std::size_t kMaxPacketSize = 65535;

 private:
  struct Attach {};
  TunDevice(Attach, const TunDevice& device);
  // TUNSETIFF on a fresh descriptor with `flags` for `name`, then the offloads and the wake event.
  void Open(std::string_view name, short flags);

  bool WriteWithHeader(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet);

  std::string name_;
  int index_ = 0;
  int fd_ = -1;
  int wakeFd_ = -1;                // an eventfd that Close signals to end a waiting ReadBatch
  std::atomic<bool> closing_{false};
  std::shared_mutex ioMutex_;      // shared: inside a read or write; exclusive: closing the descriptors
  std::mutex coalesceMutex_;       // guards coalescer_ (writers may be several threads)
  TcpCoalescer coalescer_;
  std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(kVirtioNetHeaderSize + kMaxPacketSize);
};

}  // namespace halvoro::linuxnet
