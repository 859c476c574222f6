// Snapshots (full, skeleton with completing patches, compaction), resume answers and resizes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace snapshot_resume_test {

using test::AppModel;
using test::checked;
using test::feed;
using test::make_core;
using test::patches_of;
using test::snapshots_of;

// Both ends are included, and each line has its own number and a colour that repeats every 8
// lines. The closing line break leaves the cursor on an empty row, so n lines on a screen of r
// rows push n + 1 - r rows into the history.
std::string lines(int from, int to, int width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string l = fmt::format("\x1b[3{}mline {}", i % 8, i);
    if (width > 0) l += std::string(static_cast<size_t>(width), 'x');
    out += l + "\x1b[0m\r\n";
  }
  return out;
}

// A failed result is recorded as a test failure and becomes an empty list, so the caller can go on
// without reading a value that is not there.
std::vector<proto::PlainMsg> must(qv::Result<std::vector<proto::PlainMsg>> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : std::vector<proto::PlainMsg>{};
}

// Each snapshot takes the next id and empties the ring of retained patches, but a full one does
// not restart the state count.
TEST(Snapshot, IdsAdvanceAndFullSnapshotResetsRetention) {
  TerminalCore core = make_core(40, 5);
  for (uint64_t want : {1u, 2u, 3u}) {
    auto msgs = checked(must(build_resync_messages(core, false)));
    ASSERT_EQ(msgs.size(), 1u);
    auto snap = snapshots_of(msgs).at(0);
    EXPECT_EQ(snap.snapshot_id, want);
    EXPECT_EQ(core.snapshot_id(), want);
    feed(core, "abc\r\n");
  }
  // Three feeds of one patch each make 3, across three snapshots. Only the patch fed after the
  // last snapshot is still in the ring.
  EXPECT_EQ(core.state_seq(), 3u);
  EXPECT_EQ(state_of(core).retained_patches.size(), 1u);
  feed(core, "\x1b[31mred");
  auto snap = snapshots_of(must(build_resync_messages(core, false))).at(0);
  EXPECT_EQ(snap.state_seq, core.state_seq());
  EXPECT_TRUE(state_of(core).retained_patches.empty());
  // The snapshot carries the whole attribute table, so all its entries count as sent.
  EXPECT_EQ(state_of(core).attrs_sent, state_of(core).attr_table.entries.size());
  // Ids 1 to 4 are used by now: three in the loop and one for the snapshot above.
  EXPECT_EQ(state_of(core).next_snapshot_id, 5u);
}

// 100 lines plus the cursor's empty row, less the 4 rows on screen, leave 97 in the history. The
// window is 12 times 4, or 48 rows, and these are the newest, so it starts at index 49.
TEST(Snapshot, WindowHoldsTwelveScreensAndFullHistoryHoldsAll) {
  TerminalCore core = make_core(30, 4);
  feed(core, lines(1, 100));
  ASSERT_EQ(state_of(core).history.size(), 97u);
  EXPECT_EQ(collect_scrollback_window(state_of(core)).size(), 48u);
  EXPECT_EQ(collect_scrollback_window(state_of(core)).front().line_id, state_of(core).history[97 - 48].line_id);

  // The flag is both request and receipt: when false the call succeeds with no snapshot and uses
  // up no id, and when true it builds one and clears the flag.
  bool pending = false;
  auto none = build_full_history_snapshot(core, pending);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(core.snapshot_id(), 1u);

  pending = true;
  auto all = build_full_history_snapshot(core, pending);
  ASSERT_TRUE(all.ok() && all->has_value());
  EXPECT_FALSE(pending);
  auto snap = snapshots_of(checked(**all)).at(0);
  EXPECT_TRUE(snap.reset_app_cache);
  // All 97 rows go out here, not just the 48 of the usual window.
  EXPECT_EQ(snap.scrollback_window.size(), 97u);
}

