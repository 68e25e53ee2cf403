#pragma once
// A node of the WinUI tree view (Microsoft.UI.Xaml.Controls.TreeViewNode). A node appended to
// another's Children gets that node as its Parent; Depth counts the parents above it.
// Not guarded, like the framework's objects: use a tree on one thread at a time.
#include <cstdint>
#include <memory>

#include "platform/foundation/Inspectable.h"
#include "xaml/Vector.h"

namespace xaml::winui {

class TreeViewNode : public virtual platform::IInspectable, public std::enable_shared_from_this<TreeViewNode> {
 public:
  TreeViewNode();
  ~TreeViewNode() override;
  TreeViewNode(const TreeViewNode&) = delete;
  TreeViewNode& operator=(const TreeViewNode&) = delete;

  bool IsExpanded() const noexcept { return isExpanded_; }
  void IsExpanded(bool value) noexcept { isExpanded_ = value; }
  bool HasUnrealizedChildren() const noexcept { return hasUnrealizedChildren_; }
  void HasUnrealizedChildren(bool value) noexcept { hasUnrealizedChildren_ = value; }
  std::shared_ptr<platform::IInspectable> Content() const { return content_; }
  void Content(std::shared_ptr<platform::IInspectable> value) { content_ = std::move(value); }

  std::shared_ptr<IVector<TreeViewNode>> Children() const;
  std::int32_t Depth() const;
  bool HasChildren() const;
  std::shared_ptr<TreeViewNode> Parent() const { return parent_.lock(); }

 private:
  class ChildVector;

  bool isExpanded_ = false;
  bool hasUnrealizedChildren_ = false;
  std::shared_ptr<platform::IInspectable> content_;
  std::shared_ptr<ChildVector> children_;
  std::weak_ptr<TreeViewNode> parent_;
};

}  // namespace xaml::winui
