// Feeding child output: diff operations, scrollback, line ids, patch splitting, compaction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace feed_test {

using test::AppModel;
using test::feed;
using test::make_core;
using test::patches_of;
using test::row_text;
using test::snapshots_of;

// A core whose app has taken the first snapshot.
struct Synced {
  TerminalCore core;
  // A model of the receiving side that is changed only by applying messages, so comparing it with
  // the core shows whether the messages were enough.
  AppModel app;
  // The budget is set before the first snapshot is built, so that snapshot is checked against it
  // too. The app must take it before any patch, because patches build on a snapshot.
  explicit Synced(uint16_t cols, uint16_t rows, uint64_t budget = kMessageBudget) : core(make_core(cols, rows)) {
    state_of(core).message_budget = budget;
    auto first = build_resync_messages(core, false);
    EXPECT_TRUE(first.ok());
    app.apply_all(test::checked(*first, budget));
  }
  // Feeds the core and applies the resulting messages to the app in one step. Output fed to the
  // core directly would leave the app behind and make a later sync check fail.
  std::vector<proto::PlainMsg> run(std::string_view bytes) {
    auto msgs = feed(core, bytes);
    app.apply_all(msgs);
    return msgs;
  }
};

size_t op_index(const proto::PatchOp& op) { return op.index(); }
// Positions of the alternatives in the PatchOp variant. If alternatives are inserted or reordered
// there, these numbers have to follow.
constexpr size_t kReplaceRow = 2, kSetCursor = 4, kSetTitle = 5, kSetMode = 7, kSwitchAlt = 8, kBell = 9,
                 kAppendScrollback = 10;

TEST(Feed, SmallChangesGiveOneOpEach) {
  struct Case {
    const char* name;
    const char* bytes;
    std::vector<size_t> ops;
  } cases[] = {
      {"cursor move", "\x1b[3;4H", {kSetCursor}},
      {"nothing", "\x1b[?1047h", {}},
      {"bell only", "\x07", {kBell}},
      {"title", "\x1b]2;hello\x07", {kSetTitle}},
      {"bracketed paste", "\x1b[?2004h", {kSetMode}},
      {"cursor hidden", "\x1b[?25l", {kSetCursor}},
      {"text and bell", "x\x07", {kReplaceRow, kSetCursor, kBell}},
  };
  for (const auto& c : cases) {
    // Every case gets a new core, so modes and titles from one case cannot affect the next and the
    // sequence numbers start over.
    Synced s(80, 24);
    auto patches = patches_of(s.run(c.bytes));
    std::vector<size_t> got;
    for (const auto& p : patches) {
      for (const auto& op : p.ops) got.push_back(op_index(op));
    }
    // The comparison covers order as well as kind: for "x" with a bell, the row comes first, then
    // the cursor, then the bell.
    EXPECT_EQ(got, c.ops) << c.name;
    EXPECT_LE(patches.size(), 1u) << c.name;
    // Input that changes nothing yields no patch at all, so there is no sequence to look at.
    if (!patches.empty()) {
      EXPECT_EQ(patches[0].from_state_seq, 1u);
      EXPECT_EQ(patches[0].to_state_seq, 1u);
      EXPECT_EQ(patches[0].base_snapshot_id, 1u);
    }
    test::expect_in_sync(s.app, s.core);
  }
}

TEST(Feed, ScrolledRowsTravelFirstAndLandInHistoryAndTranscript) {
  Synced s(80, 24);
  std::string out;
  for (int i = 1; i <= 30; ++i) out += fmt::format("line {}\r\n", i);
  auto patches = patches_of(s.run(out));
  ASSERT_EQ(patches.size(), 1u);
  const auto& ops = patches[0].ops;
  ASSERT_GE(ops.size(), 2u);
  const auto* sb = std::get_if<proto::AppendScrollbackOp>(&ops[0]);
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(sb->rows.size(), 7u);
  EXPECT_EQ(row_text(sb->rows[0]), "line 1");
  EXPECT_EQ(row_text(sb->rows[6]), "line 7");
  for (size_t i = 1; i < ops.size(); ++i) EXPECT_NE(op_index(ops[i]), kAppendScrollback);
  EXPECT_EQ(state_of(s.core).history.size(), 7u);
  ASSERT_EQ(state_of(s.core).transcript.entries.size(), 1u);
  const auto& e = state_of(s.core).transcript.entries[0];
  EXPECT_EQ(e.kind, proto::TerminalTranscriptEntryKind::NormalScrollback);
  EXPECT_EQ(e.rows.size(), 7u);
  // The transcript entry carries the state sequence of the patch that delivered its rows, which
  // ties the two records together.
  EXPECT_EQ(e.state_seq, patches[0].to_state_seq);
  test::expect_in_sync(s.app, s.core);
}

