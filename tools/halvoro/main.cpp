// halvoro: the command-line VPN client. It drives the same native module as the app's user
// interface, through the same library, package provider and VPN platform.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <string>

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/Demo.h"
#include "tools/halvoro-server/PasswordSource.h"
#include "tools/halvoro/TunnelDriver.h"

namespace {

std::atomic<bool> stopSignal{false};

void OnSignal(int) { stopSignal.store(true); }

int RunUp(halvoro::TunnelParams params, const std::string& passwordFile, const std::string& channel) {
  // The password comes from a file or the environment, never from the command line.
  if (!passwordFile.empty()) {
    params.password = halvoro::server::ReadPasswordFile(passwordFile);
  } else if (auto fromEnvironment = halvoro::server::PasswordFromEnvironment()) {
    params.password = std::move(*fromEnvironment);
  } else {
    platform::WriteErrLine("halvoro: no password: give --password-file FILE or set HALVORO_PASSWORD");
    return 2;
  }
  if (channel == "tun") {
    platform::WriteErrLine("halvoro: --channel tun is not supported yet; use --channel memory");
    return 2;
  }
  halvoro::ClientSession session;
  session.SetParams(params);
  session.Start();
  return halvoro::DriveTunnel(session, stopSignal);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"halvoro: VPN client. Drives the HVVPNInterface module of libVellicor.so headlessly."};
  app.require_subcommand(1);

  halvoro::TunnelParams params;
  std::string passwordFile;
  std::string channel = "memory";
  std::string tunName = "halvoro0";
  auto* up = app.add_subcommand("up", "Connect to a server and keep the tunnel up until SIGINT/SIGTERM");
  up->add_option("--host", params.host, "Server host name or address")->required();
  up->add_option("--port", params.port, "Server UDP port")->required();
  up->add_option("--mac", params.mac, "Device identifier (MAC address text); only its hash is sent")->required();
  up->add_option("--password-file", passwordFile,
                 "File holding the shared password (one trailing line end ignored); otherwise HALVORO_PASSWORD is used");
  up->add_option("--route", params.route, "Route address into the tunnel (0.0.0.0: all IPv4 traffic)")
      ->capture_default_str();
  up->add_option("--route-subnet", params.routeSubnet, "Route mask, e.g. 255.255.255.0")->capture_default_str();
  up->add_flag("--direct", params.direct, "Direct-only mode: no registration, no relay fallback");
  up->add_option("--channel", channel, "Channel backend")->check(CLI::IsMember({"memory", "tun"}))->capture_default_str();
  up->add_option("--tun-name", tunName, "TUN device name (with --channel tun)")->capture_default_str();

  bool relay = false;
  auto* demo = app.add_subcommand("demo", "Run the whole path against an in-process server on loopback");
  demo->add_flag("--relay", relay, "Keep the server's direct endpoint silent, to show the relay fallback");

  CLI11_PARSE(app, argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  try {
    if (*up) return RunUp(params, passwordFile, channel);
    return halvoro::RunDemo(relay, stopSignal);
  } catch (const platform::PlatformError& e) {
    platform::WriteErrLine("halvoro: " + e.messageUtf8());
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
  }
  return 1;
}
