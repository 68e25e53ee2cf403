#include "linuxnet/TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

using platform::PlatformError;
using platform::PacketBatch;
using platform::OutputDebugStringUtf8;
using platform::HRESULT;
using platform::E_FAIL;
using platform::E_INVALIDARG;

namespace {

constexpr char kTunDeviceFile[] = "/dev/net/tun";
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);   // E_ACCESSDENIED
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);   // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7u);  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)

std::string NameInUse(std::string_view name) {
  return "The network interface name \"" + std::string(name) + "\" is already in use.";
}

// TunOpenError (below) words the failure.
[[noreturn]] void FailOpen(std::string_view name, const char* step, int error) {
  throw TunOpenError(name, step, error);
}

void CloseQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PlatformError TunOpenError(std::string_view name, std::string_view step, int error) {
  const std::string device = name.empty() ? std::string("a TUN device") : "TUN device \"" + std::string(name) + "\"";
  // open() fails with EACCES when the file's mode or owner keeps this user out, and with EPERM
  // when a device policy (a cgroup's device list, systemd's DevicePolicy=) refuses the device;
  // TUNSETIFF fails with EPERM without the capability.
  const bool opening = step == "open";
  if (error == EACCES) {
    return PlatformError(kAccessDenied, "Creating " + device + " failed: the device file " + std::string(kTunDeviceFile) +
                                           " is not accessible (permission denied: it needs read and write access).");
  }
  if (error == EPERM && opening) {
    return PlatformError(kAccessDenied, "Creating " + device + " failed: opening the device file " +
                                           std::string(kTunDeviceFile) + " is not permitted here (a device policy refuses it).");
  }
  if (error == EPERM) {
    return PlatformError(kAccessDenied,
                        "Creating " + device + " needs the CAP_NET_ADMIN capability (run as root or grant it).");
  }
  if (error == ENOENT || error == ENODEV || error == ENXIO) {
    return PlatformError(kFileNotFound,
                        "Creating " + device + " failed: /dev/net/tun does not exist (is the tun module loaded?).");
  }
  if (error == EBUSY || error == EEXIST) return PlatformError(kAlreadyExists, NameInUse(name));
  return PlatformError(E_FAIL, "Creating " + device + " failed at " + std::string(step) + ": " + std::strerror(error));
}


std::string InterfaceNameProblem(std::string_view name) {
  if (name.empty()) return "The network interface name is empty.";
  if (name.size() >= IFNAMSIZ) return "The network interface name is longer than 15 characters.";
  if (name == "." || name == "..") return "The network interface name cannot be \".\" or \"..\".";
  for (char c : name) {
    if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) {
      return "The network interface name holds a character that is not allowed ('/', ':' or white space).";
    }
  }
  return "";
}

TunDevice::TunDevice(std::string_view name) : TunDevice(name, false) {}

TunDevice::TunDevice(std::string_view name, bool multiQueue) {
  if (!name.empty()) {
    if (std::string problem = InterfaceNameProblem(name); !problem.empty()) throw PlatformError(E_INVALIDARG, problem);
    // TUNSETIFF would attach to an existing persistent TUN device of that name; refuse any
    // interface that exists already instead.
    if (if_nametoindex(std::string(name).c_str()) != 0) throw PlatformError(kAlreadyExists, NameInUse(name));
  }
  Open(name, static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (multiQueue ? IFF_MULTI_QUEUE : 0)));
}

TunDevice::TunDevice(Attach, const TunDevice& device) {
  Open(device.Name(), static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE));
}

std::unique_ptr<TunDevice> TunDevice::AttachQueue(const TunDevice& device) {
  return std::unique_ptr<TunDevice>(new TunDevice(Attach{}, device));
}