// A snapshot over the budget goes out as a skeleton and numbered completing patches:
// scrollback first, then the screen rows; the app rebuilds exactly the mirror's state.
TEST(Snapshot, OversizedSnapshotBecomesSkeletonAndPatches) {
  TerminalCore core = make_core(120, 20);
  feed(core, lines(1, 300, 100));
  // Lowered only after the feed, so the small budget bears on the snapshot alone.
  state_of(core).message_budget = 6000;
  auto msgs = checked(must(build_resync_messages(core, true)), state_of(core).message_budget);
  ASSERT_GT(msgs.size(), 2u);
  auto snap = snapshots_of(msgs).at(0);
  // The skeleton stands at state 0 and the completing patches count up from there, which is why
  // patch i must start at i + 1.
  EXPECT_EQ(snap.state_seq, 0u);
  EXPECT_TRUE(snap.scrollback_window.empty());
  for (const auto& r : snap.screen_rows) EXPECT_TRUE(r.cells.empty());
  auto patches = patches_of(msgs);
  bool screen_started = false;
  for (size_t i = 0; i < patches.size(); ++i) {
    EXPECT_EQ(patches[i].from_state_seq, i + 1);
    // The rows point into a table the app already has from the skeleton, so these patches bring no
    // attributes.
    EXPECT_TRUE(patches[i].attrs.empty());
    bool is_scroll = std::holds_alternative<proto::AppendScrollbackOp>(patches[i].ops.at(0));
    if (!is_scroll) screen_started = true;
    EXPECT_FALSE(is_scroll && screen_started) << "scrollback after screen rows";
  }
  EXPECT_EQ(core.state_seq(), patches.size());
  // Completing patches enter the ring like ordinary ones, under the same limit on their number.
  EXPECT_EQ(state_of(core).retained_patches.size(), std::min<size_t>(patches.size(), kReplayMaxPatches));
  AppModel app;
  app.apply_all(msgs);
  // The window is 12 times 20 rows, while the history holds 300 + 1 - 20 = 281.
  EXPECT_EQ(app.scrollback.size(), 240u);
  // The app never received the oldest 41 rows, so they are dropped from the mirror before the two
  // are compared.
  state_of(core).history.erase(state_of(core).history.begin(),
                               state_of(core).history.end() - 240);  // compare the window
  test::expect_in_sync(app, core);
}

// A failed build must leave no trace: the id stays at 1 and no snapshot counts as issued.
TEST(Snapshot, ErrorsWhenEvenSkeletonCannotFit) {
  TerminalCore core = make_core(40, 30);
  state_of(core).message_budget = 400;
  auto r = build_resync_messages(core, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("terminal bootstrap snapshot exceeds relay budget: "));
  EXPECT_TRUE(r.error().message().ends_with(" > 400"));
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_FALSE(state_of(core).snapshot_issued);
}

// A table bloated by attributes nobody uses any more is compacted when the skeleton would
// not fit; the rows keep their look.
TEST(Snapshot, CompactionRescuesAnOversizedTable) {
  TerminalCore core = make_core(40, 4);
  // Each round paints all 160 cells of the 40 x 4 screen, each in a background colour not used
  // before. Eight rounds add 1280 attributes, and each round overwrites the cells of the one
  // before.
  for (int k = 0; k < 8; ++k) {
    std::string out = "\x1b[H";
    for (int i = 0; i < 160; ++i) out += fmt::format("\x1b[48;2;{};{};1m ", i, k);
    feed(core, out);
  }
  // After the clear, only six coloured lines are left in use. Their six colours and the default
  // attribute make seven entries, within the limit of under 10 checked below.
  feed(core, "\x1b[0m\x1b[2J\x1b[H" + lines(1, 6));
  const size_t before = state_of(core).attr_table.entries.size();
  ASSERT_GT(before, 1000u);
  // Looks are resolved to real attributes before compaction, because it renumbers the table and
  // the ids held in the rows change with it.
  std::vector<test::ResolvedRow> look;
  for (const auto& r : state_of(core).synced.rows) look.push_back(test::resolve(r, state_of(core).attr_table.entries));
  std::vector<test::ResolvedRow> hist_look;
  for (const auto& r : state_of(core).history) hist_look.push_back(test::resolve(r, state_of(core).attr_table.entries));

  state_of(core).message_budget = 8000;
  auto msgs = checked(must(build_resync_messages(core, false)), state_of(core).message_budget);
  EXPECT_LT(state_of(core).attr_table.entries.size(), 10u);
  // Entry 0 has to remain the default attribute through the renumbering.
  EXPECT_TRUE(state_of(core).attr_table.entries[0] == proto::CellAttr{});
  for (size_t i = 0; i < look.size(); ++i) {
    EXPECT_TRUE(test::resolve(state_of(core).synced.rows[i], state_of(core).attr_table.entries) == look[i]);
  }
  // History rows hold ids into the same table, so they must be rewritten along with the screen
  // rows.
  for (size_t i = 0; i < hist_look.size(); ++i) {
    EXPECT_TRUE(test::resolve(state_of(core).history[i], state_of(core).attr_table.entries) == hist_look[i]);
  }
  // This app starts empty, so it can match the mirror only if the messages carry the compacted
  // table and rows that agree with it.
  AppModel app;
  app.apply_all(msgs);
  test::expect_in_sync(app, core);
}

