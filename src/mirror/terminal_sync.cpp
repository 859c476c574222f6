// Feeding child output into the screen, diffing it against what the app holds, and
// packing the changes into numbered patches within the relay budget.
#include <algorithm>

#include "mirror/packing.hpp"
#include "mirror/core_state.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::mirror {

namespace {

// The next patch with fixed attrs, sized as a function of its ops.
ListSizer make_sizer(const CoreState& core, PatchAttrs attrs) {
  const uint64_t seq = qv::sat_add(core.state_seq, 1);
  return ListSizer{patch_header_len(patch_header(core, core.snapshot_id, seq, std::move(attrs)))};
}

// `len` is the message length the caller sized the patch at.
proto::TerminalPatchV2 emit_patch(CoreState& core, std::vector<proto::PatchOp> ops, uint64_t len) {
  core.state_seq = qv::sat_add(core.state_seq, 1);
  proto::TerminalPatchV2 p = patch_header(core, core.snapshot_id, core.state_seq, collect_patch_attrs(core));
  p.ops = std::move(ops);
  core.attrs_sent = std::max<uint64_t>(core.attrs_sent, core.attr_table.entries.size());
  // A patch too large for any replay would only empty the ring: no copy is made for it.
  if (len > kReplayBudget) {
    core.retained_patches.clear();
  } else {
    retain_patch(core, p, len);
  }
  return p;
}

bool cursor_equal(const proto::CursorState& a, const proto::CursorState& b) {
  return a.row == b.row && a.col == b.col && a.visible == b.visible && a.style == b.style;
}

}  // namespace

DiffResult diff_screen(CoreState& core) {
  ScreenState& s = *core.screen;
  DiffResult d;
  d.was_reset = screen_take_was_reset(s);
  const size_t n_captured = drain_captured(s);

  ScreenView v = screen_view(s);
  core.rows = v.rows;
  core.cols = v.cols;
  Frame next;
  next.title = screen_title(s);
  next.cursor.row = v.cursor_row;
  next.cursor.col = v.cursor_col;
  next.cursor.style = proto::CursorStyle::Block;
  next.cursor.visible = v.cursor_visible;
  next.alt_screen = v.alt_screen;
  next.bracketed_paste = v.bracketed_paste;
  next.application_cursor = v.application_cursor;

  // A row that reads the same as the one the app holds keeps it: its line id and its storage.
  proto::RowCellsBuilder& b = core.row_builder;
  AttrMemo memo;
  const std::vector<proto::TerminalRow>& old_rows = core.synced.rows;
  next.rows.reserve(v.rows);
  for (size_t i = 0; i < v.rows; ++i) {
    const uint64_t id = core.take_line_id();
    const bool wrapped = active_row(s, i, v.cols, core.attr_table, memo, b);
    if (i < old_rows.size() && old_rows[i].wrapped == wrapped && b.same_as(old_rows[i].cells)) {
      next.rows.push_back(old_rows[i]);
    } else {
      next.rows.push_back(proto::TerminalRow{id, wrapped, b.build()});
    }
  }
  d.previous = std::exchange(core.synced, std::move(next));

  core.scrolled.clear();
  if (d.was_reset) core.history.clear();
  if (!core.frozen) {
    const size_t n = n_captured;
    // Rows older than the history keeps would only be trimmed again.
    const uint64_t cap = history_cap_for(core.cols);
    const size_t keep_from = n > cap ? n - static_cast<size_t>(cap) : 0;
    core.scrolled.take({s, core.attr_table, memo, b, core.next_line_id, core.history, n, keep_from});
  }
  trim_core_history(core);
  return d;
}

