#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/output_task.hpp"
#include "session/pty_size.hpp"
#include "session/run_id.hpp"
#include "support/mirror_test_util.hpp"

namespace qv::session {
namespace paired_output_test {

using namespace std::chrono_literals;
const SessionClock::time_point T0 = SessionClock::time_point{} + 1000s;

template <class T>
int count_kind(const Batch& b) {
  int n = 0;
  for (const auto& m : b) n += std::holds_alternative<T>(m);
  return n;
}

struct EngineFixture : ::testing::Test {
  std::shared_ptr<AppLinkState> app = std::make_shared<AppLinkState>();
  std::shared_ptr<SharedPtyMaster> pty = std::make_shared<SharedPtyMaster>();
  OutputConfig config = [] {
    OutputConfig c;
    c.process_name = "sh";
    c.metadata = proto::CliMetadata{"/p", std::string("id")};
    c.size = {40, 10};
    return c;
  }();
  OutputEngine engine{config, app, pty, T0};

  // A resume from an app that has seen nothing: answered with a snapshot.
  proto::TerminalSnapshotV2 bootstrap() {
    auto b = engine.on_event(ResumeEvent{proto::ResumeV2{}}, T0);
    EXPECT_TRUE(b.ok());
    for (auto& m : *b)
      if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&m)) return *s;
    ADD_FAILURE() << "no snapshot";
    return {};
  }
};

TEST_F(EngineFixture, OutputIsBatchedFromTheFirstChunk) {
  ASSERT_TRUE(engine.on_bytes("a", T0).ok());
  ASSERT_TRUE(engine.on_bytes("b", T0 + 100ms).ok());
  EXPECT_EQ(engine.flush_deadline(), T0 + 250ms);  // not moved by the second chunk
  auto b = engine.on_flush_deadline();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(count_kind<proto::TerminalPatchV2>(*b), 1);
  EXPECT_TRUE(engine.pending_output().empty());
  EXPECT_FALSE(engine.flush_deadline());
}

TEST_F(EngineFixture, LargeOutputIsFedAtOnce) {
  auto wait = engine.on_bytes(std::string(kImmediateFlushBytes, 'x'), T0);
  ASSERT_TRUE(wait.ok());
  EXPECT_TRUE(wait->empty());
  EXPECT_EQ(engine.pending_output().size(), kImmediateFlushBytes);
  auto now = engine.on_bytes("y", T0);
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->empty());
  EXPECT_TRUE(engine.pending_output().empty());
}

TEST_F(EngineFixture, SettleWindowBounds) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> output_at;
    std::chrono::milliseconds closes;
  };
  const std::vector<Case> cases = {
      {"no output", {}, 500ms},
      {"one chunk at 450", {450ms}, 550ms},
      {"steady output",
       [] {
         std::vector<std::chrono::milliseconds> v;
         for (auto t = 0ms; t < 2000ms; t += 90ms) v.push_back(t);
         return v;
       }(),
       1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputEngine e{config, app, pty, T0};
    ASSERT_TRUE(e.on_event(FreezeScrollback{}, T0).ok());
    ASSERT_TRUE(e.on_event(StartResizeSettle{}, T0).ok());
    for (auto t : c.output_at) ASSERT_TRUE(e.on_bytes("z", T0 + t).ok());
    EXPECT_EQ(e.settle_deadline(), T0 + c.closes);
    // Acknowledgements inside the window keep the core frozen.
    ASSERT_TRUE(e.on_event(RenderAckEvent{}, T0 + 10ms).ok());
    EXPECT_TRUE(e.core().frozen());
    ASSERT_TRUE(e.on_settle_deadline(T0 + c.closes - 1ms).ok());
    EXPECT_TRUE(e.core().frozen());
    ASSERT_TRUE(e.on_settle_deadline(T0 + c.closes).ok());
    EXPECT_FALSE(e.core().frozen());
    EXPECT_FALSE(e.settle_deadline());
  }
}

