#include "protocol/row_cells.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/copy_short.hpp"
#include "base/leb128.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

namespace {

// Head byte of a cell that is not a plain ASCII character.
constexpr uint8_t kWideCodeEscape = 3;  // the width follows as a byte
constexpr uint8_t kLenCodeEscape = 31;  // the length follows as LEB128

// Decodes the cell at p and returns the byte after it.
const uint8_t* read_cell(const uint8_t* p, CellView* out) {
  uint8_t head = *p++;
  if (head < 0x80) {
    if (out) *out = CellView{std::string_view(reinterpret_cast<const char*>(p - 1), 1), 1};
    return p;
  }
  uint8_t width = static_cast<uint8_t>((head >> 5) & 3);
  if (width == kWideCodeEscape) width = *p++;
  uint64_t len = head & 0x1f;
  if (len == kLenCodeEscape) len = qv::get_leb128(p);
  if (out) *out = CellView{std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len)), width};
  return p + len;
}

// Rows are bounded far below this by every message and screen; a larger one is a fault.
uint32_t checked_u32(uint64_t v) {
  if (v > 0xffffffffULL) throw std::length_error("terminal row too large");
  return static_cast<uint32_t>(v);
}

}  // namespace

uint64_t cell_wire_len(size_t text_len, uint8_t width) {
  // {"text": …, "width": …}: map header, two keys, the string, the number.
  return 1 + str_len(4) + str_len(text_len) + str_len(5) + uint_len(width);
}

uint64_t run_head_wire_len(uint32_t attr_id, uint64_t cell_count) {
  return 1 + str_len(7) + uint_len(attr_id) + str_len(5) + array_header_len(cell_count);
}

static_assert(kAsciiCellWireLen == 1 + 5 + 2 + 6 + 1);

// ---- RowCells ----

RowCells::RowCells(const std::vector<CellRun>& runs) {
  RowCellsBuilder b;
  for (const CellRun& run : runs) {
    b.begin_run();
    for (const TerminalCell& c : run.cells) b.add_cell(c.text, c.width);
    b.end_run(run.attr_id);
  }
  b.finish();
  *this = b.build();
}

RowCells::RowCells(const RowCells& o) : size_(o.size_), runs_(o.runs_), cells_(o.cells_), wire_(o.wire_) {
  if (size_ > kInline) {
    heap_ = o.heap_;
    heap_->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    std::memcpy(inline_, o.inline_, kInline);
  }
}

RowCells& RowCells::operator=(const RowCells& o) {
  if (this != &o) {
    RowCells copy(o);
    *this = std::move(copy);
  }
  return *this;
}

void RowCells::drop_block() {
  if (heap_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    heap_->~Block();
    ::operator delete(heap_);
  }
}

void RowCells::assign(const uint8_t* bytes, uint32_t size) {
  release();
  if (size > kInline) {
    void* mem = ::operator new(sizeof(Block) + size);
    heap_ = new (mem) Block{{1}, {0}};
    std::memcpy(heap_->bytes, bytes, size);
  } else if (size > 0) {
    std::memcpy(inline_, bytes, size);
  }
  size_ = size;
}

RowCells RowCells::ascii(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  RowCells r;
  if (n == 0) return r;
  uint8_t head[1 + qv::kMaxLeb128Bytes];
  head[0] = 0;  // attr_id
  uint8_t* h = qv::put_leb128(head + 1, n);
  const auto head_len = static_cast<size_t>(h - head);
  const uint32_t size = checked_u32(head_len + n);
  if (size > kInline) {
    void* mem = ::operator new(sizeof(Block) + size);
    r.heap_ = new (mem) Block{{1}, {0}};
    std::memcpy(r.heap_->bytes, head, head_len);
    std::memcpy(r.heap_->bytes + head_len, text.data(), n);
  } else {
    // A short line (the count is one byte): no library copy.
    r.inline_[0] = head[0];
    r.inline_[1] = head[1];
    qv::copy_short(r.inline_ + 2, text.data(), n);
  }
  r.size_ = size;
  r.runs_ = 1;
  r.cells_ = checked_u32(n);
  r.wire_ = checked_u32(array_header_len(1) + run_head_wire_len(0, n) + n * kAsciiCellWireLen);
  return r;
}