std::vector<proto::PatchOp> diff_frames(const Frame& before, const Frame& after) {
  std::vector<proto::PatchOp> ops;
  for (size_t i = 0; i < after.rows.size(); ++i) {
    if (i < before.rows.size() && rows_equal_content(after.rows[i], before.rows[i])) continue;
    ops.push_back(op_replace_row(static_cast<uint16_t>(i), after.rows[i]));
  }
  if (!cursor_equal(after.cursor, before.cursor)) ops.push_back(op_set_cursor(after.cursor));
  if (after.title != before.title) ops.push_back(op_set_title(after.title));
  if (after.alt_screen != before.alt_screen) ops.push_back(op_switch_alt_screen(after.alt_screen));
  if (after.bracketed_paste != before.bracketed_paste) {
    ops.push_back(op_set_mode(proto::TerminalMode::BracketedPaste, after.bracketed_paste));
  }
  if (after.application_cursor != before.application_cursor) {
    ops.push_back(op_set_mode(proto::TerminalMode::ApplicationCursor, after.application_cursor));
  }
  return ops;
}

proto::TerminalPatchV2 patch_header(const CoreState& core, uint64_t base_snapshot_id, uint64_t seq, PatchAttrs attrs) {
  proto::TerminalPatchV2 p{};
  p.terminal_run_id = core.terminal_run_id;
  p.base_snapshot_id = base_snapshot_id;
  p.from_state_seq = p.to_state_seq = seq;
  p.attrs = std::move(attrs.attrs);
  p.attrs_base_len = attrs.attrs_base_len;
  return p;
}

PatchAttrs collect_patch_attrs(const CoreState& core) {
  PatchAttrs out;
  const uint64_t n = core.attr_table.entries.size();
  const uint64_t s = core.attrs_sent;
  if (s >= n) return out;
  if (core.incremental()) {
    out.attrs.assign(core.attr_table.entries.begin() + static_cast<ptrdiff_t>(s), core.attr_table.entries.end());
    out.attrs_base_len = static_cast<uint32_t>(s);
  } else {
    out.attrs = core.attr_table.entries;
  }
  return out;
}

bool patch_fits_budget(const CoreState& core, const std::vector<proto::PatchOp>& ops) {
  ListSizer sizer = make_sizer(core, collect_patch_attrs(core));
  uint64_t sum = 0;
  for (const auto& op : ops) sum = qv::sat_add(sum, patch_op_len(op));
  return sizer.len(ops.size(), sum) <= core.message_budget;
}

namespace {

std::vector<uint64_t> op_lens(const std::vector<proto::PatchOp>& ops) {
  std::vector<uint64_t> lens(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) lens[i] = patch_op_len(ops[i]);
  return lens;
}

// build_patch_ops with the ops' lengths already counted.
qv::Result<std::vector<proto::TerminalPatchV2>> pack_sized_ops(CoreState& core, std::vector<proto::PatchOp> ops,
                                                               const std::vector<uint64_t>& lens) {
  std::vector<proto::TerminalPatchV2> out;
  if (ops.empty()) return out;
  const std::vector<uint64_t> prefix = prefix_sums(lens);
  size_t start = 0;
  while (start < ops.size()) {
    const ListSizer sizer = make_sizer(core, collect_patch_attrs(core));
    size_t best = largest_fit(ops.size() - start, [&](size_t k) {
      return sizer.len(k, prefix[start + k] - prefix[start]) <= core.message_budget;
    });
    if (best == 0) {
      if (core.attrs_sent < core.attr_table.entries.size() && sizer.len(0, 0) <= core.message_budget) {
        out.push_back(emit_patch(core, {}, sizer.len(0, 0)));
        continue;
      }
      return qv::fail("single terminal patch operation exceeds relay budget");
    }
    std::vector<proto::PatchOp> chunk(std::make_move_iterator(ops.begin() + static_cast<ptrdiff_t>(start)),
                                      std::make_move_iterator(ops.begin() + static_cast<ptrdiff_t>(start + best)));
    out.push_back(emit_patch(core, std::move(chunk), sizer.len(best, prefix[start + best] - prefix[start])));
    start += best;
  }
  return out;
}

}  // namespace

qv::Result<std::vector<proto::TerminalPatchV2>> build_patch_ops(CoreState& core, std::vector<proto::PatchOp> ops) {
  const std::vector<uint64_t> lens = op_lens(ops);
  return pack_sized_ops(core, std::move(ops), lens);
}