TEST_F(EngineFixture, WhatGoesOutWhileSyncingDetachedOrExiting) {
  app->set_live(false);
  proto::WorkspaceResponseEnvelope resp;
  Batch mixed = {proto::Heartbeat{}, proto::TerminalPatchV2{}, resp};
  auto plan = engine.plan_send(mixed);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->send.size(), 3u);  // metadata first, then heartbeat and response; no patch
  EXPECT_TRUE(std::holds_alternative<proto::CliMetadata>(plan->send[0]));
  EXPECT_TRUE(std::holds_alternative<proto::Heartbeat>(plan->send[1]));
  EXPECT_TRUE(std::holds_alternative<proto::WorkspaceResponseEnvelope>(plan->send[2]));
  // Metadata stays due until it was actually sent.
  EXPECT_TRUE(engine.metadata_dirty());
  engine.sent(plan->send[0]);
  EXPECT_FALSE(engine.metadata_dirty());

  // Live: screen messages go out; the app missed the patch above, so a snapshot goes first.
  app->set_live(true);
  proto::TerminalSnapshotV2 snap;
  plan = engine.plan_send({snap, proto::TerminalPatchV2{}});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->send.size(), 2u);

  app->present = false;
  plan = engine.plan_send({proto::Heartbeat{}});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->send.empty());
  proto::TerminalSnapshotV2 reset;
  reset.reset_app_cache = true;
  auto exit_plan = engine.plan_send({reset, proto::ProcessExit{0}});
  ASSERT_TRUE(exit_plan.ok());
  EXPECT_TRUE(exit_plan->exit);
  EXPECT_EQ(exit_plan->send.size(), 2u);
  EXPECT_TRUE(engine.full_history_pending());
}

TEST_F(EngineFixture, ResumeAnswers) {
  auto snap = bootstrap();
  EXPECT_TRUE(app->is_live());
  proto::ResumeV2 r;
  r.terminal_run_id = snap.terminal_run_id;
  r.last_snapshot_id = snap.snapshot_id;
  r.last_applied_state_seq = snap.state_seq;
  auto b = engine.on_event(ResumeEvent{r}, T0);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);
  auto& acc = std::get<proto::ResumeAcceptedV2>((*b)[0]);
  EXPECT_EQ(acc.mode, proto::ResumeAcceptMode::UpToDate);

  // Output waiting when the app resumes is fed, and replayed from the retained patches.
  ASSERT_TRUE(engine.on_bytes("hello", T0).ok());
  b = engine.on_event(ResumeEvent{r}, T0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::get<proto::ResumeAcceptedV2>((*b)[0]).mode, proto::ResumeAcceptMode::ReplayingPatches);
  EXPECT_EQ(count_kind<proto::TerminalPatchV2>(*b), 1);

  // A lost reset snapshot makes the next answer a full-history snapshot.
  proto::TerminalSnapshotV2 reset;
  reset.reset_app_cache = true;
  engine.send_failed(reset);
  EXPECT_TRUE(engine.full_history_pending());
  b = engine.on_event(ResumeEvent{r}, T0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::get<proto::ResumeAcceptedV2>((*b)[0]).mode, proto::ResumeAcceptMode::SendingSnapshot);
  EXPECT_FALSE(engine.full_history_pending());
}

