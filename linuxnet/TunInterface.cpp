#include "linuxnet/TunInterface.h"

#include <fstream>

#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

using platform::PlatformError;

TunInterface::TunInterface(std::string_view name, bool multiQueue)
    : device_(std::make_shared<TunDevice>(name, multiQueue)) {
  const std::shared_ptr<TunDevice> device = device_;
  undo_.Add("closing " + device->Name(), [device] { device->Close(); });
}

TunInterface::~TunInterface() = default;  // undo_'s destructor runs what is left

void TunInterface::SetUp(const std::function<void(TunInterface&)>& steps) {
  try {
    steps(*this);
  } catch (const PlatformError& error) {
    const std::string failures = undo_.RunAll();
    if (failures.empty()) throw;
    throw PlatformError(error.code(), error.messageUtf8() + " (undoing what was set up failed too: " + failures + ")");
  }
}

void TunInterface::Configure(const IpPrefix& address, std::uint32_t mtu, bool disableIpv6) {
  AddAddress(netlink_, Index(), address);
  SetMtu(netlink_, Index(), mtu);
  // The name has passed the device's checks (no '/'), so the path is ours.
  if (disableIpv6) std::ofstream("/proc/sys/net/ipv6/conf/" + Name() + "/disable_ipv6") << "1\n";
  SetLinkUp(netlink_, Index());
}

void TunInterface::AddRoute(const RouteSpec& route) {
  linuxnet::AddRoute(netlink_, route);
  undo_.Add("deleting route " + Describe(route), [route] {
    NetlinkSocket socket;
    DeleteRoute(socket, route);
  });
}

void TunInterface::AddRule(const RuleSpec& rule) {
  linuxnet::AddRule(netlink_, rule);
  undo_.Add("deleting policy rule " + Describe(rule), [rule] {
    NetlinkSocket socket;
    DeleteRule(socket, rule);
  });
}

void TunInterface::AddUndo(std::string what, std::function<void()> step) { undo_.Add(std::move(what), std::move(step)); }

std::string TunInterface::Release() noexcept { return undo_.RunAll(); }

}  // namespace halvoro::linuxnet
