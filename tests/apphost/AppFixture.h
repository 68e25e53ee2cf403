#pragma once
// Test support for the app host: package providers that say which class they were made for,
// registered under the provider class names (so App construction needs no library), a fixture
// that gives each test a window and cleans up the application, a temporary package folder, and a
// type that other metadata providers can answer with.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "HalvoroWindows/App.h"
#include "platform/foundation/Inspectable.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactPackageProvider.h"
#include "xaml/XamlMetadata.h"

namespace apphost_test {

// Runs f and returns the code of the PlatformError it threw; S_OK when it threw nothing.
template <class F>
platform::HRESULT CodeOf(F&& f) {
  try {
    f();
  } catch (const platform::PlatformError& error) {
    return error.code();
  }
  return platform::S_OK;
}

class TaggedPackageProvider final : public reactnative::IReactPackageProvider {
 public:
  explicit TaggedPackageProvider(std::u16string className) : className_(std::move(className)) {}
  const std::u16string& ClassName() const { return className_; }
  void CreatePackage(reactnative::IReactPackageBuilder&) override {}

 private:
  std::u16string className_;
};

// Registers TaggedPackageProviders for the five community classes and Vellicor's provider class
// while it lives, and counts the activations of each.
class FakeProviderClasses {
 public:
  FakeProviderClasses();
  ~FakeProviderClasses();
  FakeProviderClasses(const FakeProviderClasses&) = delete;
  FakeProviderClasses& operator=(const FakeProviderClasses&) = delete;

  // Drops one registration: activation then looks for the class's library.
  void Remove(std::u16string_view className);
  int Activations(std::u16string_view className) const;

 private:
  std::vector<std::u16string> names_;
  std::shared_ptr<std::map<std::u16string, std::atomic<int>, std::less<>>> counts_;
};

// The package folder as the build made it (MainPage.xaml, the bundle, the libraries).
std::filesystem::path BuiltPackageFolder();

// A fresh folder that is the package folder while the object lives.
class TemporaryPackageFolder {
 public:
  TemporaryPackageFolder();
  ~TemporaryPackageFolder();
  TemporaryPackageFolder(const TemporaryPackageFolder&) = delete;
  TemporaryPackageFolder& operator=(const TemporaryPackageFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Each test gets the host's classes and the libraries' metadata providers registered (with no
// answers), fake package providers, and a current window; the application is released after.
class AppHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the App the current application.
  std::shared_ptr<HalvoroWindows::App> MakeApp();

  std::unique_ptr<FakeProviderClasses> providers_;
};

// A type as another metadata provider might answer it: a name and whether it can be made.
class FakeXamlType final : public xaml::IXamlType {
 public:
  FakeXamlType(std::u16string fullName, bool constructible) : fullName_(std::move(fullName)), constructible_(constructible) {}

  std::shared_ptr<xaml::IXamlType> BaseType() override { return nullptr; }
  std::shared_ptr<xaml::IXamlMember> ContentProperty() override { return nullptr; }
  platform::hstring FullName() override { return fullName_; }
  bool IsArray() override { return false; }
  bool IsCollection() override { return false; }
  bool IsConstructible() override { return constructible_; }
  bool IsDictionary() override { return false; }
  bool IsMarkupExtension() override { return false; }
  bool IsBindable() override { return false; }
  std::shared_ptr<xaml::IXamlType> ItemType() override { return nullptr; }
  std::shared_ptr<xaml::IXamlType> KeyType() override { return nullptr; }
  std::shared_ptr<xaml::IXamlType> BoxedType() override { return nullptr; }
  xaml::TypeName UnderlyingType() override { return {fullName_, xaml::TypeKind::Metadata}; }
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return nullptr; }
  std::shared_ptr<platform::IInspectable> CreateFromString(std::u16string_view) override { return nullptr; }
  std::shared_ptr<xaml::IXamlMember> GetMember(std::u16string_view) override { return nullptr; }
  void AddToVector(const std::shared_ptr<platform::IInspectable>&, const std::shared_ptr<platform::IInspectable>&) override {}
  void AddToMap(const std::shared_ptr<platform::IInspectable>&, const std::shared_ptr<platform::IInspectable>&,
                const std::shared_ptr<platform::IInspectable>&) override {}
  void RunInitializer() override {}

 private:
  std::u16string fullName_;
  bool constructible_;
};

}  // namespace apphost_test
