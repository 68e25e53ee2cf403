#include "server/DataPath.h"

#include <algorithm>

#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/Sealing.h"
#include "linuxnet/IcmpEcho.h"
#include "server/ControlPath.h"
#include "server/ServerTime.h"

namespace halvoro::server {

using Vellicor::Bytes;
using Vellicor::ByteView;

namespace {

// Queues the datagrams of one sealed packet, in index order, written straight into the batch.
void QueueFragments(linuxnet::SendBatch& batch, const linuxnet::Endpoint& to, ByteView sealed, std::uint16_t packetNumber) {
  const std::size_t count = Vellicor::FragmentCount(sealed.size());
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t size = Vellicor::FragmentDatagramSize(sealed.size(), index);
    Vellicor::WriteFragmentDatagram(sealed, packetNumber, index, batch.Append(to, size));
  }
}

// Seals an IP packet into `scratch` (kept between packets) and returns the sealed bytes.
ByteView SealInto(Bytes& scratch, ByteView packet, ByteView key) {
  const std::size_t size = Vellicor::SealedSize(packet.size());
  // The buffer grows but does not shrink, so it may still hold the tail of a longer packet; the
  // view below is cut to this packet's sealed size. The next call overwrites these bytes, so the
  // returned view must be used up before then.
  if (scratch.size() < size) scratch.resize(size);
  const Vellicor::MutableByteView sealed(scratch.data(), size);
  Vellicor::EncryptPayloadInto(packet, key, sealed);
  return sealed;
}

constexpr bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

DataPath::DataPath(const ServerConfig& config, ByteView key, SessionTable& sessions, CounterSet& counters,
                   ControlPath& control, platform::ParallelBatch& workers)
    : config_(config), key_(key), sessions_(sessions), counters_(counters), control_(control), workers_(workers) {}

void DataPath::HandleData(Via via, const linuxnet::Endpoint& from, ByteView datagram, bool deliverAll,
                          SteadyClock::time_point now, Outcome& out) {
  Session* session = sessions_.Find(from);
  if (session == nullptr || !session->authenticated) {
    counters_.dropped++;
    out.PerDatagram("dropped data from unauthenticated " + from.ToString());
    // A pending session is a client in the middle of connecting, which ignores the signal anyway.
    if (session == nullptr) TellToStartAgain(via, from, datagram, now, out);
    return;
  }
  session->lastHeard = now;
  const auto fragment = Vellicor::ParseDataFragment(datagram);
  if (!fragment) {
    counters_.dropped++;
    return;
  }
  Bytes assembled;
  ByteView sealed = fragment->bytes;
  if (fragment->count != 1) {
    if (!Reassemble(*session, from, *fragment, assembled, out)) return;
    sealed = assembled;
  }
  // A second copy of a packet (the link duplicated it) is not forwarded: the receiving TCP would
  // report it as a duplicate, which its sender takes as reordering and answers by waiting longer
  // before it repairs a loss. (A copy within this batch is caught once the first has opened.)
  if (!session->duplicates) session->duplicates = std::make_unique<Vellicor::DuplicateFilter>();
  if (session->duplicates->Seen(fragment->packetNumber, sealed)) {
    counters_.data_duplicates++;
    return;
  }
  PendingOpen& pending = out.opens.emplace_back();
  pending.session = session;
  pending.from = from;
  pending.packetNumber = fragment->packetNumber;
  pending.now = now;
  pending.deliverAll = deliverAll;
  if (fragment->count != 1) {
    pending.assembled = std::move(assembled);
    pending.sealed = pending.assembled;  // the vector's bytes stay where they are when it moves
  } else {
    pending.sealed = sealed;
  }
  pending.packet.resize(pending.sealed.size() > Vellicor::kSealOverhead ? pending.sealed.size() - Vellicor::kSealOverhead : 0);
}

void DataPath::OpenPending(Outcome& out) {
  if (out.opens.empty()) return;
  // Each packet opens into its own buffer, so the openings may run at once; everything they lead
  // to happens below, in arrival order.
  std::size_t bytes = 0;
  for (const PendingOpen& pending : out.opens) bytes += pending.sealed.size();
  workers_.Run(out.opens.size(), bytes, [&](std::size_t i) {
    PendingOpen& pending = out.opens[i];
    try {
      Vellicor::DecryptPayloadInto(pending.sealed, key_, pending.packet);
    } catch (...) {
      pending.failure = std::current_exception();
    }
  });
  for (PendingOpen& pending : out.opens) FinishOpened(pending, out);
  out.opens.clear();
}

void DataPath::FinishOpened(PendingOpen& pending, Outcome& out) {
  Session& session = *pending.session;
  const linuxnet::Endpoint& from = pending.from;
  // An earlier copy of this packet in the same batch opened: this one goes no further, as if it
  // had been checked after that one.
  if (session.duplicates->Seen(pending.packetNumber, pending.sealed)) {
    counters_.data_duplicates++;
    return;
  }
  if (pending.failure) {
    counters_.data_failures++;
    try {
      std::rethrow_exception(pending.failure);
    } catch (const std::exception& e) {
      out.PerDatagram("data from " + from.ToString() + " did not open: " + e.what());
    }
    return;
  }
  Bytes& packet = pending.packet;
  // Only a packet that opened is recorded: a damaged copy ahead of it cannot get it dropped.
  session.duplicates->Record(pending.packetNumber, pending.sealed);
  session.lastSealed = pending.now;
  control_.ClientProvedAlive(session, from, out);
  counters_.data_packets_in++;
  session.packetsIn++;
  session.bytesIn += packet.size();
  if (config_.echo) {
    if (auto reply = linuxnet::MakeEchoReply(packet)) {
      counters_.echo_replies++;
      SendSealed(session, from, *reply, out);
      out.PerDatagram("echo reply to " + from.ToString() + " (" + std::to_string(reply->size()) +
                                " bytes)");
    }
  }
  if (sessions_.Pool() != nullptr) {
    if (pending.deliverAll) out.delivered.emplace_back(from, packet);
    ForwardToNetwork(session, packet, out);
  } else {
    out.delivered.emplace_back(from, std::move(packet));
  }
}

void DataPath::TellToStartAgain(Via via, const linuxnet::Endpoint& from, ByteView datagram, SteadyClock::time_point now,
                                Outcome& out) {
  // Only what a client holding the key sent: a forger's datagram makes no signal, and a replayed
  // one at most sends a disconnect signal, smaller than itself, to the address it claims, within
  // the limit below (no amplification).
  const auto fragment = Vellicor::ParseDataFragment(datagram);
  if (!fragment || fragment->count != 1) return;
  try {
    (void)Vellicor::DecryptPayload(fragment->bytes, key_);
  } catch (const std::exception&) {
    return;
  }
  if (now - startAgainSecond_ >= std::chrono::seconds(1)) {
    startAgainSecond_ = now;
    startAgainInSecond_ = 0;
  }
  if (startAgainInSecond_ >= kStartAgainPerSecond) return;
  ++startAgainInSecond_;
  counters_.start_again_sent++;
  out.SendsFor(via).Add(from, Vellicor::BuildDisconnectPacket());
  out.PerDatagram("data from " + from.ToString() + " without a session: told to start again");
}

bool DataPath::Reassemble(Session& session, const linuxnet::Endpoint& from, const Vellicor::DataFragment& fragment,
                          Bytes& assembled, Outcome& out) {
  Vellicor::ReassemblyTable& table = *session.reassembly;
  const std::size_t before = table.StoredBytes();
  // Once all sessions together hold the total, a session already holding more than its fair
  // share stores no more: a flood from a few sessions cannot starve the others.
  if (sessions_.ReassemblyBytes() >= config_.totalReassemblyBytes && before >= kReassemblyFairShare) {
    counters_.reassembly_refused++;
    out.PerDatagram("fragment from " + from.ToString() + " dropped: unfinished packets hold " +
                              std::to_string(sessions_.ReassemblyBytes()) + " bytes");
    return false;
  }
  auto completed =
      table.AddFragment(NowTicks(), fragment.packetNumber, fragment.index, fragment.count, fragment.bytes);
  sessions_.ReassemblyChanged(before, table.StoredBytes());
  if (!completed) return false;
  assembled = std::move(*completed);
  return true;
}

// Client -> network: the source becomes the session's pool address; the packet goes to the device
// once the lock is released.
void DataPath::ForwardToNetwork(const Session& session, Bytes& packet, Outcome& out) {
  // Policy is judged before translation, so a refused packet is counted once, as refused. A packet
  // whose destination cannot be read passes this test and is left to the translation's verdict.
  if (const auto destination = Ipv4Destination(packet); destination && !MayReach(*destination)) {
    counters_.forward_refused++;
    return;
  }
  const Translation translation =
      TranslateFromClient(packet, AddressMapping{kClientInnerAddress, session.poolAddress.value_or(0)});
  if (translation.verdict != TranslationVerdict::Forward) {
    CountForwardDrop(translation.verdict);
    return;
  }
  // Cuts off bytes beyond the length the translation reported, so they do not reach the device.
  packet.resize(translation.length);
  counters_.forwarded_to_network++;
  out.toDevice.push_back(std::move(packet));
}

bool DataPath::MayReach(std::uint32_t destination) const {
  const ClientPool& pool = *sessions_.Pool();
  if (destination == pool.ServerAddress()) return true;  // the tunnel address: always
  const std::uint32_t mask = pool.Prefix().length == 0 ? 0 : ~0u << (32 - pool.Prefix().length);
  if ((destination & mask) == pool.Prefix().network) return config_.allowClientToClient;
  if (config_.allowLocalAddresses) return true;
  return !IsLoopback(destination) &&
         !std::binary_search(localAddresses_.begin(), localAddresses_.end(), destination);
}

void DataPath::CountForwardDrop(TranslationVerdict verdict) {
  switch (verdict) {
    case TranslationVerdict::NotIpv4:
      counters_.forward_not_ipv4++;
      break;
    case TranslationVerdict::Truncated:
      counters_.forward_truncated++;
      break;
    case TranslationVerdict::Malformed:
      counters_.forward_malformed++;
      break;
    case TranslationVerdict::ForeignAddress:
      counters_.forward_foreign_address++;
      break;
    case TranslationVerdict::Forward:
      break;
  }
}

void DataPath::SendSealed(Session& session, const linuxnet::Endpoint& to, ByteView ipPacket, Outcome& out) {
  const ByteView sealed = SealInto(out.sealScratch, ipPacket, key_);
  counters_.data_packets_out++;
  session.packetsOut++;
  session.bytesOut += ipPacket.size();
  QueueFragments(out.SendsFor(session.via), to, sealed, session.nextPacketNumber++);
}

bool DataPath::TranslateToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes) {
  // Resets every route to Step::Drop, so a reused vector carries nothing over from the previous
  // batch.
  routes.assign(packets.Size(), ForwardRoute{});
  bool lookups = false;
  for (std::size_t i = 0; i < packets.Size(); ++i) {
    const std::span<std::uint8_t> packet = packets[i];
    ForwardRoute& route = routes[i];
    const auto destination = Ipv4Destination(packet);
    if (!destination) {
      // A first byte of 0x60 has version 6 and counts as not IPv4. An empty packet, or one
      // starting 0x45 whose destination is still unreadable, counts as truncated. The route stays
      // at Drop, so the later steps skip it and it is not counted twice.
      CountForwardDrop(!packet.empty() && (packet[0] >> 4) != 4 ? TranslationVerdict::NotIpv4
                                                                : TranslationVerdict::Truncated);
      continue;
    }
    route.destination = *destination;
    // The packet's own destination serves as the pool address, so no session is needed yet;
    // LookUpClients finds out whether a client holds it.
    const Translation translation = TranslateToClient(packet, AddressMapping{kClientInnerAddress, *destination});
    route.verdict = translation.verdict;
    if (route.verdict == TranslationVerdict::Forward) route.length = translation.length;
    // A failed translation is not counted here, because its counter depends on whether a session
    // holds the address.
    route.step = route.verdict == TranslationVerdict::Forward ? ForwardRoute::Step::Send : ForwardRoute::Step::Count;
    lookups = true;
  }
  return lookups;
}