bool operator==(const RowCells& a, const RowCells& b) {
  if (a.size_ != b.size_ || a.runs_ != b.runs_ || a.cells_ != b.cells_) return false;
  if (a.shares_with(b)) return true;
  return std::memcmp(a.data(), b.data(), a.size_) == 0;
}

void RowCells::store(std::vector<uint8_t>& out) const {
  qv::append_leb128(out, size_);
  const uint8_t* d = data();
  out.insert(out.end(), d, d + size_);
}

std::string_view RowCells::peek(const uint8_t*& p) {
  const auto size = static_cast<size_t>(qv::get_leb128(p));
  std::string_view packed(reinterpret_cast<const char*>(p), size);
  p += size;
  return packed;
}

RowCells RowCells::load(const uint8_t*& p) {
  const std::string_view packed = peek(p);
  const auto* b = reinterpret_cast<const uint8_t*>(packed.data());
  RowCells r;
  r.assign(b, static_cast<uint32_t>(packed.size()));
  // The counts follow from the bytes.
  uint64_t wire = 0;
  const uint8_t* q = b;
  const uint8_t* end = b + packed.size();
  while (q < end) {
    const auto attr = static_cast<uint32_t>(qv::get_leb128(q));
    const uint64_t n = qv::get_leb128(q);
    wire += run_head_wire_len(attr, n);
    for (uint64_t i = 0; i < n; ++i) {
      CellView c;
      q = read_cell(q, &c);
      wire += cell_wire_len(c.text.size(), c.width);
    }
    ++r.runs_;
    r.cells_ += static_cast<uint32_t>(n);
  }
  r.wire_ = checked_u32(array_header_len(r.runs_) + wire);
  return r;
}

std::vector<CellRun> RowCells::unpack() const {
  std::vector<CellRun> out;
  out.reserve(runs_);
  for (const RunView& run : *this) {
    CellRun& r = out.emplace_back();
    r.attr_id = run.attr_id;
    r.cells.reserve(run.cells.size());
    for (CellView c : run.cells) r.cells.push_back(TerminalCell{std::string(c.text), c.width});
  }
  return out;
}

RowCells::RunIterator RowCells::begin() const { return RunIterator(data(), runs_); }
RowCells::RunIterator RowCells::end() const { return RunIterator(nullptr, 0); }

void RowCells::RunIterator::load(const uint8_t* p) {
  if (left_ == 0) return;
  run_.attr_id = static_cast<uint32_t>(qv::get_leb128(p));
  uint32_t n = static_cast<uint32_t>(qv::get_leb128(p));
  run_.cells = RunCells(p, n);
}

RowCells::RunIterator& RowCells::RunIterator::operator++() {
  const uint8_t* next = run_.cells.end_ptr();
  --left_;
  load(next);
  return *this;
}

CellView RunCells::iterator::operator*() const {
  CellView v;
  read_cell(p_, &v);
  return v;
}

RunCells::iterator& RunCells::iterator::operator++() {
  p_ = *p_ < 0x80 ? p_ + 1 : read_cell(p_, nullptr);
  --left_;
  return *this;
}

const uint8_t* RunCells::end_ptr() const {
  const uint8_t* p = p_;
  for (uint32_t i = 0; i < n_; ++i) p = *p < 0x80 ? p + 1 : read_cell(p, nullptr);
  return p;
}

// ---- encoding ----

