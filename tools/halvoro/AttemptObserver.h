#pragma once
// What the tunnel driver tells whoever follows its attempts (the always-on loop of `halvoro up`),
// and the one thing it takes from them: a reason to cut the attempt short.
#include <optional>
#include <string>

#include "tools/halvoro/TunnelOutcome.h"

namespace halvoro {

class AttemptObserver {
 public:
  virtual ~AttemptObserver() = default;
  // Asked on every turn of the driver's loop until a stop is on its way. A reason (a phrase such
  // as "no answer from the server within 4 s") makes the driver stop the tunnel as the user's
  // stop does, print the reason, and end the run with exit code 1.
  virtual std::optional<std::string> Check(const TunnelFacts& facts) = 0;
  // Once, when the run has ended and its stop has finished, with what it came to. Not called
  // when the stop did not finish in time.
  virtual void Ended(const TunnelFacts& facts) = 0;
};

}  // namespace halvoro
