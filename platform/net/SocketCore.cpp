#include "platform/net/SocketCore.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "linuxnet/DatagramSend.h"
#include "linuxnet/UdpSocket.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/Endpoint.h"

namespace platform::net::detail {
namespace {

using halvoro::linuxnet::IsEarlierDatagramError;

int OpenWakeEvent() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowPlatformError(E_FAIL, SystemErrorText("Creating the socket's wake event", errno));
  return fd;
}

HRESULT ResultFromErrno(int error) {
  switch (error) {
    case EADDRINUSE: return E_ADDRESS_IN_USE;
    case ECONNREFUSED: return E_CONNECTION_REFUSED;
    case EINVAL: return E_INVALIDARG;
    case ENOMEM:
    case ENOBUFS: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

std::string EndpointText(const sockaddr_in& address) {
  return ToUtf8(AddressText(address)) + ":" + ToUtf8(PortText(address));
}

void ReportHandlerFailure(const std::string& what) {
  OutputDebugStringUtf8("DatagramSocket: a message-received handler failed: " + what + "\n");
}

void InvokeHandler(const MessageReceivedHandler& handler, const std::shared_ptr<DatagramSocket>& sender,
                   const DatagramSocketMessageReceivedEventArgs& args) {
  try {
    handler(sender, args);
  } catch (const PlatformError& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.code()));
    ReportHandlerFailure(std::string(code) + " " + e.messageUtf8());
  } catch (const std::exception& e) {
    ReportHandlerFailure(e.what());
  } catch (...) {
    ReportHandlerFailure("unknown exception");
  }
}

}  // namespace

// Holds the reader thread out of poll while it lives: the reader drains the wake event and waits
// until no pause is left before it polls again.
class SocketCore::ReaderPause {
 public:
  explicit ReaderPause(SocketCore& core) : core_(core) {
    {
      std::lock_guard lock(core_.stateMutex_);
      ++core_.pausers_;
    }
    core_.WakeReader();
  }
  ~ReaderPause() {
    std::lock_guard lock(core_.stateMutex_);
    if (--core_.pausers_ == 0) core_.readerResume_.notify_all();
  }
  ReaderPause(const ReaderPause&) = delete;
  ReaderPause& operator=(const ReaderPause&) = delete;

 private:
  SocketCore& core_;
};

SocketCore::SocketCore() : wakeFd_(OpenWakeEvent()) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    const int error = errno;
    ::close(wakeFd_);
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Creating a UDP socket", error));
  }
  halvoro::linuxnet::EnlargeSocketBuffers(fd_);
  // Runs of the peer's datagrams arrive as one message, which the reader's batch cuts apart; a
  // kernel without it delivers them one by one.
  halvoro::linuxnet::EnableReceiveCoalescing(fd_);
}

SocketCore::~SocketCore() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wakeFd_);
}

void SocketCore::ThrowIfClosed() const {
  if (closed_.load() || fd_ < 0) ThrowPlatformError(E_ILLEGAL_METHOD_CALL, "The socket is closed.");
}

void SocketCore::Bind(std::uint16_t port) {
  std::shared_lock fdLock(fdMutex_);
  ThrowIfClosed();
  {
    std::lock_guard lock(stateMutex_);
    if (bound_) ThrowPlatformError(E_ILLEGAL_METHOD_CALL, "The socket is already bound.");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // No SO_REUSEADDR / SO_REUSEPORT: a port that another socket holds must fail here.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      ThrowPlatformError(E_ADDRESS_IN_USE, "The local UDP port " + std::to_string(port) +
                                               " is already in use by another socket (0.0.0.0:" +
                                               std::to_string(port) + ").");
    }
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Binding 0.0.0.0:" + std::to_string(port), error));
  }
  std::lock_guard lock(stateMutex_);
  bound_ = true;
}

void SocketCore::WakeReader() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void SocketCore::Connect(const sockaddr_in& remote) {
  const ReaderPause pause(*this);
  std::unique_lock fdLock(fdMutex_);  // the reader is out of poll and recvmmsg
  ThrowIfClosed();
  // connect() on an unbound UDP socket binds it to an ephemeral port first.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    const int error = errno;
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Connecting to " + EndpointText(remote), error));
  }
  std::lock_guard lock(stateMutex_);
  bound_ = true;
  remote_ = remote;
}

