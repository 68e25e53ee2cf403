/*
 * Loads instances from package providers and calls module methods on them, checking build order,
 * lifetimes, errors and the order in which calls run. A load runs the package providers, then the
 * module providers they registered, then the initializers. CallMethod starts the method on another
 * thread and returns a PendingCall, which tells apart a method that has returned from a call that
 * has settled. Calls on one module run one after another unless the running one calls
 * LetLaterCallsBegin. Method bodies share locals with the test thread, so the tests guard these
 * with a mutex or pass them through std::promise.
 */
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "reactnative/CallOrder.h"
#include "reactnative/ReactContext.h"
#include "reactnative/ReactNativeHost.h"
#include "reactnative/ReactPromise.h"
#include "TestPackages.h"

namespace reactnative {
namespace {

using testing::kGenerous;
using testing::MakeProvider;
using testing::TestModule;

// A host whose instance settings the test fills before loading.
class HostTest : public ::testing::Test {
 protected:
  // Runs after every test, also those that never loaded an instance or have already unloaded it,
  // so unloading must be harmless then. The wait keeps call threads of one test from running on
  // into the next, and its limit turns a stuck call into a failure.
  void TearDown() override {
    host_->UnloadInstance();
    EXPECT_TRUE(host_->WaitForCallsFinished(kGenerous));
  }

  // Takes effect at the next load, so tests call it before LoadInstance.
  void AddProvider(std::function<void(IReactPackageBuilder&)> create) {
    host_->InstanceSettings()->PackageProviders().push_back(MakeProvider(std::move(create)));
  }

  // One module "M" whose methods the test registers.
  void AddModule(std::function<void(IReactModuleBuilder&)> describe) {
    // describe is copied into both lambdas because they outlive this function and run again for
    // each new instance.
    AddProvider([describe](IReactPackageBuilder& packages) {
      packages.AddModule(u"M", [describe](IReactModuleBuilder& module) {
        describe(module);
        return std::make_shared<TestModule>();
      });
    });
  }

  // Waits a bounded time for the call. After a timeout it records a failure and hands back a
  // default CallResult, so the test can go on to its other checks instead of reading an empty
  // optional.
  static CallResult Settled(const PendingCall& call) {
    auto result = call.WaitForSettled(kGenerous);
    if (!result) ADD_FAILURE() << "the call did not settle";
    return result.value_or(CallResult{});
  }