// ---- resume ----

struct Stream {
  TerminalCore core = make_core(40, 6);
  AppModel app;
  Stream() { app.apply_all(checked(must(build_resync_messages(core, false)))); }
  // The request an app would send when it is on the current run and snapshot and has applied
  // states up to `applied`. Tests spoil single fields of it to rule out a replay.
  proto::ResumeV2 resume_from(uint64_t applied) const {
    proto::ResumeV2 r;
    r.terminal_run_id = core.terminal_run_id();
    r.last_snapshot_id = core.snapshot_id();
    r.last_applied_state_seq = applied;
    return r;
  }
  // The acceptance comes first in the list, followed by whatever patches or snapshot the app
  // needs. Answering with a snapshot moves the core to a new id.
  std::vector<proto::PlainMsg> answer(const proto::ResumeV2& r) {
    return checked(resume_answer(core, must(resume_terminal_stream(core, r))));
  }
};

// A missing or different first message is recorded as a failure and yields a default value, so the
// caller's comparisons can still run.
proto::ResumeAcceptedV2 accepted(const std::vector<proto::PlainMsg>& msgs) {
  EXPECT_FALSE(msgs.empty());
  const auto* a = msgs.empty() ? nullptr : msg_as_resume_accepted(msgs[0]);
  EXPECT_NE(a, nullptr);
  return a ? *a : proto::ResumeAcceptedV2{};
}

// One feed makes state 1 and the app claims 1, so nothing follows the acceptance.
TEST(Resume, UpToDateAppGetsOnlyTheAcceptance) {
  Stream s;
  feed(s.core, "x");
  auto msgs = s.answer(s.resume_from(s.core.state_seq()));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(accepted(msgs).mode, proto::ResumeAcceptMode::UpToDate);
  EXPECT_EQ(accepted(msgs).target_state_seq, 1u);
}

TEST(Resume, MissedPatchesAreReplayedMergedIntoOne) {
  Stream s;
  s.app.apply_all(feed(s.core, "one"));
  const uint64_t a = s.core.state_seq();
  // A copy of the app as it stood at state a; the feeds below reach only s.app and the core.
  AppModel behind = s.app;
  s.app.apply_all(feed(s.core, "\r\ntwo"));
  s.app.apply_all(feed(s.core, "\r\n\x1b[32mthree"));
  s.app.apply_all(feed(s.core, "\x07"));
  const size_t retained = state_of(s.core).retained_patches.size();
  auto msgs = s.answer(s.resume_from(a));
  EXPECT_EQ(accepted(msgs).mode, proto::ResumeAcceptMode::ReplayingPatches);
  EXPECT_EQ(accepted(msgs).target_state_seq, s.core.state_seq());
  auto patches = patches_of(msgs);
  ASSERT_EQ(patches.size(), 1u);
  // One patch spans all the missed states, from a + 1 up to the current one.
  EXPECT_EQ(patches[0].from_state_seq, a + 1);
  EXPECT_EQ(patches[0].to_state_seq, s.core.state_seq());
  EXPECT_EQ(state_of(s.core).retained_patches.size(), retained);  // replay changes nothing
  // The merged patch brings the lagging app exactly where the live one is.
  AppModel replayed = behind;
  replayed.apply(msgs[1]);
  test::expect_in_sync(replayed, s.core);
}