namespace {

uint8_t* put_be(uint8_t* p, uint8_t marker, uint64_t v, int n) {
  *p++ = marker;
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

// The writer's forms, item by item.
uint8_t* put_uint(uint8_t* p, uint64_t v) {
  if (v < 128) {
    *p++ = static_cast<uint8_t>(v);
    return p;
  }
  if (v < 256) return put_be(p, 0xcc, v, 1);
  if (v < 65536) return put_be(p, 0xcd, v, 2);
  if (v <= 0xffffffffULL) return put_be(p, 0xce, v, 4);
  return put_be(p, 0xcf, v, 8);
}

}  // namespace

uint8_t* put_array_header(uint8_t* p, uint64_t n) {
  if (n < 16) {
    *p++ = static_cast<uint8_t>(0x90 + n);
    return p;
  }
  return n < 65536 ? put_be(p, 0xdc, n, 2) : put_be(p, 0xdd, n, 4);
}

namespace {

uint8_t* put_str(uint8_t* p, std::string_view s) {
  const uint64_t n = s.size();
  if (n < 32) {
    *p++ = static_cast<uint8_t>(0xa0 + n);
  } else if (n < 256) {
    p = put_be(p, 0xd9, n, 1);
  } else if (n < 65536) {
    p = put_be(p, 0xda, n, 2);
  } else {
    p = put_be(p, 0xdb, n, 4);
  }
  if (n != 0) std::memcpy(p, s.data(), n);
  return p + n;
}

template <size_t N>
uint8_t* put_bytes(uint8_t* p, const uint8_t (&b)[N]) {
  std::memcpy(p, b, N);
  return p + N;
}

// {"attr_id": and "cells": of a run, {"text": and "width": of a cell.
constexpr uint8_t kRunHead[] = {0x82, 0xa7, 'a', 't', 't', 'r', '_', 'i', 'd'};
constexpr uint8_t kCellsKey[] = {0xa5, 'c', 'e', 'l', 'l', 's'};
constexpr uint8_t kCellHead[] = {0x82, 0xa4, 't', 'e', 'x', 't'};
constexpr uint8_t kWidthKey[] = {0xa5, 'w', 'i', 'd', 't', 'h'};
constexpr uint8_t kLineIdKey[] = {0x83, 0xa7, 'l', 'i', 'n', 'e', '_', 'i', 'd'};
constexpr uint8_t kWrappedKey[] = {0xa7, 'w', 'r', 'a', 'p', 'p', 'e', 'd'};

// Everything of a one-run ASCII row from "wrapped" to its cells' list header: "wrapped", the
// flag (patched in), "cells", then from kAsciiRunsAt the runs list so far: [{"attr_id": 0,
// "cells": — copied as one block.
constexpr std::array<uint8_t, 32> ascii_row_middle() {
  std::array<uint8_t, 32> b{};
  size_t i = 0;
  for (uint8_t c : kWrappedKey) b[i++] = c;
  b[i++] = 0xc2;
  for (uint8_t c : kCellsKey) b[i++] = c;
  b[i++] = 0x91;
  for (uint8_t c : kRunHead) b[i++] = c;
  b[i++] = 0x00;
  for (uint8_t c : kCellsKey) b[i++] = c;
  return b;
}
constexpr std::array<uint8_t, 32> kAsciiRowMiddle = ascii_row_middle();
constexpr size_t kAsciiRowFlagAt = sizeof kWrappedKey;
constexpr size_t kAsciiRunsAt = kAsciiRowFlagAt + 1 + sizeof kCellsKey;

// An ASCII cell of width 1 is 15 bytes with the character at offset 7: two overlapping
// eight-byte stores, 82 a4 't' 'e' 'x' 't' a1 C and C a5 'w' 'i' 'd' 't' 'h' 01.
constexpr uint64_t load_le(const uint8_t (&b)[8]) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
constexpr uint8_t kAsciiLo[8] = {0x82, 0xa4, 't', 'e', 'x', 't', 0xa1, 0};
constexpr uint8_t kAsciiHi[8] = {0, 0xa5, 'w', 'i', 'd', 't', 'h', 0x01};
constexpr uint64_t kAsciiLoWord = load_le(kAsciiLo);
constexpr uint64_t kAsciiHiWord = load_le(kAsciiHi);

inline uint8_t* put_ascii_cell(uint8_t* p, uint8_t c) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t a = kAsciiLoWord | (static_cast<uint64_t>(c) << 56);
    const uint64_t b = kAsciiHiWord | c;
    std::memcpy(p, &a, 8);
    std::memcpy(p + 7, &b, 8);
  } else {
    std::memcpy(p, kAsciiLo, 8);
    std::memcpy(p + 8, kAsciiHi + 1, 7);
    p[7] = c;
  }
  return p + kAsciiCellWireLen;
}

