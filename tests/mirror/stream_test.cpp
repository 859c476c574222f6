// The workspace_shell stream: start/output/exit events, inbound messages, input sequencing.
#include <gtest/gtest.h>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace stream_test {

using Action = WorkspaceShellAction::Kind;

// Drives the workspace shell stream from both sides through one optional slot. Shell events go
// through mirror_workspace_shell_event, which fills, keeps, replaces or empties the slot and
// returns messages for the app. App messages go through handle_workspace_shell_message, which
// returns actions for the shell and replies for the app. Accepted input is acknowledged in a
// second step, when its write action is passed to take_workspace_shell_input. The slot must hold a
// stream before it is dereferenced, so each shell test begins with a start event; the last two
// tests need no slot.
WorkspaceShellEvent start(std::string id, uint16_t cols = 40, uint16_t rows = 6) {
  WorkspaceShellEvent e;
  e.kind = WorkspaceShellEvent::Kind::Start;
  e.shell_id = std::move(id);
  e.cols = cols;
  e.rows = rows;
  return e;
}
WorkspaceShellEvent output(std::string id, std::string_view bytes) {
  WorkspaceShellEvent e;
  e.kind = WorkspaceShellEvent::Kind::Output;
  e.shell_id = std::move(id);
  e.bytes.assign(bytes.begin(), bytes.end());
  return e;
}
WorkspaceShellEvent exit_event(std::string id, std::optional<int32_t> code) {
  WorkspaceShellEvent e;
  e.kind = WorkspaceShellEvent::Kind::Exit;
  e.shell_id = std::move(id);
  e.code = code;
  return e;
}

// A message of another kind fails the test without stopping it and is left out, so the size checks
// in the callers see a shorter vector.
std::vector<proto::TerminalStreamV2> streams(const std::vector<proto::PlainMsg>& msgs) {
  std::vector<proto::TerminalStreamV2> out;
  for (const auto& m : test::checked(msgs)) {
    const auto* s = msg_as_terminal_stream(m);
    EXPECT_NE(s, nullptr);
    if (s) {
      EXPECT_EQ(s->stream_id, "workspace_shell");
      out.push_back(*s);
    }
  }
  return out;
}

// A failed event also comes back as an empty vector, just like an event that yields no messages;
// the expectation inside is what tells the two apart.
std::vector<proto::TerminalStreamV2> event(std::optional<WorkspaceShellStream>& slot, const WorkspaceShellEvent& e) {
  auto r = mirror_workspace_shell_event(slot, e);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? streams(*r) : std::vector<proto::TerminalStreamV2>{};
}

proto::TerminalStreamV2 inbound(proto::TerminalStreamMessageV2 m, std::string id = "workspace_shell") {
  return proto::TerminalStreamV2{std::move(id), std::move(m)};
}

