#pragma once
// One client's status as `halvoro status` shows it: who it talks to, how long it has been up, and
// the traffic figures kept where the data flows (the platform's packet pump and socket, the
// plug-in). A plain value: gathered in the process that runs the tunnel (CollectTunnelStatus),
// sent over the control socket as JSON (ToJson / TunnelStatusFromJson), printed by the asking
// process (FormatTunnelStatus). It never holds the password or the tunnel key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvoro {

struct TunnelStatus {
  std::string name;    // the control socket's name ("memory", or the TUN device name)
  std::string state;   // the module's status: "Connecting", "Connected" or "Disconnected"
  std::string path;    // "Direct", "Relay", or empty before the tunnel is up
  std::string server;  // the configured server, "host:port"
  std::string peer;    // the endpoint that answered the authentication, "address:port"; empty before
  std::optional<std::int64_t> connectedSince;  // Unix time in seconds of "Connected"
  std::string device;  // "memory" or the TUN device name
  std::string route;   // "address/mask" routed into the tunnel

  // IP packets between the device and the plug-in (platform pump): out = towards the peer.
  std::uint64_t ipPacketsIn = 0, ipPacketsOut = 0, ipBytesIn = 0, ipBytesOut = 0;
  // Tunnel datagrams on the transport socket, and the data fragments among them (plug-in).
  std::uint64_t datagramsIn = 0, datagramsOut = 0, fragmentsIn = 0, fragmentsOut = 0;
  std::uint64_t decryptionFailures = 0;
  // Received datagrams dropped, by reason (the reasons are listed in the README).
  std::map<std::string, std::uint64_t> dropped;
  std::uint64_t keepAlivesEchoed = 0;
  // Seconds since the last datagram from the peer, and seconds left before the 30 s inactivity
  // limit closes the tunnel; empty while the tunnel is not up.
  std::optional<double> secondsSinceLastDatagram;
  std::optional<double> secondsUntilInactivityLimit;
};

// What the process running the tunnel knows of it itself; the rest comes from the platform and
// the plug-in.
struct TunnelIdentity {
  std::string name, state, path, server, device, route;
  std::optional<std::int64_t> connectedSince;
};

// The two activity figures from the plug-in's clock, last datagram time and inactivity limit
// (100 ns ticks), in seconds rounded down to tenths; never negative.
struct InactivityFigures {
  double secondsSinceLastDatagram;
  double secondsUntilInactivityLimit;
};
InactivityFigures InactivityFiguresAt(std::int64_t nowTicks, std::int64_t lastActivityTicks, std::int64_t limitTicks);

// The status of the tunnel this process runs (profile "HVVPN"): `identity` plus the figures the
// platform and the loaded plug-in keep right now. Safe from any thread.
TunnelStatus CollectTunnelStatus(const TunnelIdentity& identity);

// The stable JSON shape (field names in the README); FromJson accepts exactly what ToJson writes
// and throws nlohmann::json::exception on anything else.
nlohmann::json ToJson(const TunnelStatus& status);
TunnelStatus TunnelStatusFromJson(const nlohmann::json& json);

// The short aligned block `halvoro status NAME` prints, one "label: value" per line.
std::string FormatTunnelStatus(const TunnelStatus& status);

// The table `halvoro status` prints for every running client: a heading, then one line each
// (name, state, path, server, route, connected since, IP bytes in and out), columns aligned.
std::string FormatTunnelTable(const std::vector<TunnelStatus>& statuses);

}  // namespace halvoro