void retain_patch(CoreState& core, proto::TerminalPatchV2 patch, std::optional<uint64_t> len) {
  // A kept patch holds its own rows, not the whole feed's they were cut from.
  for (auto& op : patch.ops) {
    auto* a = std::get_if<proto::AppendScrollbackOp>(&op);
    if (a != nullptr && a->packed.bytes && a->packed.end - a->packed.begin != a->packed.bytes->size()) {
      a->packed = a->packed.compacted();
    }
  }
  core.retained_patches.push(std::move(patch), core.retain_capacity, len);
}

void release_acked_patches(TerminalCore& tc, const proto::RenderAckV2& ack) {
  CoreState& core = state_of(tc);
  if (ack.terminal_run_id != core.terminal_run_id || ack.snapshot_id != core.snapshot_id) return;
  while (!core.retained_patches.empty() && core.retained_patches.front().to_state_seq <= ack.applied_state_seq) {
    core.retained_patches.pop_front();
  }
}

namespace {

// A full table made new attributes render as default: renumber what is in use, so they get
// real ids from here on. Returns whether it did (the app then starts over from a snapshot).
bool compact_full_attr_table(CoreState& core) {
  if (!core.attr_table.overflowed) return false;
  const bool compacted = compact_attr_table(core);
  core.attr_table.overflowed = false;
  return compacted;
}

qv::Result<std::vector<proto::PlainMsg>> resync_after_feed(CoreState& core, bool was_reset) {
  std::vector<proto::TerminalRow> window;
  if (!was_reset) window = collect_scrollback_window(core);
  return build_resync_snapshot(core, true, std::move(window));
}

// Records the scrolled rows in the transcript as normal_scrollback entries within the entry
// limits.
void record_scrollback_transcript(CoreState& core, uint64_t state_seq) {
  const ScrolledRows& rows = core.scrolled;
  const size_t n = rows.size();
  if (n == 0) return;
  const uint64_t t = now_unix_ms();
  static const std::vector<proto::TerminalRow> kNoRows;
  size_t p = 0;
  while (p < n) {
    const ListSizer sizer{transcript_entry_len(core.transcript.next_entry_id, core.terminal_run_id, state_seq,
                                               proto::TerminalTranscriptEntryKind::NormalScrollback, core.cols, kNoRows,
                                               t, std::nullopt) -
                          1};
    size_t k = largest_fit(n - p, [&](size_t m) {
      return sizer.len(m, rows.wire(p, m)) <= kEntryMaxBytes && rows.cells(p, m) <= kEntryMaxCells;
    });
    if (k == 0) {
      ++p;  // a row too large for any entry stays out of the transcript
      continue;
    }
    TranscriptEntry e{};
    e.entry_id = core.transcript.next_entry_id;
    e.terminal_run_id = core.terminal_run_id;
    e.state_seq = state_seq;
    e.kind = proto::TerminalTranscriptEntryKind::NormalScrollback;
    e.cols = core.cols;
    e.rows = rows.stored(p, k);
    e.captured_at_unix_ms = t;
    push_transcript_entry(core.transcript, std::move(e), sizer.len(k, rows.wire(p, k)));
    p += k;
  }
}

// The screen's own changes: what differs from the frame the app had (a resync sends the whole
// screen instead), and the bell.
std::vector<proto::PatchOp> screen_ops(CoreState& core, const Frame& previous, bool resync) {
  std::vector<proto::PatchOp> ops;
  if (!resync) ops = diff_frames(previous, core.synced);
  if (screen_bell(*core.screen)) {
    ops.push_back(op_bell());
    screen_clear_bell(*core.screen);
  }
  return ops;
}

// The scrolled rows in append_scrollback operations, then `ops`: all in one patch when they
// fit, else the rows cut into patches of their own and the ops packed after them.
qv::Result<std::vector<proto::TerminalPatchV2>> pack_scrolled_and_ops(CoreState& core,
                                                                      std::vector<proto::PatchOp> ops) {
  ScrolledRows& rows = core.scrolled;
  std::vector<proto::TerminalPatchV2> out;
  const std::vector<uint64_t> lens = op_lens(ops);
  uint64_t ops_sum = 0;
  for (uint64_t l : lens) ops_sum = qv::sat_add(ops_sum, l);
  const size_t n = rows.size();
  size_t p = 0;
  while (true) {
    const ListSizer sizer = make_sizer(core, collect_patch_attrs(core));
    const uint64_t rest = append_scrollback_op_len(n - p, rows.wire(p, n - p));
    if (sizer.len(1 + ops.size(), qv::sat_add(rest, ops_sum)) <= core.message_budget) {
      std::vector<proto::PatchOp> all;
      all.reserve(1 + ops.size());
      all.push_back(rows.take_op(p, n - p));
      for (auto& op : ops) all.push_back(std::move(op));
      out.push_back(emit_patch(core, std::move(all), sizer.len(1 + ops.size(), qv::sat_add(rest, ops_sum))));
      return out;
    }
    size_t k = largest_fit(n - p, [&](size_t m) {
      return sizer.len(1, append_scrollback_op_len(m, rows.wire(p, m))) <= core.message_budget;
    });
    if (k == 0) {
      if (core.attrs_sent < core.attr_table.entries.size() && sizer.len(0, 0) <= core.message_budget) {
        out.push_back(emit_patch(core, {}, sizer.len(0, 0)));
        continue;
      }
      return qv::fail("single terminal scrollback row exceeds relay budget");
    }
    const uint64_t len = sizer.len(1, append_scrollback_op_len(k, rows.wire(p, k)));
    // Built in place: an initializer list would copy the rows.
    std::vector<proto::PatchOp> one;
    one.push_back(rows.take_op(p, k));
    out.push_back(emit_patch(core, std::move(one), len));
    p += k;
    if (p < n) continue;
    if (!ops.empty()) {
      auto patches = pack_sized_ops(core, std::move(ops), lens);
      if (!patches) return qv::fail(patches.error());
      for (auto& patch : *patches) out.push_back(std::move(patch));
    }
    return out;
  }
}

qv::Result<std::vector<proto::TerminalPatchV2>> pack_patches(CoreState& core, std::vector<proto::PatchOp> ops) {
  if (core.scrolled.size() > 0) return pack_scrolled_and_ops(core, std::move(ops));
  if (ops.empty()) return std::vector<proto::TerminalPatchV2>{};
  return build_patch_ops(core, std::move(ops));
}

// What the transcript keeps of the screen itself after a feed.
void record_screen_frame(CoreState& core) {
  if (core.synced.alt_screen) {
    capture_screen_frame(core.transcript, proto::TerminalTranscriptEntryKind::AltScreenFrame, core.synced.rows,
                         core.state_seq, core.terminal_run_id, core.cols);
  } else if (core.capture_screen_frames) {
    capture_screen_frame(core.transcript, proto::TerminalTranscriptEntryKind::ScreenFrame, core.synced.rows,
                         core.state_seq, core.terminal_run_id, core.cols);
  } else {
    forget_screen_frame(core.transcript);
  }
}

}  // namespace

// Feed, diff, record the transcript, pack the patches.
qv::Result<FeedOutput> feed_pty_bytes(CoreState& core, std::span<const uint8_t> bytes) {
  FeedOutput out;
  screen_feed(*core.screen, bytes);
  const bool compacted = compact_full_attr_table(core);
  const DiffResult d = diff_screen(core);
  const bool resync = d.was_reset || compacted;
  if (resync) {
    auto msgs = resync_after_feed(core, d.was_reset);
    if (!msgs) return qv::fail(msgs.error());
    out.resync_messages = std::move(*msgs);
  }
  record_scrollback_transcript(core, qv::sat_add(core.state_seq, 1));
  // After a compaction the snapshot's window already carries the scrolled rows.
  if (compacted && !d.was_reset) core.scrolled.release();
  auto patches = pack_patches(core, screen_ops(core, d.previous, resync));
  core.scrolled.release();
  if (!patches) return qv::fail(patches.error());
  out.patches = std::move(*patches);
  record_screen_frame(core);
  return out;
}

qv::Result<FeedOutput> feed_pty_bytes(TerminalCore& core, std::span<const uint8_t> bytes) {
  return feed_pty_bytes(state_of(core), bytes);
}

}  // namespace qv::mirror
