/*
 * Answers the app's workspace requests without blocking the session's executor, and feeds shell
 * and workspace events into the same outbound channel. A request that gets a slot becomes a
 * detached coroutine: it hands the blocking call to the pool, suspends, and is resumed by a post
 * to its own executor, after which it logs and queues the answer. The pool job and the session's
 * end compete for the coroutine's handler, and whichever takes it first decides the outcome.
 * Ending a session goes through stop_workspace_requests, which cancels the service's work and then
 * releases the waiting coroutines.
 */
#include "session/workspace_tasks.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "protocol/encoded_len.hpp"
#include "workspace/project_paths.hpp"

namespace qv::session {

namespace {

using Envelope = proto::WorkspaceResponseEnvelope;

// The handler of one request task's wait, taken once: by the pool job with the answer, or by the
// session's end with none.
template <class Handler>
class WaitingHandler {
 public:
  // The mutex is needed because the pool job takes on its own thread while the give-up callback
  // takes on the session's executor.
  explicit WaitingHandler(Handler h) : handler_(std::move(h)) {}
  std::optional<Handler> take() {
    std::lock_guard lock(mu_);
    // Leaves the box empty, so a second take() gets nothing and the handler is not resumed twice.
    return std::exchange(handler_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
};

// Resumes the task with `answer` on its own executor.
template <class Handler>
void resume(Handler handler, std::optional<Envelope> answer) {
  auto ex = asio::get_associated_executor(handler);
  // Posting instead of calling keeps the coroutine off the pool thread, and lets a give-up made
  // during initiation return before the coroutine goes on.
  asio::post(ex, [h = std::move(handler), answer = std::move(answer)]() mutable { std::move(h)(std::move(answer)); });
}

// Runs the request on the pool and resumes on the caller's executor with the answer; nothing
// when the service threw (the app's own deadline then applies) or the session ended first.
asio::awaitable<std::optional<Envelope>> serve_on_pool(const WorkspaceRuntime& ws,
                                                       proto::WorkspaceRequestEnvelope request) {
  using Signature = void(std::optional<Envelope>);
  std::uint64_t waiting = 0;
  auto answered = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [&ws, &request, &waiting](auto handler) {
        // The pool takes copyable jobs; the handler is move-only, so it travels in a shared box.
        using Handler = decltype(handler);
        auto box = std::make_shared<WaitingHandler<Handler>>(std::move(handler));
        // Registered before the job is submitted. If the session has already given up, the
        // callback runs inside wait(), and the job submitted next finds the box empty and drops
        // its answer.
        waiting = ws.pending->wait([box] {
          if (auto h = box->take()) resume(std::move(*h), std::nullopt);
        });
        // The job owns the box, the service and the request, since it can go on running after the
        // coroutine and its `ws` have gone.
        ws.pool->submit([box, service = ws.service, request = std::move(request)]() mutable {
          // Stays empty after a throw, but the handler is still taken below, so the task ends and
          // gives back its slot.
          std::optional<Envelope> answer;
          try {
            answer = service->serve_workspace_request(std::move(request));
          } catch (...) {
          }
          // Given up on: the loop may be gone, and is not touched.
          if (auto h = box->take()) resume(std::move(*h), std::move(answer));
        });
      },
      asio::use_awaitable);
  // Back on the session's executor, where PendingAnswers may be touched. After a give-up the entry
  // is already gone and this removes nothing.
  ws.pending->done(waiting);
  co_return answered;
}

asio::awaitable<void> run_workspace_request(proto::WorkspaceRequestEnvelope request, RequestSlots::Permit permit,
                                            WorkspaceRuntime ws, Sender<OutboundItem> outbound) {
  (void)permit;  // held until the answer is queued
  const auto start = std::chrono::steady_clock::now();
  // Copied now because the next call moves `request` away and the log line still needs the name.
  const std::string op(proto::operation_name(request.operation));
  auto answer = co_await serve_on_pool(ws, std::move(request));
  // Without an answer nothing is logged or queued; the permit is released as the coroutine ends.
  if (!answer) co_return;
  std::optional<proto::WorkspaceErrorCode> error;
  if (auto* e = std::get_if<proto::WorkspaceError>(&answer->result)) error = e->code;
  proto::PlainMsg message(std::move(*answer));
  // Covers the wait for a pool thread and the service call, but not the wait for room in
  // `outbound`.
  auto elapsed = std::chrono::steady_clock::now() - start;
  write_log_line("INFO",
                 log_workspace_request(op, elapsed < decltype(elapsed)::zero() ? decltype(elapsed)::zero() : elapsed,
                                       proto::predict_plain_msg_len(message), error));
  (void)co_await queue_outbound_message(*outbound, std::move(message));
}

}  // namespace

std::uint64_t PendingAnswers::wait(std::function<void()> give_up) {
  // Ids start at 1 and are handed out even after a give-up, so done() can be called with the
  // result in either case.
  const std::uint64_t id = ++next_;
  if (given_up_) {
    give_up();
  } else {
    waiting_.emplace_back(id, std::move(give_up));
  }
  return id;
}

void PendingAnswers::done(std::uint64_t id) {
  std::erase_if(waiting_, [id](const auto& w) { return w.first == id; });
}

void PendingAnswers::give_up_all() {
  given_up_ = true;
  // Takes the list out first, so a callback that came back into wait() or done() would not change
  // the vector being walked.
  auto waiting = std::exchange(waiting_, {});
  for (auto& w : waiting) w.second();
}

void stop_workspace_requests(const WorkspaceRuntime& ws) {
  // The pointers are checked because a default-made WorkspaceRuntime has no service.
  if (ws.service) ws.service->cancel_all_requests();
  if (ws.pending) ws.pending->give_up_all();
}

std::optional<RequestSlots::Permit> RequestSlots::try_acquire() {
  std::size_t n = free_.load();
  while (n > 0) {
    // A failed exchange reloads `n`, so the count cannot go below zero. With one slot free and two
    // callers that both read 1, one stores 0; the other then sees 0 and leaves with nothing.
    if (free_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

Result<WorkspaceRuntime> open_workspace_runtime(const proto::CliMetadata& metadata, workspace::ShellOptions shells) {
  auto config = workspace::workspace_config_for(metadata.project_path);
  if (!config) return fail(config.error());
  WorkspaceRuntime ws;
  workspace::WorkspaceServiceOptions options;
  options.shells = std::move(shells);
  ws.service = workspace::new_workspace_service(std::move(*config), 1, std::move(options));
  ws.pool = std::make_shared<workspace::BlockingPool>();
  ws.slots = std::make_shared<RequestSlots>(kWorkspaceRequestSlots);
  return ws;
}

std::string log_workspace_request(std::string_view op, std::chrono::nanoseconds elapsed, std::uint64_t response_bytes,
                                  std::optional<proto::WorkspaceErrorCode> error) {
  // The cast drops fractions: 1.9 ms is logged as 1.
  return fmt::format("workspace_request op={} elapsed_ms={} response_bytes={} error_code={}", op,
                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), response_bytes,
                     error ? proto::wire_name(*error) : std::string_view("none"));
}

asio::awaitable<void> start_workspace_request(const WorkspaceRuntime& ws, proto::WorkspaceRequestEnvelope request,
                                              Sender<OutboundItem> outbound) {
  if (auto permit = ws.slots->try_acquire()) {
    // The coroutine gets its own copy of the runtime, whose shared pointers keep the service, pool
    // and slots alive after the caller's reference ends.
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_workspace_request(std::move(request), std::move(*permit), ws, std::move(outbound)),
                   asio::detached);
    co_return;
  }
  Envelope busy{std::move(request.request_id), std::move(request.project_id),
                proto::WorkspaceError{proto::WorkspaceErrorCode::Busy, "workspace is busy", true}};
  (void)co_await queue_outbound_message(*outbound, proto::PlainMsg(std::move(busy)));
}

mirror::WorkspaceShellEvent to_mirror_shell_event(workspace::ShellEvent event) {
  using Kind = mirror::WorkspaceShellEvent::Kind;
  // Only the fields of the event's own kind are set; the others keep their defaults.
  mirror::WorkspaceShellEvent out;
  std::visit(Overloaded{
                 [&](workspace::shell_event::Started& e) {
                   out.kind = Kind::Start;
                   out.shell_id = std::move(e.descriptor.shell_id);
                   out.cols = e.descriptor.cols;
                   out.rows = e.descriptor.rows;
                 },
                 [&](workspace::shell_event::Output& e) {
                   out.kind = Kind::Output;
                   out.shell_id = std::move(e.shell_id);
                   out.bytes = std::move(e.bytes);
                 },
                 [&](workspace::shell_event::Exit& e) {
                   out.kind = Kind::Exit;
                   out.shell_id = std::move(e.shell_id);
                   out.code = e.code;
                 },
             },
             event);
  return out;
}

asio::awaitable<Result<void>> pump_workspace_events(std::shared_ptr<workspace::WorkspaceService> service,
                                                    Sender<OutboundItem> outbound,
                                                    std::shared_ptr<const SendRoom> room) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    // With nothing to send a closed channel would never be noticed: look at each tick.
    if (outbound->closed()) co_return Result<void>{};
    // A null `room` means no limit. The two flags are tested separately, so a full shell stream
    // does not hold back workspace events.
    if (!room || room->shell.load()) {
      for (auto& e : service->shells().poll_shell_events()) {
        OutboundItem item = ShellEventItem{to_mirror_shell_event(std::move(e))};
        if (!co_await outbound->async_send(std::move(item))) co_return Result<void>{};
      }
    }
    // Stays empty when there is no room for answers, so the loop below does nothing and nothing is
    // drained that could not be sent.
    std::vector<proto::WorkspaceEventEnvelope> events;
    if (!room || room->answers.load()) events = service->drain_workspace_events();
    for (auto& e : events) {
      if (!co_await queue_outbound_message(*outbound, proto::PlainMsg(std::move(e)))) co_return Result<void>{};
    }
    // The period starts after the sends, so a slow output task stretches the round instead of
    // letting ticks pile up.
    tick.expires_after(kWorkspacePumpPeriod);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::optional<proto::PlainMsg> too_large_workspace_answer(const proto::PlainMsg& message) {
  const auto* answer = std::get_if<proto::WorkspaceResponseEnvelope>(&message);
  if (!answer) return std::nullopt;
  // Keeps both ids of the original answer, so the app can match the error to its request.
  return proto::PlainMsg(
      Envelope{answer->request_id, answer->project_id,
               proto::WorkspaceError{proto::WorkspaceErrorCode::TooLarge, "workspace response is too large", false}});
}

}  // namespace qv::session
