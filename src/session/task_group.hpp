#pragma once
// Tasks the session runner spawns, each on its own strand, and aborts when it leaves.
// Threading: spawn and abort_all run on the runner's own strand; the tasks complete on theirs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "session/channels.hpp"

namespace qv::session {

namespace asio = boost::asio;

// The result of a spawned task and a wake-up when it is there.
struct TaskSlot {
  std::optional<Result<void>> result;
  bool panicked = false;
  std::shared_ptr<Notifier> done;
  bool finished() const { return result.has_value() || panicked; }
};

// Tasks the runner aborts: each keeps its cancellation signal alive until it has completed, and
// whatever is still running when the runner leaves is aborted.
class TaskGroup {
 public:
  ~TaskGroup() { abort_all(); }
  template <class Awaitable>
  void spawn(asio::any_io_executor ex, Awaitable task, std::shared_ptr<TaskSlot> slot) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    signals_.push_back({cancel, ex});
    auto handler = [slot, cancel](std::exception_ptr e, Result<void> r) {
      if (e) {
        slot->panicked = true;
      } else {
        slot->result = std::move(r);
      }
      if (slot->done) slot->done->notify();
    };
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(cancel->slot(), std::move(handler)));
  }
  // The signal is emitted on the task's own executor: emitted from elsewhere, co_spawn forwards it
  // there later by a raw pointer into the signal, and a task that completes in between frees the
  // signal (its completion handler holds the last reference) before the forward runs.
  void abort_all() {
    for (auto& t : signals_) {
      asio::dispatch(t.ex, [signal = std::move(t.signal)] { signal->emit(asio::cancellation_type::terminal); });
    }
    signals_.clear();
  }

 private:
  struct Spawned {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::any_io_executor ex;
  };
  std::vector<Spawned> signals_;
};

}  // namespace qv::session