// Every case starts from a request that could be replayed: the core is at state 3 and the app at
// 1, so patches 2 and 3 would do. The setup then breaks one condition, in the request, in the core
// or in both.
TEST(Resume, ConditionsThatRuleOutReplayGiveAFreshSnapshot) {
  struct Case {
    const char* name;
    std::function<void(Stream&, proto::ResumeV2&)> setup;
  } cases[] = {
      {"no run id", [](Stream&, proto::ResumeV2& r) { r.terminal_run_id.reset(); }},
      {"other run", [](Stream&, proto::ResumeV2& r) { r.terminal_run_id = "zz99"; }},
      {"no snapshot id", [](Stream&, proto::ResumeV2& r) { r.last_snapshot_id.reset(); }},
      {"other snapshot", [](Stream&, proto::ResumeV2& r) { r.last_snapshot_id = 7; }},
      {"app ahead", [](Stream& s, proto::ResumeV2& r) { r.last_applied_state_seq = s.core.state_seq() + 1; }},
      {"released by ack",
       [](Stream& s, proto::ResumeV2&) {
         // Acknowledging 2 releases patches 1 and 2, but an app at state 1 still needs patch 2.
         release_acked_patches(s.core, proto::RenderAckV2{s.core.terminal_run_id(), s.core.snapshot_id(), 2});
       }},
      {"attribute tail without incremental",
       [](Stream& s, proto::ResumeV2&) {
         // The flag is on only while this feed adds a colour, so its patch holds just the new end
         // of the table. With the flag off again by the time of the resume, that patch may not be
         // replayed.
         state_of(s.core).incremental_attrs->store(true);
         feed(s.core, "\x1b[35mtail");
         state_of(s.core).incremental_attrs->store(false);
       }},
      {"more than 128 patches",
       [](Stream& s, proto::ResumeV2& r) {
         // The core goes from state 3 to 133 and the app claims 4, so it lacks 129 patches, one
         // more than a replay may hold.
         for (int i = 0; i < 130; ++i) feed(s.core, fmt::format("\x1b[{};1H{}", i % 6 + 1, i));
         r.last_applied_state_seq = s.core.state_seq() - 129;
       }},
      {"more than the replay budget",
       [](Stream& s, proto::ResumeV2& r) {
         // Patches that carry the growing table: together beyond the replay budget.
         for (int i = 0; i < 12; ++i) {
           // Each round gives all 240 cells of the 40 x 6 screen a new colour, so the table grows
           // by 240 entries every time.
           std::string out = "\x1b[H";
           for (int c = 0; c < 240; ++c) out += fmt::format("\x1b[38;2;{};{};{}m#", c, i, 3);
           feed(s.core, out);
         }
         r.last_applied_state_seq = 0;
       }},
  };
  for (const auto& c : cases) {
    Stream s;
    feed(s.core, "a");
    feed(s.core, "b");
    feed(s.core, "c");
    proto::ResumeV2 r = s.resume_from(1);
    c.setup(s, r);
    // Read before the answer, which moves the core to the new snapshot's id.
    const uint64_t old_snapshot = s.core.snapshot_id();
    auto msgs = s.answer(r);
    EXPECT_EQ(accepted(msgs).mode, proto::ResumeAcceptMode::SendingSnapshot) << c.name;
    auto snaps = snapshots_of(msgs);
    ASSERT_EQ(snaps.size(), 1u) << c.name;
    EXPECT_TRUE(snaps[0].reset_app_cache) << c.name;
    EXPECT_NE(snaps[0].snapshot_id, old_snapshot) << c.name;
    EXPECT_EQ(accepted(msgs).target_state_seq, s.core.state_seq()) << c.name;
  }
}

