// The life of one request around the dispatcher: project check, cancellation (running and
// before arrival), deadline, idempotency cache, and the event queue. The dispatcher is replaced
// by handlers that block or count, so the lifecycle is seen alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "workspace/service.hpp"

namespace qv::workspace {
namespace lifecycle_test {

using namespace std::chrono_literals;
using proto::WorkspaceRequest;
using proto::WorkspaceResult;

// The envelopes built here carry this id and the services are configured with it, so a request
// passes the project check unless a test overwrites project_id.
constexpr char kProjectId[] = "00112233445566778899aabbccddeeff";
// The largest uint64_t value, which keeps the deadline from deciding the outcome of a test that is
// about something else.
constexpr uint64_t kFarFuture = ~0ULL;

proto::WorkspaceRequestEnvelope envelope(std::string id, WorkspaceRequest op, std::optional<std::string> key = {},
                                         uint64_t deadline = kFarFuture) {
  return {std::move(id), kProjectId, deadline, std::move(key), std::move(op)};
}
// The tag travels as the directory path, which is where the replacement handlers read it back.
WorkspaceRequest list(std::string tag) { return proto::req::ListDirectory{std::move(tag), 0, 0}; }
WorkspaceRequest cancel(std::string target) { return proto::req::Cancel{std::move(target)}; }

WorkspaceResult page_result(std::string path) {
  proto::DirectoryPage page;
  page.path = std::move(path);
  // The alternative is picked by position while outcome() reads it by type, so both must keep
  // meaning DirectoryPage if the variant is reordered.
  return proto::WorkspaceResponse(std::in_place_index<1>, std::move(page));
}
// The tag a counting or blocking handler put into its answer, or the error's message.
std::string outcome(const proto::WorkspaceResponseEnvelope& r) {
  if (auto* e = std::get_if<proto::WorkspaceError>(&r.result)) return "error: " + e->message;
  const auto& resp = std::get<proto::WorkspaceResponse>(r.result);
  // Index 14 is the answer a cancel gets. It has to be tested before the std::get below, which
  // throws for any alternative other than DirectoryPage.
  if (resp.index() == 14) return "ack";
  return std::get<proto::DirectoryPage>(resp).path;
}

// Blocks each request (tagged by its list_directory path) until it is released or its cancel
// flag is set; a request never released gives up after 10 s with an error naming that.
class BlockingHandler {
 public:
  // Records the start, then polls on the serving thread. The cancel flag is looked at before the
  // released set, so a request that is both cancelled and released answers as cancelled. Only
  // list_directory requests may come here, because std::get throws for another operation.
  WorkspaceResult operator()(WorkspaceService&, WorkspaceRequest op) {
    const std::string tag = std::get<proto::req::ListDirectory>(op).path;
    {
      std::lock_guard lock(mu_);
      started_.insert(tag);
      ++calls_;
    }
    // Notified after the lock is dropped, so that a woken wait_started() can take the mutex at
    // once.
    cv_.notify_all();
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (cancel_requested()) return cancelled_error();
      {
        std::lock_guard lock(mu_);
        if (released_.count(tag)) return page_result(tag + " done");
      }
      if (std::chrono::steady_clock::now() > until)
        return invalid_request_error("handler " + tag + " was never released");
      // Polling is needed because neither a cancel nor release() signals cv_; only a start does.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits on the recorded tag rather than on the notification itself, so a start that came before
  // this call is not missed. Returns false after 10 s. Tags are never removed, so a second run
  // under the same tag is not told apart from the first.
  bool wait_started(const std::string& tag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.count(tag) > 0; });
  }
  // A release is permanent and may come before the request does: a later request with this tag
  // finishes on its first pass through the loop.
  void release(const std::string& tag) {
    std::lock_guard lock(mu_);
    released_.insert(tag);
  }
  // Counts entries into the handler, including runs that were cancelled later; 0 therefore shows
  // that the service answered without running anything.
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> started_, released_;
  int calls_ = 0;
};

// Serves a request on a thread of its own; get() fails the test instead of waiting forever.
class Pending {
 public:
  // The service is held by reference and must outlive this object. Declaring the Pending after the
  // service ensures that, since the future of std::async waits in its destructor for the request
  // to end. The lambda is mutable so that the envelope can be moved out of it.
  Pending(WorkspaceService& s, proto::WorkspaceRequestEnvelope e)
      : f_(std::async(std::launch::async,
                      [&s, e = std::move(e)]() mutable { return s.serve_workspace_request(std::move(e)); })) {}
  // May be called once for an answer, because taking the result leaves the future empty.
  std::string get(const char* what) {
    if (f_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 10 s for " << what;
      return "<none>";
    }
    return outcome(f_.get());
  }

