#pragma once
// The state of one datagram socket that its reader thread shares with the socket object: the
// file descriptor, the registered handlers and the closed flag. Internal to platform/net.
//
// Flow. Bind or Connect starts one detached reader thread, which loops:
//   poll(socket, wake) -> recvmmsg (up to 32 messages into one reused batch, the batched receive
//   of linuxnet/ that the server's socket uses too; with receive coalescing a message is a run of
//   the peer's datagrams, cut apart by the batch) -> for each
//   datagram, for each registered handler: call it (no lock held).
// After a batch it reads again before polling, so a busy socket costs one call per batch; a socket
// quiet for ReceiveBatch::kIdleRelease gives the batch's pages and the heap's free memory back. The
// handlers' arguments view the datagram in the batch (no allocation, no copy per datagram); the
// sender's address text is built once per change of sender and shared. A handler that keeps the
// arguments or a reader past its call keeps a copy, which owns its bytes.
// Close: mark closed and take the handlers (state lock), wake the reader (eventfd), then close the
// descriptor under the exclusive descriptor lock, which waits until the reader has left poll and
// any send has finished. Close never waits for a running handler, so it is safe on the reader
// thread itself and from threads a handler may be waiting for.
// Connect changes what the descriptor receives, so it too runs under the exclusive lock: it
// holds the reader back (pausers_), wakes it out of poll, connects, and lets it go on.
//
// Locks: fdMutex_ guards the descriptor (shared: poll/recv, bind, send; exclusive: connect,
// close). stateMutex_ guards handlers, endpoints and flags. Neither is held while a handler runs
// or while a handler object is destroyed (it may hold the last reference to a socket).
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "linuxnet/DatagramSend.h"
#include "linuxnet/ReceiveBatch.h"
#include "platform/net/DatagramSocketInformation.h"
#include "platform/net/MessageReceivedHandler.h"
#include "platform/net/SocketTraffic.h"

namespace platform::net::detail {

class SocketCore {
 public:
  SocketCore();  // opens the UDP socket and the wake eventfd; PlatformError on failure
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  void Bind(std::uint16_t port);             // 0.0.0.0:port, no address reuse
  void Connect(const sockaddr_in& remote);   // binds an ephemeral port when not bound yet
  std::uint32_t Send(std::span<const std::uint8_t> datagram);  // one datagram to the connected peer
  // Several datagrams to the connected peer in order, with as few system calls as the kernel
  // allows (sendmmsg); the same refusal handling as Send, per datagram.
  void SendBatch(std::span<const std::span<const std::uint8_t>> datagrams);
  DatagramSocketInformation Information() const;
  void SetFirewallMark(std::uint32_t mark);  // SO_MARK; PlatformError when closed or not permitted
  std::uint32_t FirewallMark() const;        // SO_MARK as the kernel holds it
  SocketTraffic Traffic() const;             // relaxed reads of the counters below

  std::int64_t AddHandler(MessageReceivedHandler handler);
  void RemoveHandler(std::int64_t token);

  void Close();  // idempotent; the descriptor is closed when it returns

  // True exactly once, for the caller that is to start the reader thread.
  bool ClaimReaderStart();
  // The reader thread's body. Holds the core, not the socket: `owner` is locked per datagram
  // only to pass it to the handlers, so dropping the last socket reference ends the thread.
  static void RunReader(std::shared_ptr<SocketCore> core, std::weak_ptr<DatagramSocket> owner);

 private:
  using HandlerList = std::vector<std::pair<std::int64_t, std::shared_ptr<const MessageReceivedHandler>>>;
  enum class ReceiveResult { Received, Retry, Stop };

  class ReaderPause;
  using ReceiveBatch = halvoro::linuxnet::ReceiveBatch;

  void ThrowIfClosed() const;  // call with fdMutex_ held
  sockaddr_in ConnectedRemote() const;  // the connected peer; E_ILLEGAL_METHOD_CALL when there is none
  void WakeReader() const;
  // Reads every queued datagram up to the batch's size with one recvmmsg. readFirst: try that read
  // before waiting in poll (the last pass received datagrams).
  ReceiveResult ReceiveMany(ReceiveBatch& batch, bool readFirst);
  ReceiveResult ReadBatch(ReceiveBatch& batch);  // call with fdMutex_ held
  // The socket was quiet for ReceiveBatch::kIdleRelease: gives back the batch's pages and the
  // heap's free memory.
  static void ReleaseIdleMemory(ReceiveBatch& batch);
  void Deliver(const std::shared_ptr<DatagramSocket>& sender, const DatagramSocketMessageReceivedEventArgs& args);

  mutable std::shared_mutex fdMutex_;
  int fd_ = -1;        // written only under the exclusive fdMutex_
  const int wakeFd_;   // eventfd that wakes the reader out of poll; lives as long as the core
  halvoro::linuxnet::SendSegmentation segmentation_;  // shared by every sending thread
  std::atomic<bool> closed_{false};
  // Traffic counters, raised with relaxed increments by the sending threads and the reader.
  std::atomic<std::uint64_t> datagramsSent_{0}, bytesSent_{0}, datagramsReceived_{0}, bytesReceived_{0};

  mutable std::mutex stateMutex_;
  HandlerList handlers_;              // in registration (token) order
  std::int64_t nextToken_ = 1;
  bool bound_ = false;
  std::optional<sockaddr_in> remote_;
  bool readerStarted_ = false;
  int pausers_ = 0;                      // threads that need the reader out of poll
  std::condition_variable readerResume_;  // signalled when pausers_ drops to 0
};

}  // namespace platform::net::detail
