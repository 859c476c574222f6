/*
 * Takes a request envelope through its checks, runs its operation with a cancel flag and a
 * deadline in force, and returns the answer in an envelope of its own. A cancel either sets the
 * flag of a request registered in in_flight_ or leaves its id in cancelled_ids_ for a request
 * still to come. Successful answers to requests with an idempotency key are kept and replayed for
 * a while. Events take a separate path, through a bounded queue that is drained by the caller.
 * Each group of state has its own mutex; no two are held together, and none is held while an
 * operation is dispatched.
 */
#include "workspace/service.hpp"

#include <algorithm>
#include <limits>

#include "workspace/dispatch.hpp"

namespace qv::workspace {

// Keeps one request registered for as long as it lives; the destructor also runs when dispatch
// throws. It refers to the service, which must outlive it.
class WorkspaceService::InFlightGuard {
 public:
  InFlightGuard(WorkspaceService& service, std::string id, CancelFlag flag)
      : service_(service), id_(std::move(id)), flag_(std::move(flag)) {}
  // A copy's destructor would remove the entry while the request still runs. register_in_flight
  // can still return a guard by value, since it is built directly in the caller's variable.
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  // A newer request that reused the id keeps its own entry: only this very flag is removed.
  ~InFlightGuard() {
    std::lock_guard lock(service_.in_flight_mu_);
    auto it = service_.in_flight_.find(id_);
    if (it != service_.in_flight_.end() && it->second == flag_) service_.in_flight_.erase(it);
  }
  const CancelFlag& flag() const { return flag_; }

