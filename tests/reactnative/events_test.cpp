/*
 * Sends events from module code through a ReactContext and checks how the host delivers them to
 * listeners. EmitJSEvent queues an event and returns, and one dispatcher thread of the host runs
 * the listeners in queue order. The tests therefore call WaitForEventsDelivered before they look
 * at what arrived. The later tests emit while the instance unloads, after it is gone and after the
 * host itself is destroyed, where a context must simply drop the event.
 */
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Console.h"
#include "reactnative/ReactContext.h"
#include "reactnative/ReactNativeHost.h"
#include "TestPackages.h"

namespace reactnative {
namespace {

using testing::kGenerous;
using testing::MakeProvider;
using testing::TestModule;

constexpr std::u16string_view kEmitter = u"RCTDeviceEventEmitter";
constexpr std::u16string_view kEvent = u"vpnStatusDidChange";

// A loaded host with one module whose initializer hands its context to the test, and a listener
// that records every delivery with the thread it ran on.
class EventsTest : public ::testing::Test {
 protected:
  struct Delivery {
    JSValue arg;
    std::thread::id thread;
  };

  // The provider has to be in place before LoadInstance, because loading is what runs it and its
  // initializer. Once the load returns, context_ is ready to emit.
  void SetUp() override {
    host_.InstanceSettings()->PackageProviders().push_back(MakeProvider([this](IReactPackageBuilder& packages) {
      packages.AddModule(u"M", [this](IReactModuleBuilder& module) {
        module.AddInitializer([this](const ReactContext& context) { context_ = context; });
        return std::make_shared<TestModule>();
      });
    }));
    host_.AddEventListener(kEmitter, kEvent, [this](const JSValue& arg) {
      // Listeners run on the dispatcher thread while the test thread may be reading, so both sides
      // take this lock.
      std::lock_guard lock(mutex_);
      deliveries_.push_back({arg, std::this_thread::get_id()});
    });
    host_.LoadInstance();
  }

  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  ReactNativeHost host_;
  // Empty until the module's initializer runs, and assigned again on each reload.
  ReactContext context_;
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

TEST_F(EventsTest, EventsFromManyThreadsArriveInOrderOnOneDispatcherThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> emitters;
  std::set<std::thread::id> emitterIds;
  std::mutex idsMutex;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      {
        // The lock guards the set and is released before the emitting starts, so the threads
        // really do compete with each other.
        std::lock_guard lock(idsMutex);
        emitterIds.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kPerThread; ++i) context_.EmitJSEvent(kEmitter, kEvent, JSValue{{"thread", t}, {"seq", i}});
    });
  }
  // Joining first makes sure every event is queued before the wait for delivery begins.
  for (auto& e : emitters) e.join();
  ASSERT_TRUE(host_.WaitForEventsDelivered(kGenerous));

  const auto deliveries = Deliveries();
  ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // A missing key starts at 0, so the first event seen from each thread must carry seq 0, the next
  // 1, and so on. Events of different threads may interleave in any way.
  std::map<int, int> nextSeq;
  for (const auto& d : deliveries) {
    const int thread = d.arg["thread"];
    EXPECT_EQ(d.arg["seq"].get<int>(), nextSeq[thread]++) << "events of one thread stay in order";
    EXPECT_EQ(d.thread, deliveries.front().thread) << "one dispatcher thread delivers all";
    EXPECT_EQ(emitterIds.count(d.thread), 0u) << "never on an emitting thread";
  }
  EXPECT_NE(deliveries.front().thread, std::this_thread::get_id());
}

TEST_F(EventsTest, EmitReturnsBeforeTheListenerRuns) {
  // The listener waits for a signal that is only given after EmitJSEvent returned: a host that
  // delivered on the emitting thread would never give it (the bounded wait then fails the test).
  std::promise<void> emitReturned;
  // A shared_future can be copied into the listener, which a plain future cannot.
  auto emitReturnedFuture = emitReturned.get_future().share();
  std::promise<bool> listenerSaw;
  host_.AddEventListener(kEmitter, u"ordered", [&, emitReturnedFuture](const JSValue&) {
    listenerSaw.set_value(emitReturnedFuture.wait_for(kGenerous) == std::future_status::ready);
  });
  context_.EmitJSEvent(kEmitter, u"ordered", JSValue(1));
  emitReturned.set_value();
  // Blocks until the listener has run, so the locals it captured by reference are still alive when
  // it uses them.
  EXPECT_TRUE(listenerSaw.get_future().get());
}

