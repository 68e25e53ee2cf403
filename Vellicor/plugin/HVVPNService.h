#pragma once
// HVVPNService: the VPN plug-in. One object serves every connection of its process (the background
// task keeps it in the application's property set), so its fields outlive a connection and each
// new connection overwrites them.
//
// Threads that touch it: the platform's thread running Connect (blocks for the whole
// establishment), the establishment sockets' handler threads, the packet pump's threads
// (Encapsulate / Decapsulate), detached watchdog threads, the platform's thread calling
// Disconnect (possibly while Connect still runs), and the module's thread raising the stop
// request. connectionState and lastActivity are atomic words; the texts, endpoints and the connect
// attempt's state are guarded by fieldsMutex_; disconnects, the begin and end of a connect attempt
// and the "Connected" report are serialised by disconnectMutex_, so the reports keep their order.
#include <atomic>
#include <cstdint>
#include <exception>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Vellicor/plugin/DataPathCounters.h"
#include "Vellicor/plugin/ReceivedFragments.h"
#include "Vellicor/protocol/DuplicateFilter.h"
#include "Vellicor/protocol/RegistrationResponse.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ParallelBatch.h"
#include "platform/foundation/SpinLock.h"
#include "platform/foundation/Text.h"
#include "platform/net/DatagramSocket.h"
#include "platform/vpn/VpnChannel.h"