void TunDevice::Open(std::string_view name, short flags) {
  fd_ = ::open(kTunDeviceFile, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) FailOpen(name, "open", errno);

  ifreq request{};
  request.ifr_flags = flags;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd_, TUNSETIFF, &request) < 0) {
    const int error = errno;
    CloseQuietly(fd_);
    // A non-TUN interface of that name created meanwhile makes TUNSETIFF fail with EINVAL.
    if (error == EINVAL && !name.empty() && (flags & IFF_MULTI_QUEUE) == 0 &&
        if_nametoindex(std::string(name).c_str()) != 0) {
      throw PlatformError(kAlreadyExists, NameInUse(name));
    }
    FailOpen(name, "TUNSETIFF", error);
  }
  name_.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  // Checksum and TCP/IPv4 segmentation offload; IPv6 and UDP segmentation are not asked for (the
  // tunnel carries IPv4 only, and UDP segments would need their own cut).
  // A kernel that refuses them hands over plain packets behind the header, which the cut passes on.
  if (::ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
    OutputDebugStringUtf8("TUN device " + name_ + ": the kernel refused the offloads: " + std::strerror(errno) + "\n");
  }

  index_ = static_cast<int>(if_nametoindex(name_.c_str()));
  if (index_ == 0) {
    const int error = errno;
    CloseQuietly(fd_);
    FailOpen(name_, "looking up the interface index", error);
  }

  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int error = errno;
    CloseQuietly(fd_);
    FailOpen(name_, "eventfd", error);
  }
}

TunDevice::~TunDevice() { Close(); }

bool TunDevice::ReadBatch(PacketBatch& batch, std::size_t maxPackets,
                          std::chrono::milliseconds timeout) {
  std::shared_lock lock(ioMutex_);
  if (closing_.load() || fd_ < 0) return false;

  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return !closing_.load();
    throw PlatformError(E_FAIL, "Waiting for packets on " + name_ + " failed: " + std::strerror(errno));
  }
  if (closing_.load()) return false;
  if (ready == 0 || !(fds[0].revents & POLLIN)) return true;

  const std::size_t before = batch.Size();
  while (batch.Size() - before < maxPackets) {
    const ssize_t length = ::read(fd_, readBuffer_.data(), readBuffer_.size());
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      throw PlatformError(E_FAIL, "Reading a packet from " + name_ + " failed: " + std::strerror(errno));
    }
    if (length == 0) break;
    if (!SplitOffloadedRead(std::span(readBuffer_.data(), static_cast<std::size_t>(length)), batch)) {
      // Only a kernel bug would hand over such a read; nothing of it is passed on.
      OutputDebugStringUtf8("TUN device " + name_ + ": a read of " + std::to_string(length) +
                            " bytes could not be cut into packets and was dropped\n");
    }
  }
  return true;
}

bool TunDevice::Write(std::span<const std::uint8_t> packet) { return WriteWithHeader(kPlainPacketHeader, packet); }

bool TunDevice::WriteWithHeader(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
  std::shared_lock lock(ioMutex_);
  if (closing_.load() || fd_ < 0) return false;
  // The header from its own buffer: no copy of the packet.
  const iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                          {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  return ::writev(fd_, parts, 2) == static_cast<ssize_t>(header.size() + packet.size());
}

bool TunDevice::WriteCoalesced(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(coalesceMutex_);
  return WriteCoalesced(coalescer_, packet);
}

bool TunDevice::FlushWrites() {
  std::lock_guard lock(coalesceMutex_);
  return FlushWrites(coalescer_);
}

bool TunDevice::WriteCoalesced(TcpCoalescer& coalescer, std::span<const std::uint8_t> packet) {
  bool taken = true;
  coalescer.Add(packet, [&](auto header, auto bytes) { taken = WriteWithHeader(header, bytes) && taken; });
  return taken;
}

bool TunDevice::FlushWrites(TcpCoalescer& coalescer) {
  bool taken = true;
  coalescer.Flush([&](auto header, auto bytes) { taken = WriteWithHeader(header, bytes); });
  return taken;
}

void TunDevice::Close() {
  if (closing_.exchange(true)) {
    // Another Close is (or was) closing; wait for it so the device is gone when this one returns.
    std::unique_lock lock(ioMutex_);
    return;
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) OutputDebugStringUtf8("TUN device: waking the reader failed\n");
  }
  std::unique_lock lock(ioMutex_);
  CloseQuietly(fd_);
  CloseQuietly(wakeFd_);
}

}  // namespace halvoro::linuxnet