TEST_F(EngineFixture, SnapshotRequestClearsPendingAndChildExitEnds) {
  bootstrap();
  app->snapshot_request_pending = true;
  auto b = engine.on_event(RequestSnapshotEvent{}, T0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(count_kind<proto::TerminalSnapshotV2>(*b), 1);
  EXPECT_FALSE(app->snapshot_request_pending);

  ASSERT_TRUE(engine.on_bytes("bye", T0).ok());
  b = engine.on_child_exited(platform::ExitStatus{3, std::nullopt});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(count_kind<proto::TerminalPatchV2>(*b), 1);
  EXPECT_EQ(std::get<proto::ProcessExit>(b->back()).code, 3);
  b = engine.on_child_exited(platform::ExitStatus{0x80000000u, std::nullopt});
  EXPECT_EQ(std::get<proto::ProcessExit>(b->back()).code, std::nullopt);
  b = engine.on_child_exited(platform::ExitStatus{1, "SIGKILL", 9});
  EXPECT_EQ(std::get<proto::ProcessExit>(b->back()).code, 128 + 9);
}

// The child's terminal is closed once it has ended; a switch queued just before that (Ctrl+G)
// still resizes the mirror and fails nothing.
TEST_F(EngineFixture, AResizeAfterTheChildsTerminalClosedIsNoFailure) {
  bootstrap();
  ASSERT_FALSE(pty->master);
  ASSERT_TRUE(engine.on_event(EnterLocalMode{}, T0).ok());
  auto local = engine.on_event(LocalResize{{60, 20}}, T0);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(engine.core().cols(), 60);
  EXPECT_EQ(engine.core().rows(), 20);
  ASSERT_TRUE(engine.on_event(EnterRemoteMode{}, T0).ok());
  proto::ResizeEventV2 app_size;
  app_size.cols = 50;
  app_size.rows = 15;
  auto remote = engine.on_event(ResizeEvent{app_size, {50, 15}}, T0);
  ASSERT_TRUE(remote.ok()) << remote.error().message();
}

// In Local mode the link is closed and the app was shown nothing of what the child drew: the exit
// goes alone, over a connection made for it.
TEST_F(EngineFixture, AnExitInLocalModeGoesAloneOverANewConnection) {
  bootstrap();
  ASSERT_TRUE(engine.on_event(EnterLocalMode{}, T0).ok());
  ASSERT_TRUE(engine.on_bytes("drawn locally", T0).ok());
  auto b = engine.on_child_exited(platform::ExitStatus{3, std::nullopt});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(count_kind<proto::TerminalPatchV2>(*b), 1);
  auto plan = engine.plan_send(std::move(*b));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->exit);
  EXPECT_TRUE(plan->connect);
  ASSERT_EQ(plan->send.size(), 1u);
  EXPECT_EQ(std::get<proto::ProcessExit>(plan->send.front()).code, 3);

  // In Remote mode the link it has carries it.
  ASSERT_TRUE(engine.on_event(EnterRemoteMode{}, T0).ok());
  b = engine.on_child_exited(platform::ExitStatus{0, std::nullopt});
  ASSERT_TRUE(b.ok());
  auto remote = engine.plan_send(std::move(*b));
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(remote->connect);
}

TEST_F(EngineFixture, LocalModeKeepsMirroringAndResyncsOnReturn) {
  bootstrap();
  ASSERT_TRUE(engine.on_event(EnterLocalMode{}, T0).ok());
  EXPECT_TRUE(engine.take_close_writer());
  EXPECT_FALSE(app->present);
  EXPECT_TRUE(engine.in_local_mode());
  ASSERT_TRUE(engine.on_bytes("typed locally", T0).ok());
  ASSERT_TRUE(engine.on_flush_deadline().ok());
  app->present = true;  // the link came back
  auto b = engine.on_event(EnterRemoteMode{}, T0);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(count_kind<proto::TerminalSnapshotV2>(*b), 1);
  for (auto& m : *b)
    if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&m)) {
      EXPECT_TRUE(s->reset_app_cache);
    }
  EXPECT_FALSE(engine.in_local_mode());
  // Nothing happened locally: nothing to resend.
  ASSERT_TRUE(engine.on_event(EnterLocalMode{}, T0).ok());
  b = engine.on_event(EnterRemoteMode{}, T0);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
}

