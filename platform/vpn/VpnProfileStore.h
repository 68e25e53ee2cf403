#pragma once
// The process-wide store behind VpnManagementAgent: the app's profiles in submission order, the
// channel each one is using, the outcomes injected by tests and the record of operations.
// Every member takes the store's lock for a short, self-contained step; the agent never holds it
// while the background task or the plug-in runs.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <exception>
#include <variant>
#include <vector>

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/IVpnProfile.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnManagementErrorStatus.h"
#include "platform/vpn/VpnManagementTesting.h"

namespace platform::vpn {

class VpnProfileStore {
 public:
  using Outcome = std::variant<VpnManagementErrorStatus, std::exception_ptr>;  // a status, or the failure get() raises

  static VpnProfileStore& Instance();

  // Profiles.
  std::vector<std::shared_ptr<IVpnProfile>> CopyProfiles() const;
  void Upsert(const std::shared_ptr<IVpnProfile>& profile);
  bool Contains(std::u16string_view name) const;
  bool Erase(std::u16string_view name);  // false when there was none

  // Connecting. BeginConnect claims the profile for a new connection and gives its custom
  // configuration, or the status that refuses the connect. AttachChannel records the channel of
  // the claim; EndConnect releases the claim and keeps the channel when `running`; it returns
  // false when the channel is not kept (the profile was deleted or disconnected meanwhile).
  struct ConnectClaim {
    VpnManagementErrorStatus status = VpnManagementErrorStatus::Ok;
    hstring customConfiguration;
  };
  ConnectClaim BeginConnect(std::u16string_view name);
  void AttachChannel(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel);
  bool EndConnect(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel, bool running);

  // Disconnecting. ClaimDisconnect gives the running channel to disconnect (null when there is
  // none, or one is already being disconnected) or CannotFindProfile; EndDisconnect lets go of it.
  struct DisconnectClaim {
    VpnManagementErrorStatus status = VpnManagementErrorStatus::Ok;
    std::shared_ptr<VpnChannel> channel;
  };
  DisconnectClaim ClaimDisconnect(std::u16string_view name);
  void EndDisconnect(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel);

  std::shared_ptr<VpnChannel> ChannelInUse(std::u16string_view name) const;
  // The channel of the profile's latest connect (none until that connect has made one), kept
  // after it stopped and after the profile was deleted, so that what happened to it can still be
  // read.
  std::shared_ptr<VpnChannel> LatestChannel(std::u16string_view name) const;

  // Test hooks.
  void Inject(ProfileOperation operation, Outcome outcome);
  std::optional<Outcome> TakeInjected(ProfileOperation operation);
  // Records a call; the returned id completes its entry later (ids survive a Clear).
  std::uint64_t BeginRecord(ProfileOperation operation, hstring profileName);
  void CompleteRecord(std::uint64_t id, VpnManagementErrorStatus status);
  void FailRecord(std::uint64_t id, HRESULT code);
  std::vector<ProfileOperationRecord> Records() const;
  // Empties everything and hands back the channels it held, for the caller to stop.
  std::vector<std::shared_ptr<VpnChannel>> Clear();

 private:
  struct Entry {
    std::shared_ptr<IVpnProfile> profile;
    std::shared_ptr<VpnChannel> channel;
    bool connecting = false;
    bool disconnecting = false;
  };
  Entry* Find(std::u16string_view name);
  const Entry* Find(std::u16string_view name) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::map<hstring, std::shared_ptr<VpnChannel>, std::less<>> latestChannels_;
  std::map<ProfileOperation, std::deque<Outcome>> injected_;
  struct NumberedRecord {
    std::uint64_t id;
    ProfileOperationRecord record;
  };
  ProfileOperationRecord* FindRecord(std::uint64_t id);

  std::vector<NumberedRecord> records_;
  std::uint64_t nextRecordId_ = 1;
};

}  // namespace platform::vpn
