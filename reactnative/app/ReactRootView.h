#pragma once
// The view that shows a root component of the script bundle. Once it has both a host and a
// component name, it makes sure the host's instance is loaded and shows the component; it records
// what it shows so that the app host (and its tests) can tell the view is bound.
#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/JSValue.h"
#include "reactnative/ReactNativeHost.h"

namespace reactnative {

// Writes the initial properties of the root component into the (object) value it is given.
using JSValueArgWriter = std::function<void(JSValue& props)>;

class ReactRootView : public virtual platform::IInspectable {
 public:
  ReactRootView() = default;

  platform::hstring ComponentName() const;
  void ComponentName(platform::hstring value);  // shows the component when a host is set

  std::shared_ptr<reactnative::ReactNativeHost> ReactNativeHost() const;
  // Binds the view: loads the host's instance (LoadInstance's failures propagate and leave the
  // view unbound) and shows the component when a name is set. Null unbinds.
  void ReactNativeHost(std::shared_ptr<reactnative::ReactNativeHost> host);

  bool IsPerspectiveEnabled() const;
  void IsPerspectiveEnabled(bool value);

  JSValueArgWriter InitialProps() const;
  void InitialProps(JSValueArgWriter writer);

  // True while the view shows a component of a loaded host.
  bool IsShowingComponent() const;
  // The component shown (empty when none) and the properties it was shown with (an object).
  platform::hstring ShownComponentName() const;
  JSValue ShownInitialProps() const;

 private:
  void ShowLocked();

  mutable std::mutex mutex_;  // guards every field
  platform::hstring componentName_;
  std::shared_ptr<reactnative::ReactNativeHost> host_;
  bool isPerspectiveEnabled_ = true;
  JSValueArgWriter initialProps_;
  bool showing_ = false;
  platform::hstring shownComponentName_;
  JSValue shownInitialProps_ = JSValue::object();
};

}  // namespace reactnative
