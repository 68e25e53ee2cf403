/*
 * Turns a package URI into a file path, parses that file as XML and walks the tree depth first,
 * parents before children. LoadMarkup checks the component, the URI and the application in that
 * order before it reads anything, then hands the parsed document to a Loader. For an element that
 * qualifies, the Loader resolves a type name from the namespace, activates an instance, applies
 * the attributes and only then connects it. Children are not attached to their parent objects
 * here; the one link made is from a Page to its content.
 */
#include "xaml/MarkupLoader.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/app/Package.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/Application.h"
#include "xaml/Boxing.h"
#include "xaml/ComponentConnector.h"
#include "xaml/Errors.h"
#include "xaml/Page.h"
#include "xaml/XamlMetadata.h"

namespace xaml {
namespace {

constexpr std::string_view kPresentationNamespace = "http://schemas.microsoft.com/winfx/2006/xaml/presentation";
constexpr std::string_view kXamlNamespace = "http://schemas.microsoft.com/winfx/2006/xaml";
constexpr std::string_view kCompatibilityNamespace = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kUsingPrefix = "using:";
constexpr std::u16string_view kControlsNamespace = u"Windows.UI.Xaml.Controls";

// Both parts are views into the text given to Split, so they are valid only while that text lives;
// for markup names that is the parsed document.
struct QualifiedName {
  std::string_view prefix;
  std::string_view local;
};

// Cuts at the first colon: "x:Name" gives "x" and "Name", while "Button" gives an empty prefix and
// "Button".
QualifiedName Split(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

[[noreturn]] void ThrowParseFailure(const std::string& source, const std::string& what) {
  throw platform::PlatformError(E_XAMLPARSEFAILED, source + ": " + what);
}

class Loader {
 public:
  Loader(IXamlMetadataProvider& provider, const std::shared_ptr<IComponentConnector>& connector, std::string source)
      : provider_(provider), connector_(connector), source_(std::move(source)) {}

  // The root is never created, because the component itself plays that part. Of the root's
  // attributes only the ignorable list and the namespace declarations have an effect.
  void Load(const pugi::xml_document& document) {
    auto root = document.document_element();
    if (!root) ThrowParseFailure(source_, "no root element");
    // Has to come before the first LoadElement, which consults the set filled here.
    ReadIgnorablePrefixes(root);
    // Null for a component that is not a Page; its elements are still created and connected, but
    // nothing becomes content.
    auto page = std::dynamic_pointer_cast<Page>(connector_);
    bool contentSet = false;
    for (auto child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      auto created = LoadElement(child);
      // A child without id or name yields null and does not use up the slot: with an unnamed Grid
      // followed by a named Button, the Button becomes the content.
      if (created && page && !contentSet) {
        page->Content(created);
        contentSet = true;
      }
    }
  }

 private:
  // Creates and connects the element (when it should and can be), then its descendants.
  // Returns the element's object, or null when it was not created.
  std::shared_ptr<platform::IInspectable> LoadElement(pugi::xml_node element) {
    auto name = Split(element.name());
    // Returning here, ahead of the child loop, drops the whole subtree, including named elements
    // inside it. The ignorable check below does the same.
    if (name.local.find('.') != std::string_view::npos) return nullptr;  // property element
    if (ignorable_.count(std::string(name.prefix)) != 0) return nullptr;

    std::optional<std::int32_t> connectionId;
    bool named = false;
    for (auto attribute : element.attributes()) {
      auto attributeName = Split(attribute.name());
      // The prefix is resolved to its URI rather than compared with "x", so markup may bind the
      // XAML namespace to another prefix.
      if (attributeName.prefix.empty() || NamespaceOf(element, attributeName.prefix) != kXamlNamespace) continue;
      if (attributeName.local == "ConnectionId") connectionId = ParseConnectionId(attribute.value());
      if (attributeName.local == "Name") named = true;
    }

    std::shared_ptr<platform::IInspectable> object;
    if (connectionId || named) object = Create(element, name);
    // Create has already applied the attributes, so Connect receives a filled object. An element
    // with only a name is created but not connected.
    if (object && connectionId) connector_->Connect(*connectionId, object);

    // Runs even when this element was not created, so a named Button inside a plain Grid is still
    // found. The child's returned object is dropped, so it lives on only if something else, such
    // as the component in Connect, holds it.
    for (auto child : element.children()) {
      if (child.type() == pugi::node_element) LoadElement(child);
    }
    return object;
  }

  std::shared_ptr<platform::IInspectable> Create(pugi::xml_node element, const QualifiedName& name) {
    auto typeName = TypeNameOf(element, name);
    std::shared_ptr<IXamlType> type;
    if (typeName) type = provider_.GetXamlType(*typeName);
    // An unresolved namespace, a type unknown to the provider and a type that cannot be
    // constructed all end here: the element is logged and skipped, and the load goes on.
    if (!type || !IsConstructible(*type)) {
      platform::OutputDebugStringUtf8(source_ + ": skipping element " + std::string(element.name()) +
                                      ", which cannot be created\n");
      return nullptr;
    }
    auto object = type->ActivateInstance();
    // Members are set in the order the attributes are written.
    for (auto attribute : element.attributes()) Apply(element, *type, object, attribute);
    return object;
  }

  static bool IsConstructible(IXamlType& type) {
    try {
      return type.IsConstructible();
    } catch (const platform::PlatformError&) {
      return false;  // system types answer nothing beyond their names
    }
  }

  void Apply(pugi::xml_node element, IXamlType& type, const std::shared_ptr<platform::IInspectable>& object,
             pugi::xml_attribute attribute) {
    auto name = Split(attribute.name());
    // "xmlns:x" splits into the prefix "xmlns", but a bare "xmlns" has no prefix and would
    // otherwise be looked up as a member and fail the load.
    if (name.prefix == "xmlns" || (name.prefix.empty() && name.local == "xmlns")) return;
    if (!name.prefix.empty()) return;  // x:, mc:, ignorable and other namespaces' attributes
    if (name.local.find('.') != std::string_view::npos) return;  // attached property

    std::string value = attribute.value();
    auto member = type.GetMember(platform::FromUtf8(name.local));
    if (!member) {
      ThrowParseFailure(source_, "the type " + platform::ToUtf8(type.FullName()) + " has no member " +
                                     std::string(name.local));
    }
    if (!value.empty() && value.front() == '{') {
      ThrowParseFailure(source_, "markup extensions are not supported (" + std::string(element.name()) + "." +
                                     std::string(name.local) + ")");
    }
    // Covers both conversion and the setter, so a PlatformError from either is reported as a parse
    // failure that names the element, member and value.
    try {
      member->SetValue(object, Convert(member->Type(), value));
    } catch (const platform::PlatformError& error) {
      ThrowParseFailure(source_, "cannot set " + std::string(element.name()) + "." + std::string(name.local) +
                                     " to \"" + value + "\": " + error.messageUtf8());
    }
  }

  // Picks the conversion by the member type's full name. Text and Object members get the boxed
  // string unchanged, and types not named here parse the text themselves.
  static std::shared_ptr<platform::IInspectable> Convert(const std::shared_ptr<IXamlType>& type,
                                                         const std::string& value) {
    if (!type) ThrowInvalidArgument("the member's type is unknown");
    auto typeName = type->FullName();
    if (typeName == u"String" || typeName == u"Object") return Box(platform::FromUtf8(value));
    if (typeName == u"Boolean") {
      if (EqualsIgnoringCase(value, "true")) return Box(true);
      if (EqualsIgnoringCase(value, "false")) return Box(false);
      ThrowInvalidArgument("not a flag");
    }
    if (typeName == u"Int32") {
      std::int32_t number = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The whole text must be consumed: "12px" stops at "p" and is refused, as are an empty text,
      // "+5" and 2147483648, which exceeds the range.
      if (error != std::errc() || end != value.data() + value.size()) ThrowInvalidArgument("not a 32-bit number");
      return Box(number);
    }
    return type->CreateFromString(platform::FromUtf8(value));
  }

  // Folds only the letters A to Z, so the result does not depend on the locale.
  static bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  std::int32_t ParseConnectionId(std::string_view text) const {
    std::int32_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      ThrowParseFailure(source_, "invalid connection id \"" + std::string(text) + "\"");
    }
    return id;
  }

  // The namespace URI that `prefix` stands for at `element` (the default namespace for "").
  static std::string_view NamespaceOf(pugi::xml_node element, std::string_view prefix) {
    // Built as a string because pugixml's attribute lookup needs terminated text, which a view
    // does not promise.
    std::string declaration = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // Searches from the element outwards, so the nearest declaration wins, and stops at the
    // document node above the root. An undeclared prefix gives an empty view.
    for (auto node = element; node && node.type() == pugi::node_element; node = node.parent()) {
      if (auto attribute = node.attribute(declaration.c_str())) return attribute.value();
    }
    return {};
  }

  // With the presentation namespace, "Button" becomes "Windows.UI.Xaml.Controls.Button"; with
  // "using:App.Views", "v:Card" becomes "App.Views.Card". Other namespaces, and "using:" with
  // nothing after it, give no name.
  static std::optional<platform::hstring> TypeNameOf(pugi::xml_node element, const QualifiedName& name) {
    auto ns = NamespaceOf(element, name.prefix);
    auto local = platform::FromUtf8(name.local);
    if (ns == kPresentationNamespace) return platform::hstring(kControlsNamespace) + u"." + local;
    if (ns.substr(0, kUsingPrefix.size()) == kUsingPrefix && ns.size() > kUsingPrefix.size()) {
      return platform::FromUtf8(ns.substr(kUsingPrefix.size())) + u"." + local;
    }
    return std::nullopt;
  }

  // The prefixes that the root's mc:Ignorable lists (elements in them are skipped).
  void ReadIgnorablePrefixes(pugi::xml_node root) {
    for (auto attribute : root.attributes()) {
      auto name = Split(attribute.name());
      if (name.local != "Ignorable" || NamespaceOf(root, name.prefix) != kCompatibilityNamespace) continue;
      std::string_view list = attribute.value();
      // Splits at spaces, and doubled spaces only produce empty pieces that are passed over. Tabs
      // and line breaks need no case, since pugixml's default parsing turns them into spaces in
      // attribute values.
      while (!list.empty()) {
        auto blank = list.find(' ');
        auto prefix = list.substr(0, blank);
        if (!prefix.empty()) ignorable_.insert(std::string(prefix));
        if (blank == std::string_view::npos) break;
        list.remove_prefix(blank + 1);
      }
    }
  }

  // Not owned: LoadMarkup holds the shared pointer for as long as the Loader exists.
  IXamlMetadataProvider& provider_;
  std::shared_ptr<IComponentConnector> connector_;
  std::string source_;
  // Holds prefixes as written, not the namespaces they stand for.
  std::set<std::string> ignorable_;
};

}  // namespace

std::filesystem::path PackagePathOf(const platform::app::Uri& uri) {
  constexpr std::u16string_view kRoot = u"ms-appx:///";
  platform::hstring text = uri.AbsoluteUri();
  if (std::u16string_view(text).substr(0, kRoot.size()) != kRoot) {
    ThrowInvalidArgument("Only ms-appx:/// resources of the package can be loaded");
  }
  std::u16string_view path = std::u16string_view(text).substr(kRoot.size());
  // A backslash separates folders on Windows, and the loop below splits at "/" alone, so it would
  // take "a\..\b" for one ordinary segment.
  if (path.find_first_of(u"?#\\") != std::u16string_view::npos) ThrowInvalidArgument("Invalid resource path");
  std::u16string_view rest = path;
  // The body runs at least once, so an empty path is refused as an empty segment.
  // "Views/Main.xaml" passes in two rounds, "Views" and then "Main.xaml".
  do {
    auto slash = rest.find(u'/');
    auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == u"." || segment == u"..") ThrowInvalidArgument("Invalid resource path");
    rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    // After "Views/" the rest is empty, which would end the loop as if the path were complete, so
    // the trailing slash is caught here.
    if (slash != std::u16string_view::npos && rest.empty()) ThrowInvalidArgument("Invalid resource path");
  } while (!rest.empty());
  return platform::app::PackageFolder() / platform::ToUtf8(path);
}

void LoadMarkup(const std::shared_ptr<platform::IInspectable>& component, const platform::app::Uri& uri) {
  auto connector = std::dynamic_pointer_cast<IComponentConnector>(component);
  if (!connector) ThrowInvalidArgument("The component cannot be connected to markup");
  auto file = PackagePathOf(uri);
  auto provider = std::dynamic_pointer_cast<IXamlMetadataProvider>(Application::Current());
  if (!provider) {
    throw platform::PlatformError(platform::E_UNEXPECTED, "Loading markup needs an application that provides type metadata");
  }

  std::string source = platform::ToUtf8(uri.AbsoluteUri());
  pugi::xml_document document;
  auto result = document.load_file(file.c_str());
  // Tested before the general failure so that a missing file keeps its own error code instead of
  // becoming a parse failure.
  if (result.status == pugi::status_file_not_found) {
    throw platform::PlatformError(E_FILE_NOT_FOUND, "Cannot find the markup " + source);
  }
  if (!result) {
    ThrowParseFailure(source, std::string(result.description()) + " at offset " + std::to_string(result.offset));
  }
  // Elements are connected during the walk, so when a later one fails, the earlier ones have
  // already reached the component.
  Loader(*provider, connector, source).Load(document);
}

}  // namespace xaml
