#pragma once
// What handling a batch leaves to do once the session lock is released: event lines, packets for
// the packet handler and the packet device; and the datagrams to send, which go out before the
// lock is released (so a session's answers never follow a disconnect signal another thread sends).
// The I/O thread and the device reader keep one each and clear it after every batch, so its
// vectors and send storage are allocated once, not per datagram.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "linuxnet/Endpoint.h"
#include "linuxnet/SendBatch.h"
#include "server/PacketDevice.h"
#include "server/Session.h"

namespace halvoro::server {

using PacketHandler = std::function<void(const linuxnet::Endpoint& client, Vellicor::ByteView ipPacket)>;

// A client's sealed packet, complete, waiting to be opened with the others of its batch
// (DataPath::HandleData collects, DataPath::OpenPending opens and finishes them in this order).
struct PendingOpen {
  Session* session = nullptr;  // stays valid: nothing ends a session while packets wait
  linuxnet::Endpoint from;
  std::uint16_t packetNumber = 0;
  SteadyClock::time_point now;
  bool deliverAll = false;
  Vellicor::ByteView sealed;   // into the received datagram or `assembled`
  Vellicor::Bytes assembled;   // the packet put together from its fragments
  Vellicor::Bytes packet;      // opened into
  std::exception_ptr failure;  // the opening failed
};

// One packet of a device read, sealed into a buffer of its own (reused from read to read).
struct SealedPacket {
  Vellicor::Bytes bytes;
  std::exception_ptr failure;
};

struct Outcome {
  struct EventLine {
    std::string text;
    bool perDatagram = false;  // a line any datagram can cause: rate-limited when written
  };
  std::vector<EventLine> events;  // in the order they happened
  std::vector<std::pair<linuxnet::Endpoint, Vellicor::Bytes>> delivered;
  std::vector<Vellicor::Bytes> toDevice;  // translated packets for the packet device
  linuxnet::SendBatch toMain, toDirect;             // datagrams to send, per socket, in order
  Vellicor::Bytes sealScratch;            // a packet sealed before it is cut into fragments
  std::vector<PendingOpen> opens;         // data of the batch in hand, in arrival order
  std::vector<SealedPacket> sealed;       // a device read's packets (kept: their room is reused)
  // What the deliveries go to, copied under the session lock.
  bool targetsTaken = false;
  std::shared_ptr<PacketDevice> device;
  PacketHandler handler;

  void Event(std::string line) { events.push_back({std::move(line), false}); }
  void PerDatagram(std::string line) { events.push_back({std::move(line), true}); }
  linuxnet::SendBatch& SendsFor(Via via) { return via == Via::Main ? toMain : toDirect; }
  void Clear() {
    events.clear();
    delivered.clear();
    opens.clear();
    toDevice.clear();
    toMain.Clear();
    toDirect.Clear();
    targetsTaken = false;
    device.reset();
    handler = nullptr;
  }
};

}  // namespace halvoro::server
