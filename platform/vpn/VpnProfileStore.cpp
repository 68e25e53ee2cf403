/*
 * Keeps the profiles, their channels, the injected outcomes and the operation record under one
 * mutex. A connect passes through BeginConnect, AttachChannel and EndConnect, a disconnect through
 * ClaimDisconnect and EndDisconnect; each step locks on its own, and flags in the entry hold the
 * claim in between. Since an entry may be erased between two steps, each step looks it up again by
 * name, and the two End steps also compare the channel. Find and FindRecord take no lock and rely
 * on the caller holding it.
 */
#include "platform/vpn/VpnProfileStore.h"

#include <algorithm>

#include "platform/vpn/VpnPlugInProfile.h"

namespace platform::vpn {
namespace {

// The store keeps its own copy of a plug-in profile, so that later changes to the caller's
// object do not reach it, and hands out copies. Other profile kinds are kept as given.
std::shared_ptr<IVpnProfile> Copy(const std::shared_ptr<IVpnProfile>& profile) {
  if (auto plugIn = std::dynamic_pointer_cast<VpnPlugInProfile>(profile)) {
    return std::make_shared<VpnPlugInProfile>(*plugIn);
  }
  return profile;
}

}  // namespace

VpnProfileStore& VpnProfileStore::Instance() {
  // Never destroyed: detached plug-in threads (watchdogs) may still list or disconnect profiles
  // while the process exits.
  static VpnProfileStore* store = new VpnProfileStore;
  return *store;
}

VpnProfileStore::Entry* VpnProfileStore::Find(std::u16string_view name) {
  // The returned pointer into entries_ is valid only while the caller holds the mutex and adds or
  // removes no entry. Locking here would deadlock, as the mutex is not recursive.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.profile->ProfileName() == name; });
  return it == entries_.end() ? nullptr : &*it;
}

const VpnProfileStore::Entry* VpnProfileStore::Find(std::u16string_view name) const {
  return const_cast<VpnProfileStore*>(this)->Find(name);
}

std::vector<std::shared_ptr<IVpnProfile>> VpnProfileStore::CopyProfiles() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<IVpnProfile>> profiles;
  for (const auto& entry : entries_) profiles.push_back(Copy(entry.profile));
  return profiles;
}

void VpnProfileStore::Upsert(const std::shared_ptr<IVpnProfile>& profile) {
  auto copy = Copy(profile);
  std::lock_guard lock(mutex_);
  if (Entry* entry = Find(copy->ProfileName())) {
    // Only the profile is replaced, so a channel in use and its claim flags outlive an update.
    entry->profile = std::move(copy);
  } else {
    entries_.push_back(Entry{std::move(copy), nullptr});
  }
}

bool VpnProfileStore::Contains(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  return Find(name) != nullptr;
}

bool VpnProfileStore::Erase(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.profile->ProfileName() == name; });
  if (it == entries_.end()) return false;
  // The entry's reference to its channel goes without a Stop; a connect still under way then finds
  // no entry in EndConnect and gets false.
  entries_.erase(it);
  return true;
}

VpnProfileStore::ConnectClaim VpnProfileStore::BeginConnect(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(name);
  if (!entry) return {VpnManagementErrorStatus::CannotFindProfile, {}};
  // The flag covers the time before a channel is attached, the second test the time after it. A
  // channel that has stopped does not block a new connect.
  if (entry->connecting || (entry->channel && !entry->channel->Record().stopped)) {
    return {VpnManagementErrorStatus::AlreadyConnected, {}};
  }
  auto plugInProfile = std::dynamic_pointer_cast<VpnPlugInProfile>(entry->profile);
  if (!plugInProfile) return {VpnManagementErrorStatus::Other, {}};
  entry->connecting = true;
  entry->channel.reset();
  return {VpnManagementErrorStatus::Ok, plugInProfile->CustomConfiguration()};
}

void VpnProfileStore::AttachChannel(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel) {
  std::lock_guard lock(mutex_);
  latestChannels_.insert_or_assign(hstring(name), channel);
  // A profile deleted and added again since BeginConnect has a new entry with connecting false, so
  // it does not receive this channel, though latestChannels_ does.
  if (Entry* entry = Find(name); entry && entry->connecting) entry->channel = channel;
}