TEST_F(EventsTest, ListenersGetOnlyTheirEventAndStopAfterRemoval) {
  std::vector<JSValue> other;
  auto token = host_.AddEventListener(u"OtherEmitter", kEvent, [&](const JSValue& arg) { other.push_back(arg); });
  // This event and the next each match the fixture's listener in one half of the pair, first the
  // emitter, then the event name. Neither may reach it.
  context_.EmitJSEvent(kEmitter, u"somethingElse", JSValue(0));
  context_.EmitJSEvent(u"OtherEmitter", kEvent, JSValue(1));
  // The first event must be delivered before the listener is removed, or its arrival would depend
  // on timing. The wait also makes it fine to read the unlocked vector.
  ASSERT_TRUE(host_.WaitForEventsDelivered(kGenerous));
  host_.RemoveEventListener(token);
  context_.EmitJSEvent(u"OtherEmitter", kEvent, JSValue(2));
  ASSERT_TRUE(host_.WaitForEventsDelivered(kGenerous));
  EXPECT_EQ(other, std::vector<JSValue>{JSValue(1)});
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(EventsTest, AThrowingListenerDoesNotStopDelivery) {
  platform::ConsoleCapture console;
  // Registered for the same event as the fixture's recording listener, which must still receive
  // both events.
  host_.AddEventListener(kEmitter, kEvent, [](const JSValue&) { throw std::runtime_error("listener broke"); });
  context_.EmitJSEvent(kEmitter, kEvent, JSValue(1));
  context_.EmitJSEvent(kEmitter, kEvent, JSValue(2));
  ASSERT_TRUE(host_.WaitForEventsDelivered(kGenerous));
  EXPECT_EQ(Deliveries().size(), 2u);
  // The exception is not lost: its text has to appear in the captured error output.
  EXPECT_NE(console.err().find("listener broke"), std::string::npos);
}

TEST_F(EventsTest, EventsQueuedBeforeUnloadAreDeliveredAndLaterOnesDropped) {
  context_.EmitJSEvent(kEmitter, kEvent, JSValue("before"));
  host_.UnloadInstance();
  EXPECT_FALSE(context_.IsInstanceLoaded());
  context_.EmitJSEvent(kEmitter, kEvent, JSValue("after"));  // must be safe and go nowhere
  EXPECT_TRUE(host_.WaitForEventsDelivered(kGenerous));

  const auto deliveries = Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].arg, JSValue("before"));
}

TEST_F(EventsTest, EmittingWhileTheInstanceUnloadsIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    // Each thread emits through its own copy of the context. The reload below runs the initializer
    // again and assigns context_, which would race with threads reading that member.
    emitters.emplace_back([&stop, t, context = context_] {
      while (!stop.load()) context.EmitJSEvent(kEmitter, kEvent, JSValue(t));
    });
  }
  // The copies belong to the instance that this call replaces, so the threads go on emitting
  // through a context whose instance is gone.
  host_.ReloadInstance();
  host_.UnloadInstance();
  stop = true;
  for (auto& e : emitters) e.join();
  EXPECT_FALSE(host_.IsInstanceLoaded());
}

TEST_F(EventsTest, AnEmptyContextEmitsNothing) {
  ReactContext empty;
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_FALSE(empty.IsInstanceLoaded());
  empty.EmitJSEvent(kEmitter, kEvent, JSValue(1));
  ASSERT_TRUE(host_.WaitForEventsDelivered(kGenerous));
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(EventsTest, AContextOutlivingItsHostIsSafe) {
  ReactContext kept = context_;
  {
    auto host = std::make_unique<ReactNativeHost>();
    ReactContext inner;
    host->InstanceSettings()->PackageProviders().push_back(MakeProvider([&](IReactPackageBuilder& packages) {
      packages.AddModule(u"M", [&](IReactModuleBuilder& module) {
        module.AddInitializer([&](const ReactContext& context) { inner = context; });
        // A null module object is accepted; this test needs only the initializer.
        return nullptr;
      });
    }));
    host->LoadInstance();
    // The copy leaves the block, while the host and its instance are destroyed at the closing
    // brace.
    kept = inner;
  }
  EXPECT_FALSE(kept.IsInstanceLoaded());
  // Nothing can be observed any more, so the test passes if the call returns without touching the
  // destroyed host.
  kept.EmitJSEvent(kEmitter, kEvent, JSValue(1));
}

}  // namespace
}  // namespace reactnative
