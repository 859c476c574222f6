#pragma once
// The workspace service of one project: the life of one request (project check, cancellation,
// deadline, idempotency cache, registration) around the operation dispatcher, and the queue of
// workspace events.
//
// Threading: one service is shared (std::shared_ptr) by the session's tasks and the pool threads
// that serve requests. serve_workspace_request blocks and may run on many threads at once;
// emit/drain may be called from any thread. Each bookkeeping structure has its own mutex, none
// is held across the dispatcher call, and every structure is bounded.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/workspace_event.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/shells.hpp"

namespace qv::workspace {

// Remembered ids of requests cancelled before they arrived: a cancel for an unknown id must not
// pin memory.
inline constexpr size_t kCancelledIdsLimit = 128;
// Stored successful answers, by the order they were first stored.
inline constexpr size_t kIdempotencyKeysLimit = 256;
// A stored answer is dropped at a lookup once it is this old.
inline constexpr std::chrono::seconds kIdempotencyMaxAge{600};
// Queued events between two drains; older ones are dropped (the app sees the gap in event_seq).
inline constexpr size_t kEventQueueLimit = 256;

struct WorkspaceClock {
  // The monotonic clock of the idempotency cache; none: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // The wall clock deadlines are judged against; none: std::chrono::system_clock.
  std::function<std::chrono::system_clock::time_point()> wall;
};

class WorkspaceService;
using DispatchFn = std::function<proto::WorkspaceResult(WorkspaceService&, proto::WorkspaceRequest)>;

struct WorkspaceServiceOptions {
  WorkspaceClock clock;
  // What serves an operation once the lifecycle admits it; none: dispatch_workspace_op.
  DispatchFn dispatch;
  // How the shells start; none: from this process's environment.
  ShellOptions shells = {};
};

class WorkspaceService {
 public:
  // `shell_switch` non-zero: the capabilities offer one shell.
  WorkspaceService(WorkspaceConfig config, uint8_t shell_switch, WorkspaceServiceOptions options = {});
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  // Serves one request to its end; every ordinary failure is a WorkspaceError answer. The answer
  // carries the request's id and this service's project id.
  proto::WorkspaceResponseEnvelope serve_workspace_request(proto::WorkspaceRequestEnvelope request);

  // At the session's end: every running request is cancelled, and every later one is answered
  // "cancelled" without running, so no worker is held by a request nobody will read.
  void cancel_all_requests();

  // Queues an event with the next event_seq (the first is 1).
  void emit_workspace_event(proto::WorkspaceEvent event);
  // Every queued event, oldest first; the queue is left empty.
  std::vector<proto::WorkspaceEventEnvelope> drain_workspace_events();

  const WorkspaceConfig& config() const { return config_; }
  const FilePart& files() const { return files_; }
  GitRunner& git() { return git_; }
  ShellManager& shells() { return shells_; }
  bool shell_enabled() const { return shell_enabled_; }

 private:
  // Registration of one running request; released when it goes out of scope.
  class InFlightGuard;

  InFlightGuard register_in_flight(const std::string& request_id);
  void cancel(const std::string& target_request_id);
  bool take_precancelled(const std::string& request_id);
  std::optional<proto::WorkspaceResult> lookup_idempotent_response(const std::string& key);
  void store_idempotent_response(const std::string& key, const proto::WorkspaceResult& result);

  WorkspaceConfig config_;
  FilePart files_;
  GitRunner git_;
  ShellManager shells_;
  bool shell_enabled_;
  WorkspaceServiceOptions options_;

  struct CacheEntry {
    std::chrono::steady_clock::time_point stored_at;
    proto::WorkspaceResult result;
  };
  std::mutex cache_mu_;
  std::unordered_map<std::string, CacheEntry> idempotency_cache_;
  std::deque<std::string> idempotency_order_;

  std::mutex events_mu_;
  std::deque<proto::WorkspaceEventEnvelope> event_queue_;
  uint64_t event_seq_ = 0;

  std::mutex cancelled_mu_;
  std::deque<std::string> cancelled_ids_;

  std::mutex in_flight_mu_;
  std::unordered_map<std::string, CancelFlag> in_flight_;
  bool all_cancelled_ = false;  // under in_flight_mu_
};

std::shared_ptr<WorkspaceService> new_workspace_service(WorkspaceConfig config, uint8_t shell_switch,
                                                        WorkspaceServiceOptions options = {});

// "{op}:{key}": the operation's wire name and the idempotency key, without the arguments.
std::string idempotency_cache_key(const proto::WorkspaceRequest& operation, std::string_view key);

}  // namespace qv::workspace
