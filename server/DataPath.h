#pragma once
// The server's data path. From clients: reassemble, drop what was seen already, collect the
// complete sealed packets of a batch in arrival order (HandleData); then open them together, on
// the shared workers when there are enough, each into its own buffer, and in arrival order count
// them, answer ICMP echo requests in echo mode and, when forwarding, refuse what the operator did
// not open (other clients, this machine's own addresses), make the session's pool address the
// source and queue the packet for the packet device (OpenPending). To clients: a device read's
// packets are translated without the session lock, looked up under one hold of it (taking their
// packet numbers, so packets leave in number order), sealed without it, each into its own buffer
// (on the workers for a large read), and cut into fragments and queued in packet order.
#include <chrono>
#include <cstdint>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "platform/foundation/PacketBatch.h"
#include "platform/foundation/ParallelBatch.h"
#include "server/AddressTranslation.h"
#include "server/Outcome.h"
#include "server/ServerConfig.h"
#include "server/ServerCounters.h"
#include "server/SessionTable.h"

namespace halvoro::server {

class ControlPath;

// Where one packet from the device goes.
struct ForwardRoute {
  enum class Step { Drop, Count, Send } step = Step::Drop;  // Count: dropped, counted under the lock
  std::uint32_t destination = 0;
  TranslationVerdict verdict = TranslationVerdict::Forward;
  linuxnet::Endpoint to;
  Via via = Via::Main;
  std::uint16_t packetNumber = 0;
  std::size_t length = 0;  // of the packet once translated (Step::Send)
  std::size_t shard = 0;   // the shard whose session holds the destination address
};

class DataPath {
 public:
  // A session holding more unfinished bytes than this gets no more stored once all sessions
  // together hold the configured total.
  static constexpr std::size_t kReassemblyFairShare = 64 * 1024;

  DataPath(const ServerConfig& config, Vellicor::ByteView key, SessionTable& sessions, CounterSet& counters,
           ControlPath& control, platform::ParallelBatch& workers);

  // At most this many disconnect signals a second answer data from endpoints without a session.
  static constexpr unsigned kStartAgainPerSecond = 100;

  // Session lock held. `via`: the socket the datagram came to. `deliverAll`: hand every opened
  // packet to the packet handler. A complete sealed packet is left in out.opens: the caller runs
  // OpenPending before anything else may change the sessions (a datagram of another kind, the
  // end of the batch) and while the datagrams are still in hand.
  void HandleData(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram, bool deliverAll,
                  SteadyClock::time_point now, Outcome& out);
  // Opens the packets HandleData collected and carries out what each leads to, in arrival order
  // (session lock held).
  void OpenPending(Outcome& out);
  // Seals an IP packet to the session's client (session lock held).
  void SendSealed(Session& session, const linuxnet::Endpoint& to, Vellicor::ByteView ipPacket, Outcome& out);

  // This machine's addresses, which clients may not reach unless allowed (session lock held).
  void SetLocalAddresses(std::vector<std::uint32_t> addresses) { localAddresses_ = std::move(addresses); }

  // Network -> clients, in three steps (see the header comment). The first returns whether any
  // packet needs a lookup.
  bool TranslateToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes);
  // The routes of shard `shard` (session lock of that shard held).
  void LookUpClients(std::vector<ForwardRoute>& routes, bool canSend, std::size_t shard);
  void SealToClients(platform::PacketBatch& packets, const std::vector<ForwardRoute>& routes, Outcome& out);

  void CountForwardDrop(TranslationVerdict verdict);

 private:
  // Reassembles a fragment into `assembled`; false while its packet is incomplete or the
  // fragment was refused for want of memory.
  bool Reassemble(Session& session, const linuxnet::Endpoint& from, const Vellicor::DataFragment& fragment,
                  Vellicor::Bytes& assembled, Outcome& out);
  void FinishOpened(PendingOpen& pending, Outcome& out);
  void ForwardToNetwork(const Session& session, Vellicor::Bytes& packet, Outcome& out);
  // Data from an endpoint with no session at all: when it is one whole packet that opens with
  // the key, the sender is a client whose session lives on no longer (this server restarted, or
  // a load balancer moved its flow here from an instance that failed), and a disconnect signal
  // from the socket it came to makes it start again at once instead of after its silence limit.
  void TellToStartAgain(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram, SteadyClock::time_point now,
                        Outcome& out);
  // The operator's policy: may a client's packet go to `destination`?
  bool MayReach(std::uint32_t destination) const;

  const ServerConfig& config_;
  Vellicor::ByteView key_;
  SessionTable& sessions_;
  CounterSet& counters_;
  ControlPath& control_;
  platform::ParallelBatch& workers_;  // shared by the server's shards and device readers
  std::vector<std::uint32_t> localAddresses_;  // sorted
  SteadyClock::time_point startAgainSecond_{};   // start of the current one-second window
  unsigned startAgainInSecond_ = 0;              // signals sent in it
};

}  // namespace halvoro::server