void SocketCore::SetFirewallMark(std::uint32_t mark) {
  std::shared_lock fdLock(fdMutex_);
  ThrowIfClosed();
  if (::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    const int error = errno;
    if (error == EPERM) {
      ThrowPlatformError(ResultFromErrno(error), "Marking the tunnel socket (SO_MARK) needs root or CAP_NET_ADMIN.");
    }
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Marking the tunnel socket (SO_MARK)", error));
  }
}

std::uint32_t SocketCore::FirewallMark() const {
  std::shared_lock fdLock(fdMutex_);
  ThrowIfClosed();
  std::uint32_t mark = 0;
  socklen_t length = sizeof mark;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, &length) != 0) {
    const int error = errno;
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Reading the socket's mark (SO_MARK)", error));
  }
  return mark;
}

sockaddr_in SocketCore::ConnectedRemote() const {
  std::lock_guard lock(stateMutex_);
  if (!remote_) ThrowPlatformError(E_ILLEGAL_METHOD_CALL, "The socket is not connected.");
  return *remote_;
}

std::uint32_t SocketCore::Send(std::span<const std::uint8_t> datagram) {
  std::shared_lock fdLock(fdMutex_);
  ThrowIfClosed();
  const sockaddr_in remote = ConnectedRemote();
  // A refusal reported here belongs to an earlier datagram (ICMP port unreachable); reading it
  // clears it, so the datagram at hand is sent again once.
  for (int attempt = 0;; ++attempt) {
    const ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      datagramsSent_.fetch_add(1, std::memory_order_relaxed);
      bytesSent_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
      return static_cast<std::uint32_t>(sent);
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == ECONNREFUSED && attempt == 0) continue;
    if (error == ECONNREFUSED) {
      OutputDebugStringUtf8("DatagramSocket: " + EndpointText(remote) +
                            " refused an earlier datagram; a datagram of " + std::to_string(datagram.size()) +
                            " bytes was dropped.\n");
      return static_cast<std::uint32_t>(datagram.size());
    }
    ThrowPlatformError(ResultFromErrno(error), SystemErrorText("Sending to " + EndpointText(remote), error));
  }
}

void SocketCore::SendBatch(std::span<const std::span<const std::uint8_t>> datagrams) {
  std::shared_lock fdLock(fdMutex_);
  ThrowIfClosed();
  const sockaddr_in remote = ConnectedRemote();
  // A refusal belongs to an earlier datagram (ICMP port unreachable): reading it clears it, the
  // datagram at hand goes again once, and is dropped if it is refused again.
  const auto outcome = halvoro::linuxnet::SendDatagrams(
      fd_, halvoro::linuxnet::ConnectedDatagrams(datagrams),
      [&](int error, std::size_t index, unsigned refusals) {
        using halvoro::linuxnet::Refusal;
        if (error != ECONNREFUSED) return Refusal::Stop;
        if (refusals == 0) return Refusal::SendAgain;
        OutputDebugStringUtf8("DatagramSocket: " + EndpointText(remote) + " refused an earlier datagram; a datagram of " +
                              std::to_string(datagrams[index].size()) + " bytes was dropped.\n");
        return Refusal::Drop;
      },
      segmentation_);
  datagramsSent_.fetch_add(outcome.sent, std::memory_order_relaxed);
  bytesSent_.fetch_add(outcome.bytes, std::memory_order_relaxed);
  if (outcome.error != 0) {
    ThrowPlatformError(ResultFromErrno(outcome.error), SystemErrorText("Sending to " + EndpointText(remote), outcome.error));
  }
}

SocketTraffic SocketCore::Traffic() const {
  return {datagramsSent_.load(std::memory_order_relaxed), bytesSent_.load(std::memory_order_relaxed),
          datagramsReceived_.load(std::memory_order_relaxed), bytesReceived_.load(std::memory_order_relaxed)};
}

