#pragma once
// Turns SIGINT and SIGTERM into a call of a stop function, made on a thread of its own, for as
// long as the object lives. Make it before any other thread starts: it blocks those signals in
// the calling thread, and threads started afterwards inherit that.
#include <functional>
#include <thread>

namespace HalvoroWindows {

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();  // ends the watching thread
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> onStop_;
  std::thread watcher_;
};

}  // namespace HalvoroWindows
