// Snapshots within the relay budget, resume answers and size changes.
#include <fmt/format.h>

#include <algorithm>

#include "mirror/packing.hpp"
#include "mirror/core_state.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::mirror {

using qv::sat_add;

namespace {

// Packs n items into consecutive attribute-free patches numbered from `seq`: size(a, m) gives
// the op count and summed op length of items [a, a + m), take(a, k) moves out their ops.
// False when a single item does not fit.
template <class Size, class Take>
bool pack_into_patches(const CoreState& core, uint64_t snapshot_id, uint64_t& seq, size_t n, Size size, Take take,
                       std::vector<proto::TerminalPatchV2>& out) {
  // Each pass fills one patch with as many items as the budget allows, so the patches keep the
  // items' order and n = 0 yields none. A false return leaves the patches already built in `out`,
  // so callers give up the whole result.
  size_t start = 0;
  while (start < n) {
    proto::TerminalPatchV2 p = patch_header(core, snapshot_id, seq);
    // The sizer starts from this patch's own header, which carries its number, so it is made anew
    // for each patch.
    const ListSizer sizer{patch_header_len(p)};
    // The search relies on the length growing with m: once m items are too long, so is any larger
    // group.
    size_t k = largest_fit(n - start, [&](size_t m) {
      const auto [n_ops, ops_len] = size(start, m);
      return sizer.len(n_ops, ops_len) <= core.message_budget;
    });
    // Zero means even one item is over the budget. Without this exit `start` would stand still and
    // the loop would never end.
    if (k == 0) return false;
    p.ops = take(start, k);
    out.push_back(std::move(p));
    seq = qv::sat_add(seq, 1);
    start += k;
  }
  return true;
}

// Moves items [a, a + k) out but leaves v at its old size, so offsets of later groups stay valid.
// Each range may be taken only once, since the moved-from items stay behind.
template <class T>
std::vector<T> take_range(std::vector<T>& v, size_t a, size_t k) {
  return {std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(a)),
          std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(a + k))};
}

// Copies history rows from index `from` to the end, cut to the current width; the history itself
// is unchanged. `from` must not exceed the history size, or the unsigned subtraction in the
// reserve wraps.
std::vector<proto::TerminalRow> refit_rows(const CoreState& core, size_t from) {
  std::vector<proto::TerminalRow> out;
  out.reserve(core.history.size() - from);
  for (size_t i = from; i < core.history.size(); ++i) out.push_back(refit_row(core.history[i], core.cols));
  return out;
}

}  // namespace

// The newest twelve screens of history, or all of it when there is less. With 24 rows the window
// is 288, so a history of 1000 rows is copied from index 712.
std::vector<proto::TerminalRow> collect_scrollback_window(const CoreState& core) {
  const uint64_t w = 12 * static_cast<uint64_t>(core.rows);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(core.history.size(), w));
  return refit_rows(core, core.history.size() - take);
}