// A row that scrolls off reads on the wire exactly as it did on screen: plain text takes a
// short way from the captured row to the wire row, everything else the cell-by-cell way.
TEST(Feed, ScrolledRowKeepsItsOnScreenForm) {
  // 300 + 10 + 2 characters make 312 columns, so the line fits unwrapped in the 400 columns its
  // case asks for.
  const std::string long_line = std::string(300, 'x') + "\x1b[32m" + std::string(10, 'y') + "\x1b[0m z";
  const struct {
    const char* name;
    std::string line;
    // Most cases use 20 columns. The 21 characters of the wrapped case therefore spill onto a
    // second row, which also tests the wrapped flag.
    uint16_t cols = 20;
  } cases[] = {
      {"plain", "plain text"},
      {"gaps from cursor moves", "a\x1b[5Gb\x1b[12Gc"},
      {"trailing blanks", "trail   "},
      {"blanks only", "     "},
      {"coloured word", "\x1b[31mred\x1b[0m x"},
      {"default colour set explicitly", "\x1b[39;49mdefault"},
      {"bold", "\x1b[1mbold\x1b[0m"},
      {"coloured erase", "ab\x1b[44m\x1b[K\x1b[0m"},
      {"wide characters", "wide \xe6\xbc\xa2\xe5\xad\x97"},
      {"non-ASCII", "caf\xc3\xa9"},
      {"full width, wrapped", "0123456789abcdefghij+"},
      {"coloured blanks at the end", "ab\x1b[41m   \x1b[0m"},
      {"blinking blanks at the end", "ab\x1b[5m   \x1b[0m"},
      {"explicit spaces at the end", "ab  \x1b[1m\x1b[0m"},
      {"longer than a piece of text", long_line, 400},
      {"colour changes in a long line", "\x1b[31m" + std::string(150, 'r') + "\x1b[34m" + std::string(150, 'b'), 400},
  };
  for (const auto& c : cases) {
    Synced s(c.cols, 3);
    auto on_screen = patches_of(s.run(c.line));
    std::vector<proto::TerminalRow> shown;
    for (const auto& p : on_screen) {
      for (const auto& op : p.ops) {
        // Only rows sent as replacements are collected, giving the form in which the app saw each
        // row while it was on screen.
        if (const auto* r = std::get_if<proto::ReplaceRowOp>(&op)) shown.push_back(r->line);
      }
    }
    std::vector<proto::TerminalRow> scrolled;
    // On three rows, four line feeds from the top row scroll off two rows. A line that wrapped
    // starts them one row lower and scrolls off three, so all the text leaves the screen in either
    // case.
    for (const auto& p : patches_of(s.run("\r\n\r\n\r\n\r\n"))) {
      for (const auto& op : p.ops) {
        if (const auto* sb = std::get_if<proto::AppendScrollbackOp>(&op)) {
          scrolled.insert(scrolled.end(), sb->rows.begin(), sb->rows.end());
        }
      }
    }
    // Rows the line left blank on screen were never replaced and scroll off blank.
    ASSERT_GE(scrolled.size(), shown.size()) << c.name;
    // The text starts at the top of the screen, so replaced row i is also the i-th row to scroll
    // off.
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(scrolled[i].wrapped, shown[i].wrapped) << c.name << " row " << i;
      EXPECT_EQ(scrolled[i].cells, shown[i].cells) << c.name << " row " << i << ": " << row_text(scrolled[i]);
    }
    for (size_t i = shown.size(); i < scrolled.size(); ++i) EXPECT_TRUE(scrolled[i].cells.empty()) << c.name;
    test::expect_in_sync(s.app, s.core);
  }
}

