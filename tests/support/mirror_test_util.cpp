/*
 * Sends mirror messages through the encoder and decoder and replays the result in a model of the
 * app, so a test can compare what the app would hold with what the mirror thinks it holds. feed
 * turns pty bytes into decoded messages, AppModel::apply folds them in one at a time, and
 * expect_in_sync compares the model with the core. Each patch builds on the state left by the
 * message before it, so messages must be applied in order and without gaps, starting from a
 * snapshot. Mismatches are recorded as gtest failures on the running test, not returned.
 */
#include "support/mirror_test_util.hpp"

#include "base/overloaded.hpp"

namespace qv::mirror::test {

// Both checks are non-fatal, so the bytes come back even when they miss the predicted length or
// exceed the budget. The prediction must be exact: too high fails as well as too low.
std::vector<uint8_t> encode_checked(const proto::PlainMsg& msg, uint64_t budget) {
  std::vector<uint8_t> bytes = encode_msg(msg);
  EXPECT_EQ(bytes.size(), predict_msg_len(msg));
  EXPECT_LE(bytes.size(), budget);
  return bytes;
}

// When decoding fails, the test is already marked as failed and the original message is returned,
// so callers still get one message out for each one in.
proto::PlainMsg over_the_wire(const proto::PlainMsg& msg, uint64_t budget) {
  std::vector<uint8_t> bytes = encode_checked(msg, budget);
  auto decoded = decode_msg(bytes);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message());
  if (!decoded.ok()) return msg;
  EXPECT_TRUE(*decoded == msg);
  return std::move(*decoded);
}

TerminalCore make_core(uint16_t cols, uint16_t rows, std::string run_id) {
  TerminalCoreConfig cfg;
  cfg.terminal_run_id = std::move(run_id);
  cfg.retain_capacity = 4096;
  cfg.cols = cols;
  cfg.rows = rows;
  return new_terminal_core_with_default_palette(cfg);
}

std::vector<proto::PlainMsg> checked(const std::vector<proto::PlainMsg>& msgs, uint64_t budget) {
  std::vector<proto::PlainMsg> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(over_the_wire(m, budget));
  return out;
}

