#pragma once
// The work queue of the app's UI thread. Any thread may queue work; the UI thread runs it in the
// order queued, inside ProcessEvents, until asked to stop.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace xaml {

class CoreDispatcher {
 public:
  // Queues work for the UI thread. Thread-safe.
  void RunAsync(std::function<void()> work);

  // Runs queued work on the calling thread until StopProcessEvents. Work that throws stops the
  // loop; the exception leaves ProcessEvents (work still queued is dropped).
  void ProcessEvents();
  // Ends ProcessEvents after the work item running now; a stop asked for before ProcessEvents
  // starts ends it at once. Thread-safe.
  void StopProcessEvents();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopRequested_ = false;
};

}  // namespace xaml
