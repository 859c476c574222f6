#pragma once
// The memory that image decodes running at the same time may take. A few KB of image can decode
// to hundreds of MiB, and requests run on a pool of many threads, so each decode first reserves
// the bytes its header predicts and waits while they are not free: large decodes take turns,
// small ones run side by side.
//
// Threading: every member may be called from any thread. reserve() blocks the calling thread
// while it waits; waiters are served in the order they came, so a large decode is never passed
// over for ever by smaller ones behind it. `should_stop` is asked on the waiting thread with the
// budget's lock held, so it must not touch the budget. A Reservation gives its bytes back when it
// is destroyed, on whatever thread; it must not outlive its budget.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qv::workspace {

// What the decodes of one process may hold at once: sixteen requests of the largest images the
// thumbnail decodes take, with everything else the process holds, stay within 1 GiB.
inline constexpr uint64_t kDecodeMemoryBudget = uint64_t{512} << 20;
// How often a waiting decode asks whether its request was cancelled or is past its deadline.
inline constexpr std::chrono::milliseconds kDecodeWaitPoll{20};

class DecodeMemoryBudget {
 public:
  explicit DecodeMemoryBudget(uint64_t capacity);
  DecodeMemoryBudget(const DecodeMemoryBudget&) = delete;
  DecodeMemoryBudget& operator=(const DecodeMemoryBudget&) = delete;

  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    uint64_t bytes() const { return bytes_; }

   private:
    friend class DecodeMemoryBudget;
    Reservation(DecodeMemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeMemoryBudget* budget_;
    uint64_t bytes_;
  };

  // Takes `bytes` once every earlier waiter has been served and they fit beside what is held; a
  // request larger than the whole capacity waits until nothing is held and then runs alone.
  // Nothing once `should_stop` answers true while waiting (asked at least every kDecodeWaitPoll);
  // a request that can be served at once is served without asking.
  std::optional<Reservation> reserve(uint64_t bytes, const std::function<bool()>& should_stop);

  uint64_t capacity() const { return capacity_; }
  uint64_t in_use() const;
  size_t waiting() const;
  // The most held at once since the start or the last reset_peak().
  uint64_t peak() const;
  void reset_peak();

 private:
  void release(uint64_t bytes);
  bool fits(uint64_t bytes) const { return in_use_ == 0 || (in_use_ <= capacity_ && bytes <= capacity_ - in_use_); }

  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t in_use_ = 0;
  uint64_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> queue_;  // tickets of the waiters, oldest first
};

// The one budget every thumbnail of this process reserves from, of kDecodeMemoryBudget.
DecodeMemoryBudget& process_decode_budget();

}  // namespace qv::workspace