// The budget comes from the core itself, not from kMessageBudget, so a core set to a smaller
// budget is held to it. A feed error fails the test and yields an empty list.
std::vector<proto::PlainMsg> feed(TerminalCore& core, std::string_view bytes) {
  auto r = feed_pty_bytes(core, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  return checked(wrap_patches_as_plain_msgs(std::move(r->resync_messages), std::move(r->patches)),
                 state_of(core).message_budget);
}

std::vector<proto::TerminalPatchV2> patches_of(const std::vector<proto::PlainMsg>& msgs) {
  std::vector<proto::TerminalPatchV2> out;
  for (const auto& m : msgs) {
    if (auto* p = msg_as_patch(m)) out.push_back(*p);
  }
  return out;
}

std::vector<proto::TerminalSnapshotV2> snapshots_of(const std::vector<proto::PlainMsg>& msgs) {
  std::vector<proto::TerminalSnapshotV2> out;
  for (const auto& m : msgs) {
    if (auto* s = msg_as_snapshot(m)) out.push_back(*s);
  }
  return out;
}

// Cells "a", " ", "b", " " give "a b", and a row of blanks gives an empty string.
std::string row_text(const proto::TerminalRow& row) {
  std::string s;
  for (const auto& run : row.cells) {
    for (const auto& c : run.cells) s += c.text;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Replaces attribute ids by the attributes themselves, since two tables may number the same
// attribute differently: id 2 in one and id 5 in the other compare equal if the entries do. Runs
// are flattened too, so rows split into different runs still match. The line_id is not carried
// over, which is why expect_in_sync compares it separately.
ResolvedRow resolve(const proto::TerminalRow& row, const std::vector<proto::CellAttr>& attrs) {
  ResolvedRow out;
  out.wrapped = row.wrapped;
  for (const auto& run : row.cells) {
    EXPECT_LT(run.attr_id, attrs.size());
    // An id past the table has just failed the test; the default attribute avoids reading out of
    // bounds.
    proto::CellAttr a = run.attr_id < attrs.size() ? attrs[run.attr_id] : proto::CellAttr{};
    for (const auto& c : run.cells) out.cells.push_back(ResolvedCell{a, std::string(c.text), c.width});
  }
  return out;
}

void AppModel::apply(const proto::PlainMsg& msg) {
  if (const auto* s = msg_as_snapshot(msg)) {
    ++snapshots;
    run_id = s->terminal_run_id;
    snapshot_id = s->snapshot_id;
    state_seq = s->state_seq;
    cols = s->cols;
    rows = s->rows;
    title = s->title;
    cursor = s->cursor;
    modes = s->modes;
    attrs = s->attrs;
    screen = s->screen_rows;
    // A failed ASSERT returns from apply, which here leaves the old scrollback in place.
    ASSERT_EQ(screen.size(), rows);
    // A fresh window replaces what the app had scrolled.
    scrollback = s->scrollback_window;
    return;
  }
  const auto* p = msg_as_patch(msg);
  if (!p) return;
  // These three checks come before any change, so a rejected patch leaves the model as it was.
  ASSERT_EQ(p->terminal_run_id, run_id);
  ASSERT_EQ(p->base_snapshot_id, snapshot_id) << "patch for another snapshot";
  // With state_seq at 7, a patch covering 8 to 10 is accepted and the next one must start at 11.
  ASSERT_EQ(p->from_state_seq, state_seq + 1) << "state gap";
  state_seq = p->to_state_seq;
  // A base length keeps that many entries and replaces the rest: with 5 entries, a base of 3 and 2
  // new ones, ids 0 to 2 survive and 3 and 4 are new. Without a base length, a non-empty list
  // replaces the whole table and an empty one changes nothing.
  if (p->attrs_base_len) {
    ASSERT_LE(*p->attrs_base_len, attrs.size());
    attrs.resize(*p->attrs_base_len);
    attrs.insert(attrs.end(), p->attrs.begin(), p->attrs.end());
  } else if (!p->attrs.empty()) {
    attrs = p->attrs;
  }
  for (const auto& op : p->ops) {
    std::visit(Overloaded{
                   [&](const proto::ReplaceRowOp& o) {
                     // This ASSERT returns from the lambda alone, so the patch's remaining ops are
                     // still applied.
                     ASSERT_LT(o.row, screen.size());
                     screen[o.row] = o.line;
                   },
                   [&](const proto::AppendScrollbackOp& o) {
                     // New rows go at the back, which the tail comparison in expect_in_sync relies
                     // on.
                     scrollback.insert(scrollback.end(), o.rows.begin(), o.rows.end());
                   },
                   [&](const proto::SetCursorOp& o) { cursor = o.cursor; },
                   [&](const proto::SetTitleOp& o) { title = o.title; },
                   [&](const proto::SwitchAltScreenOp& o) { modes.alt_screen = o.alt; },
                   [&](const proto::SetModeOp& o) {
                     if (o.mode == proto::TerminalMode::BracketedPaste)
                       modes.bracketed_paste = o.enabled;
                     else
                       modes.application_cursor = o.enabled;
                   },
                   [&](const proto::BellOp&) { ++bells; },
                   [&](const auto&) { ADD_FAILURE() << "the mirror never sends this op"; },
               },
               op);
  }
}

void expect_in_sync(const AppModel& app, const TerminalCore& core) {
  // Fatal, because the loop below indexes both row lists with the same i.
  ASSERT_EQ(app.screen.size(), state_of(core).synced.rows.size());
  EXPECT_EQ(app.state_seq, core.state_seq());
  EXPECT_EQ(app.snapshot_id, core.snapshot_id());
  EXPECT_TRUE(app.cursor == state_of(core).synced.cursor);
  EXPECT_EQ(app.title, state_of(core).synced.title);
  const auto& table = state_of(core).attr_table.entries;
  for (size_t i = 0; i < app.screen.size(); ++i) {
    EXPECT_EQ(app.screen[i].line_id, state_of(core).synced.rows[i].line_id) << "row " << i;
    EXPECT_TRUE(resolve(app.screen[i], app.attrs) == resolve(state_of(core).synced.rows[i], table))
        << "row " << i << ": app '" << row_text(app.screen[i]) << "' mirror '"
        << row_text(state_of(core).synced.rows[i]) << "'";
  }
  // The mirror keeps a bounded history; the app's newest rows must match it exactly.
  ASSERT_GE(app.scrollback.size(), state_of(core).history.size());
  // With 120 rows in the app and 100 in the mirror, off is 20 and app row 20 is compared with
  // history row 0. The check above keeps this unsigned subtraction from wrapping.
  size_t off = app.scrollback.size() - state_of(core).history.size();
  for (size_t i = 0; i < state_of(core).history.size(); ++i) {
    const auto& a = app.scrollback[off + i];
    const auto& m = state_of(core).history[i];
    EXPECT_EQ(a.line_id, m.line_id);
    EXPECT_TRUE(resolve(a, app.attrs) == resolve(m, table))
        << "history " << i << ": app '" << row_text(a) << "' mirror '" << row_text(m) << "'";
    // Stops at the first mismatch instead of reporting each later row. A failure recorded earlier
    // in the test also ends the loop, after one row.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace qv::mirror::test