 private:
  std::future<proto::WorkspaceResponseEnvelope> f_;
};

struct BlockingService {
  // Declared before service because members are initialised in order and the service's lambda
  // copies this pointer. The copy shares ownership with the test, which uses the same handler to
  // release and count.
  std::shared_ptr<BlockingHandler> handler = std::make_shared<BlockingHandler>();
  // The directory need not exist, as the handler answers without touching the disk.
  WorkspaceService service{WorkspaceConfig{"/nonexistent-project", kProjectId}, 1,
                           WorkspaceServiceOptions{{}, [h = handler](WorkspaceService& s, WorkspaceRequest op) {
                                                     return (*h)(s, std::move(op));
                                                   }}};
  std::string serve(proto::WorkspaceRequestEnvelope e) {
    return outcome(service.serve_workspace_request(std::move(e)));
  }
};

TEST(WorkspaceLifecycle, OtherProjectIsRefusedUnderThisProjectsId) {
  BlockingService s;
  auto e = envelope("r1", list("a"));
  e.project_id = "ffffffffffffffffffffffffffffffff";
  auto r = s.service.serve_workspace_request(e);
  EXPECT_EQ(r.request_id, "r1");
  // The answer carries the service's own project id, not the foreign one that was sent.
  EXPECT_EQ(r.project_id, kProjectId);
  EXPECT_EQ(std::get<proto::WorkspaceError>(r.result),
            (proto::WorkspaceError{proto::WorkspaceErrorCode::PathOutsideProject, "path is outside the current project",
                                   false}));
  EXPECT_EQ(s.handler->calls(), 0);
}

TEST(WorkspaceLifecycle, CancelReachesTheRunningRequestAndOnlyIt) {
  BlockingService s;
  Pending running(s.service, envelope("r1", list("r1")));
  // Without this wait the cancel could arrive first and be remembered for a later request, which
  // is the case of the next test.
  ASSERT_TRUE(s.handler->wait_started("r1")) << "handler never started";
  EXPECT_EQ(s.serve(envelope("c1", cancel("r1"))), "ack");
  EXPECT_EQ(running.get("the cancelled request"), "error: workspace request was cancelled");
  // The running request's registration is gone, so nothing was remembered: the id runs again.
  s.handler->release("r1");
  // A cancel that was also remembered for later arrivals would refuse this second r1.
  EXPECT_EQ(s.serve(envelope("r1", list("r1"))), "r1 done");
}

TEST(WorkspaceLifecycle, CancelBeforeArrivalRefusesOnceWithoutRunning) {
  BlockingService s;
  // Released beforehand, so that a request that does run ends at once instead of blocking for 10
  // s.
  s.handler->release("r2");
  EXPECT_EQ(s.serve(envelope("c1", cancel("r2"))), "ack");
  EXPECT_EQ(s.serve(envelope("c2", cancel("r2"))), "ack");  // remembered once
  // The first r2 uses up the remembered cancel. Had the two cancels been stored twice, the next r2
  // would be refused as well.
  EXPECT_EQ(s.serve(envelope("r2", list("r2"))), "error: workspace request was cancelled");
  EXPECT_EQ(s.handler->calls(), 0);
  EXPECT_EQ(s.serve(envelope("r2", list("r2"))), "r2 done");
  EXPECT_EQ(s.handler->calls(), 1);
}

TEST(WorkspaceLifecycle, RememberedCancelsAreBoundedOldestFirst) {
  BlockingService s;
  // Sends 129 cancels, id0 to id128, for requests that never arrived. With room for 128, only the
  // oldest, id0, is forgotten; id1 and id128 mark the two ends of what is kept.
  for (int i = 0; i <= 128; ++i) (void)s.serve(envelope("c", cancel("id" + std::to_string(i))));
  s.handler->release("id0");
  EXPECT_EQ(s.serve(envelope("id0", list("id0"))), "id0 done");
  EXPECT_EQ(s.serve(envelope("id1", list("id1"))), "error: workspace request was cancelled");
  EXPECT_EQ(s.serve(envelope("id128", list("id128"))), "error: workspace request was cancelled");
}

// Two requests share an id: a cancel reaches the later one, also after the earlier one ended.
TEST(WorkspaceLifecycle, ReusedIdKeepsTheLaterRegistration) {
  // The tags differ while the request id is the same, so the handler can tell the two runs apart.
  // When the first one ends, its cleanup must leave the second one's registration in place;
  // otherwise the cancel would find nothing running and the second would block until the handler
  // gives up.
  BlockingService s;
  Pending first(s.service, envelope("dup", list("first")));
  ASSERT_TRUE(s.handler->wait_started("first"));
  Pending second(s.service, envelope("dup", list("second")));
  // Both requests must be running before the first is released, or their registrations would not
  // overlap.
  ASSERT_TRUE(s.handler->wait_started("second"));
  s.handler->release("first");
  EXPECT_EQ(first.get("the first request"), "first done");
  EXPECT_EQ(s.serve(envelope("c", cancel("dup"))), "ack");
  EXPECT_EQ(second.get("the second request"), "error: workspace request was cancelled");
}

TEST(WorkspaceLifecycle, DeadlineIsJudgedAgainstTheWallClockOnce) {
  // The clock is cut to whole milliseconds before the comparison: 999 us after this instant still
  // reads 1700000000123, so a deadline of 1700000000123 passes and 1700000000122 does not.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  struct Case {
    std::chrono::system_clock::time_point now;
    uint64_t deadline;
    const char* want;
  } cases[] = {
      {at, 1700000000123, "t done"},                              // equal to now passes
      {at + 999us, 1700000000123, "t done"},                      // same whole millisecond
      {at, 1700000000122, "error: workspace request timed out"},  // one millisecond past
      {at, 0, "error: workspace request timed out"},              // 0 always fails
      {std::chrono::system_clock::time_point(-5s), 0, "t done"},  // a clock before 1970 skips it
  };
  for (const auto& c : cases) {
    // A fresh handler and service for each case, with the tag released in advance, so that only
    // the deadline can change the outcome.
    auto handler = std::make_shared<BlockingHandler>();
    handler->release("t");
    // The second member is the wall clock that deadlines are compared with. The first, left empty
    // here, is the one CountingService sets to age stored answers.
    WorkspaceClock clock{{}, [now = c.now] { return now; }};
    WorkspaceService service(
        WorkspaceConfig{"/p", kProjectId}, 1,
        {clock, [handler](WorkspaceService& sv, WorkspaceRequest op) { return (*handler)(sv, std::move(op)); }});
    EXPECT_EQ(outcome(service.serve_workspace_request(envelope("r", list("t"), std::nullopt, c.deadline))), c.want)
        << "deadline " << c.deadline;
  }
}