// Yields one of two shapes: a snapshot with everything in it, or a skeleton snapshot followed by
// patches that fill it. The core is only read; build_resync_snapshot records the outcome once
// encoding succeeded.
qv::Result<BootstrapSnapshot> encode_bootstrap_snapshot(const CoreState& core, uint64_t snapshot_id,
                                                        bool reset_app_cache, std::vector<proto::TerminalRow> window) {
  BootstrapSnapshot out;
  proto::TerminalSnapshotV2& s = out.snapshot;
  s.terminal_run_id = core.terminal_run_id;
  s.snapshot_id = snapshot_id;
  s.state_seq = core.state_seq;
  s.cols = core.cols;
  s.rows = core.rows;
  s.title = core.synced.title;
  s.cursor = core.synced.cursor;
  s.modes.alt_screen = core.synced.alt_screen;
  s.modes.bracketed_paste = core.synced.bracketed_paste;
  s.modes.application_cursor = core.synced.application_cursor;
  s.palette = core.palette;
  s.attrs = core.attr_table.entries;
  s.reset_app_cache = reset_app_cache;
  s.scrollback_window = std::move(window);
  s.screen_rows = core.synced.rows;
  // The complete snapshot fits, so it stands for the core's current state_seq and needs no
  // patches.
  if (snapshot_msg_len(s) <= core.message_budget) {
    out.state_seq = s.state_seq;
    return out;
  }

  std::vector<proto::TerminalRow> screen = std::move(s.screen_rows);
  std::vector<proto::TerminalRow> scroll = std::move(s.scrollback_window);
  s.scrollback_window.clear();
  // The skeleton counts as state 0, so the patches that fill it can be numbered from 1.
  s.state_seq = 0;
  s.screen_rows.clear();
  // The bare rows keep the screen's row count, line ids and wrap flags; only the cells are left
  // for the replace-row ops.
  for (const auto& r : screen) {
    proto::TerminalRow bare{};
    bare.line_id = r.line_id;
    bare.wrapped = r.wrapped;
    s.screen_rows.push_back(std::move(bare));
  }
  // What remains, such as the title, palette and attribute table, is not split further, so a
  // skeleton over the budget is a failure.
  const uint64_t skeleton = snapshot_msg_len(s);
  if (skeleton > core.message_budget) {
    return qv::fail(
        fmt::format("terminal bootstrap snapshot exceeds relay budget: {} > {}", skeleton, core.message_budget));
  }

  // One counter runs through both packing calls: scrollback patches come first and screen patches
  // carry on from the next number.
  uint64_t seq = 1;
  if (!scroll.empty()) {
    // Lengths are measured before any row is moved out. With lengths 5, 7 and 4 the prefix sums
    // are 0, 5, 12 and 16, so rows 1 and 2 together cost 16 - 5 = 11 without another walk over
    // them.
    std::vector<uint64_t> lens(scroll.size());
    for (size_t i = 0; i < scroll.size(); ++i) lens[i] = row_len(scroll[i]);
    const std::vector<uint64_t> prefix = prefix_sums(lens);
    // All m rows travel in a single append op, hence the op count of 1 whatever m is.
    auto size = [&](size_t a, size_t m) {
      return std::pair<uint64_t, uint64_t>{1, append_scrollback_op_len(m, prefix[a + m] - prefix[a])};
    };
    auto take = [&](size_t a, size_t k) {
      std::vector<proto::PatchOp> one;  // built in place: an initializer list would copy the rows
      one.push_back(op_append_scrollback(take_range(scroll, a, k)));
      return one;
    };
    if (!pack_into_patches(core, snapshot_id, seq, scroll.size(), size, take, out.patches)) {
      return qv::fail("single terminal scrollback row exceeds relay budget");
    }
  }

  // Row indexes travel as 16-bit numbers: 65536 rows still end at index 65535, and one more would
  // wrap to 0 in the cast below.
  if (screen.size() > 65536) return qv::fail("terminal screen row index exceeds protocol range");
  std::vector<proto::PatchOp> ops;
  std::vector<uint64_t> lens;
  ops.reserve(screen.size());
  // Here every row is an op of its own, measured after the row has moved into it, so the length
  // includes the op's own fields.
  for (size_t i = 0; i < screen.size(); ++i) {
    ops.push_back(op_replace_row(static_cast<uint16_t>(i), std::move(screen[i])));
    lens.push_back(patch_op_len(ops.back()));
  }
  const std::vector<uint64_t> prefix = prefix_sums(lens);
  auto size = [&](size_t a, size_t m) { return std::pair<uint64_t, uint64_t>{m, prefix[a + m] - prefix[a]}; };
  auto take = [&](size_t a, size_t k) { return take_range(ops, a, k); };
  if (!pack_into_patches(core, snapshot_id, seq, ops.size(), size, take, out.patches)) {
    return qv::fail("single terminal screen row exceeds relay budget");
  }
  // `seq` is the next unused number: after three patches it is 4 and the state is 3. With no
  // patches at all it is still 1, which gives the skeleton's own 0.
  out.state_seq = seq - 1;
  return out;
}

