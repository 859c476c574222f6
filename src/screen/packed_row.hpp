#pragma once
// Rows that left the screen, kept compact: the rows captured for the diff and the grid's own
// scrollback. A packed row is its width, its wrap flag and its non-default cells, each as the
// step from the column before and the cell's bytes up to the end of its contents: a short line
// costs a few dozen bytes instead of a full row of cells, and a flood of scrolled rows
// allocates nothing per row. A line printed from column 0 in one pen, one ASCII character per
// cell (what CapturedRows::push_text_lines packs), is kept as the pen and its text instead; a run
// of such lines that only the diff reads is kept as one block: the width and the pen once,
// then each line's length and text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/copy_short.hpp"
#include "base/leb128.hpp"
#include "screen/cell.hpp"

namespace qv::screen {

// The usual line of output, which the fast ways take whole: printable ASCII characters
// followed by CR LF. Where the characters end (the CR) when such a line starts at r; nullptr
// otherwise.
inline const uint8_t* plain_line_end(const uint8_t* r, const uint8_t* end) {
  while (r < end && *r >= 0x20 && *r < 0x7F) ++r;
  return end - r >= 2 && r[0] == '\r' && r[1] == '\n' ? r : nullptr;
}
// The same for a line a block takes (see CapturedRows::push_text_lines): at most `width`
// characters.
inline const uint8_t* block_line_end(const uint8_t* r, const uint8_t* end, size_t width) {
  const uint8_t* q = plain_line_end(r, end);
  return q != nullptr && static_cast<size_t>(q - r) <= width ? q : nullptr;
}

// One packed row, read in place.
class PackedRowView {
 public:
  // Inline, as is end(): every scrolled line is read through them.
  explicit PackedRowView(const uint8_t* p) {
    width_ = static_cast<uint16_t>(qv::get_leb128(p));
    const uint64_t head = qv::get_leb128(p);
    wrapped_ = (head & 1) != 0;
    text_ = (head & 2) != 0;
    count_ = static_cast<uint32_t>(head >> 2);
    cells_ = p;
    chars_ = p + kPenBytes;
  }
  // The byte after the row.
  const uint8_t* end() const {
    if (text_) return chars_ + count_;
    const uint8_t* p = cells_;
    for (uint32_t i = 0; i < count_; ++i) {
      qv::get_leb128(p);
      p += kCellHead + (p[offsetof(Cell, flags)] & Cell::kLenMask);
    }
    return p;
  }
  uint16_t width() const { return width_; }
  bool wrapped() const { return wrapped_; }
  // Number of non-default cells.
  uint32_t count() const { return count_; }
  // Calls f(column, cell) for each non-default cell, in column order.
  template <class F>
  void for_each_cell(F&& f) const {
    if (text_) {
      for (uint32_t i = 0; i < count_; ++i) f(static_cast<uint16_t>(i), text_cell(i));
      return;
    }
    const uint8_t* p = cells_;
    Cell cell;
    uint16_t col = 0;
    for (uint32_t i = 0; i < count_; ++i) {
      p = read_cell(p, col, cell);
      f(col, cell);
    }
  }
  // The same cells, a run at a time: f(column, cell, text) for a run of neighbouring cells in
  // the same colours and style that each hold one ASCII character or nothing (`cell` is the
  // first of them, `text` their characters, a blank for an empty cell), and f(column, cell, {})
  // for any other cell. A coloured line of output costs a comparison per cell instead of a
  // copy of each into a Cell. `text` is valid during the call.
  template <class F>
  void for_each_run(F&& f) const {
    if (text_) {
      // One pen for all: the runs are the stored characters themselves.
      for (uint32_t i = 0; i < count_;) {
        uint32_t n = 0;
        while (i + n < count_ && chars_[i + n] < 0x80) ++n;
        f(static_cast<uint16_t>(i), text_cell(i), std::string_view(reinterpret_cast<const char*>(chars_ + i), n));
        i += n == 0 ? 1 : n;
      }
      return;
    }
    char run[kMaxRun];
    const uint8_t* p = cells_;
    Cell cell;
    uint16_t col = 0;
    for (uint32_t i = 0; i < count_;) {
      p = read_cell(p, col, cell);
      ++i;
      if (!(cell.flags == 0 || (cell.flags == 1 && static_cast<uint8_t>(cell.contents[0]) < 0x80))) {
        f(col, cell, std::string_view());
        continue;
      }
      size_t n = 0;
      run[n++] = cell.flags == 0 ? ' ' : cell.contents[0];
      // The cells that follow in the next columns with the same head bytes up to the flags.
      while (i < count_ && n < kMaxRun && p[0] == 1 && std::memcmp(p + 1, &cell, kPenBytes) == 0) {
        const uint8_t flags = p[1 + kPenBytes];
        if (flags == 0) {
          run[n++] = ' ';
          p += 1 + kCellHead;
        } else if (flags == 1 && p[1 + kCellHead] < 0x80) {
          run[n++] = static_cast<char>(p[1 + kCellHead]);
          p += 1 + kCellHead + 1;
        } else {
          break;
        }
        ++i;
      }
      f(col, cell, std::string_view(run, n));
      col = static_cast<uint16_t>(col + n - 1);
    }
  }
  CapturedRow captured() const;
  // The row's text when each of its cells is one ASCII character in default colours and style
  // (blanks between them), the usual line of output, into `out` (room for width() bytes)
  // without the trailing blanks: the text's length, or -1 when the row is not plain. `end`,
  // when given, receives the byte after a plain row.
  ptrdiff_t plain_text(char* out, const uint8_t** end = nullptr) const;
  // The same text without a copy, for a text row (see the top); false for any other row.
  // Inline: a flood's rows are read through it one after another.
  bool plain_text_view(std::string_view& text, const uint8_t** end) const {
    if (!plain_pen() || !ascii_text(chars_, count_, width_, text)) return false;
    if (end != nullptr) *end = chars_ + count_;
    return true;
  }
  // The row as `cols` cells: cut (a wide last cell emptied) or padded with default cells.
  Row row(uint16_t cols) const;

