#pragma once
// Shared pieces of the VPN platform tests: a standard channel start, a scriptable fake plug-in
// and a plain POSIX UDP peer on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/DatagramSocket.h"
#include "platform/vpn/VpnChannel.h"

namespace vpntest {

using Bytes = std::vector<std::uint8_t>;
// Upper bound for waiting on another thread; tests never assert on how long anything took.
inline constexpr std::chrono::seconds kPatience{10};

// Starts the channel as the plug-in does: one client address, one route, one name space with two
// name servers, MTU 1500, largest frame 65535.
inline void StartLikeThePlugIn(platform::vpn::VpnChannel& channel, std::u16string route = u"10.0.0.0",
                               std::uint8_t prefix = 8, std::uint32_t mtu = 1500) {
  using platform::net::HostName;
  platform::vpn::VpnRouteAssignment routes;
  routes.Ipv4InclusionRoutes().emplace_back(HostName(route), prefix);
  platform::vpn::VpnDomainNameAssignment names;
  names.DomainNameList().emplace_back(u".", platform::vpn::VpnDomainNameType::Suffix,
                                      std::vector<HostName>{HostName(u"8.8.8.8"), HostName(u"8.8.4.4")},
                                      std::vector<HostName>{});
  channel.StartExistingTransports({HostName(u"172.26.24.1")}, {}, nullptr, routes, names, mtu, 65535, false);
}

// A one-shot signal that one thread raises and another waits for, with a bound.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool WaitRaised() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A plug-in whose data path is a simple script:
//   Encapsulate: every packet leaves as one datagram 'E' + packet; a packet starting with 0xFF
//                also stops the channel (from the pump's own thread).
//   Decapsulate: 'D' + packet delivers the packet; 'C' ... is sent back whole as a control
//                packet; 'S' stops the channel; 'F' fails with E_FAIL.
// Connect and Disconnect run the installed functions (S_OK when none).
class FakePlugIn : public platform::vpn::IVpnPlugIn {
 public:
  using Channel = std::shared_ptr<platform::vpn::VpnChannel>;
  std::function<platform::HRESULT(const Channel&)> onConnect;
  std::function<platform::HRESULT(const Channel&)> onDisconnect;

  std::atomic<int> connectCalls{0};
  std::atomic<int> disconnectCalls{0};
  Signal stoppedInsideDecapsulate;
  Signal stoppedInsideEncapsulate;

  platform::HRESULT Connect(const Channel& channel) noexcept override {
    ++connectCalls;
    return onConnect ? onConnect(channel) : platform::S_OK;
  }
  platform::HRESULT Disconnect(const Channel& channel) noexcept override {
    ++disconnectCalls;
    return onDisconnect ? onDisconnect(channel) : platform::S_OK;
  }
  platform::HRESULT GetKeepAlivePayload(const Channel&, std::shared_ptr<platform::vpn::VpnPacketBuffer>& packet) noexcept override {
    packet = nullptr;
    return platform::S_OK;
  }
  platform::HRESULT Encapsulate(const Channel& channel, platform::vpn::VpnPacketBufferList& packets,
                                platform::vpn::VpnPacketBufferList& encapsulated) noexcept override {
    return platform::InvokeForResult([&] {
      bool stop = false;
      while (packets.Size() > 0) {
        auto packet = packets.RemoveAtBegin();
        auto bytes = packet->Buffer().bytes();
        if (!bytes.empty() && bytes[0] == 0xFF) stop = true;
        auto datagram = channel->GetVpnSendPacketBuffer();
        datagram->Buffer().data()[0] = 'E';
        std::copy(bytes.begin(), bytes.end(), datagram->Buffer().data() + 1);
        datagram->Buffer().Length(static_cast<std::uint32_t>(bytes.size() + 1));
        encapsulated.Append(datagram);
      }
      if (stop) {
        channel->Stop();
        stoppedInsideEncapsulate.Raise();
      }
    });
  }
  platform::HRESULT Decapsulate(const Channel& channel, const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram,
                                platform::vpn::VpnPacketBufferList& decapsulated,
                                platform::vpn::VpnPacketBufferList& control) noexcept override {
    return platform::InvokeForResult([&] {
      auto bytes = datagram->Buffer().bytes();
      if (bytes.empty()) return;
      switch (bytes[0]) {
        case 'D': {
          auto packet = channel->GetVpnReceivePacketBuffer();
          std::copy(bytes.begin() + 1, bytes.end(), packet->Buffer().data());
          packet->Buffer().Length(static_cast<std::uint32_t>(bytes.size() - 1));
          decapsulated.Append(packet);
          break;
        }
        case 'C': {
          auto echo = channel->GetVpnSendPacketBuffer();
          std::copy(bytes.begin(), bytes.end(), echo->Buffer().data());
          echo->Buffer().Length(static_cast<std::uint32_t>(bytes.size()));
          control.Append(echo);
          break;
        }
        case 'S':
          channel->Stop();
          stoppedInsideDecapsulate.Raise();
          break;
        case 'F':
          throw platform::PlatformError(platform::E_FAIL, "scripted failure");
      }
    });
  }
};

// The same script with the platform's batch entry: each burst's datagrams go through Decapsulate
// in turn, none after one that stopped the channel; the largest burst handed over is kept.
class FakeBatchPlugIn : public FakePlugIn, public platform::vpn::IVpnBatchDecapsulation {
 public:
  std::atomic<std::size_t> largestBurst{0};

  void DecapsulateBatch(const Channel& channel, std::span<std::shared_ptr<platform::vpn::VpnPacketBuffer>> datagrams,
                        platform::vpn::VpnPacketBufferList& decapsulated, platform::vpn::VpnPacketBufferList& control,
                        std::span<platform::HRESULT> results) noexcept override {
    if (datagrams.size() > largestBurst.load()) largestBurst.store(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      results[i] = Decapsulate(channel, datagrams[i], decapsulated, control);
      const auto bytes = datagrams[i]->Buffer().bytes();
      if (!bytes.empty() && bytes[0] == 'S') break;
    }
  }
};

// A plain UDP socket on 127.0.0.1 with an ephemeral port: the tunnel's peer.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = Loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }

  void SendTo(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in address = Loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  // The next datagram, or nothing when none arrives within the patience bound.
  std::optional<Bytes> Receive() const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return std::nullopt;
    Bytes bytes(65536);
    ssize_t received = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (received < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(received));
    return bytes;
  }

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Whether a new socket can bind the UDP port on all addresses right now.
  static bool PortIsFree(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vpntest