DatagramSocketInformation SocketCore::Information() const {
  std::shared_lock fdLock(fdMutex_);
  std::optional<sockaddr_in> remote;
  bool bound = false;
  {
    std::lock_guard lock(stateMutex_);
    remote = remote_;
    bound = bound_;
  }
  hstring localPort;
  if (bound && fd_ >= 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) localPort = PortText(local);
  }
  if (!remote) return DatagramSocketInformation(std::nullopt, hstring(), localPort);
  return DatagramSocketInformation(HostName(AddressText(*remote)), PortText(*remote), localPort);
}

std::int64_t SocketCore::AddHandler(MessageReceivedHandler handler) {
  auto shared = std::make_shared<const MessageReceivedHandler>(std::move(handler));
  std::lock_guard lock(stateMutex_);
  const std::int64_t token = nextToken_++;
  // After Close nothing is delivered; the handler is not kept, so what it holds is released.
  if (!closed_.load()) handlers_.emplace_back(token, std::move(shared));
  return token;
}

void SocketCore::RemoveHandler(std::int64_t token) {
  std::shared_ptr<const MessageReceivedHandler> removed;  // destroyed after the lock is released
  std::lock_guard lock(stateMutex_);
  const auto it = std::find_if(handlers_.begin(), handlers_.end(), [token](const auto& h) { return h.first == token; });
  if (it == handlers_.end()) return;
  removed = std::move(it->second);
  handlers_.erase(it);
}