// Whether n bytes are all ASCII, eight at a time.
inline bool all_ascii(const uint8_t* b, size_t n) {
  uint64_t high = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, b + k, 8);
    high |= w;
  }
  for (; k < n; ++k) high |= b[k];
  return (high & 0x8080808080808080ULL) == 0;
}

// The number of characters when `size` packed cell bytes at q are one run of the default
// attribute whose cells are all ASCII characters (the usual line of output): 0, the count (one
// byte, 1 to 127) and the characters. Cells of one packed byte each are characters unless one
// is the head of an empty text. -1 for any other cells.
inline int plain_ascii_count(const uint8_t* q, size_t size) {
  if (size < 3 || q[0] != 0 || q[1] == 0 || q[1] >= 0x80 || size != 2u + q[1] || !all_ascii(q + 2, q[1])) return -1;
  return q[1];
}

// The runs list at p of a row of `runs` runs packed in `size` bytes at q; returns the end.
uint8_t* put_cells(uint8_t* p, const uint8_t* q, size_t size, uint32_t runs) {
  if (const int n = plain_ascii_count(q, size); n > 0 && n < 16) {
    std::memcpy(p, kAsciiRowMiddle.data() + kAsciiRunsAt, kAsciiRowMiddle.size() - kAsciiRunsAt);
    p += kAsciiRowMiddle.size() - kAsciiRunsAt;
    *p++ = static_cast<uint8_t>(0x90 + n);
    for (int i = 0; i < n; ++i) p = put_ascii_cell(p, q[2 + i]);
    return p;
  }
  p = put_array_header(p, runs);
  // One pass over the packed bytes (see row_cells.hpp for their form).
  for (uint32_t r = 0; r < runs; ++r) {
    const uint64_t attr_id = qv::get_leb128(q);
    const uint64_t n = qv::get_leb128(q);
    p = put_bytes(p, kRunHead);
    p = put_uint(p, attr_id);
    p = put_bytes(p, kCellsKey);
    p = put_array_header(p, n);
    for (uint64_t i = 0; i < n;) {
      // Eight ASCII cells at a time, the usual case, with one check for all eight (eight more
      // cells are at least eight more bytes).
      if (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if ((w & 0x8080808080808080ULL) == 0) {
          for (int k = 0; k < 8; ++k) p = put_ascii_cell(p, q[k]);
          q += 8;
          i += 8;
          continue;
        }
      }
      ++i;
      if (*q < 0x80) {
        p = put_ascii_cell(p, *q++);
        continue;
      }
      CellView c;
      q = read_cell(q, &c);
      p = put_bytes(p, kCellHead);
      p = put_str(p, c.text);
      p = put_bytes(p, kWidthKey);
      p = put_uint(p, c.width);
    }
  }
  return p;
}

uint8_t* put_cells(uint8_t* p, const RowCells& cells) {
  const auto packed = cells.packed();
  return put_cells(p, reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), cells.run_count());
}

// A TerminalRow map up to its cells' list.
uint8_t* put_row_head(uint8_t* p, uint64_t line_id, bool wrapped) {
  p = put_bytes(p, kLineIdKey);
  p = put_uint(p, line_id);
  p = put_bytes(p, kWrappedKey);
  *p++ = wrapped ? 0xc3 : 0xc2;
  return put_bytes(p, kCellsKey);
}

