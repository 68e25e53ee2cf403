#include "server/SendStage.h"

#include "server/Shard.h"

namespace halvoro::server {

SendStage::SendStage(const Shard& sender, bool threaded)
    : sender_(sender),
      threaded_(threaded),
      handOff_([this](std::vector<Batches>& batches) { SendAll(batches); }, kQueued, 1) {}

void SendStage::Send(Outcome& out) {
  if (out.toMain.empty() && out.toDirect.empty()) return;
  if (!threaded_) {
    sender_.SendQueued(out);
    return;
  }
  // Swapped, never moved from: a moved-from SendBatch keeps its old capacity without storage.
  Batches batches;
  {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      std::swap(batches, spare_.back());
      spare_.pop_back();
    }
  }
  std::swap(batches.main, out.toMain);
  std::swap(batches.direct, out.toDirect);
  if (handOff_.Push(batches, true)) return;
  // No thread to be had (or closed): sent here.
  std::vector<Batches> one;
  one.push_back(std::move(batches));
  SendAll(one);
}

void SendStage::SendAll(std::vector<Batches>& batches) {
  for (Batches& b : batches) {
    sender_.SendMany(b.main, b.direct);
    std::lock_guard lock(spareMutex_);
    if (spare_.size() <= kQueued) {
      spare_.emplace_back();
      std::swap(spare_.back(), b);
    }
  }
}

}  // namespace halvoro::server
