// Feeding child output into the screen, diffing it against what the app holds, and
// packing the changes into numbered patches within the relay budget.
#include <algorithm>
#include <array>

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

// Room for `need` bytes in a buffer filled by pointer: grown ahead, never cut, so a flood's
// next feed writes into storage that is there already.
inline uint8_t* room(std::vector<uint8_t>& v, size_t at, size_t need) {
  if (at + need > v.size()) v.resize(std::max(at + need, 2 * v.size()));
  return v.data() + at;
}

// Room kept ahead for recording lines: more than the longest line's record.
constexpr size_t kTextRecordRoom = 64 * 1024;

// How many ids from `first` on have its encoded length (ids saturate at the largest, which
// keeps its length).
uint64_t ids_of_len(uint64_t first) {
  for (const uint64_t next : {uint64_t{128}, uint64_t{256}, uint64_t{65536}, uint64_t{0x100000000}}) {
    if (first < next) return next - first;
  }
  return ~uint64_t{0};
}

// The fast way for a feed's scrolled rows: each goes from the screen's captured row straight
// to its packed record, which the transcript entries are cut from and the patches write to
// the wire (a plain line makes no object on the way); only the rows the history keeps become
// rows. Their wire lengths and cell counts are summed as they are written.
void take_scrolled_rows(CoreState& core, ScreenState& s, AttrMemo& memo, size_t n, size_t keep_from) {
  CoreState::Scrolled& sc = core.scrolled;
  sc.active = true;
  sc.count = n;
  // Patches of an earlier feed that still hold the records keep them; this feed takes new ones.
  if (!sc.records || sc.records.use_count() > 1) sc.records = std::make_shared<std::vector<uint8_t>>();
  std::vector<uint8_t>& records = *sc.records;
  std::vector<RowSums>& sums = core.row_sums;
  sums.resize(n + 1);
  sums[0] = RowSums{};
  size_t end = 0;
  uint64_t prev_id = 0;
  size_t i = 0;
  proto::RowCellsBuilder& b = core.row_builder;
  // Lines printed as plain text are recorded a run at a time by a recorder in a local, and
  // each run's ids all have one encoded length.
  std::array<CapturedText, 256> texts;
  auto recorder = [&](size_t at_row, size_t need) {
    room(records, end, need);
    TextRecorder r;
    r.data = records.data();
    r.p = r.data + end;
    r.limit = r.data + records.size();
    r.sums = sums.data() + at_row + 1;
    r.prev_id = prev_id;
    r.id = core.next_line_id;
    r.id_len = proto::uint_len(r.id);
    r.wire = sums[at_row].wire;
    r.cells = sums[at_row].cells;
    return r;
  };
  auto taken = [&](const TextRecorder& r) {
    end = static_cast<size_t>(r.p - r.data);
    prev_id = r.prev_id;
    core.next_line_id = r.id;
  };
  while (i < n) {
    const uint64_t first = core.next_line_id;
    const uint64_t same_len = ids_of_len(first);
    // Lines the history does not keep go straight from the screen's bytes to their records.
    if (i < keep_from) {
      TextRecorder r = recorder(i, kTextRecordRoom);
      const size_t most = std::min<uint64_t>(keep_from - i, same_len);
      if (const size_t got = record_captured_texts(s, core.attr_table, memo, most, r); got > 0) {
        taken(r);
        if (i == 0) sc.first_id = first;
        i += got;
        continue;
      }
    }
    size_t got = next_captured_texts(s, core.attr_table, memo,
                                     std::span(texts).first(std::min<uint64_t>({n - i, texts.size(), same_len})));
    if (got == 0) {
      const CapturedLine line = next_captured(s, core.attr_table, memo, b);
      if (line.plain) {
        texts[0] = {line.text, line.wrapped};
        got = 1;
      } else {
        const uint64_t id = core.take_line_id();
        if (i == 0) sc.first_id = id;
        proto::RowCells row = b.build();
        const std::string_view packed = row.packed();
        uint8_t* at = room(records, end, proto::kPackedRecordHead + packed.size());
        end += static_cast<size_t>(proto::put_packed_record(at, prev_id, id, line.wrapped, packed) - at);
        sums[i + 1] = {qv::sat_add(sums[i].wire, proto::row_wire_len(id, row)),
                       qv::sat_add(sums[i].cells, row.cell_count()), end};
        if (i >= keep_from) core.history.push_back(proto::TerminalRow{id, line.wrapped, std::move(row)});
        prev_id = id;
        ++i;
        continue;
      }
    }
    TextRecorder r = recorder(i, kTextRecordRoom);
    for (size_t k = 0; k < got; ++k) {
      const std::string_view text = texts[k].text;
      if (!r.add(text, texts[k].wrapped)) {
        // More room, from the line that did not fit on.
        taken(r);
        r = recorder(i + k, std::max(kTextRecordRoom, proto::kPackedRecordHead + 4 + text.size()));
        r.add(text, texts[k].wrapped);
      }
    }
    taken(r);
    if (i == 0) sc.first_id = first;
    // The rows the history keeps (the newest), each a row of its own.
    const size_t kept = keep_from > i ? keep_from - i : 0;
    uint64_t kept_id = qv::sat_add(first, kept);
    for (size_t k = kept; k < got; ++k, kept_id = qv::sat_add(kept_id, 1)) {
      core.history.push_back(proto::TerminalRow{kept_id, texts[k].wrapped, proto::RowCells::ascii(texts[k].text)});
    }
    i += got;
  }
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

  core.pending_scrollback.clear();
  core.scrolled.active = false;
  core.scrolled.count = 0;
  if (d.was_reset) core.history.clear();
  if (!core.frozen) {
    const size_t n = n_captured;
    // Rows older than the history keeps would only be trimmed again.
    const uint64_t cap = history_cap_for(core.cols);
    const size_t keep_from = n > cap ? n - static_cast<size_t>(cap) : 0;
    if (screen_fast_paths(s)) {
      take_scrolled_rows(core, s, memo, n, keep_from);
      trim_core_history(core);
      return d;
    }
    core.pending_scrollback.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = core.take_line_id();
      proto::TerminalRow& row = core.pending_scrollback.emplace_back();
      row.line_id = id;
      row.wrapped = next_captured_row(s, core.attr_table, memo, b, row.cells);
      if (i >= keep_from) core.history.push_back(row);
    }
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

proto::TerminalPatchV2 patch_header(const CoreState& core, uint64_t base_snapshot_id, uint64_t seq,
                                    PatchAttrs attrs) {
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

// Records n scrolled rows in the transcript as normal_scrollback entries within the entry
// limits; stored(p, k) gives rows [p, p + k) for an entry.
template <class Stored>
void record_scrollback_transcript(CoreState& core, size_t n, const std::vector<RowSums>& sums, uint64_t state_seq,
                                  Stored&& stored) {
  const uint64_t t = now_unix_ms();
  static const std::vector<proto::TerminalRow> kNoRows;
  size_t p = 0;
  while (p < n) {
    const ListSizer sizer{transcript_entry_len(core.transcript.next_entry_id, core.terminal_run_id, state_seq,
                                               proto::TerminalTranscriptEntryKind::NormalScrollback, core.cols,
                                               kNoRows, t, std::nullopt) -
                          1};
    size_t k = largest_fit(n - p, [&](size_t m) {
      return sizer.len(m, sums[p + m].wire - sums[p].wire) <= kEntryMaxBytes &&
             sums[p + m].cells - sums[p].cells <= kEntryMaxCells;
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
    e.rows = stored(p, k);
    e.captured_at_unix_ms = t;
    push_transcript_entry(core.transcript, std::move(e), sizer.len(k, sums[p + k].wire - sums[p].wire));
    p += k;
  }
}

// Moves rows [p, p + k) out: each scrolled row goes into exactly one patch. All of them at
// once hand over the storage itself.
std::vector<proto::TerminalRow> take_rows(std::vector<proto::TerminalRow>& rows, size_t p, size_t k) {
  if (p == 0 && k == rows.size()) return std::exchange(rows, {});
  const auto first = rows.begin() + static_cast<ptrdiff_t>(p);
  return std::vector<proto::TerminalRow>(std::make_move_iterator(first),
                                         std::make_move_iterator(first + static_cast<ptrdiff_t>(k)));
}

}  // namespace

qv::Result<FeedOutput> feed_pty_bytes(CoreState& core, std::span<const uint8_t> bytes) {
  FeedOutput out;
  screen_feed(*core.screen, bytes);

  // A full table made new attributes render as default: renumber what is in use and start
  // the app over from a snapshot, so they get real ids from here on.
  bool compacted = false;
  if (core.attr_table.overflowed) {
    compacted = compact_attr_table(core);
    core.attr_table.overflowed = false;
  }

  DiffResult d = diff_screen(core);
  const bool resync = d.was_reset || compacted;
  if (resync) {
    std::vector<proto::TerminalRow> window;
    if (!d.was_reset) window = collect_scrollback_window(core);
    auto msgs = build_resync_snapshot(core, true, std::move(window));
    if (!msgs) return qv::fail(msgs.error());
    out.resync_messages = std::move(*msgs);
  }
  const uint64_t next = qv::sat_add(core.state_seq, 1);
  std::vector<proto::TerminalRow> scrolled = std::exchange(core.pending_scrollback, {});
  // The scrolled rows are in `scrolled`, or on the fast way in core.scrolled (with their sums
  // made as they were written).
  const CoreState::Scrolled& sc = core.scrolled;
  const bool fast = sc.active;
  size_t n_scrolled = fast ? sc.count : scrolled.size();
  std::vector<RowSums>& sums = core.row_sums;
  if (!fast) {
    sums.assign(scrolled.size() + 1, RowSums{});
    for (size_t i = 0; i < scrolled.size(); ++i) {
      sums[i + 1].wire = qv::sat_add(sums[i].wire, row_len(scrolled[i]));
      sums[i + 1].cells = qv::sat_add(sums[i].cells, row_cell_count(scrolled[i]));
    }
  }
  if (n_scrolled > 0) {
    record_scrollback_transcript(core, n_scrolled, sums, next, [&](size_t p, size_t k) {
      if (!fast) {
        return StoredRows(scrolled.begin() + static_cast<ptrdiff_t>(p), scrolled.begin() + static_cast<ptrdiff_t>(p + k));
      }
      const std::span<const uint8_t> records(sc.records->data() + sums[p].record_at, sums[p + k].record_at - sums[p].record_at);
      return StoredRows::from_records(records, k, qv::sat_add(sc.first_id, p), qv::sat_add(sc.first_id, p + k - 1),
                                      sums[p + k].cells - sums[p].cells, sums[p + k].wire - sums[p].wire);
    });
  }
  // After a compaction the snapshot's window already carries these rows.
  if (compacted && !d.was_reset) {
    scrolled.clear();
    n_scrolled = 0;
  }
  // Rows [p, p + k) as one append_scrollback operation; each row goes into exactly one.
  auto take = [&](size_t p, size_t k) {
    if (!fast) return op_append_scrollback(take_rows(scrolled, p, k));
    proto::AppendScrollbackOp op;
    op.packed = {sc.records, sums[p].record_at, sums[p + k].record_at, k, p == 0 ? 0 : qv::sat_add(sc.first_id, p - 1),
                 sums[p + k].wire - sums[p].wire};
    return proto::PatchOp(std::move(op));
  };

  std::vector<proto::PatchOp> ops;
  if (!resync) ops = diff_frames(d.previous, core.synced);
  if (screen_bell(*core.screen)) {
    ops.push_back(op_bell());
    screen_clear_bell(*core.screen);
  }

  if (n_scrolled == 0) {
    if (!ops.empty()) {
      auto patches = build_patch_ops(core, std::move(ops));
      if (!patches) return qv::fail(patches.error());
      out.patches = std::move(*patches);
    }
  } else {
    const std::vector<uint64_t> lens = op_lens(ops);
    uint64_t ops_sum = 0;
    for (uint64_t l : lens) ops_sum = qv::sat_add(ops_sum, l);
    size_t p = 0;
    const size_t n = n_scrolled;
    while (true) {
      const ListSizer sizer = make_sizer(core, collect_patch_attrs(core));
      const uint64_t rest = append_scrollback_op_len(n - p, sums[n].wire - sums[p].wire);
      if (sizer.len(1 + ops.size(), qv::sat_add(rest, ops_sum)) <= core.message_budget) {
        std::vector<proto::PatchOp> all;
        all.reserve(1 + ops.size());
        all.push_back(take(p, n - p));
        for (auto& op : ops) all.push_back(std::move(op));
        out.patches.push_back(emit_patch(core, std::move(all), sizer.len(1 + ops.size(), qv::sat_add(rest, ops_sum))));
        break;
      }
      size_t k = largest_fit(n - p, [&](size_t m) {
        return sizer.len(1, append_scrollback_op_len(m, sums[p + m].wire - sums[p].wire)) <= core.message_budget;
      });
      if (k == 0) {
        if (core.attrs_sent < core.attr_table.entries.size() && sizer.len(0, 0) <= core.message_budget) {
          out.patches.push_back(emit_patch(core, {}, sizer.len(0, 0)));
          continue;
        }
        return qv::fail("single terminal scrollback row exceeds relay budget");
      }
      const uint64_t len = sizer.len(1, append_scrollback_op_len(k, sums[p + k].wire - sums[p].wire));
      // Built in place: an initializer list would copy the rows.
      std::vector<proto::PatchOp> one;
      one.push_back(take(p, k));
      out.patches.push_back(emit_patch(core, std::move(one), len));
      p += k;
      if (p < n) continue;
      if (!ops.empty()) {
        auto patches = pack_sized_ops(core, std::move(ops), lens);
        if (!patches) return qv::fail(patches.error());
        for (auto& patch : *patches) out.patches.push_back(std::move(patch));
      }
      break;
    }
  }

  // Rows cut into several patches leave their storage for the next feed's.
  scrolled.clear();
  if (core.pending_scrollback.empty()) core.pending_scrollback = std::move(scrolled);

  if (core.synced.alt_screen) {
    capture_screen_frame(core.transcript, proto::TerminalTranscriptEntryKind::AltScreenFrame, core.synced.rows,
                         core.state_seq, core.terminal_run_id, core.cols);
  } else if (core.capture_screen_frames) {
    capture_screen_frame(core.transcript, proto::TerminalTranscriptEntryKind::ScreenFrame, core.synced.rows,
                         core.state_seq, core.terminal_run_id, core.cols);
  } else {
    forget_screen_frame(core.transcript);
  }
  return out;
}

qv::Result<FeedOutput> feed_pty_bytes(TerminalCore& core, std::span<const uint8_t> bytes) {
  return feed_pty_bytes(state_of(core), bytes);
}

}  // namespace qv::mirror
