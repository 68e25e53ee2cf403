// halvoro: the command-line VPN client. It drives the same native module as the app's user
// interface, through the same library, package provider and VPN platform.
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/NameServerSetting.h"
#include "platform/linux/TunChannelBackend.h"
#include "platform/vpn/VpnConnectionHistory.h"
#include "tools/halvoro/AlwaysOn.h"
#include "tools/halvoro/ClientControl.h"
#include "tools/halvoro/ClientOutput.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ControlCommands.h"
#include "tools/halvoro/PlugInLibrary.h"
#include "tools/halvoro/TunChannel.h"
#include "tools/halvoro/TunnelDriver.h"
#include "tools/halvoro/TunnelOutcome.h"
#include "tools/halvoro/UpOptions.h"
#include "tools/halvoro/demo/DemoModule.h"
#include "tools/halvoro/ui/UiModule.h"
#include "tools/settings/SettingsFile.h"

namespace {

std::atomic<bool> stopSignal{false};

void OnSignal(int) { stopSignal.store(true); }

// Every usage error: one line on standard error, exit code 2.
int UsageError(const std::string& message) {
  halvoro::WriteErrorLine(message);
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
      halvoro::WriteWarningLine(*warning);
    }
  }
  return std::nullopt;
}

// What `up` was given besides the tunnel's parameters.
struct UpChoices {
  std::string name;          // NAME: its settings, password file, TUN device and control socket
  std::string passwordFile;  // --password-file
  std::string channel = "tun";
  std::string tunName = platform::vpn::TunChannelBackend::kDefaultInterfaceName;
  std::string dns = "auto";
  std::string mtu = std::to_string(halvoro::kDefaultMtu);  // --mtu, checked before the start
  bool once = false;          // --once: exit when the tunnel ends by itself
  bool noKillSwitch = false;  // --no-kill-switch
  bool mssClamp = true;       // --mss-clamp / --no-mss-clamp
};

constexpr char16_t kProfileName[] = u"HVVPN";  // the profile the module installs

const char kMemoryChannelNotice[] =
    "halvoro: memory channel: packets stay inside this process, nothing reaches the system's network (for tests "
    "and demos; the default is --channel tun)";

int RunUp(halvoro::TunnelParams params, const UpChoices& choices) {
  // What the command line can check is checked before anything starts.
  if (auto error = halvoro::CheckUpFlags(params)) return UsageError(*error);
  if (auto error = halvoro::CheckMtu(choices.mtu)) return UsageError(*error);
  std::string error;
  const auto dns = platform::vpn::ParseNameServerSetting(choices.dns, error);
  if (!dns) return UsageError("halvoro: --" + error);
  // The password comes from a file or the environment, never from the command line.
  auto password = halvoro::ReadUpPassword(choices.passwordFile, error,
                                          choices.name.empty() ? std::string() : halvoro::PasswordFileOf(choices.name));
  if (!password) return UsageError(error);
  params.password = std::move(*password);
  if (auto unresolved = halvoro::CheckHost(params.host)) return UsageError(*unresolved);
  if (choices.channel == "tun") {
    halvoro::UseTunChannel(choices.tunName, *dns, halvoro::ParseMtu(choices.mtu));
  } else {
    halvoro::WriteStatusLine(kMemoryChannelNotice);
  }
  // The control socket (halvoro status / down) before anything starts: a second client of the
  // same name stops here.
  const std::string name =
      !choices.name.empty() ? choices.name : halvoro::ControlNameFor(choices.channel, choices.tunName);
  halvoro::TunnelIdentity identity;
  identity.name = name;
  identity.device = choices.channel == "tun" ? choices.tunName : "memory";
  identity.server = params.host + ":" + params.port;
  identity.route = params.route + "/" + params.routeSubnet;
  halvoro::ClientControl control(identity, stopSignal);
  halvoro::ClientSession session;
  // The library is loaded now (the session activated its package provider); the clamp is on
  // unless turned off here, before the first tunnel.
  if (!choices.mssClamp && !halvoro::SetPlugInTcpMssClamp(false)) {
    halvoro::WriteErrorLine("halvoro: the plug-in library has no MSS clamp switch, so --no-mss-clamp cannot apply");
    control.Finish(1);
    return 1;
  }
  session.SetParams(params);
  int exitCode =
      choices.once ? halvoro::DriveTunnel(session, params, stopSignal, {}, &control.progress())
                   : halvoro::RunAlwaysOn(session, params, stopSignal, &control.progress(),
                                          {.killSwitch = !choices.noKillSwitch, .tunChannel = choices.channel == "tun"});
  if (exitCode == 1 && halvoro::LocalPortInUse(platform::vpn::ConnectionHistoryOf(kProfileName))) {
    exitCode = halvoro::kPortInUseExitCode;
  }
  control.Finish(exitCode);
  return exitCode;
}

