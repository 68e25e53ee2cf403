/*
 * Resolves a type name in three steps: the weak cache, the constant table, then the other
 * libraries' providers when the table has no row or just a non-local stub. Members come from the
 * table alone and are cached once built. One mutex guards all the shared state, and it is held
 * only for short reads and writes of that state, never while types are created or other providers
 * are called.
 */
#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"

#include "HalvoroWindows/metadata/TypeTables.h"
#include "HalvoroWindows/metadata/XamlMember.h"
#include "HalvoroWindows/metadata/XamlSystemBaseType.h"
#include "HalvoroWindows/metadata/XamlUserType.h"
#include "platform/foundation/Activation.h"

namespace HalvoroWindows {

// The cache and table are searched by name alone; the full TypeName, with its kind, goes to the
// other providers.
std::shared_ptr<xaml::IXamlType> XamlTypeInfoProvider::GetXamlTypeByType(const xaml::TypeName& type) {
  return Lookup(type.Name, [&type](xaml::IXamlMetadataProvider& other) { return other.GetXamlType(type); });
}

std::shared_ptr<xaml::IXamlType> XamlTypeInfoProvider::GetXamlTypeByName(std::u16string_view typeName) {
  return Lookup(typeName, [typeName](xaml::IXamlMetadataProvider& other) { return other.GetXamlType(typeName); });
}

template <class AskOther>
std::shared_ptr<xaml::IXamlType> XamlTypeInfoProvider::Lookup(std::u16string_view name, const AskOther& askOther) {
  if (name.empty()) return nullptr;
  {
    // This lock has to end before the steps below, because OtherProviders takes the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (auto cached = types_.find(name); cached != types_.end()) {
      if (auto type = cached->second.lock()) return type;
    }
  }

  auto type = CreateXamlType(name);
  auto userType = std::dynamic_pointer_cast<XamlUserType>(type);
  if (!type || (userType && userType->IsReturnTypeStub() && !userType->IsLocalType())) {
    // Our row is missing or only a stub: a library may know the real type.
    std::shared_ptr<xaml::IXamlType> answer;
    bool constructible = false;
    // The first constructible answer ends the search. Without one, the last non-null answer is
    // kept.
    for (const auto& other : OtherProviders()) {
      auto candidate = askOther(*other);
      if (!candidate) continue;
      answer = std::move(candidate);
      constructible = answer->IsConstructible();
      if (constructible) break;
    }
    // A non-constructible answer is used only if the table had no row; otherwise our stub stays.
    if (answer && (constructible || !type)) type = std::move(answer);
  }

  if (type) {
    auto fullName = type->FullName();
    std::lock_guard lock(mutex_);
    // The key is the name the type reports, which need not be the name asked for. Assignment also
    // replaces an expired entry.
    types_[std::move(fullName)] = type;
  }
  return type;
}

std::shared_ptr<xaml::IXamlType> XamlTypeInfoProvider::CreateXamlType(std::u16string_view typeName) {
  const TypeRow* row = FindTypeRow(typeName);
  if (!row) return nullptr;
  if (row->flags & kSystemType) return std::make_shared<XamlSystemBaseType>(platform::hstring(row->fullName));
  // The type holds the provider strongly, which makes no cycle because types_ holds types weakly.
  return std::make_shared<XamlUserType>(shared_from_this(), *row);
}

std::shared_ptr<xaml::IXamlMember> XamlTypeInfoProvider::GetMemberByLongName(std::u16string_view longMemberName) {
  {
    std::lock_guard lock(mutex_);
    if (auto cached = members_.find(longMemberName); cached != members_.end()) return cached->second;
  }
  // Owner names contain dots themselves, so the last one separates the member: "A.B.C" gives owner
  // "A.B" and member "C".
  auto dot = longMemberName.rfind(u'.');
  if (dot == std::u16string_view::npos) return nullptr;
  auto ownerName = longMemberName.substr(0, dot);
  if (!FindTypeRow(ownerName)) return nullptr;
  const MemberRow* row = FindMemberRow(ownerName, longMemberName.substr(dot + 1));
  if (!row) return nullptr;

  std::shared_ptr<xaml::IXamlMember> member = std::make_shared<XamlMember>(weak_from_this(), *row);
  std::lock_guard lock(mutex_);
  // Of two threads building the same member, both get the one cached first.
  return members_.emplace(platform::hstring(longMemberName), std::move(member)).first->second;
}

std::vector<std::shared_ptr<xaml::IXamlMetadataProvider>> XamlTypeInfoProvider::OtherProviders() {
  {
    std::lock_guard lock(mutex_);
    // Returned as a copy, so the caller can loop over it without the lock.
    if (otherProvidersFilled_) return otherProviders_;
  }
  // Activated outside the lock: activation may load libraries.
  std::vector<std::shared_ptr<xaml::IXamlMetadataProvider>> providers;
  for (auto className : kOtherMetadataProviders) {
    providers.push_back(platform::As<xaml::IXamlMetadataProvider>(platform::ActivateInstance(className)));
  }
  std::lock_guard lock(mutex_);
  // Another thread may have filled the list during activation; its list is then kept and ours
  // dropped.
  if (!otherProvidersFilled_) {
    otherProviders_ = std::move(providers);
    otherProvidersFilled_ = true;
  }
  return otherProviders_;
}

}  // namespace HalvoroWindows