// The app never gets a patch for a screen it may not hold: after screen messages it missed, or a
// join it may have missed them in, the next output reaches it as a snapshot, and patches follow
// on that. A resume answered since is what the app asked for.
TEST_F(EngineFixture, TheAppGetsNoPatchForAScreenItMayNotHold) {
  enum class Miss { Nothing, DroppedWhileSyncing, DroppedWhileAway, SendFailed, Joined, JoinedAndResumed };
  struct Case {
    const char* name;
    Miss miss;
    bool snapshot_first;
  };
  const Case cases[] = {
      {"nothing missed", Miss::Nothing, false},
      {"a patch dropped while the app synced", Miss::DroppedWhileSyncing, true},
      {"a patch dropped while the app was away", Miss::DroppedWhileAway, true},
      {"a patch whose send failed", Miss::SendFailed, true},
      {"the app joined again", Miss::Joined, true},
      {"the app joined again and resumed", Miss::JoinedAndResumed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = std::make_shared<AppLinkState>();
    OutputEngine e{config, flags, pty, T0};
    mirror::test::AppModel model;
    // Plans the batch as the task does; the app applies what went out unless it is lost.
    auto deliver = [&](Result<Batch> batch, bool lost = false) {
      Batch out;
      EXPECT_TRUE(batch.ok());
      if (!batch.ok()) return out;
      auto plan = e.plan_send(std::move(*batch));
      EXPECT_TRUE(plan.ok());
      if (!plan.ok()) return out;
      for (auto& m : plan->send) {
        if (lost) {
          e.send_failed(m);
          continue;
        }
        e.sent(m);
        model.apply(mirror::test::over_the_wire(m));
        out.push_back(std::move(m));
      }
      return out;
    };
    auto output = [&](std::string text, bool lost = false) {
      EXPECT_TRUE(e.on_bytes(std::move(text), T0).ok());
      return deliver(e.on_flush_deadline(), lost);
    };
    deliver(e.on_event(ResumeEvent{proto::ResumeV2{}}, T0));
    output("one\r\n");
    switch (c.miss) {
      case Miss::Nothing: break;
      case Miss::DroppedWhileSyncing:
        flags->set_live(false);
        output("lost\r\n");
        flags->set_live(true);
        break;
      case Miss::DroppedWhileAway:
        flags->present = false;
        output("lost\r\n");
        flags->present = true;
        break;
      case Miss::SendFailed: output("lost\r\n", true); break;
      case Miss::Joined:
      case Miss::JoinedAndResumed: {
        // Sent, but the relay had nobody to give it to.
        EXPECT_TRUE(e.on_bytes("lost\r\n", T0).ok());
        auto fed = e.on_flush_deadline();
        ASSERT_TRUE(fed.ok());
        auto plan = e.plan_send(std::move(*fed));
        ASSERT_TRUE(plan.ok());
        flags->joins.fetch_add(1);
        if (c.miss == Miss::JoinedAndResumed) {
          proto::ResumeV2 r;
          r.terminal_run_id = model.run_id;
          r.last_snapshot_id = model.snapshot_id;
          r.last_applied_state_seq = model.state_seq;
          auto answer = deliver(e.on_event(ResumeEvent{r}, T0));
          ASSERT_FALSE(answer.empty());
          EXPECT_EQ(std::get<proto::ResumeAcceptedV2>(answer.front()).mode, proto::ResumeAcceptMode::ReplayingPatches);
        }
        break;
      }
    }
    auto next = output("two\r\n");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(std::holds_alternative<proto::TerminalSnapshotV2>(next.front()), c.snapshot_first);
    EXPECT_EQ(count_kind<proto::CliMetadata>(next), 0);
    EXPECT_EQ(count_kind<proto::TerminalPatchV2>(next), c.snapshot_first ? 0 : 1);
    auto after = output("three\r\n");
    EXPECT_EQ(count_kind<proto::TerminalSnapshotV2>(after), 0);
    EXPECT_EQ(count_kind<proto::TerminalPatchV2>(after), 1);
    mirror::test::expect_in_sync(model, e.core());
  }
}

// The child's last screen reaches an attached app ahead of the exit, also when that output was
// fed while the app still synced (its resume, queued behind the exit, is never answered); an app
// that was shown it gets the exit alone, and one that is away gets the exit alone too.
TEST_F(EngineFixture, TheChildsLastScreenGoesOutAheadOfItsExit) {
  enum class Before { NotResumed, ResumedAndShown, ResumedThenSyncing, Away };
  struct Case {
    const char* name;
    Before before;
    bool flushed;  // the last output was fed at its flush deadline, before the exit came
    int snapshots;
  };
  const Case cases[] = {
      {"fed while the app synced", Before::NotResumed, true, 1},
      {"pending at the exit while the app synced", Before::NotResumed, false, 1},
      {"fed while a resumed app synced again", Before::ResumedThenSyncing, true, 1},
      {"already shown to the app", Before::ResumedAndShown, true, 0},
      {"the app away", Before::Away, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = std::make_shared<AppLinkState>();
    OutputEngine e{config, flags, pty, T0};
    mirror::test::AppModel model;
    Batch got;
    auto deliver = [&](Result<Batch> batch) {
      ASSERT_TRUE(batch.ok());
      auto plan = e.plan_send(std::move(*batch));
      ASSERT_TRUE(plan.ok());
      for (auto& m : plan->send) {
        e.sent(m);
        model.apply(mirror::test::over_the_wire(m));
        got.push_back(std::move(m));
      }
    };
    if (c.before != Before::NotResumed) deliver(e.on_event(ResumeEvent{proto::ResumeV2{}}, T0));
    if (c.before == Before::ResumedThenSyncing) flags->set_live(false);
    if (c.before == Before::Away) flags->present = false;
    got.clear();
    ASSERT_TRUE(e.on_bytes("first\r\nlast\r\n", T0).ok());
    if (c.flushed) deliver(e.on_flush_deadline());
    deliver(e.on_child_exited(platform::ExitStatus{}));
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::holds_alternative<proto::ProcessExit>(got.back()));
    EXPECT_EQ(count_kind<proto::TerminalSnapshotV2>(got), c.snapshots);
    if (c.before == Before::Away) continue;
    EXPECT_TRUE(std::any_of(model.screen.begin(), model.screen.end(), [](const auto& r) {
      return mirror::test::row_text(r) == "last";
    })) << "the app never got the child's last line";
    mirror::test::expect_in_sync(model, e.core());
  }
}

TEST_F(EngineFixture, StrayWorkspaceShellMessageIsDropped) {
  app->terminal_streams = true;
  proto::TerminalStreamV2 m;
  m.stream_id = "workspace_shell";
  m.message = proto::TerminalStreamInput{"s", 1, {'x'}};
  auto b = engine.on_event(TerminalStreamEvent{m}, T0);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
}

TEST(SendBudget, RefillsAtTwoMegabytesPerSecond) {
  SendBudget b{kSendBudgetBytesPerSec, T0};
  EXPECT_FALSE(take_send_budget(b, 1048576, T0));
  EXPECT_FALSE(take_send_budget(b, 1048576, T0));
  auto wait = take_send_budget(b, 1048576, T0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*wait), 500ms);
  EXPECT_FALSE(take_send_budget(b, 1048576, T0 + 500ms));
  // A clock that went backwards refills nothing; the burst is capped at one second's worth.
  EXPECT_TRUE(take_send_budget(b, 1, T0));
  SendBudget c{0, T0};
  EXPECT_FALSE(take_send_budget(c, 2097152, T0 + 10s));
  EXPECT_TRUE(take_send_budget(c, 1, T0 + 10s));
}

TEST(SessionSizes, EffectiveSizeAndCodexMinimum) {
  struct Case {
    std::uint16_t c, r;
    std::optional<platform::TermSize> gui;
    platform::TermSize want;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, {1, 1}},
      {4096, 4096, std::nullopt, {4096, 64}},
      {3, 5000, std::nullopt, {3, 4096}},
      {200, 60, platform::TermSize{120, 0}, {200, 60}},
      {200, 60, platform::TermSize{120, 40}, {120, 40}},
      {100, 30, platform::TermSize{120, 40}, {100, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_pty_size(c.c, c.r, c.gui), c.want) << c.c << "x" << c.r;
  EXPECT_EQ(codex_min_columns("codex", 40), 53);
  EXPECT_EQ(codex_min_columns("codex", 120), 120);
  EXPECT_EQ(codex_min_columns("claude", 40), 40);
  EXPECT_EQ(random_run_id().size(), 4u);
}

}  // namespace paired_output_test
}  // namespace qv::session
