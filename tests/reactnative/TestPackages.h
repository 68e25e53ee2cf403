#pragma once
// Small package providers for the host tests.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "reactnative/ReactPackageProvider.h"

namespace reactnative::testing {

// Bounded waits only keep a broken build from hanging; they are not timing assertions.
inline constexpr std::chrono::milliseconds kGenerous{10000};

// A provider whose CreatePackage runs the given function.
class LambdaPackageProvider final : public IReactPackageProvider {
 public:
  explicit LambdaPackageProvider(std::function<void(IReactPackageBuilder&)> create) : create_(std::move(create)) {}
  void CreatePackage(IReactPackageBuilder& builder) override { create_(builder); }

 private:
  std::function<void(IReactPackageBuilder&)> create_;
};

inline std::shared_ptr<IReactPackageProvider> MakeProvider(std::function<void(IReactPackageBuilder&)> create) {
  return std::make_shared<LambdaPackageProvider>(std::move(create));
}

// A module object; the tests watch its lifetime through weak pointers.
struct TestModule : platform::IInspectable {};

}  // namespace reactnative::testing