// The limit itself is allowed: 128 feeds of one patch each, all missed by an app at state 0. The
// feeds' messages are not applied to s.app, so the replay alone must bring it up to date.
TEST(Resume, ExactlyOneHundredTwentyEightPatchesStillReplay) {
  Stream s;
  for (int i = 0; i < 128; ++i) feed(s.core, fmt::format("\x1b[{};1H{}", i % 6 + 1, i));
  auto msgs = s.answer(s.resume_from(0));
  EXPECT_EQ(accepted(msgs).mode, proto::ResumeAcceptMode::ReplayingPatches);
  s.app.apply_all(msgs);
  test::expect_in_sync(s.app, s.core);
}

// Nobody acknowledging (local mode) must not grow the ring past what a resume could use.
TEST(Retention, RingIsBoundedByWhatAResumeCanReplay) {
  TerminalCore core = make_core(200, 10);
  // Small patches run into the limit on number. After 400 of them the ring holds the last 128, so
  // the oldest is 400 - 128 + 1 = 273.
  for (int i = 0; i < 400; ++i) feed(core, fmt::format("\x1b[{};1H{}", i % 10 + 1, i));
  EXPECT_EQ(state_of(core).retained_patches.size(), kReplayMaxPatches);
  EXPECT_EQ(state_of(core).retained_patches.at(0).to_state_seq, core.state_seq() - kReplayMaxPatches + 1);
  // These patches are large, with 1500 new colours each, so here it is the limit on total size
  // that drops old ones. At least one patch must remain.
  for (int i = 0; i < 20; ++i) {
    std::string out = "\x1b[H";
    for (int c = 0; c < 1500; ++c) out += fmt::format("\x1b[38;2;{};{};{}m#", c % 256, c / 256, i);
    feed(core, out);
  }
  EXPECT_LE(state_of(core).retained_patches.total_len(), kReplayBudget);
  EXPECT_GE(state_of(core).retained_patches.size(), 1u);

  TerminalCore none = make_core(20, 3);
  // A capacity of 0 retains nothing. With 2, the third patch pushes out the first, so the front is
  // patch 2.
  state_of(none).retain_capacity = 0;
  feed(none, "x");
  EXPECT_TRUE(state_of(none).retained_patches.empty());
  TerminalCore two = make_core(20, 3);
  state_of(two).retain_capacity = 2;
  for (const char* t : {"a", "b", "c"}) feed(two, t);
  ASSERT_EQ(state_of(two).retained_patches.size(), 2u);
  EXPECT_EQ(state_of(two).retained_patches.front().to_state_seq, 2u);
}

TEST(Retention, AcknowledgementsReleaseOnlyForTheCurrentRunAndSnapshot) {
  TerminalCore core = make_core(20, 3);
  for (const char* t : {"a", "b", "c", "d"}) feed(core, t);
  ASSERT_EQ(state_of(core).retained_patches.size(), 4u);
  // None of these three releases anything: the first names another run, the second a snapshot that
  // is not the current one, and the third a state before the first patch.
  release_acked_patches(core, {"other", core.snapshot_id(), 4});
  release_acked_patches(core, {core.terminal_run_id(), core.snapshot_id() + 1, 4});
  release_acked_patches(core, {core.terminal_run_id(), core.snapshot_id(), 0});
  EXPECT_EQ(state_of(core).retained_patches.size(), 4u);
  // An acknowledgement covers every state up to its number, so 2 releases patches 1 and 2 and
  // keeps 3 and 4.
  release_acked_patches(core, {core.terminal_run_id(), core.snapshot_id(), 2});
  EXPECT_EQ(state_of(core).retained_patches.size(), 2u);
  release_acked_patches(core, {core.terminal_run_id(), core.snapshot_id(), core.state_seq()});
  EXPECT_TRUE(state_of(core).retained_patches.empty());
}

// ---- resize ----

