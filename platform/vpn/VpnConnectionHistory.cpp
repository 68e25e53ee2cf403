#include "platform/vpn/VpnConnectionHistory.h"

#include "platform/vpn/VpnProfileStore.h"

namespace platform::vpn {

ProfileConnectionHistory ConnectionHistoryOf(std::u16string_view profileName) {
  VpnProfileStore& store = VpnProfileStore::Instance();
  ProfileConnectionHistory history;
  // The operations are recorded in the order they began: everything after the latest connect of
  // the profile belongs to that connect.
  for (const ProfileOperationRecord& record : store.Records()) {
    if (record.profileName != profileName) continue;
    if (record.operation == ProfileOperation::ConnectProfile) {
      history.connectBegun = true;
      history.connectResult = record.result;
      history.connectError = record.error;
      history.disconnectsCompleted = 0;
    } else if (record.operation == ProfileOperation::DisconnectProfile && history.connectBegun &&
               (record.result || record.error)) {
      ++history.disconnectsCompleted;
    }
  }
  if (history.connectBegun) {
    if (auto channel = store.LatestChannel(profileName)) history.channel = channel->Record();
  }
  return history;
}

}  // namespace platform::vpn
