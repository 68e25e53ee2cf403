// halvoro: the command-line VPN client. It drives the same native module as the app's user
// interface, through the same library, package provider and VPN platform.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "tools/halvoro/AlwaysOn.h"
#include "tools/halvoro/ClientControl.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ControlCommands.h"
#include "tools/halvoro/demo/DemoModule.h"
#include "tools/halvoro/TunChannel.h"
#include "tools/halvoro/TunnelDriver.h"
#include "tools/halvoro/UpOptions.h"
#include "tools/settings/SettingsFile.h"
#include "tools/halvoro/ui/UiModule.h"

namespace {

std::atomic<bool> stopSignal{false};

void OnSignal(int) { stopSignal.store(true); }

// Every usage error: one line on standard error, exit code 2.
int UsageError(const std::string& message) {
  platform::WriteErrLine(message);
  return 2;
}

// CLI11's own errors become one line and exit code 2 (help still exits 0). A first argument that
// is no command is named as such, not reported as a missing command.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  if (argc >= 2) {
    const std::string_view first = argv[1];
    if (first != "up" && first != "demo" && first != "ui" && first != "status" && first != "down" && first != "-h" &&
        first != "--help") {
      return UsageError("halvoro: unknown command \"" + std::string(first) +
                        "\" (commands: up, status, down, demo, ui; see halvoro --help)");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageError(std::string("halvoro: ") + e.what() + " (see halvoro --help)");
  }
  return std::nullopt;
}

// The commands keep what they do not know (allow_extras), so that the first unknown option is the
// one named, before any complaint about a missing one.
std::optional<std::string> LeftoverArgument(const CLI::App& command) {
  const auto left = command.remaining();
  if (left.empty()) return std::nullopt;
  const std::string first = left.front().substr(0, left.front().find('='));
  const std::string name = "halvoro " + command.get_name();
  const std::string what = !first.empty() && first[0] == '-' ? "unknown option" : "unexpected argument";
  return "halvoro: " + what + " \"" + first + "\" for " + name + " (see " + name + " --help)";
}

// The settings file of `up` (--config FILE) is read after the command line, whose options win. A
// file that others can read and that names the password file gets a warning line.
std::optional<int> ReadSettingsFile(halvoro::settings::CommandWithSettingsFile& command) {
  try {
    command.ReadSettingsFile();
  } catch (const CLI::ParseError& e) {
    return UsageError(std::string("halvoro: ") + e.what() + " (see halvoro " + command.get_name() + " --help)");
  }
  const CLI::Option* file = command.get_option_no_throw("--config");
  if (file != nullptr && file->count() > 0) {
    if (auto warning = halvoro::settings::SettingsFileWarning("halvoro", file->as<std::string>())) {
      platform::WriteErrLine(*warning);
    }
  }
  return std::nullopt;
}

