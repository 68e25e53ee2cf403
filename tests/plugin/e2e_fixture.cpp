/*
 * Runs the plug-in end to end inside a test: settings become the XML a channel carries, a connect
 * trigger drives the service against a reference server, and status reports collect in a
 * mutex-guarded list that tests wait on. The server has to run before a connect that leaves the
 * port empty, because the port is then read from it. The status callback and the stop flag live
 * outside the fixture, so both are reset before and after each test.
 */
#include "tests/plugin/e2e_fixture.h"

#include <thread>

#include "Vellicor/plugin/StatusLink.h"
#include "Vellicor/module/SettingsDocument.h"
#include "platform/vpn/VpnManagementTesting.h"
#include "platform/vpn/VpnTriggerDetails.h"

namespace e2e {

using platform::vpn::VpnTriggerDetails;
using platform::vpn::VpnTriggerKind;

std::u16string SettingsXml(const Settings& s) {
  Vellicor::TunnelSettings settings;
  settings.hostname = s.host;
  settings.port = s.port;
  settings.password = s.password;
  settings.route = s.route;
  settings.routeSubnet = s.routeSubnet;
  settings.direct = s.direct;
  settings.macAddress = kMac;
  return Vellicor::BuildSettingsDocument(settings).GetXml();
}

void PluginEndToEnd::SetUp() {
  platform::vpn::ResetVpnPlatform();
  Vellicor::stopRequested.store(0);
  Vellicor::SetStatusCallback([this](auto status, auto mac, auto type) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back({status, mac, type});
    }
    // Notified after the lock is released, so a woken waiter does not block at once on the mutex.
    reported_.notify_all();
  });
  service = std::make_shared<Vellicor::HVVPNService>(clock);
}

void PluginEndToEnd::TearDown() {
  // Disconnect comes first, while the callback and the server are still in place to take part in
  // it.
  if (channel && service) service->Disconnect(channel);
  if (channel) channel->Stop();
  // The callback captures this fixture, so it must be gone before the fixture is destroyed.
  Vellicor::SetStatusCallback({});
  Vellicor::stopRequested.store(0);
  if (server) server->Stop();
  platform::vpn::ResetVpnPlatform();
}

void PluginEndToEnd::StartServer(bool silentDirect, std::chrono::milliseconds keepAlive, bool offerDirect) {
  halvoro::server::ServerConfig config;
  config.port = 0;
  if (offerDirect) config.directPort = 0;
  config.silentDirect = silentDirect;
  config.keepAliveInterval = keepAlive;
  config.echo = true;
  config.password = kPassword;
  server = std::make_unique<halvoro::server::ReferenceServer>(std::move(config));
  server->Start();
}

Settings PluginEndToEnd::WithServerPort(Settings settings) const {
  if (settings.port.empty() && server) settings.port = platform::FromUtf8(std::to_string(server->Port()));
  return settings;
}

platform::HRESULT PluginEndToEnd::Connect(const std::u16string& customField,
                                          std::shared_ptr<platform::vpn::ChannelBackend> channelBackend) {
  // Replaced on every connect, even when the caller passes its own backend; the channel then does
  // not use this one.
  backend = std::make_shared<platform::vpn::MemoryChannelBackend>();
  channel = platform::vpn::VpnChannel::Create(customField, channelBackend ? channelBackend : backend);
  platform::vpn::VpnChannel::ProcessEventAsync(service, std::make_shared<VpnTriggerDetails>(VpnTriggerKind::Connect, channel));
  const auto record = channel->Record();
  // As the platform does after a failed connect: the channel is torn down (and lets the plug-in go).
  if (record.connectResult != platform::S_OK || !record.terminations.empty()) channel->Stop();
  return record.connectResult.value_or(platform::E_UNEXPECTED);
}

bool PluginEndToEnd::WaitForReport(const std::u16string& status, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The whole history is searched, so a report that arrived before this call, even from an earlier
  // connect, satisfies the wait immediately.
  return reported_.wait_for(lock, timeout, [&] {
    for (const auto& r : reports_) {
      if (r.status == status) return true;
    }
    return false;
  });
}

bool PluginEndToEnd::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<Report> PluginEndToEnd::Reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace e2e
