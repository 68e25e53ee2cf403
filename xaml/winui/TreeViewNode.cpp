#include "xaml/winui/TreeViewNode.h"

#include <vector>

namespace xaml::winui {

// The children of one node: appending sets the child's parent (the node owning the vector).
class TreeViewNode::ChildVector final : public IVector<TreeViewNode> {
 public:
  explicit ChildVector(TreeViewNode* owner) : owner_(owner) {}

  // The owning node is going away; the vector may outlive it in someone's hands.
  void Orphan() { owner_ = nullptr; }

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(items_.size()); }
  std::shared_ptr<TreeViewNode> GetAt(std::uint32_t index) const override {
    if (index >= items_.size()) ThrowOutOfRange();
    return items_[index];
  }
  void Append(std::shared_ptr<TreeViewNode> item) override {
    if (!item) ThrowInvalidArgument();
    item->parent_ = owner_ ? owner_->weak_from_this() : std::weak_ptr<TreeViewNode>();
    items_.push_back(std::move(item));
  }
  void Clear() override {
    for (auto& item : items_) item->parent_.reset();
    items_.clear();
  }

 private:
  TreeViewNode* owner_;  // null once the owning node is gone
  std::vector<std::shared_ptr<TreeViewNode>> items_;
};

TreeViewNode::TreeViewNode() : children_(std::make_shared<ChildVector>(this)) {}

TreeViewNode::~TreeViewNode() { children_->Orphan(); }

std::shared_ptr<IVector<TreeViewNode>> TreeViewNode::Children() const { return children_; }

std::int32_t TreeViewNode::Depth() const {
  std::int32_t depth = 0;
  for (auto parent = Parent(); parent; parent = parent->Parent()) ++depth;
  return depth;
}

bool TreeViewNode::HasChildren() const { return children_->Size() != 0; }

}  // namespace xaml::winui