bool VpnProfileStore::EndConnect(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel, bool running) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(name);
  if (!entry) return false;
  entry->connecting = false;
  // A disconnect that finished meanwhile has reset the entry's channel to null, so the comparison
  // fails and the caller learns that its connection was not kept.
  if (entry->channel != channel) return false;
  if (!running) entry->channel.reset();
  return running;
}

VpnProfileStore::DisconnectClaim VpnProfileStore::ClaimDisconnect(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(name);
  if (!entry) return {VpnManagementErrorStatus::CannotFindProfile, nullptr};
  // A channel that is attached but not running is not handed out either; the answer is still Ok,
  // with nothing to disconnect.
  if (!entry->channel || entry->disconnecting || !entry->channel->IsRunning()) return {VpnManagementErrorStatus::Ok, nullptr};
  entry->disconnecting = true;
  return {VpnManagementErrorStatus::Ok, entry->channel};
}

void VpnProfileStore::EndDisconnect(std::u16string_view name, const std::shared_ptr<VpnChannel>& channel) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(name);
  if (!entry || entry->channel != channel) return;
  entry->disconnecting = false;
  entry->channel.reset();
}

std::shared_ptr<VpnChannel> VpnProfileStore::ChannelInUse(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = Find(name);
  if (!entry || !entry->channel || entry->channel->Record().stopped) return nullptr;
  return entry->channel;
}

std::shared_ptr<VpnChannel> VpnProfileStore::LatestChannel(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = latestChannels_.find(name);
  return it == latestChannels_.end() ? nullptr : it->second;
}

void VpnProfileStore::Inject(ProfileOperation operation, Outcome outcome) {
  std::lock_guard lock(mutex_);
  injected_[operation].push_back(std::move(outcome));
}

std::optional<VpnProfileStore::Outcome> VpnProfileStore::TakeInjected(ProfileOperation operation) {
  std::lock_guard lock(mutex_);
  auto it = injected_.find(operation);
  // A drained queue stays in the map, hence the second test: after two injected outcomes, the
  // third call finds an empty queue and gets nullopt.
  if (it == injected_.end() || it->second.empty()) return std::nullopt;
  Outcome outcome = std::move(it->second.front());
  it->second.pop_front();
  return outcome;
}

std::uint64_t VpnProfileStore::BeginRecord(ProfileOperation operation, hstring profileName) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextRecordId_++;
  // A new connect has made no channel yet; the one attached from now on is its own.
  if (operation == ProfileOperation::ConnectProfile) latestChannels_.erase(profileName);
  records_.push_back({id, {operation, std::move(profileName), std::nullopt, std::nullopt}});
  return id;
}

ProfileOperationRecord* VpnProfileStore::FindRecord(std::uint64_t id) {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->id == id) return &it->record;
  }
  // Reached for a record dropped by Clear. As Clear leaves nextRecordId_ alone, a late completion
  // cannot hit a newer record: with ids 1 to 3 cleared, the next is 4, and completing 2 finds
  // nothing.
  return nullptr;
}

void VpnProfileStore::CompleteRecord(std::uint64_t id, VpnManagementErrorStatus status) {
  std::lock_guard lock(mutex_);
  if (auto* record = FindRecord(id)) record->result = status;
}

void VpnProfileStore::FailRecord(std::uint64_t id, HRESULT code) {
  std::lock_guard lock(mutex_);
  if (auto* record = FindRecord(id)) record->error = code;
}

std::vector<ProfileOperationRecord> VpnProfileStore::Records() const {
  std::lock_guard lock(mutex_);
  std::vector<ProfileOperationRecord> records;
  for (const auto& numbered : records_) records.push_back(numbered.record);
  return records;
}

std::vector<std::shared_ptr<VpnChannel>> VpnProfileStore::Clear() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<VpnChannel>> channels;
  for (auto& entry : entries_) {
    if (entry.channel) channels.push_back(std::move(entry.channel));
  }
  entries_.clear();
  // A channel held by both an entry and this map is listed twice, so the caller may stop it twice.
  for (auto& [name, channel] : latestChannels_) channels.push_back(std::move(channel));
  latestChannels_.clear();
  injected_.clear();
  records_.clear();
  return channels;
}

}  // namespace platform::vpn
