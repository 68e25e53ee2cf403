#pragma once
// A control message body that is serialized into a packet (see BuildSealedPacket).
#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

class Body {
 public:
  virtual ~Body() = default;
  virtual Bytes Serialize() const = 0;

 protected:
  Body() = default;
  Body(const Body&) = default;
  Body& operator=(const Body&) = default;
};

}  // namespace Vellicor