// Counts calls and answers "<tag>#<call>", or an error for the tag "fail".
struct CountingService {
  // Stands still until a test adds to it, so the age of a stored answer is exact.
  std::chrono::steady_clock::time_point now{};
  int calls = 0;
  // The lambdas capture this and read now and calls through it, so the object must stay where it
  // was built.
  WorkspaceService service{WorkspaceConfig{"/p", kProjectId}, 1,
                           WorkspaceServiceOptions{WorkspaceClock{[this] { return now; }, {}},
                                                   [this](WorkspaceService&, WorkspaceRequest op) -> WorkspaceResult {
                                                     // Counted before the answer is made, so the number
                                                     // names the run: a stored answer repeats an old
                                                     // number and a fresh one shows a new one.
                                                     ++calls;
                                                     std::string tag = std::visit(
                                                         [](const auto& a) -> std::string {
                                                           // Operations that have a path member are tagged with
                                                           // it; the others share one tag.
                                                           if constexpr (requires { a.path; }) return a.path;
                                                           return "other";
                                                         },
                                                         op);
                                                     if (tag == "fail") return invalid_request_error("failed");
                                                     return page_result(tag + "#" + std::to_string(calls));
                                                   }}};
  std::string serve(std::string id, WorkspaceRequest op, std::optional<std::string> key) {
    return outcome(service.serve_workspace_request(envelope(std::move(id), std::move(op), std::move(key))));
  }
};

