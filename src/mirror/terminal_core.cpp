#include "mirror/terminal_core.hpp"

#include <algorithm>
#include <set>

#include "mirror/transcript.hpp"

namespace qv::mirror {

TerminalSize clamp_terminal_size(uint32_t cols, uint32_t rows) {
  uint32_t c = cols == 0 ? 1 : std::min<uint32_t>(cols, 4096);
  uint32_t r = rows == 0 ? 1 : std::min<uint32_t>(rows, 4096);
  if (c > 4) r = std::min<uint32_t>(r, 262144 / c);
  return {static_cast<uint16_t>(c), static_cast<uint16_t>(r)};
}

uint64_t history_cap_for(uint16_t cols) {
  return std::min<uint64_t>(262144 / std::max<uint64_t>(cols, 1), 2048);
}

namespace {
size_t mix(size_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 7); }
size_t color_hash(const proto::TerminalColor& c) { return static_cast<size_t>(color_bits(c)); }
}  // namespace

size_t CellAttrHash::operator()(const proto::CellAttr& a) const {
  size_t h = 0xcbf29ce484222325ULL;
  h = mix(h, color_hash(a.fg));
  h = mix(h, color_hash(a.bg));
  uint64_t flags = (a.bold ? 1 : 0) | (a.italic ? 2 : 0) | (a.underline ? 4 : 0) | (a.inverse ? 8 : 0) |
                   (a.strikethrough ? 16 : 0) | (a.dim ? 32 : 0);
  return mix(h, flags);
}

void RetainedPatches::push(proto::TerminalPatchV2 patch, uint64_t capacity, std::optional<uint64_t> known_len) {
  if (capacity == 0) return;
  const uint64_t len = known_len ? *known_len : patch_msg_len(patch);
  patches_.push_back(std::move(patch));
  lens_.push_back(len);
  total_ = qv::sat_add(total_, len);
  // A resume never replays more than this, so older patches are dead weight.
  uint64_t cap = std::min<uint64_t>(capacity, kReplayMaxPatches);
  while (!patches_.empty() && (patches_.size() > cap || total_ > kReplayBudget)) pop_front();
}

void RetainedPatches::pop_front() {
  if (patches_.empty()) return;
  total_ = total_ >= lens_.front() ? total_ - lens_.front() : 0;
  patches_.pop_front();
  lens_.pop_front();
}

void RetainedPatches::clear() {
  patches_.clear();
  lens_.clear();
  total_ = 0;
}

uint64_t TerminalCore::take_line_id() {
  uint64_t id = next_line_id;
  next_line_id = qv::sat_add(next_line_id, 1);
  return id;
}

proto::PaletteState default_palette() {
  static constexpr uint8_t kAnsi[16][3] = {
      {0x0C, 0x0C, 0x0C}, {0xC5, 0x0F, 0x1F}, {0x13, 0xA1, 0x0E}, {0xC1, 0x9C, 0x00},
      {0x00, 0x37, 0xDA}, {0x88, 0x17, 0x98}, {0x3A, 0x96, 0xDD}, {0xCC, 0xCC, 0xCC},
      {0x76, 0x76, 0x76}, {0xE7, 0x48, 0x56}, {0x16, 0xC6, 0x0C}, {0xF9, 0xF1, 0xA5},
      {0x3B, 0x78, 0xFF}, {0xB4, 0x00, 0x9E}, {0x61, 0xD6, 0xD6}, {0xF2, 0xF2, 0xF2},
  };
  proto::PaletteState p;
  p.default_fg = color_rgb(0, 0, 0);
  p.default_bg = color_rgb(0xFF, 0xFF, 0xFF);
  p.cursor = color_rgb(0, 0, 0);
  for (const auto& c : kAnsi) p.ansi.push_back(color_rgb(c[0], c[1], c[2]));
  return p;
}

TerminalCore new_terminal_core(const TerminalCoreConfig& config, proto::PaletteState palette) {
  TerminalCore core;
  TerminalSize size = clamp_terminal_size(config.cols, config.rows);
  core.cols = size.cols;
  core.rows = size.rows;
  reset_attr_table(core.attr_table, {proto::CellAttr{}});
  core.attrs_sent = 1;
  core.last_synced_rows.reserve(core.rows);
  for (uint16_t i = 0; i < core.rows; ++i) {
    proto::TerminalRow row{};
    row.line_id = static_cast<uint64_t>(i) + 1;
    row.wrapped = false;
    core.last_synced_rows.push_back(std::move(row));
  }
  core.next_line_id = static_cast<uint64_t>(core.rows) + 1;
  core.screen = make_screen_state(core.rows, core.cols);
  core.cursor = proto::CursorState{};
  core.cursor.row = 0;
  core.cursor.col = 0;
  core.cursor.visible = true;
  core.cursor.style = proto::CursorStyle::Block;
  core.incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  core.terminal_run_id = config.terminal_run_id;
  core.retain_capacity = config.retain_capacity;
  core.palette = std::move(palette);
  return core;
}

TerminalCore new_terminal_core_with_default_palette(const TerminalCoreConfig& config) {
  return new_terminal_core(config, default_palette());
}