// The `stream` here is the app's input stream, which numbers its own input; it is separate from
// the terminal stream id that inbound() wraps around the message.
proto::TerminalStreamInput input(std::string stream, uint64_t seq, std::string bytes = "k") {
  return proto::TerminalStreamInput{std::move(stream), seq, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

TEST(WorkspaceShell, LifecycleFollowsShellEvents) {
  std::optional<WorkspaceShellStream> slot;
  auto first = event(slot, start("s1"));
  ASSERT_TRUE(slot);
  ASSERT_EQ(first.size(), 1u);
  const auto& snap = std::get<proto::TerminalSnapshotV2>(first[0].message);
  EXPECT_EQ(snap.terminal_run_id, "workspace_shell-run");
  // A new stream counts from snapshot 1 and state 0. The replacement further down must show the
  // same numbers, which proves that nothing was carried over from s1.
  EXPECT_EQ(snap.snapshot_id, 1u);
  EXPECT_EQ(snap.state_seq, 0u);
  EXPECT_FALSE(snap.reset_app_cache);
  EXPECT_EQ(snap.palette.ansi.size(), 16u);

  auto out = event(slot, output("s1", "$ ls\r\n"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::TerminalPatchV2>(out[0].message));
  // Events naming a shell other than the mirrored one yield nothing and leave the slot filled, so
  // a late exit of an old shell cannot end the current stream.
  EXPECT_TRUE(event(slot, output("other", "zzz")).empty());
  EXPECT_TRUE(event(slot, exit_event("other", 1)).empty());
  EXPECT_TRUE(slot);

  event(slot, output("s1", "more"));
  auto again = event(slot, start("s2", 10, 3));  // replaces the stream
  EXPECT_EQ(slot->shell_id, "s2");
  EXPECT_EQ(std::get<proto::TerminalSnapshotV2>(again.at(0).message).snapshot_id, 1u);
  EXPECT_EQ(std::get<proto::TerminalSnapshotV2>(again.at(0).message).state_seq, 0u);

  // The first pass ends the running s2 with code 3. That exit empties the slot, so the second pass
  // must start s2 again before ending it without a code, and the missing code must stay missing.
  for (std::optional<int32_t> code : {std::optional<int32_t>(3), std::optional<int32_t>()}) {
    if (!slot) event(slot, start("s2"));
    auto bye = event(slot, exit_event("s2", code));
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(std::get<proto::TerminalStreamExit>(bye[0].message).code, code);
    EXPECT_FALSE(slot);
  }
}

// Accepted input is acknowledged only once its bytes are queued for the shell: a duplicate of
// input still waiting is answered with what is queued, and input of a stream the app has left is
// written but not acknowledged.
TEST(WorkspaceShell, InputIsSequencedPerInputStreamAndAcknowledgedOnceQueued) {
  std::optional<WorkspaceShellStream> slot;
  event(slot, start("s1"));
  // This reference holds only while the slot keeps its stream: an exit event or a start for
  // another shell would invalidate it, so neither may be added below.
  auto& s = *slot;
  // Write actions handed out but not yet queued, oldest first.
  std::vector<WorkspaceShellAction> waiting;
  struct Step {
    const char* name;
    std::string stream;
    uint64_t seq;  // 0: the oldest waiting write is queued
    bool written;
    // No value means that no acknowledgement may come, which differs from 0, an acknowledgement
    // saying that nothing is queued yet.
    std::optional<uint64_t> acked;
    std::string error;
  } steps[] = {
      {"first waits", "A", 1, true, std::nullopt, ""},
      {"duplicate of waiting input", "A", 1, false, 0, ""},
      {"first queued", "A", 0, false, 1, ""},
      {"duplicate", "A", 1, false, 1, ""},
      {"gap", "A", 3, false, std::nullopt, "workspace terminal input gap: expected 2, got 3"},
      {"next", "A", 2, true, std::nullopt, ""},
      {"new stream restarts", "B", 1, true, std::nullopt, ""},
      {"the left stream's write is not told", "B", 0, false, std::nullopt, ""},
      {"the new stream's write", "B", 0, false, 1, ""},
  };
  // The steps build on each other. With 1 taken, 3 is refused, and the refusal leaves the count
  // alone, so 2 is accepted next. Stream B then restarts at 1 while A's write 2 still waits; that
  // write is taken first and yields no acknowledgement, and B's write then yields 1.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.seq == 0) {
      ASSERT_FALSE(waiting.empty());
      auto ack = take_workspace_shell_input(s, waiting.front());
      waiting.erase(waiting.begin());
      // Both present or both absent, which also makes the dereference of st.acked below valid.
      ASSERT_EQ(ack.has_value(), st.acked.has_value());
      if (ack) {
        EXPECT_EQ(ack->stream_id, "workspace_shell");
        EXPECT_EQ(std::get<proto::InputAckV2>(ack->message), (proto::InputAckV2{st.stream, *st.acked}));
      }
      continue;
    }
    auto r = handle_workspace_shell_message(s, inbound(input(st.stream, st.seq)));
    if (!st.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), st.error);
      // The numbers are fixed because the table has a single gap step; another one would need its
      // own expected text.
      EXPECT_EQ(r.error().debug(), "InputGap { expected: 2, received: 3 }");
      continue;
    }
    ASSERT_TRUE(r.ok());
    // A duplicate must yield no write, or the shell would get the same key twice.
    ASSERT_EQ(r->actions.size(), st.written ? 1u : 0u);
    if (st.written) {
      EXPECT_EQ(r->actions[0].kind, Action::WriteInput);
      EXPECT_EQ(r->actions[0].bytes, std::vector<uint8_t>{'k'});
      waiting.push_back(r->actions[0]);
    }
    ASSERT_EQ(r->replies.size(), st.acked ? 1u : 0u);
    if (st.acked) {
      const auto& ack = std::get<proto::InputAckV2>(r->replies[0].message);
      EXPECT_EQ(ack.input_stream_id, st.stream);
      EXPECT_EQ(ack.highest_contiguous_input_seq, *st.acked);
    }
  }
  EXPECT_TRUE(waiting.empty());
}