namespace Vellicor {

using platform::hstring;

// Which socket of the establishment a datagram arrived on.
enum class EstablishmentPhase { Registration, Direct, Relay };

struct Endpoint {
  hstring host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct ReceivedPacket;

class HVVPNService final : public platform::vpn::IVpnPlugIn,
                           public platform::vpn::IVpnBatchDecapsulation,
                           public std::enable_shared_from_this<HVVPNService> {
 public:
  explicit HVVPNService(std::shared_ptr<platform::Clock> clock = platform::CurrentClock());
  ~HVVPNService() override;

  // IVpnPlugIn: each returns its outcome as a result code.
  platform::HRESULT Connect(const std::shared_ptr<platform::vpn::VpnChannel>& channel) noexcept override;
  platform::HRESULT Disconnect(const std::shared_ptr<platform::vpn::VpnChannel>& channel) noexcept override;
  platform::HRESULT GetKeepAlivePayload(const std::shared_ptr<platform::vpn::VpnChannel>& channel,
                                        std::shared_ptr<platform::vpn::VpnPacketBuffer>& keepAlivePacket) noexcept override;
  platform::HRESULT Encapsulate(const std::shared_ptr<platform::vpn::VpnChannel>& channel,
                                platform::vpn::VpnPacketBufferList& packets,
                                platform::vpn::VpnPacketBufferList& encapsulatedPackets) noexcept override;
  platform::HRESULT Decapsulate(const std::shared_ptr<platform::vpn::VpnChannel>& channel,
                                const std::shared_ptr<platform::vpn::VpnPacketBuffer>& encapBuffer,
                                platform::vpn::VpnPacketBufferList& decapsulatedPackets,
                                platform::vpn::VpnPacketBufferList& controlPacketsToSend) noexcept override;
  // IVpnBatchDecapsulation: a receive burst's datagrams, their packets opened on several cores
  // when there are enough of them (DecapsulateBatch.cpp).
  void DecapsulateBatch(const std::shared_ptr<platform::vpn::VpnChannel>& channel,
                        std::span<std::shared_ptr<platform::vpn::VpnPacketBuffer>> encapBuffers,
                        platform::vpn::VpnPacketBufferList& decapsulatedPackets,
                        platform::vpn::VpnPacketBufferList& controlPacketsToSend,
                        std::span<platform::HRESULT> results) noexcept override;

  // The full stop: Disconnect on the stored channel, then every profile of the app disconnected.
  void AppStop();

  // The settings of the current connection, as read from the channel's custom configuration.
  struct Settings {
    hstring hostname, port, route, routeSubnet, macAddress;
    bool direct = false;
  };
  Settings settings() const;

  // Establishment's records (called from Connect's thread and the sockets' handler threads).
  void SetRelay(Endpoint relay);
  // Direct-only mode: the configured server is the direct endpoint; registered at once.
  void EnterDirectOnly(Endpoint direct);
  // A registration answer: stores what it named; an accepted one moves the state to 1 while the
  // attempt is still registering (or, outside any attempt, unless authenticated), so an answer to
  // a repeated request, or a late one, never undoes an authentication nor revives an ended attempt.
  void ApplyRegistration(const RegistrationResponse& response);
  bool directEndpointUsable() const;
  // An authentication answer from `sender` on the socket of `phase`, in state 1: when `phase` is
  // the phase that currently takes answers and the sender is its endpoint, sets the peer and
  // publishes state 2 (direct) or 3 (relay) and returns the connection type; otherwise nullptr.
  const char16_t* AcceptAuthentication(EstablishmentPhase phase, const Endpoint& sender);
  // AcceptAuthentication and, when it accepts, the "Connected" report, as one step against
  // disconnects: a Disconnect either comes first (and the answer is refused) or reports
  // "Disconnected" after "Connected". The connection type when accepted, otherwise nullptr.
  const char16_t* AcceptAndReportAuthentication(EstablishmentPhase phase, const Endpoint& sender);
  // True once a Disconnect has ended the connect attempt that is still running: its
  // establishment stops, and nothing of it is reported or started any more.
  bool AttemptEndedByDisconnect() const;
  // The direct attempt or the relay fallback begins taking authentication answers.
  void OpenAuthentication(EstablishmentPhase phase);
  // Ends the phase that takes answers, so that no answer is accepted after it; true when an answer
  // was accepted before (the state is `success`). Atomic with AcceptAuthentication, so an answer
  // racing the phase's last check is either accepted and seen here, or refused.
  bool CloseAuthentication(std::int32_t success);

  void TouchActivity() noexcept { TouchActivity(clock_->SystemTime()); }
  // Relaxed: the watchdog only compares the stamp with the clock; a stale read delays it a poll.
  void TouchActivity(std::int64_t now) noexcept { lastActivity_.store(now, std::memory_order_relaxed); }
  // Starts the inactivity watchdog of the current connection, unless it already has one. A thread
  // that cannot be created raises std::system_error.
  void StartWatchdog();
  platform::Clock& clock() const noexcept { return *clock_; }
  std::shared_ptr<const Bytes> tunnelKey() const { return tunnelKey_.load(); }
  // A data-path thread's copy of the tunnel key, loaded again only after a connect stored a new one.
  struct KeyCache {
    std::uint64_t version = 0;  // 0: nothing cached (stored versions start at 1)
    std::shared_ptr<const Bytes> key;
  };
  // The same key for the data path, without the atomic reference count of tunnelKey() per packet:
  // the reference stays valid until the next call with the same cache.
  const std::shared_ptr<const Bytes>& DataPathKey(KeyCache& cache) const;
  // DataPathKey of the calling thread's own copy.
  const std::shared_ptr<const Bytes>& CurrentDataPathKey() const;

  // Observers (tests, status).
  std::int32_t connectionState() const noexcept { return connectionState_.load(); }
  std::int64_t lastActivity() const noexcept { return lastActivity_.load(); }
  std::uint16_t packetNumber() const noexcept { return packetNumber_.load(); }
  Endpoint peer() const;
  Endpoint relay() const;
  Endpoint direct() const;
  hstring macAddress() const;
  hstring macHash() const;
  std::shared_ptr<platform::vpn::VpnChannel> channel() const;
  // The data path's figures of the current connection (status displays).
  const DataPathCounters& dataPathCounters() const noexcept { return counters_; }
  // The threads that help Encapsulate seal a large batch, and DecapsulateBatch open a large
  // burst (tests set their number).
  platform::ParallelBatch& sealers() noexcept { return sealers_; }
  platform::ParallelBatch& openers() noexcept { return openers_; }

 private:
  void ConnectSequence(const std::shared_ptr<platform::vpn::VpnChannel>& channel);
  // Reports "Connecting" and makes `channel` the current connection's, its attempt running.
  void BeginConnection(const std::shared_ptr<platform::vpn::VpnChannel>& channel);
  // Starts the channel unless a Disconnect has ended the attempt (then throws); the attempt is
  // over either way.
  void StartChannelUnlessEnded(platform::vpn::VpnChannel& channel);
  void ReadSettings(const std::shared_ptr<platform::vpn::VpnChannel>& channel);
  void StoreTunnelKey(std::shared_ptr<const Bytes> key);
  // A connect attempt that ends without a tunnel. When a Disconnect ended it, that Disconnect has
  // already reported and stopped the channel: the endpoints that were asked to authenticate get
  // the disconnect signal here (the attempt held local port 4550 until now) and Connect ends with
  // E_CANCELLED. Otherwise (a failure): the channel is terminated with `termination` if given,
  // the state goes back to 0 and "Disconnected" is reported. Call with the attempt's sockets closed.
  void EndFailedConnection(platform::vpn::VpnChannel& channel, const hstring* termination,
                           const std::vector<Endpoint>& askedToAuthenticate);
  void DisconnectLocked(const std::shared_ptr<platform::vpn::VpnChannel>& channel);
  void SendDisconnectSignal(const Endpoint& to);
  void EncapsulatePackets(platform::vpn::VpnChannel& channel, platform::vpn::VpnPacketBufferList& packets,
                          platform::vpn::VpnPacketBufferList& encapsulatedPackets);
  // One datagram, handled at `now` (the system clock, read after it arrived): a data packet that
  // it completes is opened into `decapsulatedPackets`, or, with `toOpen`, appended there unopened
  // (marked with `index`) for the caller to open. False when it was the peer's disconnect signal
  // (the tunnel has stopped).
  bool DecapsulateDatagram(platform::vpn::VpnChannel& channel,
                           const std::shared_ptr<platform::vpn::VpnPacketBuffer>& encapBuffer,
                           platform::vpn::VpnPacketBufferList& decapsulatedPackets,
                           platform::vpn::VpnPacketBufferList& controlPacketsToSend, std::vector<ReceivedPacket>* toOpen,
                           std::size_t index, std::int64_t now);
  // Counts a packet that did not open and writes "Exception during decryption: " with the reason.
  void ReportDecryptionFailure(const std::exception& e);
  static void InactivityWatchdog(std::weak_ptr<HVVPNService> weak, std::uint64_t connection);
  // The watchdog's stop check: consumes the stop request only for the current connection while it
  // is live. Empty when the watchdog's connection is no longer the current one.
  std::optional<bool> TakeStopRequestFor(std::uint64_t connection);

  const std::shared_ptr<platform::Clock> clock_;

  // Settings read from the channel's custom configuration; guarded by fieldsMutex_.
  mutable std::mutex fieldsMutex_;
  hstring password_;
  hstring hostname_;
  hstring port_;
  hstring macAddress_;
  hstring route_;
  hstring routeSubnet_;
  bool direct_ = false;
  hstring macHash_;
  Endpoint relay_;
  Endpoint direct_endpoint_;
  bool directEndpointUsable_ = false;  // the last accepted registration answer named a usable endpoint
  bool directOnly_ = false;            // this establishment runs in direct-only mode
  std::optional<EstablishmentPhase> acceptingPhase_;  // the phase whose answers count, if any
  // Where the connect attempt of the current connection stands.
  enum class Attempt : std::uint8_t {
    None,            // no Connect has run on this object yet, or its attempt ended with a tunnel
    Registering,     // Connect runs, no authentication phase has begun: registration answers count
    Authenticating,  // Connect runs, past the registration: authentication or channel start
    Failed,          // Connect failed: late answers change nothing
    Disconnected,    // a Disconnect ended it while Connect ran: Connect ends without another report
  };
  Attempt attempt_ = Attempt::None;
  bool Establishing() const { return attempt_ == Attempt::Registering || attempt_ == Attempt::Authenticating; }
  Endpoint peer_;
  std::shared_ptr<platform::vpn::VpnChannel> channel_;

  // Read on the data path for every packet; replaced whole on each connect (StoreTunnelKey).
  std::atomic<std::shared_ptr<const Bytes>> tunnelKey_;
  // Names the key stored last, unique across all service objects of the process: the data path
  // keeps a per-thread reference to the key and loads tunnelKey_ again only when this changed.
  std::atomic<std::uint64_t> tunnelKeyVersion_{0};

  std::atomic<std::int32_t> connectionState_{0};
  std::atomic<std::int64_t> lastActivity_{0};
  std::atomic<std::uint16_t> packetNumber_{0};
  std::atomic<std::uint64_t> connectionId_{0};       // advanced by every Connect, under disconnectMutex_
  std::atomic<std::uint64_t> watchdogConnection_{0};  // the connection whose watchdog runs (set by that thread)

  DataPathCounters counters_;  // relaxed atomics, reset when a connection begins

  platform::SpinLock reassemblyMutex_;  // one fragment's store or completion at a time
  ReceivedFragments fragments_;  // guarded by reassemblyMutex_
  DuplicateFilter duplicates_;   // atomic slots, no lock; needs no reset (see DuplicateFilter)
  // Seal the packets of a large Encapsulate batch beside the calling thread; one batch at a time
  // (a second Encapsulate at once seals its batch alone).
  platform::ParallelBatch sealers_;
  // Open the packets of a large DecapsulateBatch beside the calling thread. Workers of their own:
  // shared with the sealers, a burst of the other direction's acknowledgements took them while a
  // large send batch then sealed alone (client to server fell by a tenth).
  platform::ParallelBatch openers_;

  // One disconnect at a time. Also held where a connection begins or ends (connectionId_ advanced,
  // the state reset after a failed connect), so a watchdog's stop check sees either side whole.
  std::mutex disconnectMutex_;
};

}  // namespace Vellicor