TEST(Resize, AppResizeIsClampedAndAnsweredWithAckThenSnapshot) {
  // Zero is raised to 1 and columns are capped at 4096. The row limit shows at 100 columns, where
  // 4000 rows become 2621 and the width is left alone.
  struct Case {
    uint16_t cols, rows, want_cols, want_rows;
  } cases[] = {{0, 0, 1, 1}, {100, 4000, 100, 2621}, {5000, 10, 4096, 10}, {60, 10, 60, 10}};
  for (const auto& c : cases) {
    TerminalCore core = make_core(40, 6);
    feed(core, lines(1, 20));
    proto::ResizeEventV2 ev;
    ev.resize_seq = 9;
    ev.cols = c.cols;
    ev.rows = c.rows;
    auto msgs = checked(must(apply_resize_event(core, ev)));
    // The acknowledgement and the snapshot are the least to expect; a snapshot sent as a skeleton
    // adds completing patches.
    ASSERT_GE(msgs.size(), 2u);
    ASSERT_NE(msg_as_resize_ack(msgs[0]), nullptr);
    EXPECT_EQ(msg_as_resize_ack(msgs[0])->resize_seq, 9u);
    auto snap = snapshots_of(msgs).at(0);
    // Unlike the snapshot that answers a resume, this one does not tell the app to reset its
    // cache.
    EXPECT_FALSE(snap.reset_app_cache);
    EXPECT_EQ(snap.cols, c.want_cols);
    EXPECT_EQ(snap.rows, c.want_rows);
    EXPECT_EQ(state_of(core).synced.rows.size(), c.want_rows);
    // Scrollback must fit the new width as well. The text is plain ASCII, so its byte count equals
    // its columns.
    for (const auto& r : snap.scrollback_window) EXPECT_LE(test::row_text(r).size(), c.want_cols);
  }
}

// The first snapshot took id 1. An app's resize event is answered with a new snapshot even if
// nothing changed, whereas a local resize to the same size keeps the id.
TEST(Resize, SameSizeStillSendsSnapshotUnderNewId) {
  TerminalCore core = make_core(40, 6);
  must(build_resync_messages(core, false));
  proto::ResizeEventV2 ev;
  ev.resize_seq = 3;
  ev.cols = 40;
  ev.rows = 6;
  auto msgs = must(apply_resize_event(core, ev));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(snapshots_of(msgs).at(0).snapshot_id, 2u);
}

TEST(Resize, LocalResizeMovesToNewSnapshotSilently) {
  TerminalCore core = make_core(40, 6);
  must(build_resync_messages(core, false));
  feed(core, "abc");
  feed(core, "\x1b[31mdef");
  // Set back by hand, so the check below shows that even a resize to the same size marks the whole
  // table as sent. The id, the state count and the retained patches stay as they are.
  state_of(core).attrs_sent = 1;
  resize_terminal_model(core, 40, 6);
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_EQ(core.state_seq(), 2u);
  EXPECT_EQ(state_of(core).retained_patches.size(), 2u);
  EXPECT_EQ(state_of(core).attrs_sent, state_of(core).attr_table.entries.size());

  // A real change of size takes the next id, restarts the state count at 0 and empties the ring,
  // since the old patches build on snapshot 1.
  resize_terminal_model(core, 30, 4);
  EXPECT_EQ(core.snapshot_id(), 2u);
  EXPECT_EQ(state_of(core).next_snapshot_id, 3u);
  EXPECT_EQ(core.state_seq(), 0u);
  EXPECT_TRUE(state_of(core).retained_patches.empty());
  EXPECT_EQ(core.cols(), 30);
  EXPECT_EQ(state_of(core).synced.rows.size(), 4u);
  // The next patch builds on snapshot 2 and starts at state 1, although the resize itself returned
  // no messages.
  auto next = patches_of(feed(core, "x"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].base_snapshot_id, 2u);
  EXPECT_EQ(next[0].from_state_seq, 1u);
}

}  // namespace snapshot_resume_test
}  // namespace qv::mirror
