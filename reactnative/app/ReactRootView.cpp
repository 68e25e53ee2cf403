/*
 * Keeps a view's host, component name and property writer, plus a snapshot of what was last shown.
 * Setting one of these three ends in ShowLocked, so they may arrive in any order. Loading the host
 * and running the writer both happen under the view's mutex, so neither may call back into this
 * view.
 */
#include "reactnative/app/ReactRootView.h"

namespace reactnative {

platform::hstring ReactRootView::ComponentName() const {
  std::lock_guard lock(mutex_);
  return componentName_;
}

void ReactRootView::ComponentName(platform::hstring value) {
  std::lock_guard lock(mutex_);
  componentName_ = std::move(value);
  ShowLocked();
}

std::shared_ptr<ReactNativeHost> ReactRootView::ReactNativeHost() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void ReactRootView::ReactNativeHost(std::shared_ptr<reactnative::ReactNativeHost> host) {
  std::lock_guard lock(mutex_);
  // The old binding goes first, even when the same host is passed again. The component name and
  // property writer survive, so the next host shows the same component.
  host_.reset();
  showing_ = false;
  shownComponentName_.clear();
  shownInitialProps_ = JSValue::object();
  if (!host) return;
  host->LoadInstance();  // may throw: the view then stays unbound
  host_ = std::move(host);
  ShowLocked();
}

bool ReactRootView::IsPerspectiveEnabled() const {
  std::lock_guard lock(mutex_);
  return isPerspectiveEnabled_;
}

void ReactRootView::IsPerspectiveEnabled(bool value) {
  std::lock_guard lock(mutex_);
  isPerspectiveEnabled_ = value;
}

JSValueArgWriter ReactRootView::InitialProps() const {
  std::lock_guard lock(mutex_);
  return initialProps_;
}

void ReactRootView::InitialProps(JSValueArgWriter writer) {
  std::lock_guard lock(mutex_);
  initialProps_ = std::move(writer);
  ShowLocked();
}

bool ReactRootView::IsShowingComponent() const {
  std::lock_guard lock(mutex_);
  // showing_ only records the last show; asking the host as well makes this false once its
  // instance is no longer loaded.
  return showing_ && host_ && host_->IsInstanceLoaded();
}

platform::hstring ReactRootView::ShownComponentName() const {
  std::lock_guard lock(mutex_);
  return showing_ ? shownComponentName_ : platform::hstring();
}

JSValue ReactRootView::ShownInitialProps() const {
  std::lock_guard lock(mutex_);
  return shownInitialProps_;
}

// Shows (again) the named component with fresh initial properties, when the view is bound to a
// loaded host and has a component name.
void ReactRootView::ShowLocked() {
  if (!host_ || componentName_.empty()) {
    showing_ = false;
    return;
  }
  // Filled in a local, so a writer that throws leaves the previously shown name and properties
  // untouched.
  JSValue props = JSValue::object();
  if (initialProps_) initialProps_(props);
  shownInitialProps_ = std::move(props);
  shownComponentName_ = componentName_;
  showing_ = true;
}

}  // namespace reactnative