void DataPath::LookUpClients(std::vector<ForwardRoute>& routes, bool canSend, std::size_t shard) {
  for (ForwardRoute& route : routes) {
    if (route.step == ForwardRoute::Step::Drop || route.shard != shard) continue;
    const linuxnet::Endpoint* holder = sessions_.HolderOf(route.destination);
    if (route.step == ForwardRoute::Step::Count) {
      // A packet to an address of no session is that first, whatever else is wrong with it.
      if (holder == nullptr) {
        counters_.forward_no_session++;
      } else {
        CountForwardDrop(route.verdict);
      }
      continue;
    }
    Session* session = holder == nullptr ? nullptr : sessions_.Find(*holder);
    if (session == nullptr || !session->authenticated || !canSend) {
      counters_.forward_no_session++;
      route.step = ForwardRoute::Step::Drop;
      continue;
    }
    route.to = *holder;
    route.via = session->via;
    route.packetNumber = session->nextPacketNumber++;
    session->packetsOut++;
    session->bytesOut += route.length;
    counters_.forwarded_to_clients++;
    counters_.data_packets_out++;
  }
}

void DataPath::SealToClients(platform::PacketBatch& packets, const std::vector<ForwardRoute>& routes, Outcome& out) {
  // Each packet is sealed into a buffer of its own, so the sealings may run at once (their numbers
  // were taken in packet order by LookUpClients); the fragments are queued below, in packet order.
  if (out.sealed.size() < packets.Size()) out.sealed.resize(packets.Size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < packets.Size(); ++i) {
    if (routes[i].step != ForwardRoute::Step::Send) continue;
    out.sealed[i].bytes.resize(Vellicor::SealedSize(routes[i].length));
    out.sealed[i].failure = nullptr;
    bytes += routes[i].length;
  }
  workers_.Run(packets.Size(), bytes, [&](std::size_t i) {
    const ForwardRoute& route = routes[i];
    if (route.step != ForwardRoute::Step::Send) return;
    SealedPacket& sealed = out.sealed[i];
    try {
      Vellicor::EncryptPayloadInto(packets[i].first(route.length), key_, sealed.bytes);
    } catch (...) {  // sealing: out of memory, say; the next packet may fare better
      sealed.failure = std::current_exception();
    }
  });
  for (std::size_t i = 0; i < packets.Size(); ++i) {
    const ForwardRoute& route = routes[i];
    if (route.step != ForwardRoute::Step::Send) continue;
    const SealedPacket& sealed = out.sealed[i];
    if (sealed.failure) {
      try {
        std::rethrow_exception(sealed.failure);
      } catch (const std::exception& e) {
        out.Event(std::string("forwarding a packet to a client failed: ") + e.what());
      }
      continue;
    }
    QueueFragments(out.SendsFor(route.via), route.to, sealed.bytes, route.packetNumber);
  }
}

}  // namespace halvoro::server
