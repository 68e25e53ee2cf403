/*
 * Carries out profile requests against the one profile store of the process. Each request first
 * opens a record in the store, then either takes a queued injected outcome or does the real work,
 * and closes the record with a status or an error. Connecting runs on a worker thread; the other
 * requests are finished by the time their operation is returned. Connect and disconnect claim the
 * profile in the store, run the plug-in through the background task and then report the end to the
 * store.
 */
#include "platform/vpn/VpnManagementAgent.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/VpnBackgroundTaskRunner.h"
#include "platform/vpn/VpnProfileStore.h"

namespace platform::vpn {
namespace {

using Status = VpnManagementErrorStatus;
using StatusOperation = IAsyncOperation<Status>;

VpnProfileStore& Store() { return VpnProfileStore::Instance(); }

Status DisconnectByName(const hstring& name) {
  auto claim = Store().ClaimDisconnect(name);
  // An Ok claim without a channel has nothing to tear down: Ok is returned and the plug-in is not
  // called.
  if (claim.status != Status::Ok || !claim.channel) return claim.status;
  RunVpnBackgroundTask(VpnTriggerKind::Disconnect, claim.channel);
  // Whatever the plug-in did, the platform tears the channel down after a disconnect, so its
  // socket and backend are released.
  claim.channel->Stop();
  Store().EndDisconnect(name, claim.channel);
  return Status::Ok;
}

Status ConnectByName(const hstring& name) {
  auto claim = Store().BeginConnect(name);
  if (claim.status != Status::Ok) return claim.status;
  std::shared_ptr<VpnChannel> channel;
  bool running = false;
  try {
    channel = VpnChannel::Create(claim.customConfiguration, CreateChannelBackend());
    // Attached before the task runs, so the store already knows the channel while the plug-in is
    // inside Connect.
    Store().AttachChannel(name, channel);
    if (RunVpnBackgroundTask(VpnTriggerKind::Connect, channel)) {
      ChannelRecord record = channel->Record();
      // The task returning true only says that Run ended without an error, so the channel's record
      // decides. A plug-in that returns S_OK but has called TerminateConnection leaves one
      // termination, and the connect counts as failed.
      running = record.connectResult == S_OK && record.started && !record.stopped && record.terminations.empty();
    }
  } catch (...) {
    OutputDebugStringUtf8("VPN platform: connecting the profile failed: " + MessageFromCaughtException() + "\n");
  }
  // Reached after an exception too, then with running false and perhaps a null channel, so that a
  // begun connect is ended in the store on either path.
  if (Store().EndConnect(name, channel, running)) return Status::Ok;
  // A failed connect leaves nothing behind: the channel's socket and backend are released.
  if (channel) channel->Stop();
  return Status::Other;
}

Status UpdateProfile(const std::shared_ptr<IVpnProfile>& profile) {
  Store().Upsert(profile);
  return Status::Ok;
}

Status DeleteProfile(const hstring& name) {
  if (!Store().Contains(name)) return Status::CannotFindProfile;
  // The status is ignored, so a refused disconnect does not keep the profile. This direct call
  // opens no DisconnectProfile record, so ConnectionHistoryOf does not count it.
  DisconnectByName(name);
  return Store().Erase(name) ? Status::Ok : Status::CannotFindProfile;
}

// The result code an injected failure is recorded with.
HRESULT ResultOf(const std::exception_ptr& error) noexcept {
  try {
    // Rethrown because ResultFromCaughtException works on the exception being handled.
    std::rethrow_exception(error);
  } catch (...) {
    return ResultFromCaughtException();
  }
}

// Records the call, then completes it with an injected outcome when one is queued, otherwise
// with the result of `work` (on a new worker thread when `onWorker`).
StatusOperation RunProfileOperation(ProfileOperation operation, const std::shared_ptr<IVpnProfile>& profile,
                                    std::function<Status()> work, bool onWorker) {
  const hstring name = profile ? profile->ProfileName() : hstring();
  // Recorded on the calling thread, before a worker exists, so records stand in the order of the
  // calls; ConnectionHistoryOf relies on that order. A null profile is recorded under an empty
  // name.
  const std::uint64_t id = Store().BeginRecord(operation, name);
  if (auto injected = Store().TakeInjected(operation)) {
    if (const auto* status = std::get_if<Status>(&*injected)) {
      Store().CompleteRecord(id, *status);
      return StatusOperation::FromValue(*status);
    }
    const auto& error = std::get<std::exception_ptr>(*injected);
    Store().FailRecord(id, ResultOf(error));
    return StatusOperation::FromError(error);
  }
  auto body = [id, profile, work = std::move(work)]() -> Status {
    try {
      // Must come before work, whose callbacks use the profile unchecked. Raised in here, the
      // error is also recorded.
      if (!profile) throw PlatformError(E_INVALIDARG, "The profile is null.");
      Status status = work();
      Store().CompleteRecord(id, status);
      return status;
    } catch (...) {
      Store().FailRecord(id, ResultFromCaughtException());
      throw;
    }
  };
  if (onWorker) return StatusOperation::Run(std::move(body));
  // An error from inline work reaches the caller through the operation, as it would from a worker,
  // not as an exception from this call.
  try {
    return StatusOperation::FromValue(body());
  } catch (...) {
    return StatusOperation::FromError(std::current_exception());
  }
}

}  // namespace

IAsyncOperation<std::vector<std::shared_ptr<IVpnProfile>>> VpnManagementAgent::GetProfilesAsync() {
  using ListOperation = IAsyncOperation<std::vector<std::shared_ptr<IVpnProfile>>>;
  const std::uint64_t id = Store().BeginRecord(ProfileOperation::GetProfiles, {});
  if (auto injected = Store().TakeInjected(ProfileOperation::GetProfiles)) {
    // Only errors are injected for this operation (see InjectNextProfileResult).
    const auto& error = std::get<std::exception_ptr>(*injected);
    Store().FailRecord(id, ResultOf(error));
    return ListOperation::FromError(error);
  }
  auto profiles = Store().CopyProfiles();
  Store().CompleteRecord(id, Status::Ok);
  return ListOperation::FromValue(std::move(profiles));
}

IAsyncOperation<VpnManagementErrorStatus> VpnManagementAgent::UpdateProfileFromObjectAsync(
    std::shared_ptr<IVpnProfile> profile) {
  return RunProfileOperation(ProfileOperation::UpdateProfile, profile, [profile] { return UpdateProfile(profile); }, false);
}

IAsyncOperation<VpnManagementErrorStatus> VpnManagementAgent::DeleteProfileAsync(std::shared_ptr<IVpnProfile> profile) {
  return RunProfileOperation(
      ProfileOperation::DeleteProfile, profile, [profile] { return DeleteProfile(profile->ProfileName()); }, false);
}

IAsyncOperation<VpnManagementErrorStatus> VpnManagementAgent::ConnectProfileAsync(std::shared_ptr<IVpnProfile> profile) {
  return RunProfileOperation(
      ProfileOperation::ConnectProfile, profile, [profile] { return ConnectByName(profile->ProfileName()); }, true);
}

IAsyncOperation<VpnManagementErrorStatus> VpnManagementAgent::DisconnectProfileAsync(
    std::shared_ptr<IVpnProfile> profile) {
  // The plug-in's Disconnect and the channel's Stop run on the calling thread, which is blocked
  // until both are done.
  return RunProfileOperation(
      ProfileOperation::DisconnectProfile, profile, [profile] { return DisconnectByName(profile->ProfileName()); },
      false);
}

}  // namespace platform::vpn