TEST(Feed, FrozenCoreDropsScrolledRows) {
  Synced s(80, 5);
  // Freezing stops scrolled rows from being kept or sent, but the screen itself still advances.
  // Seven lines on five rows push off three, so "4" is at the top afterwards.
  state_of(s.core).frozen = true;
  auto patches = patches_of(s.run("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n"));
  for (const auto& p : patches) {
    for (const auto& op : p.ops) EXPECT_NE(op_index(op), kAppendScrollback);
  }
  EXPECT_TRUE(state_of(s.core).history.empty());
  EXPECT_TRUE(state_of(s.core).transcript.entries.empty());
  EXPECT_EQ(row_text(state_of(s.core).synced.rows[0]), "4");
}

TEST(Feed, LineIdsFollowContent) {
  Synced s(80, 5);
  s.run("hello\r\nworld");
  uint64_t id0 = state_of(s.core).synced.rows[0].line_id;
  uint64_t id1 = state_of(s.core).synced.rows[1].line_id;
  // Writing the same text over a row moves the cursor but leaves the content equal, so the row
  // must keep its id and must not be sent again.
  auto patches = patches_of(s.run("\x1b[1;1Hhello"));
  for (const auto& p : patches) {
    for (const auto& op : p.ops) EXPECT_NE(op_index(op), kReplaceRow);
  }
  EXPECT_EQ(state_of(s.core).synced.rows[0].line_id, id0);
  s.run("\x1b[2;1HworlD");
  EXPECT_EQ(state_of(s.core).synced.rows[0].line_id, id0);
  EXPECT_NE(state_of(s.core).synced.rows[1].line_id, id1);
  // A changed row takes a new, higher id instead of keeping the old one, so an id stands for one
  // particular content.
  EXPECT_GT(state_of(s.core).synced.rows[1].line_id, id1);
  test::expect_in_sync(s.app, s.core);
}

TEST(Feed, FullResetSendsFreshSnapshotInsteadOfRowPatches) {
  Synced s(40, 6);
  s.run("before\r\nmore\r\n");
  // The literal is broken after the escape byte because a following "c" would be read as another
  // hex digit of it. After the reset, seven lines on six rows scroll off two, "after" and "1".
  auto msgs = s.run(
      "x\x1b"
      "c"
      "after\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n\x07");
  auto snaps = snapshots_of(msgs);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].reset_app_cache);
  // Rows scrolled since the reset arrive as append operations. Having them in the snapshot window
  // as well would give the app those rows twice.
  EXPECT_TRUE(snaps[0].scrollback_window.empty());
  EXPECT_EQ(snaps[0].snapshot_id, 2u);
  for (const auto& p : patches_of(msgs)) {
    for (const auto& op : p.ops) {
      // The snapshot already holds the new screen, so only scrolled rows and the bell may follow
      // as patches.
      EXPECT_TRUE(op_index(op) == kAppendScrollback || op_index(op) == kBell);
    }
  }
  // History restarted with the rows scrolled after the reset.
  ASSERT_FALSE(state_of(s.core).history.empty());
  EXPECT_EQ(row_text(state_of(s.core).history.front()), "after");
  test::expect_in_sync(s.app, s.core);
}

TEST(Feed, AlternateScreenSwitchAndFrames) {
  Synced s(20, 4);
  s.run("main text");
  auto patches = patches_of(s.run("\x1b[?1049h\x1b[Hfull screen app"));
  bool switched = false;
  for (const auto& p : patches) {
    for (const auto& op : p.ops) {
      if (auto* sw = std::get_if<proto::SwitchAltScreenOp>(&op)) switched = sw->alt;
    }
  }
  EXPECT_TRUE(switched);
  // The main screen has not scrolled, so the single entry comes from the alternate screen, whose
  // frames are recorded whole because its rows do not go to scrollback.
  ASSERT_EQ(state_of(s.core).transcript.entries.size(), 1u);
  EXPECT_EQ(state_of(s.core).transcript.entries[0].kind, proto::TerminalTranscriptEntryKind::AltScreenFrame);
  s.run("");  // unchanged frame is not stored twice
  EXPECT_EQ(state_of(s.core).transcript.entries.size(), 1u);
  s.run("!");
  EXPECT_EQ(state_of(s.core).transcript.entries.size(), 2u);
  s.run("\x1b[?1049l");
  EXPECT_FALSE(s.core.alt_screen());
  // Leaving the alternate screen must bring the main rows back in the synced state, not just flip
  // the mode.
  EXPECT_EQ(row_text(state_of(s.core).synced.rows[0]), "main text");
  test::expect_in_sync(s.app, s.core);
}