// `up NAME`: NAME's settings file unless --config names another, and NAME as the TUN device.
std::optional<int> ApplyClientName(halvoro::settings::CommandWithSettingsFile& up, UpChoices& choices) {
  if (auto refused = halvoro::CheckClientName(choices.name)) return UsageError(*refused);
  if (up.count("--tun-name") > 0 && choices.tunName != choices.name) {
    return UsageError("halvoro: --tun-name cannot differ from NAME: halvoro up " + choices.name + " runs the TUN device \"" +
                      choices.name + "\"");
  }
  choices.tunName = choices.name;
  CLI::Option* config = up.get_option_no_throw("--config");
  if (config != nullptr && config->count() == 0) config->add_result(halvoro::SettingsFileOf(choices.name));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread: glibc gives each thread that allocates an arena of its own, and
  // malloc_trim cannot shorten those (only free pages inside them go back), so the data path's
  // threads left a few hundred KiB resident after a load. The data path takes its buffers from
  // pools, so the one lock costs it nothing measurable (docs/performance.md).
  mallopt(M_ARENA_MAX, 1);
  CLI::App app{"halvoro: VPN client. Drives the HVVPNInterface module of libVellicor.so headlessly."};
  app.require_subcommand(1);

  halvoro::TunnelParams params;
  UpChoices choices;
  bool verbose = false;
  auto* up = static_cast<halvoro::settings::CommandWithSettingsFile*>(
      app.add_subcommand(std::make_shared<halvoro::settings::CommandWithSettingsFile>(
          "Connect to a server and keep the tunnel up until SIGINT/SIGTERM", "up")));
  up->add_option("NAME", choices.name,
                 "Client name: settings from /etc/halvoro/NAME.conf, password from /etc/halvoro/NAME.password (when "
                 "no other is given), TUN device NAME");
  // Required, but checked after the parse (see LeftoverArgument).
  up->add_option("--host", params.host, "Server host name or address (required)");
  up->add_option("--port", params.port, "Server UDP port, 1-65535 (required)");
  up->add_option("--mac", params.mac, "Device identifier (MAC address text); only its hash is sent (required)");
  up->add_option("--password-file", choices.passwordFile,
                 "File holding the shared password (one trailing line end ignored); otherwise NAME.password (with NAME, "
                 "when it exists), else HALVORO_PASSWORD");
  up->add_option("--route", params.route, "Route address into the tunnel (0.0.0.0: all IPv4 traffic)")
      ->capture_default_str();
  up->add_option("--route-subnet", params.routeSubnet, "Route mask, e.g. 255.255.255.0")->capture_default_str();
  up->add_flag("--direct", params.direct, "Direct-only mode: no registration, no relay fallback");
  up->add_option("--channel", choices.channel,
                 "Channel backend: tun (a TUN device; root or CAP_NET_ADMIN), or memory (packets stay inside the "
                 "process: tests and demos)")
      ->check(CLI::IsMember({"memory", "tun"}))
      ->capture_default_str();
  up->add_option("--tun-name", choices.tunName, "TUN device name (with --channel tun; NAME when given)")->capture_default_str();
  up->add_option("--dns", choices.dns,
                 "Name servers: auto (the tunnel's, only when it takes the default route), off, or ADDR[,ADDR...]")
      ->capture_default_str();
  up->add_option("--mtu", choices.mtu,
                 "MTU of the TUN device, 576-1500 (1260: every packet fits one datagram, UDP and ICMP too; TCP does by the MSS clamp)")
      ->capture_default_str();
  up->add_flag("-v,--verbose", verbose, "Also print the protocol's console lines (as HALVORO_DEBUG=1 does)");
  up->add_flag("--once", choices.once, "Do not start the tunnel again when it ends by itself (exit instead)");
  up->add_flag("--no-kill-switch", choices.noKillSwitch,
               "Let routed traffic take the usual path while the tunnel is down (default: dropped)");
  up->add_flag("--mss-clamp,!--no-mss-clamp", choices.mssClamp,
               "Lower the MSS of TCP connections through the tunnel so that each packet fits one datagram "
               "(default: on; --no-mss-clamp turns it off)");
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
  status->add_option("NAME", controlName, "The client: its NAME (TUN device name), or \"memory\" (default: every running client)");
  status->add_flag("--json", statusJson,
                   "Print JSON: one object for NAME, an array of them without (fields listed in the man page, STATUS FIELDS)");
  auto* down = app.add_subcommand("down", "Stop a running client as SIGINT does and wait until its stop has finished");
  down->add_option("NAME", controlName, "The client: its TUN device name, or \"memory\" (default: the one running)");
  up->allow_extras();
  demo->allow_extras();
  ui->allow_extras();

  if (auto refused = ParseCommandLine(app, argc, argv)) return *refused;
  if (*status) return halvoro::RunStatus(controlName, statusJson);
  if (*down) return halvoro::RunDown(controlName);
  auto* command = *up ? up : *ui ? ui : demo;
  if (*up) {
    // From here on `up` writes as the policy says (journal priorities, the protocol's lines).
    halvoro::RouteOutput(halvoro::OutputPolicyFromEnvironment(verbose));
  }
  if (auto leftover = LeftoverArgument(*command)) return UsageError(*leftover);
  if (*up) {
    if (!choices.name.empty()) {
      if (auto refused = ApplyClientName(*up, choices)) return *refused;
    }
    if (auto refused = ReadSettingsFile(*up)) return *refused;
    // A settings file may name a device too; NAME stays the one it runs.
    if (!choices.name.empty() && choices.tunName != choices.name) {
      return UsageError("halvoro: tun-name cannot differ from NAME (\"" + choices.name + "\")");
    }
    if (verbose) halvoro::ShowOtherLines();
    for (const char* flag : {"--host", "--port", "--mac"}) {
      if (up->count(flag) == 0) return UsageError(std::string("halvoro: ") + flag + " is required (see halvoro up --help)");
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  try {
    if (*up) return RunUp(params, choices);
    if (*ui) return halvoro::ui::LoadAndRunUi(uiOptions, stopSignal);
    return halvoro::LoadAndRunDemo(relay, stopSignal);
  } catch (const platform::PlatformError& e) {
    halvoro::WriteErrorLine("halvoro: " + e.messageUtf8());
  } catch (const std::exception& e) {
    halvoro::WriteErrorLine(std::string("halvoro: ") + e.what());
  }
  return 1;
}
