#pragma once
// The cells of one terminal row: runs of cells that share an attribute id. A row is built
// once and then only read, compared, counted and encoded, often many times (every screen diff
// compares it, a patch and the retained ring hold it, the encoder writes it), so it is kept
// packed: about one byte per plain cell, shared between copies, with its encoded length known
// from the moment it is built.
//
// Packed form: per run the attr_id and the cell count (LEB128), then per cell either one byte
// below 0x80 (that ASCII character, width 1) or a head byte 0x80 | width code << 5 | length
// code followed by the width (code 3), the length (code 31, LEB128) and the text bytes. Every
// row has exactly one packed form, so equal rows have equal bytes.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/copy_short.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

class Writer;

struct TerminalCell {
  std::string text = " ";
  uint8_t width = 1;
  bool operator==(const TerminalCell&) const = default;
};

struct CellRun {
  uint32_t attr_id = 0;
  std::vector<TerminalCell> cells;
  bool operator==(const CellRun&) const = default;
};

// One cell of a packed row; the text points into the row.
struct CellView {
  std::string_view text;
  uint8_t width = 1;
};

// Encoded length of one cell ({"text": text, "width": width}) and of a run's head
// ({"attr_id": id, "cells": [n cells…]} without the cells).
uint64_t cell_wire_len(size_t text_len, uint8_t width);
uint64_t run_head_wire_len(uint32_t attr_id, uint64_t cell_count);
// Encoded length of an ASCII cell of width 1: the common case.
inline constexpr uint64_t kAsciiCellWireLen = 15;

// The cells of one run, decoded as they are walked.
class RunCells {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CellView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CellView;
    iterator() = default;
    iterator(const uint8_t* p, uint32_t left) : p_(p), left_(left) {}
    CellView operator*() const;
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    const uint8_t* p_ = nullptr;
    uint32_t left_ = 0;
  };
  RunCells() = default;
  RunCells(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  iterator begin() const { return {p_, n_}; }
  iterator end() const { return {nullptr, 0}; }
  uint32_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Where the packed bytes after the last cell start.
  const uint8_t* end_ptr() const;

 private:
  const uint8_t* p_ = nullptr;
  uint32_t n_ = 0;
};

// One run of a packed row.
struct RunView {
  uint32_t attr_id = 0;
  RunCells cells;
};

class RowCells {
 public:
  RowCells() = default;
  // Packs the runs exactly as given (no merging, no trimming).
  RowCells(const std::vector<CellRun>& runs);  // NOLINT(google-explicit-constructor): rows in tests read naturally
  RowCells(std::initializer_list<CellRun> runs) : RowCells(std::vector<CellRun>(runs)) {}
  RowCells(const RowCells& o);
  // Moves, and dropping a row, are inline: rows move by the million on the way to a patch.
  RowCells(RowCells&& o) noexcept : size_(o.size_), runs_(o.runs_), cells_(o.cells_), wire_(o.wire_) { take_bytes(o); }
  RowCells& operator=(const RowCells& o);
  RowCells& operator=(RowCells&& o) noexcept {
    if (this != &o) {
      release();
      size_ = o.size_;
      runs_ = o.runs_;
      cells_ = o.cells_;
      wire_ = o.wire_;
      take_bytes(o);
    }
    return *this;
  }
  ~RowCells() { release(); }

  // One run of attribute 0 holding these ASCII characters (below 0x80), the trailing blanks
  // left out: what RowCellsBuilder makes of them added one by one with add_ascii(0, c), built
  // in one step (the usual line of output).
  static RowCells ascii(std::string_view text);

  bool empty() const { return runs_ == 0; }
  uint32_t run_count() const { return runs_; }
  uint32_t cell_count() const { return cells_; }
  // Encoded length of the runs as a MessagePack list.
  uint64_t wire_len() const { return wire_; }
  // The runs as records (tests, rare paths).
  std::vector<CellRun> unpack() const;
  // The packed bytes, and whether two rows share them (then they are equal without a look).
  std::string_view packed() const { return {reinterpret_cast<const char*>(data()), size_}; }
  bool shares_with(const RowCells& o) const { return size_ > kInline && heap_ == o.heap_; }

  // Appends the row to a byte store (the length of its packed bytes, then the bytes), and
  // reads one back from where `p` points, moving `p` past it: rows kept by the thousand without
  // an object each. peek gives the packed bytes in place (equal rows have equal bytes).
  void store(std::vector<uint8_t>& out) const;
  static RowCells load(const uint8_t*& p);
  static std::string_view peek(const uint8_t*& p);