// Thousands of long coloured lines in one chunk: many append_scrollback patches, each
// within the budget, scrolled rows before screen changes, and the app ends in sync.
TEST(Feed, ScrollFloodSplitsIntoPatchesWithinBudget) {
  // The second, much smaller budget forces many more splits of the same output.
  for (uint64_t budget : {kMessageBudget, uint64_t{40000}}) {
    Synced s(200, 50, budget);
    std::string out;
    for (int i = 0; i < 3000; ++i) {
      out += fmt::format("\x1b[3{}m{:05d} ", i % 8, i);
      // Five digits, a space and 190 letters take 196 of 200 columns, so no line wraps and each
      // one makes exactly one row.
      out += std::string(190, static_cast<char>('a' + i % 26));
      out += "\x1b[0m\r\n";
    }
    auto msgs = s.run(out);
    auto patches = patches_of(msgs);
    ASSERT_GT(patches.size(), 1u) << budget;
    // The flag is kept across patches, so a scrolled row in a later patch also fails once any
    // screen change has been seen.
    bool seen_screen_op = false;
    size_t scrolled = 0;
    for (const auto& p : patches) {
      for (const auto& op : p.ops) {
        if (auto* sb = std::get_if<proto::AppendScrollbackOp>(&op)) {
          EXPECT_FALSE(seen_screen_op) << "scrollback after screen changes";
          scrolled += sb->rows.size();
        } else {
          seen_screen_op = true;
        }
      }
    }
    // The last line feed leaves the cursor on an empty bottom row, so 49 of the 3000 lines are
    // still on screen and 2951 have scrolled.
    EXPECT_EQ(scrolled, 3000u - 49u);
    // All 2951 rows travel to the app, but history keeps only its cap, which is 262144 / 200 =
    // 1310 rows at this width.
    EXPECT_EQ(state_of(s.core).history.size(), history_cap_for(200));
    test::expect_in_sync(s.app, s.core);
    // Transcript entries stay within their own limits.
    for (size_t i = 0; i < state_of(s.core).transcript.entries.size(); ++i) {
      EXPECT_LE(state_of(s.core).transcript.entry_lens[i], kEntryMaxBytes);
    }
  }
}

TEST(Feed, LargestScreenFitsAndStaysInSync) {
  // 4096 x 64 is 262144 cells, the most the size clamp allows.
  Synced s(4096, 64);
  EXPECT_EQ(s.core.rows(), 64);
  std::string out;
  for (int r = 0; r < 64; ++r) {
    // Each row is addressed directly, so filling its last column cannot scroll the screen or shift
    // the next row.
    out += fmt::format("\x1b[{};1H", r + 1);
    // Colour changes every 64 columns, which gives 64 runs a row. Row r uses r, r + 64, r + 128
    // and r + 192 in turn, so the 64 rows together use all 256 indexed colours.
    for (int c = 0; c < 4096; c += 64) out += fmt::format("\x1b[38;5;{}m", (r + c) % 256) + std::string(64, 'x');
  }
  auto msgs = s.run(out);
  EXPECT_FALSE(patches_of(msgs).empty());
  test::expect_in_sync(s.app, s.core);
  // A fresh snapshot of that screen also fits.
  auto snap = build_resync_messages(s.core, false);
  ASSERT_TRUE(snap.ok());
  // A model with no earlier state shows that the snapshot alone is enough to rebuild the screen.
  AppModel other;
  other.apply_all(test::checked(*snap));
  test::expect_in_sync(other, s.core);
}