// The app may speak to a new shell before its start event comes (the event is polled, the app's
// answer is not): the start then finds the shell's stream and keeps it, so the input already
// taken is neither forgotten nor taken again, and the app gets the screen as it stands.
TEST(WorkspaceShell, AStartForTheMirroredShellKeepsItsStream) {
  std::optional<WorkspaceShellStream> slot;
  event(slot, start("s1", 20, 4));
  auto first = handle_workspace_shell_message(*slot, inbound(input("A", 1)));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->actions.size(), 1u);
  event(slot, output("s1", "kept"));
  // Read after the output, so the repeated start must report this very number: it neither resets
  // the state nor advances it.
  const uint64_t seq = slot->core.state_seq();

  // Names the same shell with a different size. The stream keeps its 20 columns, so the size in a
  // repeated start is not applied.
  auto again = event(slot, start("s1", 40, 6));
  ASSERT_TRUE(slot);
  // This counts input accepted, not input queued: the write for 1 is still held in `first` and is
  // taken only further down.
  EXPECT_EQ(slot->input_ack.highest_contiguous_input_seq, 1u);
  ASSERT_EQ(again.size(), 1u);
  const auto& snap = std::get<proto::TerminalSnapshotV2>(again[0].message);
  EXPECT_FALSE(snap.reset_app_cache);
  EXPECT_EQ(snap.state_seq, seq);
  EXPECT_EQ(snap.cols, 20);
  // A fresh app model is given nothing but this snapshot, so the text can only have come with it
  // and not from an earlier patch.
  test::AppModel app;
  app.apply(msg_snapshot(snap));
  EXPECT_EQ(test::row_text(app.screen.at(0)), "kept");

  // Without this the duplicate of input 1 in the steps below would be answered with 0 instead of
  // 1.
  ASSERT_TRUE(take_workspace_shell_input(*slot, first->actions[0]).has_value());
  struct Step {
    uint64_t seq;
    bool written;
    uint64_t acked;
  } steps[] = {{1, false, 1}, {2, true, 2}, {2, false, 2}, {3, true, 3}};
  for (const auto& st : steps) {
    auto r = handle_workspace_shell_message(*slot, inbound(input("A", st.seq)));
    ASSERT_TRUE(r.ok()) << "input " << st.seq << ": " << r.error().display();
    ASSERT_EQ(r->actions.size(), st.written ? 1u : 0u) << "input " << st.seq;
    // New input is acknowledged when its write is taken, a duplicate directly in the replies.
    // Input 2 goes the first way and, sent again, the second, with 2 as the answer both times.
    auto ack = st.written ? take_workspace_shell_input(*slot, r->actions[0]) : r->replies.at(0);
    ASSERT_TRUE(ack) << "input " << st.seq;
    EXPECT_EQ(std::get<proto::InputAckV2>(ack->message).highest_contiguous_input_seq, st.acked);
  }
}

