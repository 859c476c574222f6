#include "workspace/decode_budget.hpp"

#include <algorithm>
#include <utility>

namespace qv::workspace {

DecodeMemoryBudget::DecodeMemoryBudget(uint64_t capacity) : capacity_(capacity) {}

DecodeMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeMemoryBudget::Reservation::~Reservation() {
  if (budget_) budget_->release(bytes_);
}

std::optional<DecodeMemoryBudget::Reservation> DecodeMemoryBudget::reserve(uint64_t bytes,
                                                                           const std::function<bool()>& should_stop) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    if (queue_.front() == ticket && fits(bytes)) {
      queue_.pop_front();
      in_use_ += bytes;
      peak_ = std::max(peak_, in_use_);
      changed_.notify_all();  // the next in line may fit too
      return Reservation(this, bytes);
    }
    if (should_stop && should_stop()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      changed_.notify_all();  // whoever was behind may be first now
      return std::nullopt;
    }
    // Cancellation and deadlines come without a notice: look again after a while.
    changed_.wait_for(lock, kDecodeWaitPoll);
  }
}

void DecodeMemoryBudget::release(uint64_t bytes) {
  // Notified under the lock: a waiter served next may end the budget's owner as soon as it can.
  std::lock_guard lock(mu_);
  in_use_ -= bytes;
  changed_.notify_all();
}

uint64_t DecodeMemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

size_t DecodeMemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t DecodeMemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void DecodeMemoryBudget::reset_peak() {
  std::lock_guard lock(mu_);
  peak_ = in_use_;
}

DecodeMemoryBudget& process_decode_budget() {
  // Never destroyed: a pool thread left to finish alone at exit may still give bytes back.
  static auto* budget = new DecodeMemoryBudget(kDecodeMemoryBudget);
  return *budget;
}

}  // namespace qv::workspace
