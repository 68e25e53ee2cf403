#include "linuxnet/RouteSource.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

using platform::PlatformError;
using platform::E_FAIL;
using platform::E_OUTOFMEMORY;

namespace {

struct SocketFree {
  void operator()(nl_sock* socket) const noexcept { nl_socket_free(socket); }
};
struct MessageFree {
  void operator()(nl_msg* message) const noexcept { nlmsg_free(message); }
};

// Reads RTA_PREFSRC from the kernel's answer to RTM_GETROUTE.
int TakePreferredSource(nl_msg* message, void* result) {
  nlattr* attributes[RTA_MAX + 1] = {};
  if (nlmsg_parse(nlmsg_hdr(message), sizeof(rtmsg), attributes, RTA_MAX, nullptr) < 0) return NL_SKIP;
  const nlattr* source = attributes[RTA_PREFSRC];
  if (source == nullptr || nla_len(source) != 4) return NL_SKIP;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, nla_data(source), text, sizeof text) != nullptr) {
    *static_cast<std::optional<std::string>*>(result) = std::string(text);
  }
  return NL_OK;
}

}  // namespace

std::optional<std::string> RouteSourceTo(const std::string& destination, std::optional<std::uint32_t> mark) {
  in_addr address{};
  if (inet_pton(AF_INET, destination.c_str(), &address) != 1) return std::nullopt;
  std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
  if (!socket || nl_connect(socket.get(), NETLINK_ROUTE) < 0) return std::nullopt;
  nl_socket_disable_auto_ack(socket.get());  // the route (or the error) is the whole answer

  std::unique_ptr<nl_msg, MessageFree> request(nlmsg_alloc_simple(RTM_GETROUTE, 0));
  if (!request) return std::nullopt;
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 32;
  if (nlmsg_append(request.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
      nla_put(request.get(), RTA_DST, sizeof address, &address) < 0 ||
      (mark && nla_put_u32(request.get(), RTA_MARK, *mark) < 0)) {
    return std::nullopt;
  }
  std::optional<std::string> source;
  nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, TakePreferredSource, &source);
  if (nl_send_auto(socket.get(), request.get()) < 0) return std::nullopt;
  // No route: the kernel answers with an error (ENETUNREACH), which ends the receive.
  if (nl_recvmsgs_default(socket.get()) < 0) return std::nullopt;
  return source;
}

RouteChangeListener::RouteChangeListener() : socket_(nl_socket_alloc()) {
  if (!socket_) throw PlatformError(E_OUTOFMEMORY, "Out of memory for a netlink socket.");
  nl_socket_disable_seq_check(socket_);  // notifications carry no sequence of ours
  int error = nl_connect(socket_, NETLINK_ROUTE);
  if (error >= 0) {
    error = nl_socket_add_memberships(socket_, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE,
                                      RTNLGRP_IPV4_RULE, 0);
  }
  if (error >= 0) error = nl_socket_set_nonblocking(socket_);
  if (error < 0) {
    nl_socket_free(socket_);
    socket_ = nullptr;
    throw PlatformError(E_FAIL, std::string("Listening for route changes failed: ") + nl_geterror(error));
  }
}

RouteChangeListener::~RouteChangeListener() {
  if (socket_) nl_socket_free(socket_);
}

bool RouteChangeListener::TakeChanges() {
  bool changed = false;
  std::array<char, 8192> buffer{};
  for (int reads = 0; reads < 1024; ++reads) {  // bounded: a storm of changes still returns
    const ssize_t got = recv(nl_socket_get_fd(socket_), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      changed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {  // notifications were lost: something changed
      changed = true;
      continue;
    }
    break;  // EAGAIN: nothing more waiting
  }
  return changed;
}

}  // namespace halvoro::linuxnet
