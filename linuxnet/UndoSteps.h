#pragma once
// An ordered list of undo steps for a multi-step change to the system (a TUN device's address,
// routes, rules, name servers). Each step is recorded right after its change succeeded; RunAll runs
// every step in reverse order, also when some fail, and joins the failures into one message, so
// one stuck step never leaves the others undone. Not thread-safe: the owner serialises access.
#include <functional>
#include <string>
#include <vector>

namespace halvoro::linuxnet {

class UndoSteps {
 public:
  UndoSteps() = default;
  UndoSteps(UndoSteps&&) noexcept = default;
  UndoSteps& operator=(UndoSteps&&) noexcept = default;
  UndoSteps(const UndoSteps&) = delete;
  UndoSteps& operator=(const UndoSteps&) = delete;
  ~UndoSteps();  // runs whatever is still recorded; failures are written to the debug output

  // Records `step`, to run before every step recorded earlier. `what` names it in failure messages.
  void Add(std::string what, std::function<void()> step);

  // Runs every recorded step, newest first, and forgets them. Returns "" when all succeeded,
  // otherwise "<what>: <message>" of each failed step joined with "; ". Never throws.
  std::string RunAll() noexcept;

  bool Empty() const noexcept { return steps_.empty(); }

 private:
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  std::vector<Step> steps_;
};

}  // namespace halvoro::linuxnet