  std::shared_ptr<ReactNativeHost> host_ = std::make_shared<ReactNativeHost>();
};

TEST_F(HostTest, LoadBuildsPackagesInOrderThenModulesThenInitializers) {
  std::vector<std::string> steps;
  ReactContext seen;
  AddProvider([&](IReactPackageBuilder& packages) {
    steps.push_back("package 1");
    packages.AddModule(u"A", [&](IReactModuleBuilder& module) {
      steps.push_back("module A");
      module.AddInitializer([&](const ReactContext& context) {
        steps.push_back("init A");
        seen = context;
      });
      return std::make_shared<TestModule>();
    });
  });
  AddProvider([&](IReactPackageBuilder& packages) {
    steps.push_back("package 2");
    packages.AddModule(u"B", [&](IReactModuleBuilder& module) {
      steps.push_back("module B");
      module.AddInitializer([&](const ReactContext&) { steps.push_back("init B"); });
      module.SetEventEmitterName(u"RCTDeviceEventEmitter");
      return std::make_shared<TestModule>();
    });
  });

  host_->LoadInstance();
  // The list compared below would hold extra entries if this second load ran any provider or
  // initializer again.
  host_->LoadInstance();  // already loaded: builds nothing again

  // Both modules are built before the first initializer runs, so an initializer can count on every
  // module being there, not just its own.
  EXPECT_EQ(steps, (std::vector<std::string>{"package 1", "package 2", "module A", "module B", "init A", "init B"}));
  EXPECT_TRUE(static_cast<bool>(seen));
  EXPECT_TRUE(seen.IsInstanceLoaded());
  EXPECT_EQ(host_->ModuleNames(), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(host_->ModuleEventEmitterName(u"B"), u"RCTDeviceEventEmitter");

  host_->UnloadInstance();
  // The context copied out during the load notices that its instance is gone.
  EXPECT_FALSE(seen.IsInstanceLoaded());
  EXPECT_TRUE(host_->ModuleNames().empty());
}

TEST_F(HostTest, EachInstanceGetsItsOwnModuleObjectKeptAliveWhileLoaded) {
  int providerCalls = 0;
  std::vector<ReactContext> contexts;
  // Weak pointers let the test watch the objects without keeping them alive itself.
  std::vector<std::weak_ptr<TestModule>> objects;
  AddProvider([&](IReactPackageBuilder& packages) {
    packages.AddModule(u"M", [&](IReactModuleBuilder& module) {
      ++providerCalls;
      module.AddInitializer([&](const ReactContext& context) { contexts.push_back(context); });
      auto object = std::make_shared<TestModule>();
      objects.push_back(object);
      return object;
    });
  });

  host_->LoadInstance();
  EXPECT_EQ(providerCalls, 1);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_FALSE(objects[0].expired()) << "the host keeps the module object";
  EXPECT_EQ(host_->ModuleObject(u"M"), objects[0].lock());

  host_->ReloadInstance();
  EXPECT_EQ(providerCalls, 2);
  ASSERT_EQ(objects.size(), 2u);
  // Expired as soon as the reload returns, so nothing in the host may hold on to the old
  // instance's module.
  EXPECT_TRUE(objects[0].expired()) << "the old instance's module is released";
  EXPECT_EQ(host_->ModuleObject(u"M"), objects[1].lock());
  ASSERT_EQ(contexts.size(), 2u);
  // Contexts compare by the instance they belong to, so the two loads give unequal ones.
  EXPECT_FALSE(contexts[0] == contexts[1]);
  EXPECT_FALSE(contexts[0].IsInstanceLoaded());
  EXPECT_TRUE(contexts[1].IsInstanceLoaded());
}

// One way to get a registration wrong: create is run as the package provider of a fresh host, and
// label names the case in failure messages.
struct RegistrationFault {
  const char* label;
  std::function<void(IReactPackageBuilder&)> create;
};

TEST_F(HostTest, AFailedLoadLeavesNoInstanceAndReportsTheError) {
  // Wraps a faulty module description in a package provider, so that the table below can list
  // faults in packages and faults in modules in the same form.
  const auto module = [](std::function<void(IReactModuleBuilder&)> describe) {
    return [describe](IReactPackageBuilder& packages) {
      packages.AddModule(u"M", [describe](IReactModuleBuilder& builder) {
        describe(builder);
        return std::make_shared<TestModule>();
      });
    };
  };
  const auto noop = [](const JSValue&, const MethodResultCallback&, const MethodResultCallback&) {};
  const RegistrationFault faults[] = {
      {"duplicate module",
       [](IReactPackageBuilder& packages) {
         packages.AddModule(u"M", [](IReactModuleBuilder&) { return nullptr; });
         packages.AddModule(u"M", [](IReactModuleBuilder&) { return nullptr; });
       }},
      {"empty module name",
       [](IReactPackageBuilder& packages) { packages.AddModule(u"", [](IReactModuleBuilder&) { return nullptr; }); }},
      {"empty module provider", [](IReactPackageBuilder& packages) { packages.AddModule(u"M", {}); }},
      {"duplicate method", module([noop](IReactModuleBuilder& builder) {
         // The two registrations differ in return type but share a name, and the name alone
         // decides that it is a duplicate.
         builder.AddMethod(u"m", MethodReturnType::Void, noop);
         builder.AddMethod(u"m", MethodReturnType::Promise, noop);
       })},
      {"empty method", module([](IReactModuleBuilder& builder) { builder.AddMethod(u"m", MethodReturnType::Void, {}); })},
      {"empty initializer", module([](IReactModuleBuilder& builder) { builder.AddInitializer({}); })},
      {"throwing initializer", module([](IReactModuleBuilder& builder) {
         // This error comes from module code, not from the host's own checks. It uses the same
         // code as the other faults so that one expectation fits the whole table, and it must pass
         // through LoadInstance.
         builder.AddInitializer([](const ReactContext&) { throw platform::PlatformError(platform::E_INVALIDARG, "bad"); });
       })},
  };
  for (const auto& fault : faults) {
    // Each fault gets its own host, so a failed load cannot affect the next case.
    ReactNativeHost host;
    host.InstanceSettings()->PackageProviders().push_back(MakeProvider(fault.create));
    try {
      host.LoadInstance();
      ADD_FAILURE() << fault.label << ": loaded";
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(error.code(), platform::E_INVALIDARG) << fault.label;
    }
    // The throwing initializer runs after its module was built, so a late failure must undo the
    // load as well.
    EXPECT_FALSE(host.IsInstanceLoaded()) << fault.label;
  }
}

TEST_F(HostTest, ANullPackageProviderFailsTheLoad) {
  // The provider list accepts a null entry, so the error appears only when the load reaches it.
  host_->InstanceSettings()->PackageProviders().push_back(nullptr);
  EXPECT_THROW(host_->LoadInstance(), platform::PlatformError);
  EXPECT_FALSE(host_->IsInstanceLoaded());
}

TEST_F(HostTest, CallsWithoutAnInstanceOrToUnknownMethodsAreRefused) {
  // Calling with no instance has an error code of its own, so callers can tell it from a wrong
  // name, which gives E_INVALIDARG below.
  try {
    host_->CallMethod(u"M", u"m");
    ADD_FAILURE() << "called without an instance";
  } catch (const platform::PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_ILLEGAL_METHOD_CALL);
  }
  AddModule([](IReactModuleBuilder& module) {
    module.AddMethod(u"m", MethodReturnType::Void, [](const JSValue&, const auto&, const auto&) {});
  });
  host_->LoadInstance();
  // Each pair has one valid half: a known module with an unknown method, then an unknown module
  // with a method name that exists elsewhere.
  for (auto [moduleName, methodName] : {std::pair{u"M", u"nope"}, std::pair{u"Nope", u"m"}}) {
    try {
      host_->CallMethod(moduleName, methodName);
      ADD_FAILURE() << "unknown method called";
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(error.code(), platform::E_INVALIDARG);
    }
  }
  // Arguments must be a JSON array. Like the other refusals, this one is thrown by CallMethod
  // itself and gives no PendingCall to wait on.
  EXPECT_THROW(host_->CallMethod(u"M", u"m", JSValue("not an array")), platform::PlatformError);
}

TEST_F(HostTest, PromiseMethodsSettleWithTheirResultOrTheErrorObject) {
  AddModule([](IReactModuleBuilder& module) {
    module.AddMethod(u"echo", MethodReturnType::Promise,
                     [](const JSValue& args, const MethodResultCallback& resolve, const MethodResultCallback& reject) {
                       ReactPromise<JSValue> promise(resolve, reject);
                       promise.Resolve(ArgAt(args, 0));
                     });
    module.AddMethod(u"fail", MethodReturnType::Promise,
                     [](const JSValue&, const MethodResultCallback& resolve, const MethodResultCallback& reject) {
                       // A rejection with plain text arrives as an error object, with the code
                       // EUNSPECIFIED, the text as message and a null userInfo.
                       ReactPromise<bool>(resolve, reject).Reject("Access is denied.");
                     });
    // Returns without using or keeping its callbacks. The call must then be rejected, since nobody
    // is left who could settle it and a caller would wait for ever.
    module.AddMethod(u"forget", MethodReturnType::Promise,
                     [](const JSValue&, const MethodResultCallback&, const MethodResultCallback&) {});
    // The exception is thrown on the call's thread, where no caller could catch it, so it has to
    // come back as a rejection carrying its message.
    module.AddMethod(u"throw", MethodReturnType::Promise,
                     [](const JSValue&, const MethodResultCallback&, const MethodResultCallback&) {
                       throw platform::PlatformError(platform::E_FAIL, "Operation timed out");
                     });
  });
  host_->LoadInstance();

  // The arguments are an array with one object in it; echo takes element 0, so the result is the
  // object without the array.
  const CallResult echoed = Settled(host_->CallMethod(u"M", u"echo", JSValue::array({{{"status", "Connected"}}})));
  EXPECT_TRUE(echoed.resolved);
  EXPECT_EQ(echoed.value, (JSValue{{"status", "Connected"}}));

  const CallResult failed = Settled(host_->CallMethod(u"M", u"fail"));
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value, (JSValue{{"code", "EUNSPECIFIED"}, {"message", "Access is denied."}, {"userInfo", nullptr}}));

