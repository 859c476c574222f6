#include "screen/packed_row.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/copy_short.hpp"
#include "screen/grid.hpp"

namespace qv::screen {

namespace {

// A cell's colours, style and flags come first and its contents right after them, so a cell
// is stored as its first bytes up to the end of its contents.
constexpr size_t kCellHead = offsetof(Cell, contents);
static_assert(kCellHead == 10);
// A text row's pen: a cell's bytes before its flags.
constexpr size_t kPenBytes = offsetof(Cell, flags);
static_assert(offsetof(ScreenColor, kind) == 0);

// Layout: width, then count << 2 | text << 1 | wrapped (LEB128 both), then per cell the step
// from the previous cell's column (from 0 for the first) and its first kCellHead + length
// bytes; a text row (text set, never wrapped) has instead the pen's first bytes of a cell and
// one byte per cell, its character.
struct RowShape {
  size_t end = 0;  // cells from here on are default
  uint32_t count = 0;
  size_t text = 0;
  // At most 3 bytes per varint of a width, a count or a column step.
  size_t bound() const { return 3 + 3 + count * (3 + kCellHead) + text; }
};

RowShape shape_of(const Row& row) {
  RowShape s;
  s.end = std::min<size_t>(row.used, row.cells.size());
  for (size_t c = 0; c < s.end; ++c) {
    if (row.cells[c].is_default()) continue;
    ++s.count;
    s.text += row.cells[c].len();
  }
  return s;
}

// Writes the packed row at p (room for shape.bound() bytes); returns the end.
uint8_t* put_row(uint8_t* p, const Row& row, const RowShape& shape) {
  p = qv::put_leb128(p, row.cells.size());
  p = qv::put_leb128(p, (uint64_t{shape.count} << 2) | (row.wrapped ? 1 : 0));
  size_t prev = 0;
  for (size_t c = 0; c < shape.end; ++c) {
    const Cell& cell = row.cells[c];
    if (cell.is_default()) continue;
    p = qv::put_leb128(p, c - prev);
    prev = c;
    const size_t n = kCellHead + cell.len();
    std::memcpy(p, &cell, n);
    p += n;
  }
  return p;
}

}  // namespace

void pack_row(std::vector<uint8_t>& out, const Row& row) {
  const RowShape shape = shape_of(row);
  const size_t at = out.size();
  out.resize(at + shape.bound());
  uint8_t* end = put_row(out.data() + at, row, shape);
  out.resize(static_cast<size_t>(end - out.data()));
}

void CapturedRows::push(const Row& row) {
  const size_t used = std::min<size_t>(row.used, row.cells.size());
  if (used < 32) {
    // A line of output: its count and wrap flag take one byte and each column step one, so
    // it is written in one pass into room for its largest form, a whole cell copied at a time.
    const size_t need = end_ + 3 + 1 + used * (1 + sizeof(Cell));
    if (need > bytes_.size()) bytes_.resize(std::max(need, 2 * bytes_.size()));
    uint8_t* p = qv::put_leb128(bytes_.data() + end_, row.cells.size());
    uint8_t* const head = p++;
    uint32_t count = 0;
    size_t prev = 0;
    for (size_t c = 0; c < used; ++c) {
      const Cell& cell = row.cells[c];
      if (cell.is_default()) continue;
      *p++ = static_cast<uint8_t>(c - prev);
      prev = c;
      std::memcpy(p, &cell, sizeof(Cell));
      p += kCellHead + cell.len();
      ++count;
    }
    *head = static_cast<uint8_t>((count << 2) | (row.wrapped ? 1 : 0));
    last_ = end_;
    end_ = static_cast<size_t>(p - bytes_.data());
    ++count_;
    return;
  }
  const RowShape shape = shape_of(row);
  const size_t need = end_ + shape.bound();
  if (need > bytes_.size()) bytes_.resize(std::max(need, 2 * bytes_.size()));
  last_ = end_;
  end_ = static_cast<size_t>(put_row(bytes_.data() + end_, row, shape) - bytes_.data());
  ++count_;
}

const uint8_t* PackedRowView::read_cell(const uint8_t* p, uint16_t& col, Cell& cell) {
  col = static_cast<uint16_t>(col + qv::get_leb128(p));
  cell = Cell{};
  std::memcpy(static_cast<void*>(&cell), p, kCellHead);
  const size_t len = cell.len();
  std::memcpy(cell.contents, p + kCellHead, len);
  return p + kCellHead + len;
}

namespace {

// The pen as a printed cell holds it (colours, then style), with room for one 16-byte store.
struct PenBytes {
  uint8_t b[16] = {};
  explicit PenBytes(const Pen& pen) {
    std::memcpy(b + offsetof(Cell, fg), &pen.fg, sizeof pen.fg);
    std::memcpy(b + offsetof(Cell, bg), &pen.bg, sizeof pen.bg);
    b[offsetof(Cell, style)] = pen.style;
    static_assert(offsetof(Cell, fg) == 0 && offsetof(Cell, bg) == 4 && offsetof(Cell, style) == 8 && kPenBytes == 9);
  }
};

// A block's line count is written once its lines are known, in a fixed five bytes (LEB128
// with padding bytes, which the readers take as they take any other).
constexpr size_t kBlockCountBytes = 5;
void put_varint5(uint8_t* p, uint64_t v) {
  for (size_t i = 0; i + 1 < kBlockCountBytes; ++i, v >>= 7) p[i] = static_cast<uint8_t>(v | 0x80);
  p[kBlockCountBytes - 1] = static_cast<uint8_t>(v);
}

}  // namespace

size_t CapturedRows::push_text_lines(uint16_t width, const Pen& pen, const uint8_t*& src, const uint8_t* end,
                                     size_t recent) {
  // Room for the head (width, count, pen and 16 bytes for its store) and the lines: a line's
  // length and text take no more than its text and CR LF, but for a length of three bytes
  // (16384 characters or more, at most one such per 16384 bytes read). Then room for one row
  // of its own, which close_block makes there for the ring.
  const auto left = static_cast<size_t>(end - src);
  const size_t need = end_ + 3 + kBlockCountBytes + 16 + left + left / 16384 + 3 + 10 + 16 + width;
  if (need > bytes_.size()) bytes_.resize(std::max(need, 2 * bytes_.size()));
  if (starts_.size() < recent) {
    size_t n = 1;
    while (n < recent) n <<= 1;
    starts_.assign(n, 0);
    starts_mask_ = n - 1;
  }
  uint8_t* const data = bytes_.data();
  uint8_t* p = qv::put_leb128(data + end_, width);
  block_count_at_ = static_cast<size_t>(p - data);
  p += kBlockCountBytes;
  const PenBytes pen_bytes(pen);
  std::memcpy(p, pen_bytes.b, sizeof pen_bytes.b);
  p += kPenBytes;
  // Each line's length and text, read and packed in one walk.
  size_t* const starts = starts_.data();
  const size_t mask = starts_mask_;
  const uint8_t* r = src;
  size_t lines = 0;
  size_t any_text = 0;
  for (;;) {
    const uint8_t* const q = block_line_end(r, end, width);
    if (q == nullptr) break;
    const auto n = static_cast<size_t>(q - r);
    starts[lines & mask] = static_cast<size_t>(p - data);
    p = qv::put_leb128(p, n);
    qv::copy_bytes(p, r, n);
    p += n;
    any_text |= n;
    ++lines;
    r = q + 2;
  }
  src = r;
  block_end_ = static_cast<size_t>(p - data);
  block_lines_ = lines;
  block_text_ = any_text != 0;
  block_width_ = width;
  return lines;
}

bool CapturedRows::close_block(size_t keep, ScrollbackRing& ring, uint64_t limit, size_t ring_count) {
  uint8_t* const data = bytes_.data();
  end_ = last_ = keep == block_lines_ ? block_end_ : starts_[keep & starts_mask_];
  put_varint5(data + block_count_at_, (uint64_t{keep} << 2) | 3);
  count_ += keep;
  // The ring keeps rows of their own, each made in the room after the block (where the
  // dropped lines were) with the block's pen.
  const uint8_t* const pen = data + block_count_at_ + kBlockCountBytes;
  uint8_t* const row = data + end_;
  for (size_t i = keep - ring_count; i < keep; ++i) {
    const std::string_view text = block_line(i);
    uint8_t* q = qv::put_leb128(row, block_width_);
    q = qv::put_leb128(q, (uint64_t{text.size()} << 2) | 2);  // a text row, not wrapped
    std::memcpy(q, pen, kPenBytes);                           // the pen only: the row can start right after it
    q += kPenBytes;
    qv::copy_bytes(q, text.data(), text.size());
    ring.push_packed({row, q + text.size()}, limit);
  }
  return block_text_;
}

ptrdiff_t PackedRowView::plain_text(char* out, const uint8_t** end) const {
  if (text_) {
    std::string_view text;
    if (!plain_text_view(text, end)) return -1;
    qv::copy_bytes(out, text.data(), text.size());
    return static_cast<ptrdiff_t>(text.size());
  }
  const uint8_t* p = cells_;
  size_t col = 0;
  size_t len = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    col += qv::get_leb128(p);
    const uint8_t* head = p;
    const uint8_t flags = head[offsetof(Cell, flags)];
    p += kCellHead + (flags & Cell::kLenMask);
    if (col >= width_) continue;  // past the row's width: not part of it
    if (head[offsetof(Cell, fg)] != ScreenColor::Default || head[offsetof(Cell, bg)] != ScreenColor::Default ||
        head[offsetof(Cell, style)] != 0 || flags != 1 || head[kCellHead] >= 0x80) {
      return -1;
    }
    while (len < col) out[len++] = ' ';
    out[len++] = static_cast<char>(head[kCellHead]);
  }
  while (len > 0 && out[len - 1] == ' ') --len;
  if (end != nullptr) *end = p;
  return static_cast<ptrdiff_t>(len);
}