void SocketCore::Close() {
  HandlerList dropped;  // destroyed after every lock is released
  {
    std::lock_guard lock(stateMutex_);
    closed_.store(true);
    dropped.swap(handlers_);
    readerResume_.notify_all();
  }
  WakeReader();  // stays readable: the reader drains it only while the socket is open
  std::unique_lock fdLock(fdMutex_);  // waits until the reader has left poll and sends have finished
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SocketCore::ClaimReaderStart() {
  std::lock_guard lock(stateMutex_);
  if (readerStarted_ || closed_.load()) return false;
  readerStarted_ = true;
  return true;
}

SocketCore::ReceiveResult SocketCore::ReadBatch(ReceiveBatch& batch) {
  const ReceiveBatch::ReadResult read = batch.Read(fd_);
  if (read.taken > 0) return ReceiveResult::Received;
  const int error = read.error;
  if (error == EAGAIN || error == EWOULDBLOCK) return ReceiveResult::Retry;
  if (IsEarlierDatagramError(error)) {
    OutputDebugStringUtf8("DatagramSocket: " + SystemErrorText("An earlier datagram", error) + "\n");
    return ReceiveResult::Retry;
  }
  OutputDebugStringUtf8("DatagramSocket: " + SystemErrorText("recvmmsg", error) + "; the socket stops receiving.\n");
  return ReceiveResult::Stop;
}

SocketCore::ReceiveResult SocketCore::ReceiveMany(ReceiveBatch& batch, bool readFirst) {
  {
    std::unique_lock lock(stateMutex_);
    readerResume_.wait(lock, [this] { return pausers_ == 0 || closed_.load(); });
  }
  std::shared_lock fdLock(fdMutex_);
  if (closed_.load() || fd_ < 0) return ReceiveResult::Stop;
  // Under load the next datagrams are usually queued already: after a batch, read first and wait
  // in poll only when the queue is empty. A failed read (an empty queue, or an error) goes the
  // usual way: poll reports it again.
  if (readFirst && ReadBatch(batch) == ReceiveResult::Received) return ReceiveResult::Received;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // While the batch holds pages, wait at most the idle time; a quiet socket then gives them back.
  const int timeout = batch.HoldsPages()
                          ? static_cast<int>(std::chrono::milliseconds(ReceiveBatch::kIdleRelease).count())
                          : -1;
  const int ready = ::poll(fds, 2, timeout);
  if (ready < 0) {
    const int error = errno;
    if (error == EINTR) return ReceiveResult::Retry;
    OutputDebugStringUtf8("DatagramSocket: " + SystemErrorText("poll", error) + "; the socket stops receiving.\n");
    return ReceiveResult::Stop;
  }
  if (ready == 0) {
    ReleaseIdleMemory(batch);
    return ReceiveResult::Retry;
  }
  if (closed_.load()) return ReceiveResult::Stop;
  if (fds[1].revents != 0) {  // woken for a pause: let the pausing thread in, then poll again
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
    return ReceiveResult::Retry;
  }
  if ((fds[0].revents & POLLNVAL) != 0) return ReceiveResult::Stop;
  if ((fds[0].revents & (POLLIN | POLLERR)) == 0) return ReceiveResult::Retry;
  return ReadBatch(batch);
}

void SocketCore::ReleaseIdleMemory(ReceiveBatch& batch) {
  // Coalesced runs fill whole 64 KiB slots, 2 MiB in all; and what the handlers allocated under
  // load (the plug-in's reassembly, the channel's buffers) went back to the heap, which malloc
  // keeps mapped: both are returned to the system once the socket has been quiet for a while.
  batch.ReleaseStorage();
  malloc_trim(0);
}

void SocketCore::Deliver(const std::shared_ptr<DatagramSocket>& sender,
                         const DatagramSocketMessageReceivedEventArgs& args) {
  // Handlers are looked up one at a time under the lock, so one removed (or the socket closed)
  // while an earlier one runs is not started.
  std::int64_t lastToken = 0;
  for (;;) {
    std::shared_ptr<const MessageReceivedHandler> handler;
    {
      std::lock_guard lock(stateMutex_);
      if (closed_.load()) return;
      const auto next = std::find_if(handlers_.begin(), handlers_.end(),
                                     [lastToken](const auto& h) { return h.first > lastToken; });
      if (next == handlers_.end()) return;
      lastToken = next->first;
      handler = next->second;
    }
    InvokeHandler(*handler, sender, args);
  }
}

void SocketCore::RunReader(std::shared_ptr<SocketCore> core, std::weak_ptr<DatagramSocket> owner) {
  ReceiveBatch batch;  // 32 messages of up to 64 KiB: any IPv4 UDP datagram or coalesced run fits
  // The last sender's address and port as text: a tunnel's datagrams all come from one peer, so
  // the text is formatted once per change of sender and the address shared by every datagram's
  // arguments (a port's text fits std::u16string's inline buffer, so copying it allocates nothing).
  halvoro::linuxnet::Endpoint lastSender;
  std::shared_ptr<const HostName> lastAddress;
  hstring lastPort;
  bool received = false;
  for (;;) {
    const ReceiveResult result = core->ReceiveMany(batch, received);
    received = result == ReceiveResult::Received;
    if (result == ReceiveResult::Stop) return;
    if (result == ReceiveResult::Retry) continue;

    // Released at the end of this pass, with no lock held: if it is the last reference, the
    // socket's destructor runs here and closes the core, and the next pass ends the thread.
    const std::shared_ptr<DatagramSocket> sender = owner.lock();
    if (!sender) return;
    const auto datagrams = batch.datagrams();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const std::size_t length = datagrams[i].bytes.size();
      const halvoro::linuxnet::Endpoint& from = datagrams[i].from;
      core->datagramsReceived_.fetch_add(1, std::memory_order_relaxed);
      core->bytesReceived_.fetch_add(length, std::memory_order_relaxed);
      if (!lastAddress || from != lastSender) {
        const sockaddr_in address = from.ToSockaddr();
        lastAddress = std::make_shared<const HostName>(AddressText(address));
        lastPort = PortText(address);
        lastSender = from;
      }
      // The handlers see the datagram where recvmmsg put it: the arguments and their readers view
      // the batch, which the next read overwrites. A handler that keeps either copies it, and the
      // copy owns its bytes (see DatagramSocketMessageReceivedEventArgs.h).
      const auto args = DatagramSocketMessageReceivedEventArgs::Viewing(lastAddress, lastPort, datagrams[i].bytes,
                                                                        i + 1 < datagrams.size());
      core->Deliver(sender, args);  // returns at once once the socket is closed
    }
  }
}

}  // namespace platform::net::detail