// The runs in `size` packed bytes at q.
uint32_t count_runs(const uint8_t* q, size_t size) {
  const uint8_t* const end = q + size;
  uint32_t runs = 0;
  while (q < end) {
    qv::get_leb128(q);
    const uint64_t n = qv::get_leb128(q);
    q = RunCells(q, static_cast<uint32_t>(n)).end_ptr();
    ++runs;
  }
  return runs;
}

}  // namespace

static_assert(sizeof kLineIdKey + sizeof kWrappedKey + 1 + sizeof kCellsKey == 1 + 8 + 8 + 1 + 6,
              "row_wire_len's fixed part");

void write_row_cells(Writer& w, const RowCells& cells) {
  if (uint8_t* p = w.extend(cells.wire_len())) put_cells(p, cells);
}

void write_row(Writer& w, uint64_t line_id, bool wrapped, const RowCells& cells) {
  if (uint8_t* p = w.extend(row_wire_len(line_id, cells))) put_row(p, line_id, wrapped, cells);
}

uint8_t* put_row(uint8_t* p, uint64_t line_id, bool wrapped, const RowCells& cells) {
  return put_cells(put_row_head(p, line_id, wrapped), cells);
}

uint8_t* put_ascii_row(uint8_t* p, uint64_t line_id, bool wrapped, std::string_view text) {
  p = put_bytes(p, kLineIdKey);
  if (line_id >= 65536 && line_id <= 0xffffffffULL) {
    // The usual id of a long session's line: 0xce and four bytes.
    *p = 0xce;
    const auto v = static_cast<uint32_t>(line_id);
    p[1] = static_cast<uint8_t>(v >> 24);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 8);
    p[4] = static_cast<uint8_t>(v);
    p += 5;
  } else {
    p = put_uint(p, line_id);
  }
  if (text.empty()) {
    p = put_bytes(p, kWrappedKey);
    *p++ = wrapped ? 0xc3 : 0xc2;
    p = put_bytes(p, kCellsKey);
    *p++ = 0x90;
    return p;
  }
  std::memcpy(p, kAsciiRowMiddle.data(), kAsciiRowMiddle.size());
  if (wrapped) p[kAsciiRowFlagAt] = 0xc3;
  p += kAsciiRowMiddle.size();
  p = put_array_header(p, text.size());
  for (char c : text) p = put_ascii_cell(p, static_cast<uint8_t>(c));
  return p;
}

// ---- packed records ----

uint8_t* put_id_step(uint8_t* p, uint64_t prev_id, uint64_t line_id) {
  return qv::put_leb128(p, qv::zigzag(line_id - prev_id));
}

uint8_t* put_packed_record(uint8_t* p, uint64_t prev_id, uint64_t line_id, bool wrapped, std::string_view packed) {
  p = put_id_step(p, prev_id, line_id);
  *p++ = wrapped ? 1 : 0;
  p = qv::put_leb128(p, packed.size());
  qv::copy_bytes(p, packed.data(), packed.size());
  return p + packed.size();
}

uint8_t* put_ascii_record_any(uint8_t* p, uint64_t prev_id, uint64_t line_id, bool wrapped, std::string_view text) {
  p = put_id_step(p, prev_id, line_id);
  *p++ = wrapped ? 1 : 0;
  if (text.empty()) {
    *p++ = 0;
    return p;
  }
  if (text.size() < 126) {
    // The cells' length, attribute 0 and the count are one byte each.
    p[0] = static_cast<uint8_t>(text.size() + 2);
    p[1] = 0;
    p[2] = static_cast<uint8_t>(text.size());
    qv::copy_bytes(p + 3, text.data(), text.size());
    return p + 3 + text.size();
  }
  // RowCells::ascii's bytes: attribute 0, the cell count, the characters.
  uint8_t head[1 + qv::kMaxLeb128Bytes];
  head[0] = 0;
  uint8_t* h = qv::put_leb128(head + 1, text.size());
  const auto head_len = static_cast<size_t>(h - head);
  p = qv::put_leb128(p, head_len + text.size());
  qv::copy_short(p, head, head_len);
  p += head_len;
  qv::copy_bytes(p, text.data(), text.size());
  return p + text.size();
}