  class RunIterator;
  RunIterator begin() const;
  RunIterator end() const;

  friend bool operator==(const RowCells& a, const RowCells& b);

 private:
  friend class RowCellsBuilder;
  // Rows up to this many packed bytes (a short line) live inside the object.
  static constexpr size_t kInline = 16;
  struct Block {
    std::atomic<uint32_t> refs;
    uint8_t bytes[1];
  };
  const uint8_t* data() const { return size_ > kInline ? heap_->bytes : inline_; }
  void assign(const uint8_t* bytes, uint32_t size);
  void release() {
    if (size_ > kInline) drop_block();
    size_ = 0;
  }
  void drop_block();
  // The bytes of `o` (whose counts this row has taken) become this row's; `o` is left empty.
  void take_bytes(RowCells& o) {
    if (size_ > kInline) {
      heap_ = o.heap_;
    } else {
      std::memcpy(inline_, o.inline_, kInline);
    }
    o.size_ = 0;
    o.runs_ = 0;
    o.cells_ = 0;
    o.wire_ = 1;
  }

  union {
    uint8_t inline_[kInline];
    Block* heap_;
  };
  uint32_t size_ = 0;
  uint32_t runs_ = 0;
  uint32_t cells_ = 0;
  uint32_t wire_ = 1;  // the empty list
};

class RowCells::RunIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = RunView;
  using difference_type = std::ptrdiff_t;
  using pointer = const RunView*;
  using reference = const RunView&;
  RunIterator() = default;
  RunIterator(const uint8_t* p, uint32_t left) : left_(left) { load(p); }
  const RunView& operator*() const { return run_; }
  const RunView* operator->() const { return &run_; }
  RunIterator& operator++();
  bool operator==(const RunIterator& o) const { return left_ == o.left_; }

 private:
  void load(const uint8_t* p);
  RunView run_;
  uint32_t left_ = 0;
};

// The runs as the MessagePack list of CellRun maps, in one bulk write of wire_len() bytes.
void write_row_cells(Writer& w, const RowCells& cells);
// A whole TerminalRow map ({"line_id", "wrapped", "cells"}) in one bulk write, and its length.
void write_row(Writer& w, uint64_t line_id, bool wrapped, const RowCells& cells);
// The same map at p (room for row_wire_len bytes); returns the end. Lists of rows are written
// with one extend for all of them.
uint8_t* put_row(uint8_t* p, uint64_t line_id, bool wrapped, const RowCells& cells);
// A list's header at p (n below 2^32); returns the end.
uint8_t* put_array_header(uint8_t* p, uint64_t n);
// Inline: every scrolled row is measured several times on its way (sums, transcript, frame).
inline uint64_t row_wire_len(uint64_t line_id, const RowCells& cells) {
  // {"line_id": id, "wrapped": bool, "cells": runs}: map header, three keys and the flag.
  constexpr uint64_t kFixed = 1 + 8 + 8 + 1 + 6;
  return kFixed + uint_len(line_id) + cells.wire_len();
}

// The row of ASCII `text` (each byte below 0x80, no trailing blank) exactly as
// row_wire_len and put_row give it for RowCells::ascii(text), without building that: the
// sending side's plain scrolled lines; ..._but_id leaves out the id's own length.
inline uint64_t ascii_row_wire_len_but_id(size_t n) {
  constexpr uint64_t kFixed = 1 + 8 + 8 + 1 + 6;
  // One run: {"attr_id": 0, "cells": [...]} is 16 bytes and the list's header.
  return kFixed + (n == 0 ? 1 : 1 + 16 + array_header_len(n) + n * kAsciiCellWireLen);
}
inline uint64_t ascii_row_wire_len(uint64_t line_id, size_t n) {
  return uint_len(line_id) + ascii_row_wire_len_but_id(n);
}
uint8_t* put_ascii_row(uint8_t* p, uint64_t line_id, bool wrapped, std::string_view text);

