/*
 * Checks that a promise reports exactly one outcome, whichever of its copies settles it and even
 * if none does. The fixture builds promises whose callbacks append to two shared lists, and the
 * tests then compare the contents or sizes of those lists.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reactnative/ReactPromise.h"

namespace reactnative {
namespace {

// Records what reached the resolve and reject callbacks.
class PromiseTest : public ::testing::Test {
 protected:
  // The mutex guards both lists, because the racing test can run callbacks on several threads. The
  // tests read the lists without it, which is sound only once no other thread can still settle a
  // promise.
  struct Outcome {
    std::mutex mutex;
    std::vector<JSValue> resolved;
    std::vector<JSValue> rejected;
  };

  template <class T>
  ReactPromise<T> MakePromise() {
    // A local copy lets the lambdas capture the shared pointer itself instead of the fixture's
    // this, so the record lives as long as any callback does.
    auto outcome = outcome_;
    return ReactPromise<T>(
        [outcome](const JSValue& v) {
          std::lock_guard lock(outcome->mutex);
          outcome->resolved.push_back(v);
        },
        [outcome](const JSValue& e) {
          std::lock_guard lock(outcome->mutex);
          outcome->rejected.push_back(e);
        });
  }

  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

TEST_F(PromiseTest, ResolveSettlesOnceAndLaterCallsAreIgnored) {
  auto promise = MakePromise<bool>();
  promise.Resolve(true);
  promise.Resolve(false);
  promise.Reject("too late");
  EXPECT_TRUE(promise.IsSettled());
  ASSERT_EQ(outcome_->resolved.size(), 1u);
  EXPECT_EQ(outcome_->resolved[0], JSValue(true));
  EXPECT_TRUE(outcome_->rejected.empty());
}

TEST_F(PromiseTest, RejectCarriesTheStandardErrorObject) {
  auto promise = MakePromise<std::u16string>();
  promise.Reject(u"Access is denied.");
  promise.Resolve(u"ignored");
  promise.Reject("ignored too");
  ASSERT_EQ(outcome_->rejected.size(), 1u);
  EXPECT_EQ(outcome_->rejected[0],
            (JSValue{{"code", "EUNSPECIFIED"}, {"message", "Access is denied."}, {"userInfo", nullptr}}));
  EXPECT_TRUE(outcome_->resolved.empty());
}

TEST_F(PromiseTest, ResolvedValuesAreWrittenAsScriptValues) {
  // Both promises are temporaries that die at the end of their statement, already settled, so each
  // leaves one resolved entry.
  MakePromise<std::u16string>().Resolve(u"Relay");
  MakePromise<JSValue>().Resolve(JSValue{{"status", "Disconnected"}, {"mac", ""}});
  ASSERT_EQ(outcome_->resolved.size(), 2u);
  EXPECT_EQ(outcome_->resolved[0], JSValue("Relay"));
  EXPECT_EQ(outcome_->resolved[1], (JSValue{{"status", "Disconnected"}, {"mac", ""}}));
}

TEST_F(PromiseTest, DroppingTheLastUnsettledCopyRejectsWithPromiseDestroyed) {
  {
    auto promise = MakePromise<bool>();
    // Three copies exist at most. Dropping the innermost leaves two holders and no rejection; when
    // the outer scope ends both go, and exactly one rejection must appear, not one per copy.
    auto copy = promise;
    { auto another = copy; }
    EXPECT_TRUE(outcome_->rejected.empty()) << "a copy is still held";
  }
  ASSERT_EQ(outcome_->rejected.size(), 1u);
  EXPECT_EQ(outcome_->rejected[0],
            (JSValue{{"code", "EUNSPECIFIED"}, {"message", "Promise destroyed."}, {"userInfo", nullptr}}));
}

TEST_F(PromiseTest, DroppingASettledPromiseAddsNothing) {
  { MakePromise<bool>().Resolve(true); }
  EXPECT_EQ(outcome_->resolved.size(), 1u);
  EXPECT_TRUE(outcome_->rejected.empty());
}

TEST_F(PromiseTest, CopiesOnRacingThreadsSettleExactlyOnce) {
  // In each round two threads resolve and two reject. Either kind may win, so only the sum of both
  // lists is fixed: 50 rounds give 50 entries, where counting every call would give 200.
  for (int round = 0; round < 50; ++round) {
    auto promise = MakePromise<bool>();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each thread owns its copy. The lambda is not mutable, so the copy is const and Resolve and
      // Reject must be callable on a const promise.
      threads.emplace_back([copy = promise, i] {
        if (i % 2 == 0) {
          copy.Resolve(true);
        } else {
          copy.Reject("raced");
        }
      });
    }
    // Joining ends every callback of the round, which also makes the unlocked reads after the loop
    // sound.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(outcome_->resolved.size() + outcome_->rejected.size(), 50u);
}

}  // namespace
}  // namespace reactnative
