#pragma once
// One received datagram as the message-received handlers see it: the sender's numeric address
// and port, and a fresh reader over the bytes for every GetDataReader() call (so several
// handlers of one socket each read the whole datagram).
//
// Views and owned copies. The socket's reader thread hands the handlers arguments that only view
// its receive storage, with no allocation and no copy per datagram; that storage is overwritten
// by later datagrams once the handlers have returned. What a handler keeps must therefore own
// its bytes, and copying does that:
//  - a copy (or a move) of viewing arguments owns a copy of the bytes;
//  - GetDataReader() returns a reader that views the same bytes as these arguments (it shares
//    them when the arguments own theirs); a copy or a move of a viewing reader owns a copy of its
//    unread bytes (see DataReader.h).
// So a handler that stores the arguments or a reader by copy or move (a member, a container, a
// lambda capture by copy) is safe; a reference or pointer to them, or a reader initialised in
// place from GetDataReader() in storage that outlives the handler, is not. The sender's address
// is shared between the arguments of one sender's datagrams, never copied per datagram.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/foundation/Text.h"
#include "platform/net/DataReader.h"
#include "platform/net/HostName.h"

namespace platform::net {

class DatagramSocketMessageReceivedEventArgs {
 public:
  // Arguments that own their bytes (shared, never changed); a null pointer reads as empty.
  DatagramSocketMessageReceivedEventArgs(HostName remoteAddress, hstring remotePort,
                                         std::shared_ptr<const std::vector<std::uint8_t>> bytes, bool moreFollow = false)
      : remoteAddress_(std::make_shared<const HostName>(std::move(remoteAddress))),
        remotePort_(std::move(remotePort)),
        owner_(std::move(bytes)),
        moreFollow_(moreFollow) {
    if (owner_) bytes_ = *owner_;
  }

  // Arguments that view `bytes`, which must stay unchanged while these arguments (not their
  // copies) and the readers they hand out (not their copies) are used. The socket's reader thread
  // builds these for its handlers.
  static DatagramSocketMessageReceivedEventArgs Viewing(std::shared_ptr<const HostName> remoteAddress,
                                                        hstring remotePort, std::span<const std::uint8_t> bytes,
                                                        bool moreFollow) {
    return DatagramSocketMessageReceivedEventArgs(std::move(remoteAddress), std::move(remotePort), bytes, moreFollow);
  }

  DatagramSocketMessageReceivedEventArgs(const DatagramSocketMessageReceivedEventArgs& other)
      : remoteAddress_(other.remoteAddress_), remotePort_(other.remotePort_), moreFollow_(other.moreFollow_) {
    TakeOwnedBytes(other);
  }
  DatagramSocketMessageReceivedEventArgs(DatagramSocketMessageReceivedEventArgs&& other)
      : remoteAddress_(other.remoteAddress_),  // copied: the source keeps an address to return
        remotePort_(std::move(other.remotePort_)),
        moreFollow_(other.moreFollow_) {
    TakeOwnedBytes(other);
  }
  DatagramSocketMessageReceivedEventArgs& operator=(const DatagramSocketMessageReceivedEventArgs& other) {
    if (this == &other) return *this;
    remoteAddress_ = other.remoteAddress_;
    remotePort_ = other.remotePort_;
    moreFollow_ = other.moreFollow_;
    TakeOwnedBytes(other);
    return *this;
  }
  DatagramSocketMessageReceivedEventArgs& operator=(DatagramSocketMessageReceivedEventArgs&& other) {
    if (this == &other) return *this;
    remoteAddress_ = other.remoteAddress_;
    remotePort_ = std::move(other.remotePort_);
    moreFollow_ = other.moreFollow_;
    TakeOwnedBytes(other);
    return *this;
  }
  ~DatagramSocketMessageReceivedEventArgs() = default;

  HostName RemoteAddress() const { return *remoteAddress_; }  // numeric address text, e.g. "127.0.0.1"
  hstring RemotePort() const { return remotePort_; }           // decimal text
  // A fresh reader over the whole datagram; it views the bytes while these arguments do.
  DataReader GetDataReader() const { return DataReader(bytes_, owner_); }
  // Whether more datagrams of the same receive are delivered right after this one (a handler
  // that batches its own output flushes it when this is false). Linux stand-in only.
  bool MoreFollow() const { return moreFollow_; }

 private:
  DatagramSocketMessageReceivedEventArgs(std::shared_ptr<const HostName> remoteAddress, hstring remotePort,
                                         std::span<const std::uint8_t> bytes, bool moreFollow)
      : remoteAddress_(std::move(remoteAddress)), remotePort_(std::move(remotePort)), bytes_(bytes), moreFollow_(moreFollow) {}

  // Shares other's bytes when it owns them, else owns a copy of what it views.
  void TakeOwnedBytes(const DatagramSocketMessageReceivedEventArgs& other) {
    if (other.owner_ || other.bytes_.empty()) {
      owner_ = other.owner_;
      bytes_ = owner_ ? std::span<const std::uint8_t>(*owner_) : std::span<const std::uint8_t>();
    } else {
      owner_ = std::make_shared<const std::vector<std::uint8_t>>(other.bytes_.begin(), other.bytes_.end());
      bytes_ = *owner_;
    }
  }

  std::shared_ptr<const HostName> remoteAddress_;  // never null
  hstring remotePort_;
  std::span<const std::uint8_t> bytes_;  // the datagram: *owner_, or storage viewed
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;  // null while viewing (or empty)
  bool moreFollow_;
};

}  // namespace platform::net