TEST(WorkspaceLifecycle, IdempotencyKeyIsTheOperationNameAndKeyOnly) {
  CountingService s;
  WorkspaceRequest read_a = proto::req::ReadFile{"a.txt", 100, proto::ImageVariant::Original};
  WorkspaceRequest read_b = proto::req::ReadFile{"b.txt", 100, proto::ImageVariant::Original};
  EXPECT_EQ(s.serve("r1", read_a, "k"), "a.txt#1");
  EXPECT_EQ(s.serve("r2", read_a, "k"), "a.txt#1");
  // The arguments are not part of the key: another path still gets the stored preview.
  EXPECT_EQ(s.serve("r3", read_b, "k"), "a.txt#1");
  // The operation is: the same key on list_directory runs.
  EXPECT_EQ(s.serve("r4", list("dir"), "k"), "dir#2");
  // No key, no cache.
  EXPECT_EQ(s.serve("r5", read_a, std::nullopt), "a.txt#3");
  EXPECT_EQ(s.serve("r6", read_a, std::nullopt), "a.txt#4");
  // Errors are never stored: a retry runs again.
  EXPECT_EQ(s.serve("r7", list("fail"), "f"), "error: failed");
  EXPECT_EQ(s.serve("r8", list("fail"), "f"), "error: failed");
  // Eight requests make six runs, since r2 and r3 were answered from the store. Both failures
  // count, as each of them ran.
  EXPECT_EQ(s.calls, 6);
  EXPECT_EQ(idempotency_cache_key(read_a, "k"), "read_file:k");
}

TEST(WorkspaceLifecycle, StoredAnswersExpireAtSixHundredSecondsAndByCount) {
  CountingService s;
  EXPECT_EQ(s.serve("r", list("x"), "k"), "x#1");
  // The lookup at 599 s does not renew the entry: if it did, the entry would be 1 s old at the
  // next lookup instead of 600 s, and would still be served.
  s.now += 599s;
  EXPECT_EQ(s.serve("r", list("x"), "k"), "x#1");
  s.now += 1s;  // 600 s old at this lookup
  EXPECT_EQ(s.serve("r", list("x"), "k"), "x#2");

  // The 257th distinct stored key pushes out the oldest one.
  CountingService c;
  // Stores key0 to key256 with the answers y#1 to y#257.
  for (int i = 0; i <= 256; ++i) (void)c.serve("r", list("y"), "key" + std::to_string(i));
  // Asked before key0, because storing key0 again would push out key1, by then the oldest. The tag
  // z tells a fresh run from a stored y; key0 is gone and runs as call 258.
  EXPECT_EQ(c.serve("r", list("z"), "key1"), "y#2");
  EXPECT_EQ(c.serve("r", list("z"), "key0"), "z#258");
}

TEST(WorkspaceLifecycle, EventsAreNumberedFromOneAndTheQueueKeepsTheLast256) {
  WorkspaceService service(WorkspaceConfig{"/p", kProjectId}, 1);
  EXPECT_TRUE(service.drain_workspace_events().empty());
  service.emit_workspace_event(proto::GitStatusChangedEvent{"f"});
  auto first = service.drain_workspace_events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].event_seq, 1u);
  EXPECT_EQ(first[0].project_id, kProjectId);

  // The text of each event equals its expected number, so the check on the fingerprint shows that
  // number and content stay together.
  for (int i = 2; i <= 300; ++i) service.emit_workspace_event(proto::GitStatusChangedEvent{std::to_string(i)});
  auto drained = service.drain_workspace_events();
  ASSERT_EQ(drained.size(), 256u);
  // Event 1 was already drained, so 299 events are queued and the 43 oldest, 2 to 44, are dropped:
  // 300 - 256 + 1 = 45. Draining does not restart the numbering.
  EXPECT_EQ(drained.front().event_seq, 45u);
  EXPECT_EQ(drained.back().event_seq, 300u);
  EXPECT_EQ(std::get<proto::GitStatusChangedEvent>(drained.front().event).fingerprint, "45");
  for (size_t i = 1; i < drained.size(); ++i) ASSERT_EQ(drained[i].event_seq, drained[i - 1].event_seq + 1);
  EXPECT_TRUE(service.drain_workspace_events().empty());
}

}  // namespace lifecycle_test
}  // namespace qv::workspace