// Encodes first and gives the core its new snapshot id and state_seq only after success, so a
// failed attempt does not use up an id.
qv::Result<std::vector<proto::PlainMsg>> build_resync_snapshot(CoreState& core, bool reset_app_cache,
                                                               std::vector<proto::TerminalRow> window) {
  // The first snapshot goes out under the id the core already holds; later ones take the next id.
  const uint64_t id = core.snapshot_issued ? core.next_snapshot_id : core.snapshot_id;
  auto r = encode_bootstrap_snapshot(core, id, reset_app_cache, std::move(window));
  if (!r) {
    // A retry makes sense only if compaction dropped attributes. It renumbers those in the core's
    // history, so the caller's window would carry stale ids and is collected again; a full-history
    // request thus falls back to the twelve-screen window.
    if (!compact_attr_table(core)) return qv::fail(r.error());
    r = encode_bootstrap_snapshot(core, id, reset_app_cache, collect_scrollback_window(core));
    if (!r) return qv::fail(r.error());
  }
  if (!core.snapshot_issued) {
    core.snapshot_issued = true;
  } else {
    core.next_snapshot_id = qv::sat_add(id, 1);
  }
  core.snapshot_id = id;
  core.state_seq = r->state_seq;
  // Older patches build on the previous snapshot. The ones made here replace them, so a client
  // that got only part of this answer can resume from it. They are copied before the loop below
  // moves them into messages.
  core.retained_patches.clear();
  for (const auto& p : r->patches) retain_patch(core, p);
  // The snapshot carries the whole attribute table, so every entry now counts as sent.
  core.attrs_sent = core.attr_table.entries.size();

  std::vector<proto::PlainMsg> msgs;
  msgs.reserve(1 + r->patches.size());
  msgs.push_back(msg_snapshot(std::move(r->snapshot)));
  for (auto& p : r->patches) msgs.push_back(msg_patch(std::move(p)));
  return msgs;
}

qv::Result<std::vector<proto::PlainMsg>> build_resync_messages(CoreState& core, bool reset_app_cache) {
  return build_resync_snapshot(core, reset_app_cache, collect_scrollback_window(core));
}

// An empty optional means nothing was asked for. `pending` is cleared only on success, so a failed
// request stays open for another call.
qv::Result<std::optional<std::vector<proto::PlainMsg>>> build_full_history_snapshot(TerminalCore& tc, bool& pending) {
  CoreState& core = state_of(tc);
  if (!pending) return std::optional<std::vector<proto::PlainMsg>>{};
  auto r = build_resync_snapshot(core, true, refit_rows(core, 0));
  if (!r) return qv::fail(r.error());
  pending = false;
  return std::optional<std::vector<proto::PlainMsg>>(std::move(*r));
}

// ---- resume ----

namespace {

// Keeps the op length beside the patch, so a merge can be measured by addition instead of encoding
// the ops again.
struct Candidate {
  proto::TerminalPatchV2 patch;
  uint64_t ops_len = 0;  // summed list-element lengths of its ops
};

// Recovers the op length by subtracting header and array header: a message of 120 with a header of
// 40 and an array header of 1 leaves 79. An inconsistent length gives 0 rather than wrapping.
uint64_t ops_len_of(const proto::TerminalPatchV2& p, uint64_t msg_len) {
  uint64_t head = sat_add(patch_header_len(p), proto::array_header_len(p.ops.size()));
  return msg_len >= head ? msg_len - head : 0;
}

}  // namespace

