#pragma once
// Name servers for a tunnel interface, applied reversibly through resolvconf when it is installed
// (`resolvconf -a IFACE` with "nameserver X" lines on standard input, `resolvconf -d IFACE` to take
// them back). Without resolvconf nothing is touched and one line on standard error says so;
// /etc/resolv.conf is never written directly. /usr/local/sbin is looked at first, as the usual
// PATH of root does, so a local installation wins over the distribution's.
#include <string>
#include <vector>

namespace platform::vpn {

class ResolvconfNameServers {
 public:
  // `candidates`: where to look for the resolvconf program, first executable one wins.
  explicit ResolvconfNameServers(std::vector<std::string> candidates = {"/usr/local/sbin/resolvconf",
                                                                        "/usr/sbin/resolvconf", "/sbin/resolvconf",
                                                                        "/usr/bin/resolvconf"});

  // Hands `servers` to resolvconf for `interfaceName`. Returns true when they were applied (and
  // Remove is to run at the end). Without resolvconf, or when it fails, writes one line to
  // standard error and returns false: the tunnel works without them. No servers: does nothing.
  bool Apply(const std::string& interfaceName, const std::vector<std::string>& servers);

  // Takes the servers of `interfaceName` back. Raises PlatformError when resolvconf fails.
  void Remove(const std::string& interfaceName);

  // Takes back whatever a client killed without its clean-up left for `interfaceName` (its
  // entry outlives the device). Quiet: without resolvconf, or when it fails, a debug line only.
  // Returns whether resolvconf ran and succeeded.
  bool RemoveLeftover(const std::string& interfaceName);

 private:
  std::string FindProgram() const;
  std::vector<std::string> candidates_;
};

}  // namespace platform::vpn
