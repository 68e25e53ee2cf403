/*
 * Tests the asynchronous operation and action handles: ready-made outcomes, work run on another
 * thread, cancellation, waiting and empty handles. Where a test needs work that is surely
 * unfinished, the worker blocks on a Gate and the test opens it later through the promise.
 * Cancelling changes the outcome the handles see while the worker is still blocked, so those tests
 * open the gate at the end to let it finish.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/foundation/Async.h"

using platform::AsyncStatus;
using platform::IAsyncAction;
using platform::IAsyncOperation;
using platform::PlatformError;

namespace {

// Holds a worker until the test releases it; shared, so a worker outliving the test stays safe.
struct Gate {
  std::promise<void> open;
  // Members are initialised in the order of their declaration, so the promise has to stand before
  // the future taken from it.
  std::shared_future<void> opened = open.get_future().share();
};

// Gives the code of a raised PlatformError, or S_OK if nothing was raised; other exceptions pass
// through.
platform::HRESULT AsyncCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e.code();
  }
  return platform::S_OK;
}

}  // namespace

TEST(AsyncOperation, CompletedOperationsGiveTheirOutcome) {
  EXPECT_EQ(IAsyncOperation<std::string>::FromValue("done").get(), "done");
  EXPECT_TRUE(IAsyncOperation<int>::FromValue(1).IsCompleted());

  auto failed = IAsyncOperation<int>::FromError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_TRUE(failed.IsCompleted());
  EXPECT_EQ(failed.Status(), AsyncStatus::Error);
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_THROW(failed.get(), std::runtime_error);  // every wait sees the failure

  auto platformFailure = IAsyncOperation<int>::FromError(std::make_exception_ptr(PlatformError(platform::E_FAIL, "Operation timed out")));
  // The stored exception comes back with its own type and code, not wrapped in a general failure.
  EXPECT_EQ(AsyncCodeOf([&] { platformFailure.get(); }), platform::E_FAIL);
}

TEST(AsyncOperation, RunExecutesOnAnotherThreadAndRethrows) {
  const auto caller = std::this_thread::get_id();
  auto op = IAsyncOperation<std::thread::id>::Run([] { return std::this_thread::get_id(); });
  // The worker returns its own thread id, which must differ from the id of the thread that started
  // it.
  EXPECT_NE(op.get(), caller);
  EXPECT_EQ(op.Status(), AsyncStatus::Completed);

  auto failing = IAsyncOperation<int>::Run([]() -> int { throw PlatformError(platform::E_ADDRESS_IN_USE, "taken"); });
  EXPECT_EQ(AsyncCodeOf([&] { failing.get(); }), platform::E_ADDRESS_IN_USE);
}

TEST(AsyncOperation, CancelBeforeCompletionRaisesTheCancellationError) {
  auto gate = std::make_shared<Gate>();
  auto op = IAsyncOperation<int>::Run([gate] {
    gate->opened.wait();
    return 5;
  });
  IAsyncOperation<int> copy = op;  // copies share one state
  copy.Cancel();
  // The worker is still held by the gate here, so completion can only come from the cancel made
  // through the copy.
  EXPECT_TRUE(op.IsCompleted());
  EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
  try {
    op.get();
    // FAIL leaves the test at once, so if get returned normally the missing error would not go
    // unnoticed.
    FAIL() << "no cancellation error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), platform::E_CANCELLED);
    EXPECT_EQ(e.messageUtf8(), "The operation was canceled by the user.");
  }
  // Releases the worker, which would otherwise wait forever. Its result of 5 comes too late to
  // matter to the checks above.
  gate->open.set_value();
}

TEST(AsyncOperation, CancelAfterCompletionChangesNothing) {
  auto op = IAsyncOperation<int>::Run([] { return 9; });
  EXPECT_EQ(op.get(), 9);
  // The outcome is fixed once the operation has completed, so a late cancel keeps the value 9.
  op.Cancel();
  EXPECT_EQ(op.get(), 9);
}

TEST(AsyncOperation, WaitersBlockUntilTheWorkerFinishes) {
  auto gate = std::make_shared<Gate>();
  auto op = IAsyncOperation<int>::Run([gate] {
    gate->opened.wait();
    return 11;
  });
  // The gate is still closed, so the worker cannot have finished, however the threads are
  // scheduled.
  EXPECT_FALSE(op.IsCompleted());
  // The thread captures its own copy of the handle, which shares the state of the operation.
  std::thread waiter([op] { EXPECT_EQ(op.get(), 11); });
  gate->open.set_value();
  waiter.join();
  EXPECT_EQ(op.get(), 11);
}

TEST(AsyncAction, BehavesLikeTheOperation) {
  IAsyncAction::Completed().get();
  EXPECT_THROW(IAsyncAction::FromError(std::make_exception_ptr(std::invalid_argument("bad"))).get(), std::invalid_argument);

  bool ran = false;
  // Capturing a local variable by reference works here because get waits for the worker before the
  // variable is read or goes out of scope.
  auto action = IAsyncAction::Run([&] { ran = true; });
  action.get();
  EXPECT_TRUE(ran);

  auto gate = std::make_shared<Gate>();
  auto pending = IAsyncAction::Run([gate] { gate->opened.wait(); });
  pending.Cancel();
  EXPECT_EQ(AsyncCodeOf([&] { pending.get(); }), platform::E_CANCELLED);
  gate->open.set_value();
}

TEST(AsyncOperation, EmptyHandleRaisesInsteadOfBlocking) {
  // A default-made handle has no operation that could ever complete, so get must raise an error
  // instead of waiting.
  EXPECT_EQ(AsyncCodeOf([] { IAsyncOperation<int>().get(); }), platform::E_POINTER);
  EXPECT_EQ(AsyncCodeOf([] { IAsyncAction().get(); }), platform::E_POINTER);
  EXPECT_FALSE(IAsyncAction());
}