int RunUp(halvoro::TunnelParams params, const std::string& passwordFile, const std::string& channel,
          const std::string& tunName, bool once, bool killSwitch) {
  // What the command line can check is checked before anything starts.
  if (auto error = halvoro::CheckUpFlags(params)) return UsageError(*error);
  // The password comes from a file or the environment, never from the command line.
  std::string error;
  auto password = halvoro::ReadUpPassword(passwordFile, error);
  if (!password) return UsageError(error);
  params.password = std::move(*password);
  if (auto unresolved = halvoro::CheckHost(params.host)) return UsageError(*unresolved);
  if (channel == "tun") halvoro::UseTunChannel(tunName);
  // The control socket (halvoro status / down) before anything starts: a second client of the
  // same name stops here.
  const std::string name = halvoro::ControlNameFor(channel, tunName);
  halvoro::TunnelIdentity identity;
  identity.name = identity.device = name;
  identity.server = params.host + ":" + params.port;
  identity.route = params.route + "/" + params.routeSubnet;
  halvoro::ClientControl control(identity, stopSignal);
  halvoro::ClientSession session;
  session.SetParams(params);
  const int exitCode =
      once ? halvoro::DriveTunnel(session, params, stopSignal, {}, &control.progress())
           : halvoro::RunAlwaysOn(session, params, stopSignal, &control.progress(),
                                  {.killSwitch = killSwitch, .tunChannel = channel == "tun"});
  control.Finish(exitCode);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"halvoro: VPN client. Drives the HVVPNInterface module of libVellicor.so headlessly."};
  app.require_subcommand(1);

  halvoro::TunnelParams params;
  std::string passwordFile;
  std::string channel = "memory";
  std::string tunName = "halvoro0";
  auto* up = static_cast<halvoro::settings::CommandWithSettingsFile*>(
      app.add_subcommand(std::make_shared<halvoro::settings::CommandWithSettingsFile>(
          "Connect to a server and keep the tunnel up until SIGINT/SIGTERM", "up")));
  // Required, but checked after the parse (see LeftoverArgument).
  up->add_option("--host", params.host, "Server host name or address (required)");
  up->add_option("--port", params.port, "Server UDP port, 1-65535 (required)");
  up->add_option("--mac", params.mac, "Device identifier (MAC address text); only its hash is sent (required)");
  up->add_option("--password-file", passwordFile,
                 "File holding the shared password (one trailing line end ignored); otherwise HALVORO_PASSWORD is used");
  up->add_option("--route", params.route, "Route address into the tunnel (0.0.0.0: all IPv4 traffic)")
      ->capture_default_str();
  up->add_option("--route-subnet", params.routeSubnet, "Route mask, e.g. 255.255.255.0")->capture_default_str();
  up->add_flag("--direct", params.direct, "Direct-only mode: no registration, no relay fallback");
  up->add_option("--channel", channel, "Channel backend")->check(CLI::IsMember({"memory", "tun"}))->capture_default_str();
  up->add_option("--tun-name", tunName, "TUN device name (with --channel tun)")->capture_default_str();
  bool once = false;
  bool noKillSwitch = false;
  up->add_flag("--once", once, "Do not start the tunnel again when it ends by itself (exit instead)");
  up->add_flag("--no-kill-switch", noKillSwitch,
               "Let routed traffic take the usual path while the tunnel is down (default: dropped)");
  halvoro::settings::AddSettingsFileOption(*up);

  bool relay = false;
  auto* demo = app.add_subcommand("demo", "Run the whole path against an in-process server on loopback");
  demo->add_flag("--relay", relay, "Keep the server's direct endpoint silent, to show the relay fallback");
  halvoro::ui::UiOptions uiOptions;
  auto* ui = app.add_subcommand("ui", "Serve a local web page that connects and disconnects the VPN (prints its URL)");
  ui->add_option("--listen", uiOptions.listen, "ADDRESS[:PORT] to serve on (port 0: any free port)")->capture_default_str();
  ui->add_flag("--allow-remote", uiOptions.allowRemote, "Allow a --listen address other machines can reach (plain HTTP)");
  ui->add_option("--channel", uiOptions.channel, "Channel backend")
      ->check(CLI::IsMember({"memory", "tun"}))
      ->capture_default_str();
  ui->add_option("--tun-name", uiOptions.tunName, "TUN device name (with --channel tun)")->capture_default_str();
  std::string controlName;
  bool statusJson = false;
  auto* status = app.add_subcommand("status", "Show a running client's tunnel: state, endpoints, traffic counters");
  status->add_option("NAME", controlName, "The client: its TUN device name, or \"memory\" (default: the one running)");
  status->add_flag("--json", statusJson, "Print one JSON object (its fields are listed in the README)");
  auto* down = app.add_subcommand("down", "Stop a running client as SIGINT does and wait until its stop has finished");
  down->add_option("NAME", controlName, "The client: its TUN device name, or \"memory\" (default: the one running)");
  up->allow_extras();
  demo->allow_extras();
  ui->allow_extras();

  if (auto refused = ParseCommandLine(app, argc, argv)) return *refused;
  if (*status) return halvoro::RunStatus(controlName, statusJson);
  if (*down) return halvoro::RunDown(controlName);
  auto* command = *up ? up : *ui ? ui : demo;
  if (auto leftover = LeftoverArgument(*command)) return UsageError(*leftover);
  if (*up) {
    if (auto refused = ReadSettingsFile(*up)) return *refused;
    for (const char* flag : {"--host", "--port", "--mac"}) {
      if (up->count(flag) == 0) return UsageError(std::string("halvoro: ") + flag + " is required (see halvoro up --help)");
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  try {
    if (*up) return RunUp(params, passwordFile, channel, tunName, once, !noKillSwitch);
    if (*ui) return halvoro::ui::LoadAndRunUi(uiOptions, stopSignal);
    return halvoro::LoadAndRunDemo(relay, stopSignal);
  } catch (const platform::PlatformError& e) {
    platform::WriteErrLine("halvoro: " + e.messageUtf8());
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
  }
  return 1;
}