TEST(PatchPacking, SplitsOpsAndSendsPendingAttributesFirst) {
  TerminalCore core = make_core(80, 4);
  // Budget for roughly one replace_row of 40 plain cells per patch.
  proto::TerminalRow row;
  row.line_id = 99;
  row.cells = compress_row_to_runs(std::vector<FlatCell>(40, FlatCell{0, proto::TerminalCell{"x", 1}}));
  std::vector<proto::PatchOp> ops = {op_replace_row(0, row), op_replace_row(1, row), op_replace_row(2, row)};
  // The three operations differ only in row index, so the length of one stands for all. The budget
  // is then built from measured lengths and follows any change in the encoding.
  const uint64_t one = patch_op_len(ops[0]);
  proto::TerminalPatchV2 probe;
  probe.terminal_run_id = core.terminal_run_id();
  probe.base_snapshot_id = 1;
  probe.from_state_seq = probe.to_state_seq = 1;
  // The length of a patch with no operations is the fixed cost that every patch pays before its
  // content.
  const uint64_t empty = patch_msg_len(probe);
  state_of(core).message_budget = empty + 2 * one;  // two ops fit, three do not

  auto r = build_patch_ops(state_of(core), ops);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ops.size(), 2u);
  EXPECT_EQ((*r)[1].ops.size(), 1u);
  EXPECT_EQ((*r)[0].to_state_seq, 1u);
  // Each patch moves the state on by one step, so the second starts at 2 after the first ended at
  // 1.
  EXPECT_EQ((*r)[1].from_state_seq, 2u);
  for (const auto& p : *r) test::encode_checked(msg_patch(p), state_of(core).message_budget);

  // Pending attributes that leave room for no op go out alone first.
  for (uint16_t i = 0; i < 200; ++i) {
    // Interning attributes directly makes them pending without any screen output, so the next
    // patch has to carry them.
    proto::CellAttr a;
    a.fg = proto::TerminalColor::indexed(i);
    lookup_attr_id(state_of(core).attr_table, a);
  }
  proto::TerminalPatchV2 with_attrs = probe;
  with_attrs.attrs = state_of(core).attr_table.entries;
  state_of(core).message_budget = patch_msg_len(with_attrs);  // attributes alone fit, not with the op
  r = build_patch_ops(state_of(core), {ops[0]});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].ops.empty());
  // The whole table goes out, default entry included, not just the 200 new ones.
  EXPECT_EQ((*r)[0].attrs.size(), state_of(core).attr_table.entries.size());
  EXPECT_EQ((*r)[1].ops.size(), 1u);
  // Once sent, the attributes are not repeated, which is what makes room for the operation in the
  // second patch.
  EXPECT_TRUE((*r)[1].attrs.empty());
  EXPECT_EQ(state_of(core).attrs_sent, state_of(core).attr_table.entries.size());

  // With room only for an empty patch, and no attributes left to send, the operation itself is
  // what cannot fit. Splitting cannot help, so the call has to fail.
  state_of(core).message_budget = empty;
  r = build_patch_ops(state_of(core), {ops[0]});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "single terminal patch operation exceeds relay budget");
}

TEST(PatchPacking, IncrementalAttributesSendOnlyTheTail) {
  TerminalCore core = make_core(80, 4);
  // Six new attributes join the default entry, so the table holds seven.
  for (uint16_t i = 0; i < 6; ++i) {
    proto::CellAttr a;
    a.bg = proto::TerminalColor::indexed(i);
    lookup_attr_id(state_of(core).attr_table, a);
  }
  // With five of seven entries sent, the tail is entries 5 and 6. The base length of 5 tells the
  // app where in its table they belong.
  state_of(core).attrs_sent = 5;
  state_of(core).incremental_attrs->store(true);
  PatchAttrs tail = collect_patch_attrs(state_of(core));
  EXPECT_EQ(tail.attrs.size(), 2u);
  EXPECT_EQ(tail.attrs_base_len, std::optional<uint32_t>(5));
  state_of(core).incremental_attrs->store(false);
  // Without the incremental form the full table is sent with no base length. That it is still
  // pending here shows that collecting attributes does not itself mark them as sent.
  PatchAttrs whole = collect_patch_attrs(state_of(core));
  EXPECT_EQ(whole.attrs.size(), 7u);
  EXPECT_FALSE(whole.attrs_base_len);
  state_of(core).attrs_sent = 7;
  EXPECT_TRUE(collect_patch_attrs(state_of(core)).attrs.empty());
  // With neither operations nor attributes there is nothing to send, so no patch is made and the
  // state sequence stays at 0.
  EXPECT_TRUE(build_patch_ops(state_of(core), {})->empty());
  EXPECT_EQ(core.state_seq(), 0u);
}

TEST(Feed, IncrementalAttributesKeepTheAppTableRight) {
  Synced s(30, 4);
  state_of(s.core).incremental_attrs->store(true);
  s.run("\x1b[31mred\x1b[0m ");
  // This feed adds two attributes after red has been sent. If the app put the tail at the wrong
  // place in its table, the ids in the rows would name other colours.
  s.run("\x1b[32mgreen\x1b[44m on blue\x1b[0m");
  test::expect_in_sync(s.app, s.core);
}