  const CallResult forgotten = Settled(host_->CallMethod(u"M", u"forget"));
  EXPECT_FALSE(forgotten.resolved);
  EXPECT_EQ(forgotten.value["message"], "Promise destroyed.");

  const CallResult thrown = Settled(host_->CallMethod(u"M", u"throw"));
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.value["message"], "Operation timed out");
}

TEST_F(HostTest, APromiseKeptByTheMethodSettlesLaterOnAnotherThread) {
  // Carries the ReactPromise out of the method to the test thread, which then owns the right to
  // settle the call.
  std::promise<ReactPromise<bool>> handedOver;
  AddModule([&](IReactModuleBuilder& module) {
    module.AddMethod(u"later", MethodReturnType::Promise,
                     [&](const JSValue&, const MethodResultCallback& resolve, const MethodResultCallback& reject) {
                       handedOver.set_value(ReactPromise<bool>(resolve, reject));
                     });
  });
  host_->LoadInstance();

  std::atomic<int> callbacks{0};
  // Passes a completion callback as well; the count at the end shows that it ran once.
  auto call = host_->CallMethod(u"M", u"later", JSValue(), [&](const CallResult&) { ++callbacks; });
  auto promise = handedOver.get_future().get();
  // The method has returned here while the test still holds the promise, so the call must stay
  // open. It would be rejected if returning alone counted as dropping the promise.
  ASSERT_TRUE(call.WaitForReturn(kGenerous));
  EXPECT_FALSE(call.IsSettled()) << "the method returned but the promise is still held";
  // Resolves from a thread that has nothing to do with the call, and joins it so that the call is
  // settled before the checks.
  std::thread([promise] { promise.Resolve(true); }).join();
  EXPECT_TRUE(Settled(call).resolved);
  EXPECT_EQ(Settled(call).value, JSValue(true));
  EXPECT_EQ(callbacks.load(), 1);
}