// Rows kept packed one after another, each as a record: its line id's step from the row
// before (zigzag LEB128), its wrap flag (one byte) and its RowCells bytes (LEB128 length, then
// the bytes, as RowCells::store writes them). A record takes at most kPackedRecordHead bytes
// besides the cells' bytes.
inline constexpr size_t kPackedRecordHead = 10 + 1 + 5;
// A record's id step: the zigzag difference to the row before, LEB128 (at most 10 bytes).
uint8_t* put_id_step(uint8_t* p, uint64_t prev_id, uint64_t line_id);
uint8_t* put_packed_record(uint8_t* p, uint64_t prev_id, uint64_t line_id, bool wrapped, std::string_view packed);
// The record of RowCells::ascii(text) for ASCII `text` without trailing blanks (room for
// kPackedRecordHead + 4 + text.size()).
uint8_t* put_ascii_record_any(uint8_t* p, uint64_t prev_id, uint64_t line_id, bool wrapped, std::string_view text);
// Inline for the usual record of a flood (the next id, a short line): one per scrolled line.
inline uint8_t* put_ascii_record(uint8_t* p, uint64_t prev_id, uint64_t line_id, bool wrapped, std::string_view text) {
  const uint64_t step = line_id - prev_id;
  const size_t n = text.size();
  if (step >= 64 || n == 0 || n >= 126) return put_ascii_record_any(p, prev_id, line_id, wrapped, text);
  // A step below 64 is one zigzag byte; the cells' length, attribute 0 and the count one each.
  p[0] = static_cast<uint8_t>(step << 1);
  p[1] = wrapped ? 1 : 0;
  p[2] = static_cast<uint8_t>(n + 2);
  p[3] = 0;
  p[4] = static_cast<uint8_t>(n);
  qv::copy_bytes(p + 5, text.data(), n);
  return p + 5 + n;
}
// `count` records as TerminalRow maps, one after another at p, the first record's id step
// from `prev_id`; returns the end.
uint8_t* put_packed_rows(uint8_t* p, std::span<const uint8_t> records, uint64_t count, uint64_t prev_id);

// Builds packed rows. Reused from row to row, so building allocates only the row's own
// storage (and nothing for a row that turns out the same as one already held).
class RowCellsBuilder {
 public:
  void clear();

  // Runs exactly as given: begin, cells, end with the run's attribute id.
  void begin_run();
  void add_cell(std::string_view text, uint8_t width);
  void end_run(uint32_t attr_id);

  // The screen's way: cells left to right, each joining the open run when the attribute id is
  // the same; blank cells of the default attribute at the end of the row are left out.
  void add(uint32_t attr_id, std::string_view text, uint8_t width) {
    if (open_ && attr_ != attr_id) close_open();
    if (!open_) {
      open_ = true;
      attr_ = attr_id;
    }
    add_cell(text, width);
    if (attr_id == 0 && width == 1 && text.size() == 1 && text[0] == ' ') {
      ++blank_tail_;
    } else {
      blank_tail_ = 0;
    }
  }
  void add_ascii(uint32_t attr_id, char c) {
    if (open_ && attr_ != attr_id) close_open();
    if (!open_) {
      open_ = true;
      attr_ = attr_id;
    }
    cur_.push_back(static_cast<uint8_t>(c));
    ++cur_cells_;
    cur_wire_ += kAsciiCellWireLen;
    blank_tail_ = (attr_id == 0 && c == ' ') ? blank_tail_ + 1 : 0;
  }

  // add_ascii for each character of `text` (all below 0x80), in one step.
  void add_ascii_text(uint32_t attr_id, std::string_view text) {
    if (text.empty()) return;
    if (open_ && attr_ != attr_id) close_open();
    if (!open_) {
      open_ = true;
      attr_ = attr_id;
    }
    // As bytes: from chars the insert would copy one at a time.
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    cur_.insert(cur_.end(), t, t + text.size());
    const auto n = static_cast<uint32_t>(text.size());
    cur_cells_ += n;
    cur_wire_ += uint64_t{n} * kAsciiCellWireLen;
    if (attr_id != 0) {
      blank_tail_ = 0;
      return;
    }
    uint32_t spaces = 0;
    while (spaces < n && text[n - 1 - spaces] == ' ') ++spaces;
    blank_tail_ = spaces == n ? blank_tail_ + n : spaces;
  }

  // Closes the row (dropping trailing default blanks of the open run) for the reads below.
  void finish();
  bool same_as(const RowCells& cells) const;
  RowCells build() const;

 private:
  void close_open();
  void flush_run(uint32_t attr_id);

  std::vector<uint8_t> out_;  // closed runs
  std::vector<uint8_t> cur_;  // cells of the open run
  uint64_t wire_ = 0;         // closed runs, without the list header
  uint64_t cur_wire_ = 0;
  uint32_t runs_ = 0;
  uint32_t cells_ = 0;
  uint32_t cur_cells_ = 0;
  uint32_t blank_tail_ = 0;
  uint32_t attr_ = 0;
  bool open_ = false;
};

}  // namespace qv::proto
