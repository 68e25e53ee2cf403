#pragma once
// A vector of objects as the framework passes collections around: IVector<T> is what markup and
// metadata fill (collection-add appends), Vector<T> owns its items, and VectorReference<T> is the
// view of a std::vector that some other object owns (kept alive by the view).
// Like the framework's collections these are not guarded: use them on one thread at a time.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "xaml/Errors.h"

namespace xaml {

template <class T>
struct IVector : virtual platform::IInspectable {
  virtual std::uint32_t Size() const = 0;
  // Throws PlatformError(E_BOUNDS) for an index past the end.
  virtual std::shared_ptr<T> GetAt(std::uint32_t index) const = 0;
  virtual void Append(std::shared_ptr<T> item) = 0;
  virtual void Clear() = 0;
};

template <class T>
class Vector final : public IVector<T> {
 public:
  std::uint32_t Size() const override { return static_cast<std::uint32_t>(items_.size()); }
  std::shared_ptr<T> GetAt(std::uint32_t index) const override {
    if (index >= items_.size()) ThrowOutOfRange();
    return items_[index];
  }
  void Append(std::shared_ptr<T> item) override { items_.push_back(std::move(item)); }
  void Clear() override { items_.clear(); }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

template <class T>
class VectorReference final : public IVector<T> {
 public:
  // `items` must live as long as `owner`.
  VectorReference(std::shared_ptr<void> owner, std::vector<std::shared_ptr<T>>& items)
      : owner_(std::move(owner)), items_(items) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(items_.size()); }
  std::shared_ptr<T> GetAt(std::uint32_t index) const override {
    if (index >= items_.size()) ThrowOutOfRange();
    return items_[index];
  }
  void Append(std::shared_ptr<T> item) override { items_.push_back(std::move(item)); }
  void Clear() override { items_.clear(); }

 private:
  std::shared_ptr<void> owner_;
  std::vector<std::shared_ptr<T>>& items_;
};

}  // namespace xaml