namespace {

// A plain line's row up to its cells' list header, for a line id written as 0xce and four
// bytes: "line_id", the id (patched in at kIdAt), then kAsciiRowMiddle (the flag patched in at
// kFlagAt), and two bytes of room that the list header and the cells write over. Copied as
// three 16-byte blocks.
constexpr size_t kIdAt = sizeof kLineIdKey + 1;
constexpr size_t kFlagAt = kIdAt + 4 + kAsciiRowFlagAt;
constexpr size_t kListAt = kIdAt + 4 + kAsciiRowMiddle.size();
constexpr std::array<uint8_t, 48> ascii_row_head() {
  std::array<uint8_t, 48> b{};
  size_t i = 0;
  for (uint8_t c : kLineIdKey) b[i++] = c;
  b[i] = 0xce;
  i = kIdAt + 4;
  for (uint8_t c : kAsciiRowMiddle) b[i++] = c;
  return b;
}
constexpr std::array<uint8_t, 48> kAsciiRowHead = ascii_row_head();
static_assert(kListAt == 46 && kAsciiRowHead[kFlagAt] == 0xc2);

// The line id a record's id step (its zigzag LEB128 value z) leads to from `id`.
inline uint64_t id_after_step(uint64_t id, uint64_t z) { return id + qv::unzigzag(z); }

// The usual record's row at p, for a line id of 0xce and four bytes.
inline void put_usual_ascii_row(uint8_t* p, uint32_t id, const uint8_t* q, uint8_t n) {
  std::memcpy(p, kAsciiRowHead.data(), kAsciiRowHead.size());
  const uint8_t be[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id)};
  std::memcpy(p + kIdAt, be, 4);
  p[kFlagAt] = static_cast<uint8_t>(0xc2 | (q[1] != 0));
  p += kListAt;
  if (n < 16) {
    *p++ = static_cast<uint8_t>(0x90 + n);
  } else {
    p[0] = 0xdc;
    p[1] = 0;
    p[2] = n;
    p += 3;
  }
  for (size_t k = 0; k < n; ++k) p = put_ascii_cell(p, q[5 + k]);
}

}  // namespace

uint8_t* put_packed_rows(uint8_t* p, std::span<const uint8_t> records, uint64_t count, uint64_t prev_id) {
  const uint8_t* q = records.data();
  uint64_t id = prev_id;
  uint64_t left = count;
  while (left > 0) {
    // Usual records of one length in a row, each id one above the one before (a flood's rows):
    // a one-byte id step and a plain line of 1 to 125 characters, so that the cells' length,
    // attribute 0 and the count are one byte each. The ids' range is checked once, a record's
    // head is read in one load (the wrap flag left out of it), and with the lengths of the
    // record and of its row known beforehand, neither pointer waits for a load.
    if (q[0] == 2 && q[2] >= 3 && q[2] < 0x80 && id >= 65535 && id < 0xffffffffULL) {
      const auto n = static_cast<uint8_t>(q[2] - 2);
      const size_t record_len = 5u + n;
      const size_t row_len = kListAt + (n < 16 ? 1 : 3) + n * kAsciiCellWireLen;
      const uint64_t most = std::min<uint64_t>(left, 0xffffffffULL - id);
      const uint8_t head[4] = {2, 0, static_cast<uint8_t>(n + 2), 0};
      const uint8_t mask[4] = {0xff, 0, 0xff, 0xff};
      uint32_t want = 0;
      uint32_t keep = 0;
      std::memcpy(&want, head, 4);
      std::memcpy(&keep, mask, 4);
      const auto next = static_cast<uint32_t>(id + 1);
      uint64_t k = 0;
      for (; k < most; ++k) {
        uint32_t got = 0;
        std::memcpy(&got, q, 4);
        if ((got & keep) != want || q[4] != n || !all_ascii(q + 5, n)) break;
        put_usual_ascii_row(p, next + static_cast<uint32_t>(k), q, n);
        p += row_len;
        q += record_len;
      }
      left -= k;
      id += k;
      if (k != 0) continue;
    }
    --left;
    id = id_after_step(id, qv::get_leb128(q));
    const bool wrapped = *q++ != 0;
    const uint64_t size = qv::get_leb128(q);
    // An empty row or a plain line straight from its text.
    if (const int n = size == 0 ? 0 : plain_ascii_count(q, size); n >= 0) {
      p = put_ascii_row(p, id, wrapped, {reinterpret_cast<const char*>(q) + 2, static_cast<size_t>(n)});
      q += size;
      continue;
    }
    // Any other row straight from its packed bytes, as put_row writes the RowCells they make,
    // without making one.
    p = put_cells(put_row_head(p, id, wrapped), q, size, count_runs(q, size));
    q += size;
  }
  return p;
}

