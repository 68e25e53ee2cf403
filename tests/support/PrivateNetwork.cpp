// Gives every test process that binds the client's fixed UDP port 4550 a port of its own.
//
// As root, the process enters a private network namespace before main runs (only the main thread
// exists then, so every thread started later inherits it) and brings its loopback interface up:
// port 4550 inside belongs to this process alone, whatever else runs on the machine (a running
// `halvoro up`, another test CTest started beside this one). Without root the namespace cannot be
// made; the tests then share the machine's port, CTest keeps them apart with a resource lock, and a
// failure that reads like a busy port gets one line naming the likely cause.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

// Says once, at the first failure, what a failed bind most likely means here. The failure itself
// may not name the port (an exception escaping a test body shows as "unknown exception").
class BusyPortHint : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (hinted_ || !result.failed()) return;
    hinted_ = true;
    std::fprintf(stderr,
                 "note: without root this test shares UDP port 4550 with the whole machine; if a bind failed, a port "
                 "held by something else (a running `halvoro up`, another test) is the likely cause\n");
  }
  bool hinted_ = false;
};

class SharedNetworkEnvironment : public testing::Environment {
  void SetUp() override { testing::UnitTest::GetInstance()->listeners().Append(new BusyPortHint); }
};

bool EnterPrivateNetwork() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "note: no private network namespace (unshare: %s); sharing the machine's port 4550\n",
                 std::strerror(errno));
    return false;
  }
  if (!BringLoopbackUp()) {
    std::fprintf(stderr, "note: the private network namespace's loopback did not come up: %s\n", std::strerror(errno));
  }
  return true;
}

[[maybe_unused]] const bool privateNetwork = [] {
  const bool entered = EnterPrivateNetwork();
  if (!entered) testing::AddGlobalTestEnvironment(new SharedNetworkEnvironment);
  return entered;
}();

}  // namespace
