#pragma once
// A type as the framework names it: the type's full name and what kind of type it is.
#include "platform/foundation/Text.h"

namespace xaml {

enum class TypeKind : int { Primitive = 0, Metadata = 1, Custom = 2 };

struct TypeName {
  platform::hstring Name;
  TypeKind Kind = TypeKind::Primitive;

  bool operator==(const TypeName&) const = default;
};

}  // namespace xaml