void reset_attr_table(AttrTable& table, std::vector<proto::CellAttr> entries) {
  table.entries = std::move(entries);
  table.index.clear();
  for (size_t i = 0; i < table.entries.size(); ++i) {
    table.index.emplace(table.entries[i], static_cast<uint32_t>(i));
  }
}

uint32_t lookup_attr_id(AttrTable& table, const proto::CellAttr& attr) {
  auto it = table.index.find(attr);
  if (it != table.index.end()) return it->second;
  if (table.entries.size() >= kMaxAttrs) {
    table.overflowed = true;
    return 0;
  }
  auto id = static_cast<uint32_t>(table.entries.size());
  table.entries.push_back(attr);
  table.index.emplace(attr, id);
  return id;
}

FlatCell blank_flat_cell() { return FlatCell{0, proto::TerminalCell{" ", 1}}; }

namespace {
bool is_blank(const FlatCell& f) { return f.attr_id == 0 && f.cell.width == 1 && f.cell.text == " "; }
}  // namespace

std::vector<proto::CellRun> compress_row_to_runs(std::vector<FlatCell> cells) {
  size_t end = cells.size();
  while (end > 0 && is_blank(cells[end - 1])) --end;
  std::vector<proto::CellRun> runs;
  for (size_t i = 0; i < end; ++i) {
    if (runs.empty() || runs.back().attr_id != cells[i].attr_id) {
      proto::CellRun run{};
      run.attr_id = cells[i].attr_id;
      runs.push_back(std::move(run));
    }
    runs.back().cells.push_back(std::move(cells[i].cell));
  }
  return runs;
}

std::vector<FlatCell> expand_cell_runs(const std::vector<proto::CellRun>& runs, size_t n) {
  std::vector<FlatCell> out;
  out.reserve(n);
  for (const auto& run : runs) {
    for (const auto& c : run.cells) {
      if (out.size() >= n) return out;
      out.push_back(FlatCell{run.attr_id, c});
    }
  }
  while (out.size() < n) out.push_back(blank_flat_cell());
  return out;
}

namespace {
template <class Rows>
void remap_rows(Rows& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  for (auto& row : rows) {
    for (auto& run : row.cells) {
      auto it = map.find(run.attr_id);
      run.attr_id = it == map.end() ? 0 : it->second;
    }
  }
}
}  // namespace

void remap_attr_ids(std::vector<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  remap_rows(rows, map);
}
void remap_attr_ids(std::deque<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  remap_rows(rows, map);
}

void trim_core_history(TerminalCore& core) {
  uint64_t cap = history_cap_for(core.cols);
  while (core.history.size() > cap) core.history.pop_front();
}

proto::TerminalRow refit_row(const proto::TerminalRow& row, uint16_t cols) {
  proto::TerminalRow out{};
  out.line_id = row.line_id;
  out.wrapped = row.wrapped;
  out.cells = compress_row_to_runs(expand_cell_runs(row.cells, cols));
  return out;
}

void refit_core_history(TerminalCore& core) {
  trim_core_history(core);
  for (auto& row : core.history) row = refit_row(row, core.cols);
}

uint64_t row_cell_count(const proto::TerminalRow& row) {
  uint64_t n = 0;
  for (const auto& run : row.cells) n += run.cells.size();
  return n;
}

bool rows_equal_content(const proto::TerminalRow& a, const proto::TerminalRow& b) {
  if (a.wrapped != b.wrapped || a.cells.size() != b.cells.size()) return false;
  for (size_t i = 0; i < a.cells.size(); ++i) {
    const auto& ra = a.cells[i];
    const auto& rb = b.cells[i];
    if (ra.attr_id != rb.attr_id || ra.cells.size() != rb.cells.size()) return false;
    for (size_t j = 0; j < ra.cells.size(); ++j) {
      if (ra.cells[j].width != rb.cells[j].width || ra.cells[j].text != rb.cells[j].text) return false;
    }
  }
  return true;
}

bool compact_attr_table(TerminalCore& core) {
  const size_t len = core.attr_table.entries.size();
  std::vector<bool> used(len, false);
  used[0] = true;
  auto mark = [&](const auto& rows) {
    for (const auto& row : rows) {
      for (const auto& run : row.cells) {
        if (run.attr_id < len) used[run.attr_id] = true;
      }
    }
  };
  mark(core.history);
  mark(core.pending_scrollback);
  mark(core.last_synced_rows);
  for (const auto& e : core.transcript.entries) mark(e.rows);
  size_t in_use = static_cast<size_t>(std::count(used.begin(), used.end(), true));
  if (in_use >= len) return false;

  std::unordered_map<uint32_t, uint32_t> map;
  std::vector<proto::CellAttr> entries;
  entries.reserve(in_use);
  for (size_t i = 0; i < len; ++i) {
    if (!used[i]) continue;
    map.emplace(static_cast<uint32_t>(i), static_cast<uint32_t>(entries.size()));
    entries.push_back(core.attr_table.entries[i]);
  }
  remap_attr_ids(core.history, map);
  remap_attr_ids(core.pending_scrollback, map);
  remap_attr_ids(core.last_synced_rows, map);
  remap_transcript_attr_ids(core.transcript, map);
  reset_attr_table(core.attr_table, std::move(entries));
  core.attr_table.overflowed = false;
  core.retained_patches.clear();
  core.attrs_sent = 0;
  return true;
}

}  // namespace qv::mirror