 private:
  // A cell is stored as its bytes up to the end of its contents.
  static constexpr size_t kCellHead = offsetof(Cell, contents);
  // The longest run for_each_run hands over at once.
  static constexpr size_t kMaxRun = 256;
  // A text row: the pen's colours and style (a cell's first bytes), then one byte per cell.
  static constexpr size_t kPenBytes = offsetof(Cell, flags);
  Cell text_cell(uint32_t i) const {
    Cell c{};
    std::memcpy(static_cast<void*>(&c), cells_, kPenBytes);
    c.flags = 1;
    c.contents[0] = static_cast<char>(chars_[i]);
    return c;
  }
  // A text row's `count` characters as its text (those within `width`, without trailing
  // blanks) when they are all ASCII.
  static bool ascii_text(const uint8_t* chars, size_t count, size_t width, std::string_view& text) {
    size_t len = count < width ? count : width;
    uint8_t high = 0;
    for (size_t i = 0; i < len; ++i) high |= chars[i];
    if ((high & 0x80) != 0) return false;
    while (len > 0 && chars[len - 1] == ' ') --len;
    text = {reinterpret_cast<const char*>(chars), len};
    return true;
  }
  // A text row in default colours and style (a pen's colour kind is its first byte).
  bool plain_pen() const {
    return text_ && cells_[offsetof(Cell, fg)] == ScreenColor::Default &&
           cells_[offsetof(Cell, bg)] == ScreenColor::Default && cells_[offsetof(Cell, style)] == 0;
  }
  // A text row's head has the wrap bit clear; set, the head starts a block of `count` lines.
  bool block() const { return text_ && wrapped_; }
  PackedRowView() = default;
  friend class CapturedRows;
  // Reads the cell at p whose column follows `col` (the previous cell's, 0 before the first).
  static const uint8_t* read_cell(const uint8_t* p, uint16_t& col, Cell& cell);
  const uint8_t* cells_ = nullptr;  // for a text row, its pen
  const uint8_t* chars_ = nullptr;  // a text row's characters
  uint32_t count_ = 0;
  uint16_t width_ = 0;
  bool wrapped_ = false;
  bool text_ = false;
};

// Appends the packed form of a row.
void pack_row(std::vector<uint8_t>& out, const Row& row);

class ScrollbackRing;

// Rows captured as they left the top, oldest first, until the diff takes them. Read in order
// (the diff walks them once); operator[] walks from the start.
class CapturedRows {
 public:
  void push(const Row& row);
  // Packs the lines that come next from p on as one open block (see the top), packed as they
  // are read: each a line block_line_end takes, printed from column 0 with
  // `pen` into a blank row. Takes them while they last and moves p past them; returns how
  // many. The newest `recent` of them stay readable through block_line until close_block.
  size_t push_text_lines(uint16_t width, const Pen& pen, const uint8_t*& p, const uint8_t* end, size_t recent);
  // Line i of the open block, one of its newest `recent`.
  std::string_view block_line(size_t i) const {
    const uint8_t* p = bytes_.data() + starts_[i & starts_mask_];
    const size_t n = qv::get_leb128(p);
    return {reinterpret_cast<const char*>(p), n};
  }
  // Closes the open block with its first `keep` lines (at least one), dropping the others,
  // and packs the newest `ring_count` of those kept as push would into `ring` (at most
  // `limit` rows). Returns whether any line of the block had text.
  bool close_block(size_t keep, ScrollbackRing& ring, uint64_t limit, size_t ring_count);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Keeps the storage for the next rows.
  void clear() {
    end_ = 0;
    count_ = 0;
    last_ = 0;
  }
  // The packed bytes of the newest row pushed by push (none after a block).
  std::span<const uint8_t> back_bytes() const { return {bytes_.data() + last_, end_ - last_}; }
  CapturedRow operator[](size_t i) const;
  CapturedRow front() const { return (*this)[0]; }