TEST_F(HostTest, VoidMethodsGetTheirArgumentsAndSettleWhenTheyReturn) {
  std::mutex mutex;
  JSValue received;
  AddModule([&](IReactModuleBuilder& module) {
    module.AddMethod(u"set", MethodReturnType::Void,
                     [&](const JSValue& args, const MethodResultCallback& resolve, const MethodResultCallback& reject) {
                       resolve(JSValue("ignored"));  // a Void method's callbacks do nothing
                       reject(JSValue("ignored"));
                       // The method runs on its own thread, so the write needs the same mutex as
                       // the reads below.
                       std::lock_guard lock(mutex);
                       received = args;
                     });
  });
  host_->LoadInstance();

  auto call = host_->CallMethod(u"M", u"set", JSValue::array({"host", "4550"}));
  // A Void method has no result to wait for; its call settles when the method returns.
  const CallResult result = Settled(call);
  EXPECT_TRUE(call.WaitForReturn(kGenerous));
  EXPECT_TRUE(result.resolved);
  // Null shows that neither "ignored" value got through, and resolved shows that the reject call
  // had no effect either.
  EXPECT_TRUE(result.value.is_null());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, JSValue::array({"host", "4550"}));
  }

  // Reuses the same variable, so the second call must overwrite the earlier arguments with an
  // empty array.
  Settled(host_->CallMethod(u"M", u"set"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, JSValue::array()) << "no arguments arrive as an empty array";
}