// Once the table is full, new attributes would render as default forever; the next feed
// compacts the table and starts the app over from a snapshot.
TEST(Feed, FullAttributeTableCompactsAndResyncs) {
  Synced s(64, 4);
  // Each chunk paints the whole screen in 256 new colours; old ones scroll nowhere.
  for (int k = 0; k < 16; ++k) {
    std::string out = "\x1b[H";
    // 64 x 4 is 256 cells, so each chunk fills the screen exactly. Sixteen chunks bring 4096
    // different colours, which with the default entry is more than the table can hold.
    for (int i = 0; i < 256; ++i) out += fmt::format("\x1b[38;2;{};{};9mx", i, k);
    s.run(out);
  }
  EXPECT_EQ(state_of(s.core).attr_table.entries.size(), kMaxAttrs);
  // The overflow happens within a feed, and the table is still full when that feed ends;
  // compaction waits for the next one.
  EXPECT_TRUE(state_of(s.core).attr_table.overflowed);

  auto msgs = s.run("\x1b[H\x1b[38;2;250;1;2mZ");
  auto snaps = snapshots_of(msgs);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].reset_app_cache);
  // Compaction drops attributes that are no longer in use, which frees entries for new colours.
  EXPECT_LT(state_of(s.core).attr_table.entries.size(), kMaxAttrs);
  EXPECT_FALSE(state_of(s.core).attr_table.overflowed);
  const auto first = state_of(s.core).synced.rows[0].cells.unpack().at(0);
  // Id 0 would mean that the new colour had still fallen back to the default. Looking the colour
  // up through the row's id also shows that ids and table were renumbered together.
  ASSERT_NE(first.attr_id, 0u);
  EXPECT_TRUE(state_of(s.core).attr_table.entries[first.attr_id].fg == proto::TerminalColor::rgb(250, 1, 2));
  test::expect_in_sync(s.app, s.core);
  // And normal patches continue from the snapshot.
  auto next = patches_of(s.run("\x1b[35mq"));
  ASSERT_EQ(next.size(), 1u);
  // Patches must name the new snapshot as their base, since the ids before compaction no longer
  // apply.
  EXPECT_EQ(next[0].base_snapshot_id, snaps[0].snapshot_id);
  test::expect_in_sync(s.app, s.core);
}

}  // namespace feed_test
}  // namespace qv::mirror

namespace qv::mirror {
namespace feed_test {

// Scrolled rows whose pending attributes leave no room go after an attributes-only patch;
// a row too large for any patch is an error.
TEST(Feed, ScrollbackMakesRoomForAttributesOrFails) {
  TerminalCore core = make_core(60, 2);
  // Establish the budget from a patch that carries one plain 60-cell scrolled row.
  proto::TerminalRow row;
  row.line_id = 1000;
  row.cells = compress_row_to_runs(std::vector<FlatCell>(60, FlatCell{0, proto::TerminalCell{"y", 1}}));
  proto::TerminalPatchV2 probe;
  probe.terminal_run_id = core.terminal_run_id();
  probe.base_snapshot_id = 1;
  probe.from_state_seq = probe.to_state_seq = 1;
  // The budget is measured on a real patch with one full-width row, so it admits one such row and
  // little else.
  probe.ops = {op_append_scrollback({row})};
  state_of(core).message_budget = patch_msg_len(probe) + 40;  // one row, not with the attributes

  std::string out;
  // Sixty characters fill the width without wrapping, and five colours in rotation give the first
  // patch attributes to carry.
  for (int i = 0; i < 30; ++i) out += fmt::format("\x1b[38;5;{}m", i % 5) + std::string(60, 'y') + "\r\n";
  // The feed function is called directly, not through the helper, so that its error can be
  // examined below.
  auto r = feed_pty_bytes(core, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_GE(r->patches.size(), 2u);
  EXPECT_TRUE(r->patches[0].ops.empty());
  EXPECT_EQ(r->patches[0].attrs.size(), state_of(core).attr_table.entries.size());
  for (const auto& p : r->patches) test::encode_checked(msg_patch(p), state_of(core).message_budget);

  // The same output brings no new attributes, so this time the row alone is too large. A row
  // cannot be divided between patches, and the feed reports an error instead of dropping it.
  state_of(core).message_budget = patch_msg_len(probe) - 300;
  auto bad = feed_pty_bytes(core, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "single terminal scrollback row exceeds relay budget");
}

}  // namespace feed_test
}  // namespace qv::mirror
