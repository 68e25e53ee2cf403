#pragma once
// A TUN device made into a network interface through rtnetlink: created, given its address, MTU
// and link state, its routes and policy rules added. Used by the client's TUN channel and by the
// forwarding server's device, so both set up and take down an interface the same way.
//
// Every change records its undo step right after it succeeded (UndoSteps); Release undoes them
// newest first, every step also when one fails, and closes the device last, so the interface and
// everything on it go together. SetUp runs the owner's set-up steps: when one raises
// PlatformError, everything done so far is undone and the error raised again, with the undo's own
// failures appended ("... (undoing what was set up failed too: ...)").
//
// Thread safety: set up on one thread; Release (idempotent) and the destructor are serialised by
// the owner. The device itself is thread-safe (TunDevice.h); each undo step opens its own netlink
// socket, since it may run much later on another thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "linuxnet/Netlink.h"
#include "linuxnet/TunDevice.h"
#include "linuxnet/UndoSteps.h"

namespace halvoro::linuxnet {

class TunInterface {
 public:
  // Creates the device `name` (TunDevice's errors), with several queues when `multiQueue` (see
  // TunDevice::AttachQueue); closing it is the first undo step.
  explicit TunInterface(std::string_view name, bool multiQueue = false);
  ~TunInterface();  // Release; failures go to the debug output
  TunInterface(const TunInterface&) = delete;
  TunInterface& operator=(const TunInterface&) = delete;

  const std::shared_ptr<TunDevice>& Device() const noexcept { return device_; }
  const std::string& Name() const noexcept { return device_->Name(); }
  int Index() const noexcept { return device_->Index(); }

  // Runs `steps` with this interface; see above for a step that fails.
  void SetUp(const std::function<void(TunInterface&)>& steps);

  // The interface's address, MTU and link state, in that order. `disableIpv6`: no IPv6 on the
  // interface (best effort; a kernel without IPv6 has no such switch), so the kernel sends no
  // router solicitations into an IPv4-only tunnel. Nothing to undo: they go with the device.
  void Configure(const IpPrefix& address, std::uint32_t mtu, bool disableIpv6 = false);
  void AddRoute(const RouteSpec& route);  // undo: "deleting route ..."
  void AddRule(const RuleSpec& rule);     // undo: "deleting policy rule ..."
  // A change of the owner's own (name servers, ...), undone before everything recorded earlier.
  void AddUndo(std::string what, std::function<void()> step);

  // Undoes everything and closes the device; "" when every step succeeded, otherwise the
  // failures. Idempotent.
  std::string Release() noexcept;

 private:
  std::shared_ptr<TunDevice> device_;
  NetlinkSocket netlink_;  // for the set-up steps
  UndoSteps undo_;
};

}  // namespace halvoro::linuxnet