// Replays the retained patches after the client's last applied state when they form an unbroken
// chain up to the current one; otherwise it answers with a fresh snapshot. An empty list means the
// client is up to date.
qv::Result<std::vector<proto::PlainMsg>> resume_terminal_stream(TerminalCore& tc, const proto::ResumeV2& resume) {
  CoreState& core = state_of(tc);
  auto resync = [&]() { return build_resync_messages(core, true); };
  if (!resume.terminal_run_id || *resume.terminal_run_id != core.terminal_run_id || !resume.last_snapshot_id ||
      *resume.last_snapshot_id != core.snapshot_id) {
    return resync();
  }
  const uint64_t a = resume.last_applied_state_seq;
  const uint64_t s = core.state_seq;
  if (a == s) return std::vector<proto::PlainMsg>{};
  if (a > s) return resync();

  const RetainedPatches& ring = core.retained_patches;
  // The replay must begin exactly one past the client's state. If that number lies inside a patch
  // covering several states, no patch starts there and a snapshot is sent.
  const uint64_t want = sat_add(a, 1);
  size_t first = ring.size();
  for (size_t i = 0; i < ring.size(); ++i) {
    if (ring.at(i).from_state_seq == want) {
      first = i;
      break;
    }
  }
  if (first == ring.size()) return resync();
  if (ring.len_at(first) > kReplayBudget) return resync();
  uint64_t total = ring.len_at(first);
  uint64_t expected = sat_add(ring.at(first).to_state_seq, 1);
  size_t last = first;
  // Walks the chain up to the current state. For a client at 4 and a core at 9, patches 5-6, 7-7
  // and 8-9 move `expected` from 7 to 8 to 10, which ends the loop. Count and size limits are
  // tested before a patch is taken in.
  while (expected <= s) {
    size_t next = last + 1;
    if (next >= ring.size() || ring.at(next).from_state_seq != expected) return resync();
    if (next - first + 1 > kReplayMaxPatches) return resync();
    if (sat_add(total, ring.len_at(next)) > kReplayBudget) return resync();
    total += ring.len_at(next);
    expected = sat_add(ring.at(next).to_state_seq, 1);
    last = next;
  }
  // Patches with an attrs_base_len are replayed only while the core is incremental; a single one
  // in the range otherwise forces a snapshot.
  if (!core.incremental()) {
    for (size_t i = first; i <= last; ++i) {
      if (ring.at(i).attrs_base_len) return resync();
    }
  }

  std::vector<proto::PlainMsg> out;
  // Neighbouring patches are joined while the result fits one message, so the client gets fewer
  // messages with the same ops in the same order.
  Candidate cur{ring.at(first), ops_len_of(ring.at(first), ring.len_at(first))};
  for (size_t i = first + 1; i <= last; ++i) {
    const proto::TerminalPatchV2& nx = ring.at(i);
    bool mergeable =
        nx.terminal_run_id == cur.patch.terminal_run_id && nx.base_snapshot_id == cur.patch.base_snapshot_id &&
        nx.from_state_seq == sat_add(cur.patch.to_state_seq, 1) && !nx.attrs_base_len && !cur.patch.attrs_base_len;
    if (mergeable) {
      proto::TerminalPatchV2 head{};
      head.terminal_run_id = cur.patch.terminal_run_id;
      head.base_snapshot_id = cur.patch.base_snapshot_id;
      head.from_state_seq = cur.patch.from_state_seq;
      head.to_state_seq = nx.to_state_seq;
      // The later non-empty attribute list replaces the earlier one, and an empty list keeps what
      // the candidate had.
      head.attrs = nx.attrs.empty() ? cur.patch.attrs : nx.attrs;
      const uint64_t nx_ops = ops_len_of(nx, ring.len_at(i));
      const uint64_t merged_ops = sat_add(cur.ops_len, nx_ops);
      // The array header is measured for the combined count because it can grow: in MessagePack
      // two lists of 10 ops need one byte each, but a list of 20 needs three.
      const uint64_t len = sat_add(
          sat_add(patch_header_len(head), proto::array_header_len(cur.patch.ops.size() + nx.ops.size())), merged_ops);
      if (len <= core.message_budget) {
        head.ops = std::move(cur.patch.ops);
        head.ops.insert(head.ops.end(), nx.ops.begin(), nx.ops.end());
        cur = Candidate{std::move(head), merged_ops};
        continue;
      }
    }
    // The next patch cannot join, so the finished candidate goes out and the next one starts a new
    // candidate.
    out.push_back(msg_patch(std::move(cur.patch)));
    cur = Candidate{nx, ops_len_of(nx, ring.len_at(i))};
  }
  out.push_back(msg_patch(std::move(cur.patch)));
  return out;
}

