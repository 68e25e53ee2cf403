#pragma once
// Runs f(i) for every i in [0, n) on the calling thread and a few worker threads of its own, and
// returns once every call has returned: the data paths seal or open a batch of packets on more than
// one core this way, and keep everything else about the batch (numbers, order, sends) on the
// calling thread.
//
// Flow of Run: n below the threshold, bytes below kMinimumBytes, no workers, or a batch of another
// thread already running -> every f(i) on the calling thread, in order. Otherwise: the batch is published -> the workers
// wake -> each thread, the caller included, claims contiguous chunks of indices from one atomic
// counter until none are left -> the caller closes the batch and waits (spinning briefly, then
// asleep) until every worker that took part has left it -> Run returns. A worker that is slow to wake finds the chunks taken and
// costs nothing; the caller never waits for a worker that has not begun.
//
// Exceptions: f is called for every index even when some calls throw; once all are done, Run
// rethrows the exception of the lowest index that threw (the same one whether workers ran or not).
//
// Threads: the workers start with the first batch that uses them (a pool that only ever sees small
// batches starts none) and end with the object. One batch at a time uses them: Run called on a
// second thread while one runs works alone on its own thread instead of waiting (a server's shards
// and device readers share one pool). Run may be called from any thread, but not from inside f.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

class ParallelBatch {
 public:
  // Batches of fewer indices run on the calling thread alone: waking a worker costs more than
  // sealing a few packets.
  static constexpr std::size_t kDefaultThreshold = 8;
  // Nor is a batch split whose bytes (what the caller says its work is worth) are fewer than this:
  // about eleven full-size packets, 15-20 us of sealing, above what a wake-up costs under a
  // hypervisor. A batch of small packets (ACKs, 32 of 100 bytes: 5 us of opening) split over
  // four threads took four times as long as alone, every time waiting for a worker to wake.
  static constexpr std::size_t kMinimumBytes = 16 * 1024;
  // Workers beyond the calling thread at most, by default: a data path's other stages (system
  // calls, the kernel's share) need cores too.
  static constexpr std::size_t kMaxDefaultWorkers = 3;

  // The workers a pool gets by default: HALVORO_PARALLEL_WORKERS when it is set to a number (0 to
  // 64; 0 runs everything on the calling thread), else one per core beyond the first, at most
  // kMaxDefaultWorkers (none on a one-core machine).
  static std::size_t DefaultWorkers();
  // Whether the machine has more than one core: the data paths then run their system calls as a
  // pipeline, on threads of their own (not counted among any pool's workers).
  static bool MachineHasSpareCores() { return std::thread::hardware_concurrency() > 1; }

  explicit ParallelBatch(std::size_t workers = DefaultWorkers(), std::size_t threshold = kDefaultThreshold);
  ~ParallelBatch();
  ParallelBatch(const ParallelBatch&) = delete;
  ParallelBatch& operator=(const ParallelBatch&) = delete;

  std::size_t Workers() const noexcept { return workers_.load(std::memory_order_relaxed); }
  std::size_t Threshold() const noexcept { return threshold_; }
  // Ends the running workers (after the batch in progress) and uses `workers` from the next batch
  // on. Any thread.
  void SetWorkers(std::size_t workers);

  // Whether a batch of n indices worth `bytes` would be split among workers (unless another
  // thread's batch has them).
  bool Splits(std::size_t n, std::size_t bytes) const noexcept {
    return n >= threshold_ && n >= 2 && bytes >= kMinimumBytes && Workers() != 0;
  }

  // f(i) for every i in [0, n); `bytes`: what the batch's work is worth (the packets' bytes), so a
  // batch of small packets runs alone whatever its count.
  template <class F>
  void Run(std::size_t n, std::size_t bytes, F&& f) {
    if (Splits(n, bytes)) {
      const auto call = [](void* context, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(context))(i); };
      if (RunShared(n, &f, call)) return;
    }
    // Alone, inline: a small batch costs no call through a pointer.
    std::exception_ptr first;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        f(i);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  using Call = void (*)(void* context, std::size_t index);
  struct Batch {
    std::size_t n = 0;
    std::size_t chunk = 1;
    void* context = nullptr;
    Call call = nullptr;
  };
  // The lowest index whose call threw, and its exception.
  struct Failure {
    std::size_t index = 0;
    std::exception_ptr error;
  };

  // false: the workers are busy with another thread's batch (nothing was run).
  bool RunShared(std::size_t n, void* context, Call call);
  void StartWorkers();  // batchMutex_ held
  void StopWorkers();   // batchMutex_ held
  void Work(std::uint64_t seen);  // seen: the generation before the first batch it may take
  static void RunChunks(std::atomic<std::size_t>& next, const Batch& batch, Failure& failure);

  const std::size_t threshold_;
  std::atomic<std::size_t> workers_;

  // Held by the thread whose batch uses the workers, for the whole batch.
  std::mutex batchMutex_;
  std::vector<std::thread> threads_;  // batchMutex_

  // What the workers see, under stateMutex_.
  std::mutex stateMutex_;
  std::condition_variable wake_;  // a batch was published, or stop
  std::condition_variable left_;  // a worker left the batch
  Batch batch_;
  std::uint64_t generation_ = 0;  // one more per published batch
  bool open_ = false;             // the batch still takes workers
  std::atomic<std::size_t> active_{0};  // workers inside the batch (changed under stateMutex_)
  bool stop_ = false;
  Failure failure_;               // of the batch in progress; error empty: none yet

  std::atomic<std::size_t> next_{0};  // the first index not yet claimed
};

}  // namespace platform
