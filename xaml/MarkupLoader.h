#pragma once
// Loading page markup (what Application::LoadComponent does).
//
// The markup is read from the package folder ("ms-appx:///X" is the file X there). Every element
// below the root that carries a connection id (x:ConnectionId) or a name (x:Name) is created, if
// its type can be: the type is looked up through the current application's metadata provider
// ("using:N" namespaces give "N.<element>", the default namespace "Windows.UI.Xaml.Controls.
// <element>") and must be constructible; elements that cannot be created are skipped. A created
// element gets the members its attributes set (text, flags and numbers directly, anything else
// through its member type's CreateFromString); then, if it has a connection id, the component's
// Connect is called with the id and the element, in markup order. The first created child of the
// root becomes the content of a component that is a Page.
//
// Not supported: markup extensions ("{...}" values), property elements ("Type.Member" elements,
// skipped with their content) and attached properties ("Owner.Member" attributes, skipped);
// attributes of x:, mc: and ignorable namespaces are skipped. An attribute naming a member the
// element's type does not have fails the load.
#include <filesystem>
#include <memory>

#include "platform/app/Uri.h"
#include "platform/foundation/Inspectable.h"

namespace xaml {

// The file that an "ms-appx:///" URI names in the package folder. Throws PlatformError
// (E_INVALIDARG) for any other URI and for paths with empty, "." or ".." segments, so a URI
// never reaches outside the package folder.
std::filesystem::path PackagePathOf(const platform::app::Uri& uri);

// Throws PlatformError: E_INVALIDARG when the component is no IComponentConnector or the URI is
// not allowed; E_FILE_NOT_FOUND when the file is missing; E_XAMLPARSEFAILED when the markup is
// malformed or cannot be applied; E_UNEXPECTED when the current application is no metadata
// provider. Failures of the component's Connect propagate as they are.
void LoadMarkup(const std::shared_ptr<platform::IInspectable>& component, const platform::app::Uri& uri);

}  // namespace xaml