// Puts the acceptance before the messages. Call it after resume_terminal_stream, because a
// snapshot made there changes the state_seq reported here. A snapshot decides the mode even when
// patches follow it.
std::vector<proto::PlainMsg> resume_answer(const TerminalCore& tc, std::vector<proto::PlainMsg> messages) {
  const CoreState& core = state_of(tc);
  proto::ResumeAcceptMode mode = proto::ResumeAcceptMode::UpToDate;
  for (const auto& m : messages) {
    if (msg_as_snapshot(m)) {
      mode = proto::ResumeAcceptMode::SendingSnapshot;
      break;
    }
    if (msg_as_patch(m)) mode = proto::ResumeAcceptMode::ReplayingPatches;
  }
  std::vector<proto::PlainMsg> out;
  out.reserve(messages.size() + 1);
  out.push_back(msg_resume_accepted(mode, core.state_seq));
  for (auto& m : messages) out.push_back(std::move(m));
  return out;
}

namespace {

// The diff's result is dropped; only its effect on the core is wanted. The history refit trims and
// cuts by core.cols, so it comes after both screen steps.
void resize_core(CoreState& core, TermSize size) {
  screen_resize(*core.screen, size.rows, size.cols);
  (void)diff_screen(core);
  refit_core_history(core);
}

}  // namespace

// Answers with the acknowledgement first and then a snapshot, even when the clamped size equals
// the current one.
qv::Result<std::vector<proto::PlainMsg>> apply_resize_event(TerminalCore& tc, const proto::ResizeEventV2& event) {
  CoreState& core = state_of(tc);
  const TermSize size = clamp_term_size(event.cols, event.rows);
  if (size.cols != core.cols || size.rows != core.rows) resize_core(core, size);
  auto msgs = build_resync_messages(core, false);
  if (!msgs) return qv::fail(msgs.error());
  std::vector<proto::PlainMsg> out;
  out.reserve(msgs->size() + 1);
  out.push_back(msg_resize_ack(event.resize_seq));
  for (auto& m : *msgs) out.push_back(std::move(m));
  return out;
}

// Resizes without producing messages. A real change moves the core to a new snapshot id at state 0
// with no retained patches, so a resume naming the old id gets a snapshot.
void resize_terminal_model(TerminalCore& tc, uint16_t cols, uint16_t rows) {
  CoreState& core = state_of(tc);
  const TermSize size = clamp_term_size(cols, rows);
  if (size.cols != core.cols || size.rows != core.rows) {
    // With a next id of 5 the core becomes 5 and the next id 6. Marking 5 as issued makes the
    // following resync use 6.
    core.snapshot_id = core.next_snapshot_id;
    core.next_snapshot_id = sat_add(core.next_snapshot_id, 1);
    core.snapshot_issued = true;
    core.state_seq = 0;
    core.retained_patches.clear();
    resize_core(core, size);
  }
  core.attrs_sent = core.attr_table.entries.size();
}

qv::Result<std::vector<proto::PlainMsg>> build_resync_messages(TerminalCore& core, bool reset_app_cache) {
  return build_resync_messages(state_of(core), reset_app_cache);
}

}  // namespace qv::mirror
