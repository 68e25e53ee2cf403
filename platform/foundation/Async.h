#pragma once
// Asynchronous operations: copyable handles to one shared completion state. An operation
// completes at once (FromValue / FromError / Completed) or on a new worker thread (Run). Callers
// wait with get(), which blocks without a time limit and then returns the result or rethrows the
// failure. Cancel() before completion makes get() throw the cancellation error at once; the worker
// still runs to its end, and its late result is dropped.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"

namespace platform {

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

namespace detail {

[[noreturn]] inline void ThrowCancelled() {
  throw PlatformError(E_CANCELLED, "The operation was canceled by the user.");
}

template <class T>
class AsyncState {
 public:
  void SetValue(T value) {
    std::lock_guard lock(mutex_);
    if (status_ != AsyncStatus::Started) return;
    value_.emplace(std::move(value));
    status_ = AsyncStatus::Completed;
    done_.notify_all();
  }

  void SetError(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (status_ != AsyncStatus::Started) return;
    error_ = std::move(error);
    status_ = AsyncStatus::Error;
    done_.notify_all();
  }

  void Cancel() {
    std::lock_guard lock(mutex_);
    if (status_ != AsyncStatus::Started) return;
    status_ = AsyncStatus::Canceled;
    done_.notify_all();
  }

  T Get() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return status_ != AsyncStatus::Started; });
    if (status_ == AsyncStatus::Canceled) ThrowCancelled();
    if (status_ == AsyncStatus::Error) std::rethrow_exception(error_);
    return *value_;
  }

  AsyncStatus Status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  AsyncStatus status_ = AsyncStatus::Started;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// Runs work on a new detached thread that owns the state; a thread that cannot be started fails
// the operation instead.
template <class T, class Work>
void RunOnWorker(const std::shared_ptr<AsyncState<T>>& state, Work work) {
  try {
    std::thread([state, work = std::move(work)]() mutable {
      try {
        work(*state);
      } catch (...) {
        state->SetError(std::current_exception());
      }
    }).detach();
  } catch (...) {
    state->SetError(std::current_exception());
  }
}

[[noreturn]] inline void ThrowEmptyHandle() { throw PlatformError(E_POINTER, "The asynchronous operation handle is empty."); }

}  // namespace detail

template <class T>
class IAsyncOperation {
 public:
  IAsyncOperation() = default;  // an empty handle; get() on it throws E_POINTER

  static IAsyncOperation FromValue(T value) {
    IAsyncOperation op(std::make_shared<detail::AsyncState<T>>());
    op.state_->SetValue(std::move(value));
    return op;
  }

  static IAsyncOperation FromError(std::exception_ptr error) {
    IAsyncOperation op(std::make_shared<detail::AsyncState<T>>());
    op.state_->SetError(std::move(error));
    return op;
  }

  static IAsyncOperation Run(std::function<T()> work) {
    IAsyncOperation op(std::make_shared<detail::AsyncState<T>>());
    detail::RunOnWorker(op.state_, [work = std::move(work)](detail::AsyncState<T>& state) { state.SetValue(work()); });
    return op;
  }

  T get() const {
    if (!state_) detail::ThrowEmptyHandle();
    return state_->Get();
  }

  void Cancel() {
    if (state_) state_->Cancel();
  }

  bool IsCompleted() const { return state_ && state_->Status() != AsyncStatus::Started; }
  AsyncStatus Status() const { return state_ ? state_->Status() : AsyncStatus::Error; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit IAsyncOperation(std::shared_ptr<detail::AsyncState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AsyncState<T>> state_;
};

class IAsyncAction {
 public:
  IAsyncAction() = default;  // an empty handle; get() on it throws E_POINTER

  static IAsyncAction Completed() {
    IAsyncAction action(std::make_shared<State>());
    action.state_->SetValue(std::monostate{});
    return action;
  }

  static IAsyncAction FromError(std::exception_ptr error) {
    IAsyncAction action(std::make_shared<State>());
    action.state_->SetError(std::move(error));
    return action;
  }

  static IAsyncAction Run(std::function<void()> work) {
    IAsyncAction action(std::make_shared<State>());
    detail::RunOnWorker(action.state_, [work = std::move(work)](State& state) {
      work();
      state.SetValue(std::monostate{});
    });
    return action;
  }

  void get() const {
    if (!state_) detail::ThrowEmptyHandle();
    state_->Get();
  }

  void Cancel() {
    if (state_) state_->Cancel();
  }

  bool IsCompleted() const { return state_ && state_->Status() != AsyncStatus::Started; }
  AsyncStatus Status() const { return state_ ? state_->Status() : AsyncStatus::Error; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  using State = detail::AsyncState<std::monostate>;
  explicit IAsyncAction(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