  // Walks the rows in order.
  class Cursor {
   public:
    explicit Cursor(const CapturedRows& rows) : p_(rows.bytes_.data()) {}
    PackedRowView next() {
      const PackedRowView v = peek();
      step(v.end());
      return v;
    }
    // The next row's text as PackedRowView::plain_text gives it into `out` (room for `room`
    // bytes), read in one walk and taken when the row is plain and fits; otherwise -1, and
    // the row is still the next one.
    // `text` is set to the text: in `out`, or for a text row in the captured bytes themselves
    // (valid while they are).
    bool next_plain(char* out, size_t room, std::string_view& text, bool& wrapped) {
      const PackedRowView v = peek();
      if (v.width() > room) return false;
      const uint8_t* end = nullptr;
      if (!v.plain_text_view(text, &end)) {
        const ptrdiff_t n = v.plain_text(out, &end);
        if (n < 0) return false;
        text = {out, static_cast<size_t>(n)};
      }
      step(end);
      wrapped = v.wrapped();
      return true;
    }

    // Takes the lines of blocks in default colours and style with ASCII characters that come
    // next, at most `max` of them: f(text, wrapped) for each, as next_plain gives them; an f
    // that returns bool stops the walk with false, leaving that line the next one.
    // Returns how many it took; the first other row is still the next one. A flood's lines go
    // through here with no call or copy per line, and a block's pen is looked at once.
    template <class F>
    size_t take_plain_text_rows(size_t max, F&& f) {
      size_t taken = 0;
      while (taken < max) {
        // Only a block's lines: the rows a flood leaves.
        if (left_ == 0 && !PackedRowView(p_).block()) break;
        if (!peek().plain_pen()) break;
        const uint8_t* p = p_;
        const size_t run = left_ < max - taken ? left_ : max - taken;
        size_t k = 0;
        for (; k < run; ++k) {
          const uint8_t* chars = p;
          const uint64_t n = qv::get_leb128(chars);
          // A block's lines are printable ASCII within its width (push_text_lines takes no
          // others): only their trailing blanks are left out.
          size_t len = n;
          while (len > 0 && chars[len - 1] == ' ') --len;
          const std::string_view text(reinterpret_cast<const char*>(chars), len);
          if constexpr (std::is_same_v<decltype(f(text, false)), bool>) {
            if (!f(text, false)) break;
          } else {
            f(text, false);
          }
          p = chars + n;
        }
        p_ = p;
        left_ -= k;
        taken += k;
        if (k < run) break;
      }
      return taken;
    }

