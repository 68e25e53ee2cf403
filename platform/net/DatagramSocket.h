#pragma once
// A UDP socket over IPv4 with the operations the tunnel uses: bind to a local port, connect to
// one peer, receive every datagram through message-received handlers, send datagrams, close.
//
// Every operation completes before it returns; the asynchronous ones return an operation that is
// already complete, and a failure is raised as PlatformError by get().
//
// Receiving: the first Bind or Connect starts one reader thread for the socket. Each datagram goes
// to every registered handler in registration order, on that thread (never on the caller's). A
// handler that throws is reported on the debug output and the socket goes on. Datagrams that
// arrive while no handler is registered are dropped. After MessageReceived(token) returns, that
// handler is not started again; a call that is already running is not waited for.
//
// Closing: Close (and the destructor) closes the descriptor before it returns, so the local port
// can be bound again at once. It may be called from a handler and concurrently with a running
// one; it does not wait for running handlers. The reader thread holds no strong reference to the
// socket between datagrams, so dropping the last reference closes the socket.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/foundation/Async.h"
#include "platform/foundation/Inspectable.h"
#include "platform/net/DatagramSocketInformation.h"
#include "platform/net/EventToken.h"
#include "platform/net/HostName.h"
#include "platform/net/IOutputStream.h"
#include "platform/net/MessageReceivedHandler.h"
#include "platform/net/SocketTraffic.h"

namespace platform::net {

namespace detail {
class SocketCore;
}

class DatagramSocket : public IInspectable, public std::enable_shared_from_this<DatagramSocket> {
  struct ConstructionKey {};

 public:
  static std::shared_ptr<DatagramSocket> Create();
  explicit DatagramSocket(ConstructionKey);  // use Create()
  ~DatagramSocket() override;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Binds UDP 0.0.0.0:<localService> without address reuse. The service is a decimal port; empty
  // picks a free port. A port in use fails with E_ADDRESS_IN_USE, a non-numeric service with E_INVALIDARG.
  IAsyncAction BindServiceNameAsync(std::u16string_view localService);
  // Resolves remoteHost to an IPv4 address and connects: datagrams go to, and are accepted only
  // from, that endpoint. Binds a free local port when the socket is not bound yet. An unknown host
  // fails with E_HOST_NOT_FOUND, a non-numeric service with E_INVALIDARG.
  IAsyncAction ConnectAsync(const HostName& remoteHost, std::u16string_view remoteService);

  EventToken MessageReceived(MessageReceivedHandler handler);  // add
  void MessageReceived(EventToken token);                      // remove; unknown tokens are ignored

  DatagramSocketInformation Information() const;
  // Each WriteAsync on the stream sends one datagram to the connected peer. The stream keeps
  // working only as long as the socket is open.
  std::shared_ptr<IOutputStream> OutputStream();

  void Close();  // idempotent

  // One datagram to the connected peer (the packet pump's direct path). Before a connect or after
  // Close: PlatformError(E_ILLEGAL_METHOD_CALL). A refusal (ICMP port unreachable) caused by an
  // earlier datagram does not fail the send: it is logged to the debug output.
  void SendBytes(std::span<const std::uint8_t> datagram);
  // Several datagrams to the connected peer, in order, batched into few system calls (the pump
  // sends a whole Encapsulate result this way). Same failures as SendBytes; a failure raised after
  // some datagrams left does not take those back.
  void SendBytesBatch(std::span<const std::span<const std::uint8_t>> datagrams);

  // Platform-internal (no part of the runtime's socket): the firewall mark (SO_MARK) that policy
  // routing matches, so that a channel's own transport stays out of its tunnel. Setting it needs
  // CAP_NET_ADMIN; a closed socket raises E_ILLEGAL_METHOD_CALL.
  void SetFirewallMark(std::uint32_t mark);
  std::uint32_t FirewallMark() const;
  // Platform-internal: datagrams and bytes sent and received so far (status displays).
  SocketTraffic Traffic() const;

 private:
  void StartReader();

  std::shared_ptr<detail::SocketCore> core_;
  std::shared_ptr<IOutputStream> outputStream_;
};

}  // namespace platform::net
