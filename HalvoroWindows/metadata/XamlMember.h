#pragma once
// A member described by a row of the member table. It reaches its type through the provider that
// made it; it holds that provider weakly, because the provider's member cache holds the member.
#include <memory>

#include "HalvoroWindows/metadata/TypeTables.h"
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

class XamlTypeInfoProvider;

class XamlMember final : public xaml::IXamlMember {
 public:
  XamlMember(std::weak_ptr<XamlTypeInfoProvider> provider, const MemberRow& row)
      : provider_(std::move(provider)), row_(row) {}

  bool IsAttachable() override { return row_.attachable; }
  bool IsDependencyProperty() override { return row_.dependencyProperty; }
  bool IsReadOnly() override { return row_.readOnly; }
  platform::hstring Name() override { return platform::hstring(row_.name); }
  // Null for every member here. Throws PlatformError(E_ILLEGAL_METHOD_CALL) once the provider is gone.
  std::shared_ptr<xaml::IXamlType> TargetType() override;
  // Throws PlatformError(E_ILLEGAL_METHOD_CALL) once the provider is gone.
  std::shared_ptr<xaml::IXamlType> Type() override;
  // Both throw PlatformError(E_NOINTERFACE) when the instance (or value) is not of the member's
  // owner (or type); SetValue on a read-only member throws PlatformError(E_NOTIMPL).
  std::shared_ptr<platform::IInspectable> GetValue(const std::shared_ptr<platform::IInspectable>& instance) override;
  void SetValue(const std::shared_ptr<platform::IInspectable>& instance,
                const std::shared_ptr<platform::IInspectable>& value) override;

 private:
  std::shared_ptr<XamlTypeInfoProvider> Provider() const;

  std::weak_ptr<XamlTypeInfoProvider> provider_;
  const MemberRow& row_;
};

}  // namespace HalvoroWindows