// "startVPN" blocks its call for the whole start sequence; "stopVPN" must run meanwhile, once the
// start has let later calls begin.
TEST_F(HostTest, ABlockedMethodDoesNotHoldUpAnotherCall) {
  std::promise<void> stopped;
  // The shared_future is copied into the method's lambda, which then does not depend on a
  // reference to the promise.
  auto stoppedFuture = stopped.get_future().share();
  AddModule([&](IReactModuleBuilder& module) {
    module.AddMethod(u"start", MethodReturnType::Promise,
                     [stoppedFuture](const JSValue&, const MethodResultCallback& resolve, const MethodResultCallback&) {
                       // Without this the stop call would queue behind start, start would wait out
                       // the full limit, and sawStop would be false.
                       LetLaterCallsBegin();
                       // Blocks until "stop" ran; bounded only so that a broken host fails instead of hanging.
                       const bool sawStop = stoppedFuture.wait_for(kGenerous) == std::future_status::ready;
                       resolve(JSValue(sawStop));
                     });
    module.AddMethod(u"stop", MethodReturnType::Promise,
                     [&](const JSValue&, const MethodResultCallback& resolve, const MethodResultCallback&) {
                       // Wakes the blocked start. This line can run only if stop began while start
                       // was still inside its method.
                       stopped.set_value();
                       resolve(JSValue(true));
                     });
  });
  host_->LoadInstance();

  auto start = host_->CallMethod(u"M", u"start");
  auto stop = host_->CallMethod(u"M", u"stop");
  // Stop is checked first because start can finish only after it.
  EXPECT_TRUE(Settled(stop).resolved);
  EXPECT_EQ(Settled(start).value, JSValue(true)) << "start saw the stop while it was blocked";
}

// Each call's thread is started at once, so without an order a later call often overtakes an
// earlier one; the rounds give that race many chances.
TEST_F(HostTest, CallsOnOneModuleRunOneAfterAnotherInTheOrderMade) {
  constexpr int kRounds = 200;
  constexpr int kCallsPerRound = 4;
  std::mutex mutex;
  std::vector<int> steps;  // +i when call i enters, -i when it leaves; guarded by mutex
  // Calls run on different threads, so each step is added under the lock. The vector's order is
  // then the order in which methods were entered and left.
  auto record = [&](int step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
  };
  AddModule([&](IReactModuleBuilder& module) {
    module.AddMethod(u"set", MethodReturnType::Void, [&](const JSValue& args, const auto&, const auto&) {
      const int i = args.at(0).get<int>();
      record(i);
      // Yielding between the two records gives a call that should be waiting a chance to slip in,
      // which would show up as something like 1, 2, -1, -2.
      std::this_thread::yield();
      record(-i);
    });
    module.AddMethod(u"get", MethodReturnType::Promise,
                     [&](const JSValue& args, const MethodResultCallback& resolve, const MethodResultCallback&) {
                       const int i = args.at(0).get<int>();
                       record(i);
                       std::this_thread::yield();
                       // Records leaving before it resolves, because a settled call may still be
                       // running for a moment.
                       record(-i);
                       resolve(JSValue(i));
                     });
  });
  host_->LoadInstance();

  for (int round = 0; round < kRounds; ++round) {
    {
      std::lock_guard lock(mutex);
      steps.clear();
    }
    std::vector<PendingCall> calls;
    for (int i = 1; i <= kCallsPerRound; ++i) {
      // Odd calls use set and even ones get, so the order must hold across different methods and
      // return types, not just for repeats of one method.
      calls.push_back(host_->CallMethod(u"M", i % 2 ? u"set" : u"get", JSValue::array({i})));
    }
    for (const auto& call : calls) Settled(call);
    // Settling is not the same as finishing: a promise call settles inside its method. This wait
    // ends the whole round before the list is read and then cleared for the next.
    ASSERT_TRUE(host_->WaitForCallsFinished(kGenerous));
    std::lock_guard lock(mutex);
    // Each call leaves before the next one enters. ASSERT stops at the first bad round instead of
    // repeating the failure up to 200 times.
    ASSERT_EQ(steps, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4})) << "round " << round;
  }
}

