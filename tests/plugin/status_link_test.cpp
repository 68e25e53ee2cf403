/*
 * Checks that a status report reaches just the callback set last, and that a stop request is taken
 * once. The callback and the stop flag are global, so the fixture resets both after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Vellicor/plugin/StatusLink.h"

using namespace Vellicor;

class StatusLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Callbacks here capture test locals by reference, so none may stay set once its test returns.
    SetStatusCallback({});
    stopRequested.store(0);
  }
};

TEST_F(StatusLinkTest, ReportWithoutCallbackDoesNothing) {
  SetStatusCallback({});
  EXPECT_NO_THROW(ReportStatus(u"Connecting", u"", u""));
}

TEST_F(StatusLinkTest, OnlyTheLatestCallbackReceivesReports) {
  int first = 0, second = 0;
  SetStatusCallback([&](auto, auto, auto) { ++first; });
  SetStatusCallback([&](platform::hstring status, platform::hstring mac, platform::hstring type) {
    ++second;
    EXPECT_EQ(status, u"Connected");
    EXPECT_EQ(mac, u"aa:bb");
    EXPECT_EQ(type, u"Relay");
  });
  ReportStatus(u"Connected", u"aa:bb", u"Relay");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(StatusLinkTest, ReplacingTheCallbackWhileReportsRunIsSafe) {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread reporter([&] {
    while (!done) ReportStatus(u"Connecting", u"", u"");
  });
  for (int i = 0; i < 2000; ++i) {
    // Each callback shares ownership of its own counter, so replacing one during a report puts the
    // counter's lifetime to the test too.
    auto counter = std::make_shared<int>(0);
    SetStatusCallback([counter, &calls](auto, auto, auto) {
      ++*counter;
      ++calls;
    });
  }
  done = true;
  reporter.join();
  SUCCEED();
}

TEST_F(StatusLinkTest, StopRequestIsConsumedOnce) {
  // Consuming clears the flag, so one stored 1 yields one true.
  stopRequested.store(1);
  EXPECT_TRUE(ConsumeStopRequest());
  EXPECT_FALSE(ConsumeStopRequest());
  EXPECT_EQ(stopRequested.load(), 0);
}
