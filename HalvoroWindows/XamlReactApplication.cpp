/*
 * Joins two base classes by sending each application event, arguments unchanged, to the React
 * Native one through the alias Base. The root frame goes the other way and comes from the XAML
 * framework. A derived class that overrides a handler has to call the one here to keep the React
 * Native handling, as App does.
 */
#include "HalvoroWindows/XamlReactApplication.h"

#include "xaml/Window.h"

namespace HalvoroWindows {

using Base = reactnative::ReactApplication;

void XamlReactApplication::OnLaunched(const EventArgs& args) { Base::OnLaunched(args); }
void XamlReactApplication::OnActivated(const EventArgs& args) { Base::OnActivated(args); }
void XamlReactApplication::OnFileActivated(const EventArgs& args) { Base::OnFileActivated(args); }
void XamlReactApplication::OnSearchActivated(const EventArgs& args) { Base::OnSearchActivated(args); }
void XamlReactApplication::OnShareTargetActivated(const EventArgs& args) { Base::OnShareTargetActivated(args); }
void XamlReactApplication::OnFileOpenPickerActivated(const EventArgs& args) { Base::OnFileOpenPickerActivated(args); }
void XamlReactApplication::OnFileSavePickerActivated(const EventArgs& args) { Base::OnFileSavePickerActivated(args); }
void XamlReactApplication::OnCachedFileUpdaterActivated(const EventArgs& args) {
  Base::OnCachedFileUpdaterActivated(args);
}
void XamlReactApplication::OnWindowCreated(const EventArgs& args) { Base::OnWindowCreated(args); }
void XamlReactApplication::OnBackgroundActivated(const EventArgs& args) { Base::OnBackgroundActivated(args); }

// The qualifier is needed: without it the name would find this method, which would call itself.
void XamlReactApplication::EnsureRootFrame() { xaml::EnsureRootFrame(); }

}  // namespace HalvoroWindows