// A call that lets later calls begin keeps its place: the calls after it still enter in order.
// The order is per module: a call on another module that never lets later calls begin holds up
// only that module's later calls.
TEST_F(HostTest, LettingLaterCallsBeginKeepsTheirOrder) {
  std::promise<void> release;
  // Both long methods wait on copies of this one future, so a single set_value lets them go
  // together.
  auto releaseFuture = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> entered;  // guarded by mutex
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    entered.push_back(std::move(name));
  };
  AddProvider([&](IReactPackageBuilder& packages) {
    packages.AddModule(u"M", [&](IReactModuleBuilder& module) {
      // Enters first, lets the later calls on M begin and then stays blocked, so the quick calls
      // must run while it is still inside.
      module.AddMethod(u"long", MethodReturnType::Void, [&, releaseFuture](const JSValue&, const auto&, const auto&) {
        record("long");
        LetLaterCallsBegin();
        LetLaterCallsBegin();  // a second time changes nothing
        releaseFuture.wait_for(kGenerous);
      });
      module.AddMethod(u"quick", MethodReturnType::Void,
                       [&](const JSValue& args, const auto&, const auto&) { record(args.at(0).get<std::string>()); });
      return std::make_shared<TestModule>();
    });
    packages.AddModule(u"Other", [&](IReactModuleBuilder& module) {
      module.AddMethod(u"blocking", MethodReturnType::Void, [&, releaseFuture](const JSValue&, const auto&, const auto&) {
        releaseFuture.wait_for(kGenerous);  // never lets later calls begin
      });
      module.AddMethod(u"quick", MethodReturnType::Void, [&](const JSValue&, const auto&, const auto&) { record("other"); });
      return std::make_shared<TestModule>();
    });
  });
  host_->LoadInstance();

  // Made before any call on M, so if the order were shared by all modules, this call would hold up
  // the ones below.
  auto blocking = host_->CallMethod(u"Other", u"blocking");
  auto otherQuick = host_->CallMethod(u"Other", u"quick");
  auto longCall = host_->CallMethod(u"M", u"long");
  std::vector<PendingCall> quick;
  for (const char* name : {"a", "b", "c"}) quick.push_back(host_->CallMethod(u"M", u"quick", JSValue::array({name})));
  for (const auto& call : quick) EXPECT_TRUE(Settled(call).resolved);
  // The quick calls have settled although the long one is still waiting for release, so they
  // cannot have waited for it to return.
  EXPECT_FALSE(longCall.HasReturned());
  EXPECT_FALSE(otherQuick.IsSettled()) << "a call waits for the earlier call on its own module";
  {
    std::lock_guard lock(mutex);
    // "long" comes first, because the later calls may start only after it has recorded itself, and
    // the others follow in the order made. "other" is absent since its module is still blocked.
    EXPECT_EQ(entered, (std::vector<std::string>{"long", "a", "b", "c"}));
  }
  // Frees both waiting methods. Only then can the quick call on the other module run and settle.
  release.set_value();
  EXPECT_TRUE(Settled(longCall).resolved);
  EXPECT_TRUE(Settled(otherQuick).resolved);
  EXPECT_TRUE(Settled(blocking).resolved);
}

TEST_F(HostTest, ARunningCallKeepsItsModuleAliveAcrossUnload) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::weak_ptr<TestModule> object;
  AddProvider([&](IReactPackageBuilder& packages) {
    packages.AddModule(u"M", [&](IReactModuleBuilder& module) {
      auto made = std::make_shared<TestModule>();
      // The test keeps just a weak pointer, so the object's life depends on the host and on the
      // running call.
      object = made;
      module.AddMethod(u"wait", MethodReturnType::Void,
                       [&entered, releaseFuture](const JSValue&, const auto&, const auto&) {
                         entered.set_value();
                         // Waits without a limit, so the test has to reach the set_value below for
                         // this call to end.
                         releaseFuture.wait();
                       });
      return made;
    });
  });
  host_->LoadInstance();

  auto call = host_->CallMethod(u"M", u"wait");
  // Makes sure the method is already running; without this wait the unload could come before the
  // call had begun.
  entered.get_future().wait();
  // Must return while the call is still blocked, because the release comes after it. An unload
  // that waited for running calls would hang here.
  host_->UnloadInstance();
  EXPECT_FALSE(object.expired()) << "the running call holds its module";
  release.set_value();
  ASSERT_TRUE(host_->WaitForCallsFinished(kGenerous));
  // The call held the last reference, so the module object goes away with it and does not linger
  // in the unloaded host.
  EXPECT_TRUE(object.expired()) << "released once the call finished";
  // The PendingCall stays usable after its instance is gone and still reports how the call ended.
  EXPECT_TRUE(call.HasReturned());
}

}  // namespace
}  // namespace reactnative
