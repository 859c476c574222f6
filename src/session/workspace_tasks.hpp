#pragma once
// The session's side of the workspace service: one task per app request, served on the blocking
// pool with at most 16 at a time, and the pump that moves the shells' events and the queued
// workspace events to the output task every 50 ms.
//
// Threading: the tasks are coroutines on the session's strands; the service runs only on pool
// threads (requests) or between pump ticks, and guards its own state. Nothing here touches the
// relay link: every answer goes through the session's `outbound` channel.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/plain_msg.hpp"
#include "session/channels.hpp"
#include "session/link_sender.hpp"
#include "session/outbound.hpp"
#include "workspace/blocking_pool.hpp"
#include "workspace/service.hpp"

namespace qv::session {

// Requests served at once; one more is answered "workspace is busy" at once.
inline constexpr std::size_t kWorkspaceRequestSlots = 16;
inline constexpr std::chrono::milliseconds kWorkspacePumpPeriod{50};

// A counting semaphore that never waits: a request gets a slot now or not at all.
class RequestSlots : public std::enable_shared_from_this<RequestSlots> {
 public:
  explicit RequestSlots(std::size_t count) : free_(count) {}

  // Holds one slot until it goes.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<RequestSlots> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (slots_) slots_->free_.fetch_add(1);
    }

   private:
    std::shared_ptr<RequestSlots> slots_;
  };

  std::optional<Permit> try_acquire();

 private:
  std::atomic<std::size_t> free_;
};

// The request tasks waiting for their answers from the pool. At the session's end they stop
// waiting: a request task waiting on a job would keep the session's loop, and so the program's
// exit, until the job ends. A job given up on finishes on its pool thread and its answer is
// dropped there, without touching the loop.
//
// Threading: used on the session's executor only.
class PendingAnswers {
 public:
  // Registers a task's way to stop waiting; its id for done(). Once given up, `give_up` runs at
  // once.
  std::uint64_t wait(std::function<void()> give_up);
  // The task got its answer.
  void done(std::uint64_t id);
  // Every waiting task, and every later one, stops waiting.
  void give_up_all();

 private:
  std::uint64_t next_ = 0;
  bool given_up_ = false;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
};

// What the session keeps of the workspace: the service of its project, the pool its requests
// run on, their slots and the tasks waiting for their answers.
struct WorkspaceRuntime {
  std::shared_ptr<workspace::WorkspaceService> service;
  std::shared_ptr<workspace::BlockingPool> pool;
  std::shared_ptr<RequestSlots> slots;
  std::shared_ptr<PendingAnswers> pending = std::make_shared<PendingAnswers>();
};

// At the session's end: cancels every running request (each stops at its next check) and stops
// waiting for their answers, so nothing of the workspace holds the session's loop.
void stop_workspace_requests(const WorkspaceRuntime& workspace);

// The service of the metadata's project (shells on, started as `shells` says), a pool and 16
// slots; fails as the workspace configuration does.
Result<WorkspaceRuntime> open_workspace_runtime(const proto::CliMetadata& metadata,
                                                workspace::ShellOptions shells = {});

// "workspace_request op={} elapsed_ms={} response_bytes={} error_code={}".
std::string log_workspace_request(std::string_view op, std::chrono::nanoseconds elapsed, std::uint64_t response_bytes,
                                  std::optional<proto::WorkspaceErrorCode> error);

// The input task's part: with a free slot, starts a request task and returns at once; without
// one, answers "workspace is busy", waiting for room in `outbound`.
asio::awaitable<void> start_workspace_request(const WorkspaceRuntime& workspace,
                                              proto::WorkspaceRequestEnvelope request, Sender<OutboundItem> outbound);

// Moves shell events, then queued workspace events, to the output task every 50 ms; ends once
// the output task has gone. While the link's sender has no room for the shell's stream, the
// shell's output is left in the shell (so its terminal is read no faster than the stream is
// sent); while it has none for answers, the workspace events wait in the service.
asio::awaitable<Result<void>> pump_workspace_events(std::shared_ptr<workspace::WorkspaceService> service,
                                                    Sender<OutboundItem> outbound,
                                                    std::shared_ptr<const SendRoom> room = nullptr);

// A workspace_response too large to be sealed, answered instead with `too_large` "workspace
// response is too large" for the same request; nothing for every other message.
std::optional<proto::PlainMsg> too_large_workspace_answer(const proto::PlainMsg& message);

mirror::WorkspaceShellEvent to_mirror_shell_event(workspace::ShellEvent event);

}  // namespace qv::session
