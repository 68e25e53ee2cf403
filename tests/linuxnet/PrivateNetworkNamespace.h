#pragma once
// Root-only tests that change interfaces, routes and rules run inside a private network namespace
// of their own: EnterPrivateNetworkNamespace moves the calling thread (and the threads it starts
// later) into a new, empty namespace with loopback up, so nothing reaches the host's network and
// the namespace vanishes with the process. Returns "" on success, otherwise the one-line reason to
// skip (not root, no /dev/net/tun).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linuxnet/Netlink.h"

namespace halvoro_test {

inline std::string EnterPrivateNetworkNamespace() {
  static std::string reason = [] {
    if (::geteuid() != 0) return std::string("needs root (private network namespace and /dev/net/tun)");
    struct stat info {};
    if (::stat("/dev/net/tun", &info) != 0) return std::string("needs /dev/net/tun");
    if (::unshare(CLONE_NEWNET) != 0) return "cannot enter a private network namespace: " + std::string(std::strerror(errno));
    halvoro::linuxnet::NetlinkSocket socket;
    halvoro::linuxnet::SetLinkUp(socket, 1);  // loopback is always index 1 in a new namespace
    return std::string();
  }();
  return reason;
}

}  // namespace halvoro_test

// Skips the current test with one line when the namespace cannot be had.
#define HALVORO_REQUIRE_PRIVATE_NETNS()                                     \
  do {                                                                      \
    const std::string halvoroSkipReason = halvoro_test::EnterPrivateNetworkNamespace(); \
    if (!halvoroSkipReason.empty()) GTEST_SKIP() << halvoroSkipReason;      \
  } while (false)
