#pragma once
// Name servers for a tunnel interface, applied reversibly through resolvconf when it is installed
// (`resolvconf -a IFACE` with "nameserver X" lines on standard input, `resolvconf -d IFACE` to take
// them back). Without resolvconf nothing is touched and one line on standard output says so;
// /etc/resolv.conf is never written directly.
#include <string>
#include <vector>

namespace platform::linuxnet {

class ResolvconfNameServers {
 public:
  // `candidates`: where to look for the resolvconf program, first executable one wins.
  explicit ResolvconfNameServers(std::vector<std::string> candidates = {"/usr/sbin/resolvconf", "/sbin/resolvconf",
                                                                        "/usr/bin/resolvconf"});

  // Hands `servers` to resolvconf for `interfaceName`. Returns true when they were applied (and
  // Remove is to run at the end). Without resolvconf, or when it fails, writes one line to
  // standard output and returns false: the tunnel works without them. No servers: does nothing.
  bool Apply(const std::string& interfaceName, const std::vector<std::string>& servers);

  // Takes the servers of `interfaceName` back. Raises PlatformError when resolvconf fails.
  void Remove(const std::string& interfaceName);

 private:
  std::string FindProgram() const;
  std::vector<std::string> candidates_;
};

}  // namespace platform::linuxnet
