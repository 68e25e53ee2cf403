/*
 * Tests the basic services of the platform layer: text conversion, mapping of exceptions to result
 * codes, debug and console output, and clocks. Output is checked by listeners and captures that
 * receive text while they live, so their scopes decide what each one sees. The error record
 * belongs to a thread, and the tests check it from the thread that failed as well as from a new
 * one. The clock tests use simulated or accelerated time, so they need no long waits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/Text.h"

using namespace platform;

TEST(Text, RoundTripsAcrossPlanes) {
  const std::u16string samples[] = {u"", u"plain", u"p\u00e4ss\u20ac", u"\U0001F510key"};
  for (const auto& s : samples) EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
  // U+00E4 needs two bytes in UTF-8. U+1F510 on the next line lies outside the basic plane: it is
  // a surrogate pair in UTF-16 but must become one sequence of four bytes, not two of three.
  EXPECT_EQ(ToUtf8(u"\u00e4"), "\xc3\xa4");
  EXPECT_EQ(ToUtf8(u"\U0001F510"), "\xf0\x9f\x94\x90");
}

TEST(Text, InvalidInputBecomesReplacementCharacter) {
  // Half a surrogate pair is no character. It is built from a number because a literal may not
  // hold it, and it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
  // The literal is split because the hex escape would otherwise take the "b" as another digit.
  EXPECT_EQ(FromUtf8("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(FromUtf8("\xc3"), u"\uFFFD");            // truncated sequence
  // These two bytes would be an overlong form of "/" and give one replacement character for the
  // pair, not one for each byte.
  EXPECT_EQ(FromUtf8("\xc0\xaf"), u"\uFFFD");        // overlong encoding
}

TEST(ResultFromCaughtException, MapsEachKindToItsCode) {
  struct Case {
    std::function<void()> raise;
    HRESULT expected;
  };
  // The specific standard exceptions have codes of their own, so they must be recognised before
  // the general std::exception case. The thrown int stands for anything that is not a standard
  // exception and still ends as E_FAIL.
  const Case cases[] = {
      {[] { throw PlatformError(E_UNEXPECTED, "Reinsertion of store App Name"); }, E_UNEXPECTED},
      {[] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {[] { throw std::out_of_range("stoi argument out of range"); }, E_BOUNDS},
      {[] { throw std::invalid_argument("invalid stoi argument"); }, E_INVALIDARG},
      {[] { throw std::runtime_error("Failed to initialize libsodium"); }, E_FAIL},
      {[] { throw 42; }, E_FAIL},
  };
  for (const auto& c : cases) EXPECT_EQ(InvokeForResult(c.raise), c.expected);
  EXPECT_EQ(InvokeForResult([] {}), S_OK);
}

TEST(InvokeForResult, RecordsTheFailureAsTheThreadsLastError) {
  // Resets the record of this thread, so that an error left by an earlier test cannot satisfy the
  // checks below.
  RecordError(S_OK, u"");
  EXPECT_EQ(InvokeForResult([] { throw std::invalid_argument("invalid stoi argument"); }), E_INVALIDARG);
  EXPECT_EQ(LastRecordedError().code(), E_INVALIDARG);
  EXPECT_EQ(LastRecordedError().messageUtf8(), "invalid stoi argument");

  EXPECT_EQ(InvokeForResult([] { throw PlatformError(E_FAIL, "Operation timed out"); }), E_FAIL);
  EXPECT_EQ(LastRecordedError().messageUtf8(), "Operation timed out");

  // Success leaves the record alone; another thread's record is its own.
  EXPECT_EQ(InvokeForResult([] {}), S_OK);
  EXPECT_EQ(LastRecordedError().messageUtf8(), "Operation timed out");
  // A new thread starts with S_OK although this thread has a failure on record.
  std::thread([] { EXPECT_EQ(LastRecordedError().code(), S_OK); }).join();
}

TEST(DebugOutputListener, SeesEachStringWhileItLives) {
  std::vector<std::u16string> seen;
  {
    DebugOutputListener first([&](std::u16string_view text) { seen.emplace_back(text); });
    DebugOutputListener second([&](std::u16string_view text) { seen.emplace_back(u"2:" + std::u16string(text)); });
    OutputDebugString(u"Sending Auth Request");
    // The UTF-8 variant reaches the same listeners, already converted to UTF-16.
    OutputDebugStringUtf8("AppStop() Called\n");
  }
  OutputDebugString(u"after");
  // Each string goes to the listeners in the order they were created before the next string is
  // handed out. "after" is missing because both listeners were gone by then.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Sending Auth Request", u"2:Sending Auth Request", u"AppStop() Called\n",
                                               u"2:AppStop() Called\n"}));
}

TEST(DebugOutputListener, WithWantedTextsSeesOnlyThoseWhileOthersSeeAll) {
  std::vector<std::u16string> filtered, all;
  // Both texts have 20 characters, so a filter that compared only lengths would wrongly let this
  // one through.
  const std::u16string sameLength = u"Sending Auth Reply!!";  // as long as a wanted text
  ASSERT_EQ(sameLength.size(), std::u16string(u"Sending Auth Request").size());
  {
    DebugOutputListener some({u"Sending Auth Request", u"ZNK Received Vpn Disconnect Signal"},
                             [&](std::u16string_view text) { filtered.emplace_back(text); });
    OutputDebugString(u"ZNK Received Vpn Data");
    OutputDebugString(sameLength);
    OutputDebugString(u"Sending Auth Request");
    {
      // This listener has no filter and lives only in the inner block, so it sees just the two
      // strings sent there.
      DebugOutputListener every([&](std::u16string_view text) { all.emplace_back(text); });
      OutputDebugString(u"ZNK Encapsulating\n");
      OutputDebugStringUtf8("ZNK Received Vpn Disconnect Signal");
    }
    OutputDebugString(u"ZNK Encapsulating\n");
  }
  OutputDebugString(u"Sending Auth Request");
  // The filter compares whole texts: "ZNK Received Vpn Data" shares its beginning with a wanted
  // text and is still left out. The last request was sent after the listener ended and does not
  // appear either.
  EXPECT_EQ(filtered, (std::vector<std::u16string>{u"Sending Auth Request", u"ZNK Received Vpn Disconnect Signal"}));
  EXPECT_EQ(all, (std::vector<std::u16string>{u"ZNK Encapsulating\n", u"ZNK Received Vpn Disconnect Signal"}));
  // A capture still sees every line while a filtered listener lives.
  DebugOutputListener some({u"Sending Auth Request"}, [](std::u16string_view) {});
  DebugOutputCapture capture;
  OutputDebugString(u"ZNK Received Vpn Data");
  EXPECT_EQ(capture.text(), "ZNK Received Vpn Data");
}

TEST(PlatformError, IsNotCaughtAsStandardException) {
  bool caughtAsStd = false;
  try {
    // If PlatformError derived from std::exception, the inner handler would take it first.
    // Reaching the outer one shows that general handlers for standard exceptions let it pass.
    try {
      throw PlatformError(E_FAIL, "Operation timed out");
    } catch (const std::exception&) {
      caughtAsStd = true;
    }
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.messageUtf8(), "Operation timed out");
  }
  EXPECT_FALSE(caughtAsStd);
}

TEST(DebugOutput, CaptureCollectsFromEveryThread) {
  DebugOutputCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { OutputDebugString(u"ZNK x\n"); });
  for (auto& t : threads) t.join();
  // The four lines are equal, so the order of the threads does not matter, but a lost or torn line
  // would show.
  EXPECT_EQ(capture.text(), "ZNK x\nZNK x\nZNK x\nZNK x\n");
}

TEST(Console, CaptureSeparatesStreams) {
  ConsoleCapture capture;
  WriteOutLine("Received Keep Alive");
  WriteErrLine("Unknown packet code received");
  // The newline comes from the write functions, and each stream holds only its own line.
  EXPECT_EQ(capture.out(), "Received Keep Alive\n");
  EXPECT_EQ(capture.err(), "Unknown packet code received\n");
}

TEST(ManualClock, SleepAdvancesBothTimes) {
  // The argument sets the system time in ticks, while the monotonic time starts at zero.
  ManualClock clock(1000);
  clock.Sleep(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.Monotonic(), std::chrono::milliseconds(250));
  // The sleep is given in milliseconds and the system time counts ticks, so 250 ms add 250 *
  // kTicksPerMillisecond to the starting 1000.
  EXPECT_EQ(clock.SystemTime(), 1000 + 250 * kTicksPerMillisecond);
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  ScaledClock clock(1000.0);
  auto start = clock.Monotonic();
  auto realStart = std::chrono::steady_clock::now();
  clock.Sleep(std::chrono::seconds(2));  // about 2 ms of real time
  EXPECT_GE(clock.Monotonic() - start, std::chrono::seconds(2));
  // At real speed the sleep would take two seconds, so a limit of one second proves the scaling
  // and leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}
