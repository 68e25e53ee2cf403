// The worker pool that seals and opens batches on several cores: every index runs exactly once
// and Run returns only after all have, with workers or without; a failure reaches the caller; two
// callers at once and a change of workers meanwhile lose nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/ParallelBatch.h"

using platform::ParallelBatch;

namespace {

// What one batch did: how often each index ran and on which threads.
struct Tally {
  explicit Tally(std::size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  void Note(std::size_t i) {
    runs[i].fetch_add(1);
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
  bool EachOnce() const {
    for (const auto& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  }
};

TEST(ParallelBatch, EveryIndexRunsExactlyOnceBeforeRunReturns) {
  constexpr std::size_t kEnough = ParallelBatch::kMinimumBytes;
  struct Case {
    std::size_t n, workers, threshold, bytes;
    bool alone;  // below the threshold or the bytes, or without workers: the calling thread only
  };
  const Case cases[] = {
      {0, 3, 8, kEnough, true},      {1, 3, 8, kEnough, true},    {7, 3, 8, kEnough, true},
      {8, 0, 8, kEnough, true},      {8, 3, 8, kEnough, false},   {9, 1, 8, kEnough, false},
      {64, 3, 8, kEnough, false},    {65, 2, 8, kEnough, false},  {1000, 3, 1, kEnough, false},
      {2, 1, 0, kEnough, false},     {3, 8, 2, kEnough, false},   {100, 3, 101, kEnough, true},
      {33, 16, 8, kEnough, false},   {64, 3, 8, kEnough - 1, true}, {32, 3, 8, 32 * 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", workers " + std::to_string(c.workers) + ", threshold " +
                 std::to_string(c.threshold) + ", bytes " + std::to_string(c.bytes));
    ParallelBatch pool(c.workers, c.threshold);
    for (int round = 0; round < 3; ++round) {  // the same pool again: its workers serve later batches too
      Tally tally(c.n);
      // Some calls take a while, so a Run that returned early would leave them unfinished.
      pool.Run(c.n, c.bytes, [&](std::size_t i) {
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        tally.Note(i);
      });
      EXPECT_TRUE(tally.EachOnce());
      if (c.alone) {
        EXPECT_LE(tally.threads.size(), 1u);
        if (c.n > 0) {
          EXPECT_EQ(*tally.threads.begin(), std::this_thread::get_id());
        }
      } else {
        EXPECT_LE(tally.threads.size(), std::min(c.workers, c.n) + 1);
      }
    }
  }
}

TEST(ParallelBatch, ABatchAtOrAboveTheThresholdRunsOnMoreThanOneThread) {
  ParallelBatch pool(2, 4);
  Tally tally(16);
  std::atomic<bool> timedOut{false};
  // Each call waits until a second thread has joined in (or gives up after 10 s, failing): the
  // calling thread alone would never get past its first index.
  pool.Run(16, ParallelBatch::kMinimumBytes, [&](std::size_t i) {
    tally.Note(i);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(tally.mutex);
        if (tally.threads.size() >= 2) return;
      }
      if (std::chrono::steady_clock::now() > until) {
        timedOut.store(true);
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(timedOut.load());
  EXPECT_TRUE(tally.EachOnce());
}

TEST(ParallelBatch, TheLowestFailingIndexIsRethrownAfterEveryIndexRan) {
  struct Case {
    std::size_t workers;
    std::vector<std::size_t> failing;
  };
  const Case cases[] = {{0, {3, 40}}, {3, {3, 40}}, {3, {63}}, {3, {0, 1, 2}}, {1, {17, 5}}};
  for (const Case& c : cases) {
    ParallelBatch pool(c.workers, 8);
    Tally tally(64);
    std::size_t lowest = 64;
    for (std::size_t f : c.failing) lowest = std::min(lowest, f);
    try {
      pool.Run(64, ParallelBatch::kMinimumBytes, [&](std::size_t i) {
        tally.Note(i);
        for (std::size_t f : c.failing) {
          if (f == i) throw std::runtime_error(std::to_string(i));
        }
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::to_string(lowest));
    }
    EXPECT_TRUE(tally.EachOnce());
    // The pool goes on after a failure.
    Tally next(64);
    pool.Run(64, ParallelBatch::kMinimumBytes, [&](std::size_t i) { next.Note(i); });
    EXPECT_TRUE(next.EachOnce());
  }
}

TEST(ParallelBatch, TwoCallersAtOnceAndAChangeOfWorkersLoseNothing) {
  ParallelBatch pool(3, 4);
  constexpr int kRounds = 200;
  std::atomic<bool> failed{false};
  const auto caller = [&](std::size_t n) {
    for (int round = 0; round < kRounds; ++round) {
      Tally tally(n);
      pool.Run(n, ParallelBatch::kMinimumBytes, [&](std::size_t i) { tally.Note(i); });
      if (!tally.EachOnce()) failed.store(true);
    }
  };
  std::thread a(caller, 50), b(caller, 9);
  std::thread changer([&] {
    for (std::size_t w : {1u, 0u, 3u, 2u, 3u}) {
      pool.SetWorkers(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  a.join();
  b.join();
  changer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(pool.Workers(), 3u);
}

TEST(ParallelBatch, APoolEndsWithItsWorkersWhateverItDid) {
  for (std::size_t workers : {0u, 1u, 3u}) {
    auto pool = std::make_unique<ParallelBatch>(workers, 2);
    std::atomic<int> sum{0};
    pool->Run(10, ParallelBatch::kMinimumBytes, [&](std::size_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum.load(), 45);
    pool.reset();  // joins its workers; a hang here fails the test by its time limit
  }
  ParallelBatch unused(3, 2);  // never ran a batch: started no thread
}

TEST(ParallelBatch, WorkersComeFromTheEnvironmentOrTheCores) {
  const char* saved = std::getenv("HALVORO_PARALLEL_WORKERS");
  const std::string restore = saved ? saved : "";
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t byCores = cores <= 1 ? 0 : std::min<std::size_t>(cores - 1, ParallelBatch::kMaxDefaultWorkers);
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t expected;
  };
  const Case cases[] = {{nullptr, byCores}, {"0", 0}, {"2", 2}, {"12", 12}, {"1000", 64},
                        {"", byCores},      {"two", byCores}, {"3x", byCores}, {"-1", byCores}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("HALVORO_PARALLEL_WORKERS", c.value, 1);
    } else {
      unsetenv("HALVORO_PARALLEL_WORKERS");
    }
    EXPECT_EQ(ParallelBatch::DefaultWorkers(), c.expected) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("HALVORO_PARALLEL_WORKERS", restore.c_str(), 1);
  } else {
    unsetenv("HALVORO_PARALLEL_WORKERS");
  }
}

}  // namespace