 private:
  WorkspaceService& service_;
  std::string id_;
  CancelFlag flag_;
};

namespace {

// The configuration's open root, else `root` opened now. A root that cannot be opened serves
// nothing: every lookup below it and every git or shell start fails.
ProjectRoot held_root(const WorkspaceConfig& config) {
  if (config.dir.is_open()) return config.dir;
  auto opened = ProjectRoot::open(config.root);
  return opened ? std::move(*opened) : ProjectRoot();
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list: files_ has to come
// before git_ and shells_, which read files_.root, and options_ after shells_, because it moves
// from the options that shells_ reads.
WorkspaceService::WorkspaceService(WorkspaceConfig config, uint8_t shell_switch, WorkspaceServiceOptions options)
    : config_(config),
      files_{held_root(config), config.project_id},
      git_(files_.root, config.project_id),
      shells_(files_.root, options.shells),
      shell_enabled_(shell_switch != 0),
      options_(std::move(options)) {
  // Only what the caller left empty is filled in; later calls use all three without checking. The
  // monotonic clock ages cached answers, the wall clock is compared with Unix deadlines.
  if (!options_.clock.monotonic) options_.clock.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!options_.clock.wall) options_.clock.wall = [] { return std::chrono::system_clock::now(); };
  if (!options_.dispatch) options_.dispatch = dispatch_workspace_op;
}

std::shared_ptr<WorkspaceService> new_workspace_service(WorkspaceConfig config, uint8_t shell_switch,
                                                        WorkspaceServiceOptions options) {
  return std::make_shared<WorkspaceService>(std::move(config), shell_switch, std::move(options));
}

// The operation's name leads, so one client key used with two operations makes two entries.
std::string idempotency_cache_key(const proto::WorkspaceRequest& operation, std::string_view key) {
  std::string out(proto::operation_name(operation));
  out.push_back(':');
  out.append(key);
  return out;
}

proto::WorkspaceResponseEnvelope WorkspaceService::serve_workspace_request(proto::WorkspaceRequestEnvelope request) {
  proto::WorkspaceResponseEnvelope out;
  out.request_id = request.request_id;
  out.project_id = config_.project_id;
  // Moves `out` away, so it may be called only once; each use returns at once.
  auto answer = [&](proto::WorkspaceResult result) {
    out.result = std::move(result);
    return std::move(out);
  };
  // The alternative is picked by position, so reordering the response variant would change what a
  // cancel is answered with.
  const proto::WorkspaceResponse ack(std::in_place_index<14>);

  // Arguments over a decoding limit were never built: the request is refused as it stands.
  if (request.refusal) return answer(invalid_request_error(*request.refusal));
  if (request.project_id != config_.project_id) return answer(path_outside_project_error());
  // Handled before the deadline check and without registration, so a cancel that arrives late
  // still takes effect.
  if (auto* c = std::get_if<proto::req::Cancel>(&request.operation)) {
    cancel(c->target_request_id);
    return answer(ack);
  }
  // Uses the recorded cancel up: a later request with the same id runs normally.
  if (take_precancelled(request.request_id)) return answer(cancelled_error());

  // A deadline equal to now passes; a clock before 1970 skips the check.
  if (past_deadline(options_.clock.wall(), request.deadline_unix_ms)) return answer(timed_out_error());

  std::optional<std::string> cache_key;
  if (request.idempotency_key) {
    cache_key = idempotency_cache_key(request.operation, *request.idempotency_key);
    // A hit is answered without registering or dispatching anything.
    if (auto hit = lookup_idempotent_response(*cache_key)) return answer(std::move(*hit));
  }

  proto::WorkspaceResult result = cancelled_error();
  bool cancelled_before_start = false;
  {
    // The block bounds the registration: the entry is gone before the result is stored and
    // answered.
    InFlightGuard guard = register_in_flight(request.request_id);
    // A cancel that came between the first check and the registration, or the session's end.
    if (take_precancelled(request.request_id) || guard.flag()->load()) {
      cancelled_before_start = true;
    } else {
      ScopedCancelToken token(guard.flag());
      // Checked above once; long walks check it again as they go.
      ScopedRequestDeadline deadline(request.deadline_unix_ms, options_.clock.wall);
      result = options_.dispatch(*this, std::move(request.operation));
    }
  }
  // A result in any other alternative is not kept, so a retry with the same key runs the operation
  // again. A cancel during the run does not prevent storing if the handler still succeeded.
  if (cache_key && !cancelled_before_start && result.index() == 0) store_idempotent_response(*cache_key, result);
  return answer(std::move(result));
}

void WorkspaceService::cancel(const std::string& target) {
  {
    std::lock_guard lock(in_flight_mu_);
    if (auto it = in_flight_.find(target); it != in_flight_.end()) {
      it->second->store(true);
      // Returning here keeps the id out of cancelled_ids_, where it would cancel a later request
      // that reuses it.
      return;
    }
  }
  std::lock_guard lock(cancelled_mu_);
  // One entry per id is enough, as take_precancelled removes just one; a second would hit a later
  // request.
  if (std::find(cancelled_ids_.begin(), cancelled_ids_.end(), target) != cancelled_ids_.end()) return;
  cancelled_ids_.push_back(target);
  while (cancelled_ids_.size() > kCancelledIdsLimit) cancelled_ids_.pop_front();
}

bool WorkspaceService::take_precancelled(const std::string& request_id) {
  std::lock_guard lock(cancelled_mu_);
  auto it = std::find(cancelled_ids_.begin(), cancelled_ids_.end(), request_id);
  if (it == cancelled_ids_.end()) return false;
  cancelled_ids_.erase(it);
  return true;
}

WorkspaceService::InFlightGuard WorkspaceService::register_in_flight(const std::string& request_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(in_flight_mu_);
    // Replaces the entry of an older request with the same id; cancels by id then reach the newer
    // one only.
    in_flight_[request_id] = flag;
    // Read under the lock that cancel_all_requests holds, so a request is either in the map when
    // the flags are set or sees all_cancelled_ here.
    if (all_cancelled_) flag->store(true);
  }
  return InFlightGuard(*this, request_id, std::move(flag));
}

void WorkspaceService::cancel_all_requests() {
  std::lock_guard lock(in_flight_mu_);
  // Nothing here sets this back, so requests registered afterwards start out cancelled.
  all_cancelled_ = true;
  for (auto& [id, flag] : in_flight_) flag->store(true);
}

// Each lookup first purges the whole cache by age, and an entry exactly kIdempotencyMaxAge old is
// already dropped. The purge leaves idempotency_order_ alone.
std::optional<proto::WorkspaceResult> WorkspaceService::lookup_idempotent_response(const std::string& key) {
  const auto now = options_.clock.monotonic();
  std::lock_guard lock(cache_mu_);
  // Entries stored "after" now (a clock that went back) are kept.
  std::erase_if(idempotency_cache_, [&](const auto& kv) {
    return now >= kv.second.stored_at && now - kv.second.stored_at >= kIdempotencyMaxAge;
  });
  auto it = idempotency_cache_.find(key);
  if (it == idempotency_cache_.end()) return std::nullopt;
  return it->second.result;
}

void WorkspaceService::store_idempotent_response(const std::string& key, const proto::WorkspaceResult& result) {
  const auto now = options_.clock.monotonic();
  std::lock_guard lock(cache_mu_);
  auto [it, inserted] = idempotency_cache_.insert_or_assign(key, CacheEntry{now, result});
  (void)it;
  // A replaced entry keeps its old place, so eviction follows the first storing, not the latest.
  if (inserted) idempotency_order_.push_back(key);
  // A key purged by age and stored again stands twice in the order; when its older place
  // comes out first, the current entry goes with it.
  while (idempotency_order_.size() > kIdempotencyKeysLimit) {
    // For a key already purged by age this erases nothing, but the order still shrinks.
    idempotency_cache_.erase(idempotency_order_.front());
    idempotency_order_.pop_front();
  }
}

void WorkspaceService::emit_workspace_event(proto::WorkspaceEvent event) {
  std::lock_guard lock(events_mu_);
  // Stays at the maximum instead of wrapping to 0. Number and queue change under one lock, so
  // queue order is number order; events dropped below show up as a gap in the numbers.
  if (event_seq_ != std::numeric_limits<uint64_t>::max()) ++event_seq_;
  event_queue_.push_back(proto::WorkspaceEventEnvelope{config_.project_id, event_seq_, std::move(event)});
  while (event_queue_.size() > kEventQueueLimit) event_queue_.pop_front();
}

std::vector<proto::WorkspaceEventEnvelope> WorkspaceService::drain_workspace_events() {
  std::lock_guard lock(events_mu_);
  std::vector<proto::WorkspaceEventEnvelope> out(std::make_move_iterator(event_queue_.begin()),
                                                 std::make_move_iterator(event_queue_.end()));
  // Moving the elements out leaves emptied ones behind, which must go. The sequence number carries
  // on across drains.
  event_queue_.clear();
  return out;
}

}  // namespace qv::workspace
