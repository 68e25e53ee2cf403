#include "platform/foundation/ParallelBatch.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {
namespace {

constexpr std::size_t kMaxWorkers = 64;

// Chunks per thread taking part: small enough that a thread that falls behind (preempted on a
// busy machine, or woken late) leaves most of its share to the others and the caller waits little
// for the last chunks, large enough that claiming costs little. Four a thread (a 128-datagram
// burst in chunks of about six) gave server->client 5 % more than two.
constexpr std::size_t kChunksPerThread = 4;

// How long the caller spins for the workers still inside its batch before it sleeps: a few tens
// of microseconds.
constexpr int kSpinsBeforeSleep = 4000;

inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

std::size_t ParallelBatch::DefaultWorkers() {
  if (const char* text = std::getenv("HALVORO_PARALLEL_WORKERS"); text != nullptr && *text != '\0') {
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    if (error == std::errc() && last == end) return std::min(value, kMaxWorkers);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min<std::size_t>(cores - 1, kMaxDefaultWorkers);
}

ParallelBatch::ParallelBatch(std::size_t workers, std::size_t threshold)
    : threshold_(threshold), workers_(std::min(workers, kMaxWorkers)) {}

ParallelBatch::~ParallelBatch() {
  std::lock_guard batchLock(batchMutex_);
  StopWorkers();
}

void ParallelBatch::SetWorkers(std::size_t workers) {
  std::lock_guard batchLock(batchMutex_);
  StopWorkers();
  workers_.store(std::min(workers, kMaxWorkers), std::memory_order_relaxed);
}

bool ParallelBatch::RunShared(std::size_t n, void* context, Call call) {
  std::unique_lock batchLock(batchMutex_, std::try_to_lock);
  if (!batchLock.owns_lock()) return false;
  if (threads_.size() < Workers()) StartWorkers();
  if (threads_.empty()) return false;  // none could be started
  Batch batch;
  batch.n = n;
  batch.context = context;
  batch.call = call;
  batch.chunk = std::max<std::size_t>(1, n / ((threads_.size() + 1) * kChunksPerThread));
  {
    std::lock_guard lock(stateMutex_);
    batch_ = batch;
    next_.store(0, std::memory_order_relaxed);
    failure_ = Failure{};
    open_ = true;
    ++generation_;
  }
  wake_.notify_all();
  Failure mine;
  RunChunks(next_, batch, mine);
  Failure failure;
  {
    std::unique_lock lock(stateMutex_);
    // Every chunk is claimed once the caller's own loop ends; the workers still inside finish the
    // ones they hold. None enters after this.
    open_ = false;
    if (active_.load(std::memory_order_relaxed) != 0) {
      // They are running (not asleep): their last chunk or their way out takes microseconds,
      // less than going to sleep and being woken.
      lock.unlock();
      for (int spins = 0; spins < kSpinsBeforeSleep && active_.load(std::memory_order_acquire) != 0; ++spins) {
        SpinPause();
      }
      lock.lock();
      left_.wait(lock, [&] { return active_.load(std::memory_order_relaxed) == 0; });
    }
    failure = failure_;
  }
  if (mine.error && (!failure.error || mine.index < failure.index)) failure = mine;
  if (failure.error) std::rethrow_exception(failure.error);
  return true;
}

void ParallelBatch::RunChunks(std::atomic<std::size_t>& next, const Batch& batch, Failure& failure) {
  for (;;) {
    const std::size_t begin = next.fetch_add(batch.chunk, std::memory_order_relaxed);
    if (begin >= batch.n) return;
    const std::size_t end = std::min(batch.n, begin + batch.chunk);
    for (std::size_t i = begin; i < end; ++i) {
      try {
        batch.call(batch.context, i);
      } catch (...) {
        if (!failure.error || i < failure.index) failure = Failure{i, std::current_exception()};
      }
    }
  }
}

void ParallelBatch::StartWorkers() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(stateMutex_);
    stop_ = false;
    generation = generation_;
  }
  while (threads_.size() < Workers()) {
    try {
      // A worker takes part from the next batch on, however late its thread begins to run.
      threads_.emplace_back([this, generation] { Work(generation); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the batch runs with those there are
    }
  }
}

void ParallelBatch::StopWorkers() {
  if (threads_.empty()) return;
  {
    std::lock_guard lock(stateMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ParallelBatch::Work(std::uint64_t seen) {
  std::unique_lock lock(stateMutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    const Batch batch = batch_;
    active_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    Failure mine;
    RunChunks(next_, batch, mine);
    lock.lock();
    if (mine.error && (!failure_.error || mine.index < failure_.index)) failure_ = mine;
    if (active_.fetch_sub(1, std::memory_order_release) == 1) left_.notify_one();
  }
}

}  // namespace platform