CapturedRow CapturedRows::operator[](size_t i) const {
  Cursor c(*this);
  for (size_t k = 0; k < i; ++k) c.next();
  return c.next().captured();
}

CapturedRow PackedRowView::captured() const {
  CapturedRow out;
  out.width = width_;
  out.wrapped = wrapped_;
  out.cells.reserve(count_);
  for_each_cell([&](uint16_t col, const Cell& cell) { out.cells.emplace_back(col, cell); });
  return out;
}

Row PackedRowView::row(uint16_t cols) const {
  Row out;
  out.cells.resize(width_);
  out.wrapped = wrapped_;
  out.used = width_;
  for_each_cell([&](uint16_t col, const Cell& cell) { out.cells[col] = cell; });
  fit_row(out, cols);
  return out;
}

void ScrollbackRing::normalize() {
  if (head_ == 0) return;
  std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.end());
  head_ = 0;
}

std::vector<uint8_t>& ScrollbackRing::next_slot(uint64_t limit) {
  if (slots_.size() > limit) trim(limit);
  if (slots_.size() < limit) {
    normalize();
    return slots_.emplace_back();
  }
  std::vector<uint8_t>& oldest = slots_[head_];
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  return oldest;  // still holding the row that falls out
}

void ScrollbackRing::push(const Row& row, uint64_t limit) {
  if (limit == 0) return;
  std::vector<uint8_t>& slot = next_slot(limit);
  slot.clear();
  pack_row(slot, row);
}

void ScrollbackRing::push_packed_growing(std::span<const uint8_t> packed, uint64_t limit) {
  if (limit == 0) return;
  next_slot(limit).assign(packed.begin(), packed.end());
}

void ScrollbackRing::trim(uint64_t limit) {
  if (slots_.size() <= limit) return;
  normalize();
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(slots_.size() - limit));
}

void ScrollbackRing::refit(uint16_t cols) {
  normalize();
  for (auto& bytes : slots_) {
    Row row = PackedRowView(bytes.data()).row(cols);
    row.wrapped = false;
    bytes.clear();
    pack_row(bytes, row);
  }
}

}  // namespace qv::screen
