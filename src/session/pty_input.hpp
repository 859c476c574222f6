#pragma once
// The child's input: app keystrokes, local keystrokes and answers to terminal queries. One writer
// thread writes the queued chunks, each one whole, so two writers never interleave and no
// producer waits for a child that has stopped reading: the relay loop never waits, and is refused
// above the backlog limit; OS threads may wait for room. When nothing is queued or being written,
// a producer writes what the terminal takes at once itself (a keystroke then costs no thread
// wake-up) and queues the rest.
// Two lanes, each in order and bounded on its own: local input (the user's keys, answers to the
// child's terminal queries) goes ahead of every app chunk not yet started, so the user never waits
// behind a paste the child has not read; the app's lane can be held (Local mode: the app is off),
// its chunks kept for later, neither written nor dropped.
// The user's signal keys act at once, as the line discipline would act on them: where the child's
// terminal turns them into signals, what waits unread is dropped (both lanes, and the terminal's
// own buffers) and the key goes in ahead of it, so a paste the child never reads cannot stand
// between the user and the child.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "platform/event.hpp"
#include "platform/pty.hpp"

namespace qv::session {

// Input of one lane the child has not read yet, above which that lane takes no more until it
// reads: a full relay frame of paste may wait; more would only pile up in memory.
inline constexpr std::size_t kPtyInputBacklogBytes = 1u << 20;

// Local keys split at the child's terminal's signal keys.
struct SignalKeyCut {
  std::string keys;      // the signal keys, in order
  std::string input;     // what is written as input after them
  bool discard = false;  // what waits unread, this read's earlier bytes included, is dropped first
};
// Without signal keys in `bytes` (or with ISIG off) all of it is input. With them, the keys are
// taken out: they discard what waits unless NOFLSH is on, and then only what follows the last is
// input; with NOFLSH the rest stays input, in order.
SignalKeyCut cut_signal_keys(std::string_view bytes, const platform::LineSignalKeys& line);

class PtyInput {
 public:
  enum class Queued { Yes, Full, Ended };

  // Starts the writer thread. `backlog_limit` is injectable for tests.
  static Result<std::shared_ptr<PtyInput>> start(platform::PtyWriter writer,
                                                 std::size_t backlog_limit = kPtyInputBacklogBytes);
  // Closes and joins; the thread ends at once when woken, whatever the child does.
  ~PtyInput();
  PtyInput(const PtyInput&) = delete;
  PtyInput& operator=(const PtyInput&) = delete;

  // Local input. Never waits. Full: the local lane has reached its limit and nothing was
  // queued; below it a chunk is queued whole. Ended: writing has stopped (see failure()).
  Queued try_push(std::string bytes);
  // Local input, for OS threads only: waits while the local lane is at its limit (never for the
  // app's lane). False once writing has ended.
  bool push_wait(std::string bytes);
  // The user's keys, as push_wait, but the child's terminal's signal keys act at once (see
  // cut_signal_keys): the discard and the keys are done by the writer thread ahead of
  // everything, the signal of a terminal with NOFLSH is sent from here.
  bool push_keys(std::string bytes);
  // App input, as try_push on the app's lane, but `bytes` is taken only when queued: refused, it
  // stays with the caller.
  Queued try_take(std::string& bytes);
  // Holds the app's lane (its chunks wait, also those queued already) or lets it go on. A chunk
  // under way is finished first.
  void hold_app_input(bool hold);
  // Bytes queued or being written, both lanes.
  std::size_t backlog();
  std::size_t backlog_limit() const { return limit_; }
  // Why writing stopped, once a write failed (the child's side of the terminal is gone).
  std::optional<Error> failure();
  // Stops writing: what is still queued is dropped and waiting producers are released.
  void close();
  // Called on the writer thread whenever the app's lane falls below its limit again, and when
  // writing ends: a producer that was refused on the loop takes that as its cue to try again.
  // Must not block; set before the first push.
  void on_room(std::function<void()> wake);

 private:
  struct Lane {
    std::deque<std::string> queue;
    std::size_t backlog = 0;  // queued, and the chunk being written
    // The front chunk's first bytes were written by its producer: it goes next, whatever waits.
    bool front_started = false;
  };

  PtyInput(platform::PtyWriter writer, platform::WakeEvent stop, std::size_t limit);
  void run();
  // Under mu_, below the lane's limit: with nothing queued or being written, writes what the
  // terminal takes now; queues the rest. False when nothing was left to queue.
  bool take(Lane& lane, std::string bytes);
  // Queues `bytes` on `lane` unless it is full or writing ended; moved from only when queued.
  Queued offer(Lane& lane, std::string& bytes);
  // Under mu_: the lane whose front chunk goes next, if any may go.
  Lane* next_lane();
  // Drops both lanes and the chunk under way; the writer thread then discards what the terminal
  // holds unread and writes `keys` before anything else. False once writing has ended.
  bool interrupt(std::string keys);
  // On the writer thread: the discard, then the keys. False when stopped first; `written` then
  // says how many of them went.
  Result<bool> write_keys(const std::string& keys, std::size_t& written);

  platform::PtyWriter writer_;
  platform::WakeEvent stop_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  Lane local_;
  Lane app_;
  bool app_held_ = false;
  // Signal keys for the writer thread, and whether it has yet to write them: until then no
  // producer writes directly either, so nothing gets in ahead of them to be discarded.
  std::string keys_;
  bool interrupting_ = false;
  // Counts the interrupts: a chunk under way when one came is no longer in any lane.
  std::uint64_t cuts_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
  std::function<void()> on_room_;
  std::thread thread_;
};

}  // namespace qv::session