// A stray message is an error for that message alone: the stream keeps working after it.
TEST(WorkspaceShell, StrayMessagesFailAloneAndTheStreamCarriesOn) {
  std::optional<WorkspaceShellStream> slot;
  event(slot, start("s1"));
  auto& s = *slot;
  // A render acknowledgement is a supported kind, so the stream id alone is what gets refused
  // here.
  auto wrong = handle_workspace_shell_message(s, inbound(proto::RenderAckV2{}, "main"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "unknown terminal stream: main");
  EXPECT_EQ(wrong.error().debug(), "WrongStream(\"main\")");
  // These are kinds the mirror itself sends to the app. An exit is not among them, because from
  // the app it is accepted as a request to close.
  for (proto::TerminalStreamMessageV2 m :
       {proto::TerminalStreamMessageV2(proto::TerminalSnapshotV2{}),
        proto::TerminalStreamMessageV2(proto::TerminalPatchV2{}),
        proto::TerminalStreamMessageV2(proto::ResumeAcceptedV2{}), proto::TerminalStreamMessageV2(proto::InputAckV2{}),
        proto::TerminalStreamMessageV2(proto::ResizeAckV2{})}) {
    auto r = handle_workspace_shell_message(s, inbound(m));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "unsupported inbound workspace terminal message");
  }
  // Nothing has been taken from A yet, so 5 leaves a gap. Input 1 is still accepted at the end,
  // which shows that the refusal did not move the count.
  EXPECT_FALSE(handle_workspace_shell_message(s, inbound(input("A", 5))).ok());
  auto fine = event(slot, output("s1", "still here"));
  EXPECT_EQ(fine.size(), 1u);
  auto r = handle_workspace_shell_message(s, inbound(input("A", 1)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->actions.size(), 1u);
}

TEST(WorkspaceShell, ResumeResizeSnapshotAckAndExit) {
  std::optional<WorkspaceShellStream> slot;
  event(slot, start("s1"));
  auto& s = *slot;
  event(slot, output("s1", "hello"));

  proto::ResumeV2 resume;
  resume.terminal_run_id = "workspace_shell-run";
  resume.last_snapshot_id = s.core.snapshot_id();
  // State 0 is the one before `hello`, and the snapshot id is current, so the difference can be
  // replayed as a patch instead of a new snapshot.
  resume.last_applied_state_seq = 0;
  resume.input_stream_id = "A";
  // The stream has seen no input yet, but it adopts the app's number: 7 becomes the count and 8
  // the next input accepted.
  resume.last_input_ack = 7;
  auto r = handle_workspace_shell_message(s, inbound(resume));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->replies.size(), 2u);
  EXPECT_EQ(std::get<proto::ResumeAcceptedV2>(r->replies[0].message).mode, proto::ResumeAcceptMode::ReplayingPatches);
  EXPECT_TRUE(std::holds_alternative<proto::TerminalPatchV2>(r->replies[1].message));
  EXPECT_EQ(s.input_ack.highest_contiguous_input_seq, 7u);
  auto in = handle_workspace_shell_message(s, inbound(input("A", 8)));
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->actions.size(), 1u);

  // The shell gets the size the mirror takes.
  proto::ResizeEventV2 rs;
  rs.resize_seq = 4;
  // Both values are out of range and get clamped, 5000 columns to 4096 and 0 rows to 1. The
  // shell's action and the snapshot must carry the same width.
  rs.cols = 5000;
  rs.rows = 0;
  rs.input_stream_id = "A";
  // Older than the 8 already taken. A stale number must not pull the count back, or input that was
  // already written could be accepted again.
  rs.last_input_ack = 2;
  auto rr = handle_workspace_shell_message(s, inbound(rs));
  ASSERT_TRUE(rr.ok());
  ASSERT_EQ(rr->actions.size(), 1u);
  EXPECT_EQ(rr->actions[0].kind, Action::Resize);
  EXPECT_EQ(rr->actions[0].cols, 4096);
  EXPECT_EQ(rr->actions[0].rows, 1);
  EXPECT_EQ(s.input_ack.highest_contiguous_input_seq, 8u);
  // Only the first two positions are fixed, the acknowledgement and then the snapshot; more
  // messages may follow.
  ASSERT_GE(rr->replies.size(), 2u);
  EXPECT_EQ(std::get<proto::ResizeAckV2>(rr->replies[0].message).resize_seq, 4u);
  EXPECT_EQ(std::get<proto::TerminalSnapshotV2>(rr->replies[1].message).cols, 4096);

  // A snapshot the app asks for tells it to reset its cache, unlike the one that answers a start
  // event.
  auto req = handle_workspace_shell_message(s, inbound(proto::RequestSnapshotV2{}));
  ASSERT_TRUE(req.ok());
  EXPECT_TRUE(std::get<proto::TerminalSnapshotV2>(req->replies.at(0).message).reset_app_cache);
  EXPECT_TRUE(req->actions.empty());

  event(slot, output("s1", "x"));
  // Makes sure there is a patch to release, since the emptiness check after the acknowledgement
  // would otherwise prove nothing.
  ASSERT_FALSE(state_of(s.core).retained_patches.empty());
  auto ack = handle_workspace_shell_message(
      s, inbound(proto::RenderAckV2{"workspace_shell-run", s.core.snapshot_id(), s.core.state_seq()}));
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(ack->replies.empty());
  EXPECT_TRUE(state_of(s.core).retained_patches.empty());

  // The handler is given the stream and not the slot, so this only asks the shell to close; it is
  // the shell's exit event that empties the slot.
  auto bye = handle_workspace_shell_message(s, inbound(proto::TerminalStreamExit{}));
  ASSERT_TRUE(bye.ok());
  ASSERT_EQ(bye->actions.size(), 1u);
  EXPECT_EQ(bye->actions[0].kind, Action::Close);
  EXPECT_TRUE(bye->replies.empty());
}