   private:
    // The next row, opening a block of text rows when one starts here.
    PackedRowView peek() {
      if (left_ == 0) {
        const PackedRowView v(p_);
        if (!v.block()) return v;
        left_ = v.count_;
        width_ = v.width_;
        pen_ = v.cells_;
        p_ = v.chars_;
      }
      PackedRowView line;
      const uint8_t* chars = p_;
      line.count_ = static_cast<uint32_t>(qv::get_leb128(chars));
      line.width_ = width_;
      line.text_ = true;
      line.cells_ = pen_;
      line.chars_ = chars;
      return line;
    }
    void step(const uint8_t* end) {
      p_ = end;
      if (left_ > 0) --left_;
    }
    const uint8_t* p_;
    // Inside a block: the lines left in it, their width and their pen.
    size_t left_ = 0;
    uint16_t width_ = 0;
    const uint8_t* pen_ = nullptr;
  };

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CapturedRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CapturedRow;
    iterator(const CapturedRows& rows, size_t i) : cursor_(rows), i_(i), n_(rows.size()) { load(); }
    CapturedRow operator*() const { return row_; }
    iterator& operator++() {
      ++i_;
      load();
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    void load() {
      if (i_ < n_) row_ = cursor_.next().captured();
    }
    Cursor cursor_;
    size_t i_;
    size_t n_;
    CapturedRow row_;
  };
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, size()}; }

 private:
  // The rows are bytes_[0, end_); the rest is room, so a row is packed in place. Room is
  // always written before it is read, so growing it zeroes nothing.
  ByteBuffer bytes_;
  size_t end_ = 0;
  size_t count_ = 0;
  size_t last_ = 0;
  // The open block: where its line count goes, where it ends, how many lines it has and
  // whether any had text; starts_ is a ring of where its newest lines start.
  size_t block_count_at_ = 0;
  size_t block_end_ = 0;
  size_t block_lines_ = 0;
  bool block_text_ = false;
  uint16_t block_width_ = 0;
  std::vector<size_t> starts_;
  size_t starts_mask_ = 0;
};

// The grid's scrollback: packed rows, oldest first, at most a given number of them. A row
// pushed into a full ring reuses the storage of the one that falls out.
class ScrollbackRing {
 public:
  void push(const Row& row, uint64_t limit);
  // A row packed already (a captured one). A full ring takes a line of output into the slot
  // of the row that falls out, inline and without library calls (a flood's rows are alike).
  void push_packed(std::span<const uint8_t> packed, uint64_t limit) {
    if (limit != 0 && slots_.size() == limit) {
      std::vector<uint8_t>& slot = slots_[head_];
      head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
      if (packed.size() <= slot.size() && packed.size() < 32) {
        slot.resize(packed.size());
        qv::copy_short(slot.data(), packed.data(), packed.size());
      } else {
        slot.assign(packed.begin(), packed.end());
      }
      return;
    }
    push_packed_growing(packed, limit);
  }
  // Drops the oldest rows beyond the limit.
  void trim(uint64_t limit);
  // Fits every row to a width, as a resize does to the lines (and clears their wrap flags).
  void refit(uint16_t cols);
  void clear() {
    slots_.clear();
    head_ = 0;
  }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  PackedRowView view(size_t i) const { return PackedRowView(slot(i).data()); }
  // Row i at its own width.
  Row operator[](size_t i) const {
    PackedRowView v = view(i);
    return v.row(v.width());
  }
  Row front() const { return (*this)[0]; }
  Row back() const { return (*this)[size() - 1]; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator(const ScrollbackRing* ring, size_t i) : ring_(ring), i_(i) {}
    Row operator*() const { return (*ring_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const ScrollbackRing* ring_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::vector<uint8_t>& next_slot(uint64_t limit);
  void push_packed_growing(std::span<const uint8_t> packed, uint64_t limit);
  const std::vector<uint8_t>& slot(size_t i) const {
    const size_t j = head_ + i;
    return slots_[j < slots_.size() ? j : j - slots_.size()];
  }
  // Puts the oldest row first again.
  void normalize();
  // A circle of rows, the oldest at head_: a full ring takes a new row in the oldest one's
  // place (and its storage) without moving any other.
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0;
};

}  // namespace qv::screen