// ---- RowCellsBuilder ----

void RowCellsBuilder::clear() {
  out_.clear();
  cur_.clear();
  wire_ = 0;
  cur_wire_ = 0;
  runs_ = 0;
  cells_ = 0;
  cur_cells_ = 0;
  blank_tail_ = 0;
  attr_ = 0;
  open_ = false;
}

void RowCellsBuilder::begin_run() {
  cur_.clear();
  cur_cells_ = 0;
  cur_wire_ = 0;
}

void RowCellsBuilder::add_cell(std::string_view text, uint8_t width) {
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() == 1 && t[0] < 0x80 && width == 1) {
    cur_.push_back(t[0]);
    cur_wire_ += kAsciiCellWireLen;
  } else {
    const uint8_t wcode = width < kWideCodeEscape ? width : kWideCodeEscape;
    const uint8_t lcode = text.size() < kLenCodeEscape ? static_cast<uint8_t>(text.size()) : kLenCodeEscape;
    cur_.push_back(static_cast<uint8_t>(0x80 | (wcode << 5) | lcode));
    if (wcode == kWideCodeEscape) cur_.push_back(width);
    if (lcode == kLenCodeEscape) qv::append_leb128(cur_, text.size());
    cur_.insert(cur_.end(), t, t + text.size());
    cur_wire_ += cell_wire_len(text.size(), width);
  }
  ++cur_cells_;
}

void RowCellsBuilder::end_run(uint32_t attr_id) { flush_run(attr_id); }

void RowCellsBuilder::flush_run(uint32_t attr_id) {
  qv::append_leb128(out_, attr_id);
  qv::append_leb128(out_, cur_cells_);
  out_.insert(out_.end(), cur_.begin(), cur_.end());
  wire_ += run_head_wire_len(attr_id, cur_cells_) + cur_wire_;
  cells_ = checked_u32(uint64_t{cells_} + cur_cells_);
  ++runs_;
  cur_.clear();
  cur_cells_ = 0;
  cur_wire_ = 0;
}

void RowCellsBuilder::close_open() {
  flush_run(attr_);
  open_ = false;
  blank_tail_ = 0;
}

void RowCellsBuilder::finish() {
  if (!open_) return;
  // Trailing default blanks are one packed byte each, all in this (default) run.
  cur_.resize(cur_.size() - blank_tail_);
  cur_cells_ -= blank_tail_;
  cur_wire_ -= blank_tail_ * kAsciiCellWireLen;
  if (cur_cells_ > 0) flush_run(attr_);
  open_ = false;
  blank_tail_ = 0;
}

bool RowCellsBuilder::same_as(const RowCells& cells) const {
  return cells.runs_ == runs_ && cells.cells_ == cells_ && cells.size_ == out_.size() &&
         (out_.empty() || std::memcmp(cells.data(), out_.data(), out_.size()) == 0);
}

RowCells RowCellsBuilder::build() const {
  RowCells r;
  r.assign(out_.data(), checked_u32(out_.size()));
  r.runs_ = runs_;
  r.cells_ = cells_;
  r.wire_ = checked_u32(array_header_len(runs_) + wire_);
  return r;
}

}  // namespace qv::proto