TEST(StreamWrappers, OnlyStreamKindsCanBeWrapped) {
  std::vector<proto::PlainMsg> msgs = {msg_resize_ack(1), msg_input_ack({"A", 2})};
  auto ok = wrap_as_workspace_shell_stream(msgs);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  // One message without a stream form fails the whole call, although the two before it can be
  // wrapped.
  msgs.push_back(proto::PlainMsg(proto::Heartbeat{}));
  auto bad = wrap_as_workspace_shell_stream(msgs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TerminalStreamError::Kind::UnsupportedInboundMessage);
  EXPECT_EQ(TerminalStreamError::wire("boom").debug(), "Wire(TerminalWireError { message: \"boom\" })");

  // The given messages come first and the patches after them, so the patch is found at index 1.
  auto wrapped = wrap_patches_as_plain_msgs({msg_resize_ack(1)}, {proto::TerminalPatchV2{}});
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_NE(msg_as_patch(wrapped[1]), nullptr);
}

TEST(Diagnostics, SnapshotDiagCountsBothHistories) {
  TerminalCore core = test::make_core(20, 3);
  // Five lines with their line feeds take six rows, counting the empty one the cursor ends on. The
  // screen keeps the last three (4, 5 and the empty row), so 1, 2 and 3 go into the history.
  test::feed(core, "1\r\n2\r\n3\r\n4\r\n5\r\n");
  SnapshotDiag d = collect_snapshot_diag(core);
  EXPECT_EQ(d.core_history, 3u);
  EXPECT_EQ(d.vt_scrollback, 3u);
  EXPECT_EQ(d.cols, 20);
  EXPECT_FALSE(d.alt);
  // Switches to the alternate screen, which has no scrollback, so the terminal's own count drops
  // to 0.
  test::feed(core, "\x1b[?1049h");
  d = collect_snapshot_diag(core);
  EXPECT_TRUE(d.alt);
  EXPECT_EQ(d.vt_scrollback, 0u);
}

}  // namespace stream_test
}  // namespace qv::mirror
