// halvoro-server: the reference server of the tunnel protocol, in the foreground.
//
//   halvoro-server [--listen ADDR] [--port N] [--direct-port N [--direct-address ADDR]]
//                  [--silent-direct] [--keepalive-interval-ms N] [--echo] [--password-file FILE]
//                  [--tun NAME --client-pool CIDR] [--max-sessions N] [--max-sessions-per-source N]
//                  [--allow-client-to-client] [--allow-local-addresses]
//                  [--config FILE] [--log-format text|json]
//   halvoro-server status [--port N] [--json]
//
// With --tun the server forwards: it creates the TUN device NAME (root or CAP_NET_ADMIN), gives
// it the pool's first host address, routes the pool to it, and translates each client session
// to an address of its own from the pool. Clients reach the tunnel address and whatever the
// operator routes beyond it (IP forwarding, masquerading, a forward policy: left to the operator);
// other clients and this machine's other addresses only when allowed.
//
// The password comes from --password-file (one trailing line end stripped) or HALVORO_PASSWORD,
// never from the command line. One line per event on standard output (text, or one JSON object per
// line with --log-format json); SIGINT or SIGTERM stop it. --config FILE reads the same options
// from a settings file (see tools/settings/SettingsFile.h); the command line wins.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <pthread.h>

#include <string_view>

#include "server/EventLogJson.h"
#include "tools/settings/PasswordSource.h"
#include "server/ReferenceServer.h"
#include "server/ServerControl.h"
#include "tools/settings/SettingsFile.h"

namespace {

using halvoro::server::ReferenceServer;
using halvoro::server::ServerConfig;

std::mutex outputMutex;
// Set once before the server starts; read by its threads.
std::atomic<bool> jsonEvents{false};

void PrintEvent(const std::string& line) {
  std::lock_guard lock(outputMutex);
  if (jsonEvents.load()) {
    std::cout << halvoro::server::JsonEventLine(line, std::chrono::system_clock::now()) << std::endl;
  } else {
    std::cout << "halvoro-server: " << line << std::endl;
  }
}

// One line with the forwarding counters, printed at the end of a forwarding run.
std::string ForwardingSummary(const halvoro::server::ServerCounters& c) {
  return "forwarded " + std::to_string(c.forwarded_to_network) + " packets to the network and " +
         std::to_string(c.forwarded_to_clients) + " to clients; dropped: " + std::to_string(c.forward_no_session) +
         " without session, " + std::to_string(c.forward_foreign_address) + " foreign address, " +
         std::to_string(c.forward_not_ipv4) + " not IPv4, " + std::to_string(c.forward_truncated) + " truncated, " +
         std::to_string(c.forward_malformed) + " malformed, " + std::to_string(c.forward_device_refused) +
         " refused by the device; " + std::to_string(c.pool_exhausted) + " authentications refused, pool exhausted";
}

// `halvoro-server status [--port N] [--json]`: asks a running server through its control socket.
int StatusCommand(int argc, char** argv) {
  CLI::App app{"Show a running halvoro-server's counters and sessions", "halvoro-server status"};
  std::uint16_t port = halvoro::server::kDefaultServerPort;
  bool json = false;
  app.add_option("--port", port, "UDP port of the server to ask")->capture_default_str();
  app.add_flag("--json", json, "print one JSON object (its fields are listed in the man page, STATUS FIELDS)");
  CLI11_PARSE(app, argc, argv);
  return halvoro::server::RunServerStatus(port, json);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "status") return StatusCommand(argc - 1, argv + 1);
  CLI::App app{"Reference server of the Halvoro tunnel protocol"};
  app.footer("halvoro-server status [--port N] [--json]: a running server's counters and sessions");
  ServerConfig config;
  std::uint16_t directPort = 0;
  bool hasDirect = false;
  std::string passwordFile;
  long long keepAliveMs = 0;
  app.add_option("--listen", config.listenAddress, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", config.port, "UDP port of the server (0: a free port)")->capture_default_str();
  auto* directOption =
      app.add_option("--direct-port", directPort, "also serve a direct endpoint on this UDP port (0: a free port)");
  app.add_option("--direct-address", config.directAddress,
                 "address offered as the direct endpoint (default: the listen address)");
  app.add_flag("--silent-direct", config.silentDirect, "the direct endpoint takes datagrams but never answers");
  app.add_option("--keepalive-interval-ms", keepAliveMs, "send keep-alives at this interval (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--echo", config.echo, "answer ICMP echo requests inside the tunnel");
  auto* tunOption = app.add_option("--tun", config.tunName, "forward through a TUN device of this name (needs root)");
  auto* poolOption = app.add_option("--client-pool", config.clientPool,
                                    "IPv4 prefix of the session addresses when forwarding, e.g. 10.99.0.0/24");
  tunOption->needs(poolOption);
  poolOption->needs(tunOption);
  tunOption->excludes("--echo");
  app.add_option("--max-sessions", config.maxSessions, "authenticated sessions kept at most; authentications beyond are refused")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-sessions-per-source", config.maxSessionsPerSource,
                 "sessions one source address may hold (clients behind one NAT address share it)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  config.shards = 0;
  app.add_option("--shards", config.shards,
                 "shards: each a socket per port, an I/O thread and its share of the sessions (0: one per core)")
      ->capture_default_str();
  app.add_flag("--allow-client-to-client", config.allowClientToClient,
               "forwarding: let clients reach each other's pool addresses");
  app.add_flag("--allow-local-addresses", config.allowLocalAddresses,
               "forwarding: let clients reach this machine's own addresses besides the tunnel address");
  app.add_option("--password-file", passwordFile, "file holding the shared password (else HALVORO_PASSWORD)");
  std::string logFormat = "text";
  app.add_option("--log-format", logFormat, "event lines as text, or one JSON object per line")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  auto* settingsFile = halvoro::settings::AddSettingsFileOption(app);
  CLI11_PARSE(app, argc, argv);
  if (settingsFile->count() > 0) {
    if (auto warning = halvoro::settings::SettingsFileWarning("halvoro-server", settingsFile->as<std::string>())) {
      std::cerr << *warning << std::endl;
    }
  }
  jsonEvents.store(logFormat == "json");
  hasDirect = directOption->count() > 0;
  if (hasDirect) config.directPort = directPort;
  config.keepAliveInterval = std::chrono::milliseconds(keepAliveMs);
  const bool forwarding = !config.clientPool.empty();

  try {
    if (!passwordFile.empty()) {
      config.password = halvoro::settings::ReadPasswordFile(passwordFile);
    } else if (auto fromEnvironment = halvoro::settings::PasswordFromEnvironment()) {
      config.password = std::move(*fromEnvironment);
    } else {
      std::cerr << "halvoro-server: no password: use --password-file FILE or set HALVORO_PASSWORD" << std::endl;
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "halvoro-server: " << e.what() << std::endl;
    return 2;
  }

  // The signals are taken by sigwait below, so they are blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    ReferenceServer server(std::move(config), PrintEvent);
    server.Start();
    // halvoro-server status asks here; another live server on the port ends this one.
    auto control = halvoro::server::OpenServerControl(server, forwarding, [](const std::string& warning) {
      std::cerr << "halvoro-server: " << warning << std::endl;
    });
    int received = 0;
    sigwait(&signals, &received);
    PrintEvent(received == SIGINT ? "SIGINT received" : "SIGTERM received");
    control.reset();
    server.Stop();
    if (forwarding) PrintEvent(ForwardingSummary(server.Counters()));
  } catch (const std::exception& e) {
    std::cerr << "halvoro-server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
