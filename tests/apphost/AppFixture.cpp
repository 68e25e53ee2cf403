#include "AppFixture.h"

#include <fstream>
#include <random>

#include "HalvoroWindows/ActivationExports.h"
#include "platform/app/Package.h"
#include "platform/foundation/Activation.h"
#include "xaml/Application.h"
#include "xaml/LibraryMetadataProviders.h"
#include "xaml/Window.h"

namespace apphost_test {
namespace {

// Makes providers tagged with the class name it was registered under. It shares ownership of the
// counts, so a factory still held elsewhere can outlive the FakeProviderClasses object.
class TaggedFactory final : public platform::IActivationFactory {
 public:
  TaggedFactory(std::u16string className, std::shared_ptr<std::map<std::u16string, std::atomic<int>, std::less<>>> counts)
      : className_(std::move(className)), counts_(std::move(counts)) {}
  std::shared_ptr<platform::IInspectable> ActivateInstance() override {
    // The constructor below enters each name before registering it, so this finds an existing
    // counter and does not insert into the map.
    ++(*counts_)[className_];
    return std::make_shared<TaggedPackageProvider>(className_);
  }

 private:
  std::u16string className_;
  std::shared_ptr<std::map<std::u16string, std::atomic<int>, std::less<>>> counts_;
};

}  // namespace

FakeProviderClasses::FakeProviderClasses()
    : counts_(std::make_shared<std::map<std::u16string, std::atomic<int>, std::less<>>>()) {
  for (auto name : HalvoroWindows::kCommunityPackageProviders) names_.emplace_back(name);
  names_.emplace_back(HalvoroWindows::kVellicorPackageProvider);
  for (const auto& name : names_) {
    (*counts_)[name] = 0;
    platform::RegisterActivatableClass(name, [name, counts = counts_] { return std::make_shared<TaggedFactory>(name, counts); });
  }
}

FakeProviderClasses::~FakeProviderClasses() {
  for (const auto& name : names_) platform::UnregisterActivatableClass(name);
}

// The name stays in names_ and its count is kept, so Activations still answers for it and the
// destructor unregisters it again.
void FakeProviderClasses::Remove(std::u16string_view className) { platform::UnregisterActivatableClass(className); }

int FakeProviderClasses::Activations(std::u16string_view className) const {
  auto found = counts_->find(className);
  return found == counts_->end() ? 0 : found->second.load();
}

std::filesystem::path BuiltPackageFolder() {
  // The default package folder: the folder of libhalvoro_platform.so, where the build puts
  // the package's files and libraries.
  static const std::filesystem::path folder = [] {
    // The default can be read only while no folder is set, so the current one is put aside and
    // restored. The static initializer does this once, and later calls leave the setting alone.
    auto current = platform::app::PackageFolder();
    platform::app::SetPackageFolder({});
    auto built = platform::app::PackageFolder();
    platform::app::SetPackageFolder(current);
    return built;
  }();
  return folder;
}

TemporaryPackageFolder::TemporaryPackageFolder() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("halvoro-package-" + std::to_string(random()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
  platform::app::SetPackageFolder(path_);
}

TemporaryPackageFolder::~TemporaryPackageFolder() {
  // The setting goes back to the default before the folder is deleted, so it does not name a
  // folder that is gone.
  platform::app::SetPackageFolder({});
  // The error_code form reports a failed removal here instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TemporaryPackageFolder::Write(const std::string& name, const std::string& text) const {
  std::ofstream(path_ / name, std::ios::binary) << text;
}

void AppHostTest::SetUp() {
  // Called for its effect: the built folder is worked out and cached before the test body can set
  // another one.
  BuiltPackageFolder();
  providers_ = std::make_unique<FakeProviderClasses>();
  HalvoroWindows::RegisterActivatableClasses();
  xaml::RegisterLibraryMetadataProviders();
  xaml::ResetLibraryMetadataProviders();
  xaml::Window::CreateCurrent();
}

void AppHostTest::TearDown() {
  // The application is released while the provider classes are still registered;
  // providers_.reset() then unregisters them.
  xaml::Application::Release();
  xaml::ResetLibraryMetadataProviders();
  providers_.reset();
  // Also covers a test that set a package folder itself and did not put it back.
  platform::app::SetPackageFolder({});
}

std::shared_ptr<HalvoroWindows::App> AppHostTest::MakeApp() { return xaml::Application::Make<HalvoroWindows::App>(); }

}  // namespace apphost_test
