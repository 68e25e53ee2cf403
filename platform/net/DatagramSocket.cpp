/*
 * Wraps a shared SocketCore, which does the socket work, in calls that finish before they return.
 * The socket, its output stream and the reader thread all hold the core, so it can outlive the
 * socket; the destructor therefore closes it explicitly. Bind and connect each try to start the
 * reader after their core calls have succeeded, and ClaimReaderStart decides whether a thread is
 * launched.
 */
#include "platform/net/DatagramSocket.h"

#include <exception>
#include <thread>
#include <vector>

#include "platform/net/Endpoint.h"
#include "platform/net/SocketCore.h"

namespace platform::net {
namespace {

class SocketOutputStream final : public IOutputStream {
 public:
  explicit SocketOutputStream(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}

  // Sends before returning and turns whatever Send throws into a failed operation, so the error
  // comes out of the result and not out of this call.
  IAsyncOperation<std::uint32_t> WriteAsync(std::vector<std::uint8_t> bytes) override {
    try {
      return IAsyncOperation<std::uint32_t>::FromValue(core_->Send(bytes));
    } catch (...) {
      return IAsyncOperation<std::uint32_t>::FromError(std::current_exception());
    }
  }

 private:
  std::shared_ptr<detail::SocketCore> core_;  // the core, not the socket: the stream does not keep it open
};

// Runs `work` at once on the calling thread, which is why the lambdas below may capture their
// arguments by reference.
template <class F>
IAsyncAction CompleteAction(F&& work) {
  try {
    work();
    return IAsyncAction::Completed();
  } catch (...) {
    return IAsyncAction::FromError(std::current_exception());
  }
}

}  // namespace

// make_shared needs a public constructor; the private key type steers callers here, because
// weak_from_this in StartReader needs a socket owned by a shared_ptr.
std::shared_ptr<DatagramSocket> DatagramSocket::Create() { return std::make_shared<DatagramSocket>(ConstructionKey{}); }

// The stream copies core_, so core_ must stay declared before outputStream_ in the class.
DatagramSocket::DatagramSocket(ConstructionKey)
    : core_(std::make_shared<detail::SocketCore>()), outputStream_(std::make_shared<SocketOutputStream>(core_)) {}

DatagramSocket::~DatagramSocket() { core_->Close(); }

IAsyncAction DatagramSocket::BindServiceNameAsync(std::u16string_view localService) {
  return CompleteAction([&] {
    core_->Bind(detail::ParseServiceName(localService));
    StartReader();
  });
}

IAsyncAction DatagramSocket::ConnectAsync(const HostName& remoteHost, std::u16string_view remoteService) {
  return CompleteAction([&] {
    const std::uint16_t port = detail::ParseServiceName(remoteService);
    // A bind passes port 0 on to the core, but as a destination it names no peer, so it is refused
    // before the host is resolved.
    if (port == 0) ThrowPlatformError(E_INVALIDARG, "The remote service name is not a port number: \"" + ToUtf8(remoteService) + "\".");
    core_->Connect(detail::ResolveIPv4(remoteHost.RawName(), port));
    StartReader();
  });
}

EventToken DatagramSocket::MessageReceived(MessageReceivedHandler handler) {
  return EventToken{core_->AddHandler(std::move(handler))};
}

void DatagramSocket::MessageReceived(EventToken token) { core_->RemoveHandler(token.value); }

DatagramSocketInformation DatagramSocket::Information() const { return core_->Information(); }

std::shared_ptr<IOutputStream> DatagramSocket::OutputStream() { return outputStream_; }

void DatagramSocket::Close() { core_->Close(); }

void DatagramSocket::SendBytes(std::span<const std::uint8_t> datagram) { core_->Send(datagram); }

void DatagramSocket::SendBytesBatch(std::span<const std::span<const std::uint8_t>> datagrams) {
  core_->SendBatch(datagrams);
}

void DatagramSocket::SetFirewallMark(std::uint32_t mark) { core_->SetFirewallMark(mark); }

std::uint32_t DatagramSocket::FirewallMark() const { return core_->FirewallMark(); }

SocketTraffic DatagramSocket::Traffic() const { return core_->Traffic(); }

void DatagramSocket::StartReader() {
  // The thread gets the core strongly but the socket only weakly: a strong reference held by the
  // thread would keep the destructor, and so the close, from running.
  if (core_->ClaimReaderStart()) std::thread(&detail::SocketCore::RunReader, core_, weak_from_this()).detach();
}

}  // namespace platform::net
