/*
 * Carries packets over a Unix datagram pair, where each send or receive is one whole packet. Reads
 * and writes hold the mutex shared, and Close takes it exclusively, so the descriptors are not
 * closed under a running call. An eventfd gets a waiting reader out of poll so that Close need not
 * sit out its timeout.
 */
#include "server/SocketPairDevice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace halvoro::server {
namespace {

class SocketEnd final : public PacketDevice {
 public:
  SocketEnd(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  ~SocketEnd() override { Close(); }
  SocketEnd(const SocketEnd&) = delete;
  SocketEnd& operator=(const SocketEnd&) = delete;

  bool ReadBatch(platform::PacketBatch& batch, std::size_t maxPackets,
                 std::chrono::milliseconds timeout) override {
    std::shared_lock lock(ioMutex_);
    // Checked under the lock: once closing_ is set the descriptors may already be closed.
    if (closing_.load()) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Poll may have returned because of the wake descriptor. A plain timeout or a signal goes on
    // instead and returns true, possibly with an empty batch.
    if (closing_.load()) return false;
    while (batch.Size() < maxPackets) {
      // The socket itself is blocking, so MSG_DONTWAIT is what ends the loop when the queue runs
      // empty.
      const ssize_t size = recv(fd_, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
      if (size < 0) break;
      batch.Append(std::span(readBuffer_.data(), static_cast<std::size_t>(size)));
    }
    return true;
  }

  bool Write(Vellicor::ByteView packet) override {
    std::shared_lock lock(ioMutex_);
    if (closing_.load()) return false;
    return send(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
  }

  void Close() override {
    // Only the first caller gets past this, so a later Close, the destructor's included, does not
    // close the descriptors twice.
    if (closing_.exchange(true)) return;
    const std::uint64_t one = 1;
    // This must come before the exclusive lock, which waits for the reader that holds the lock
    // shared inside poll. Nothing reads the counter back, so the descriptor stays readable.
    [[maybe_unused]] const ssize_t woke = write(wakeFd_, &one, sizeof one);
    std::unique_lock lock(ioMutex_);
    ::close(fd_);
    ::close(wakeFd_);
  }

 private:
  int fd_;
  int wakeFd_;
  std::atomic<bool> closing_{false};
  std::shared_mutex ioMutex_;  // shared: inside a read or write; exclusive: closing
  Vellicor::Bytes readBuffer_ = Vellicor::Bytes(65536);  // the reader's only (reads run one at a time)
};

}  // namespace

SocketPairDevice MakeSocketPairDevice() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  return SocketPairDevice{std::make_unique<SocketEnd>(fds[0], wakeFd), fds[1]};
}

}  // namespace halvoro::server
