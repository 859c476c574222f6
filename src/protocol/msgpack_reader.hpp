#pragma once
// Pull reader over one in-memory MessagePack value, with the acceptance rules and error texts
// every decoder of the protocol shares. Decoders throw DecodeError inside; entry points turn
// it into a Result.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decode_limits.hpp"

namespace qv::proto {

class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A well-formed value refused for what it would cost (a list over its cap, a message over its
// decoded size): the bytes around it may still be read.
class OverLimitError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// The value kinds a marker byte announces.
enum class Kind : uint8_t { PosInt, NegInt, Nil, Bool, Float, Str, Bin, Array, Map, Ext, Reserved };
Kind kind_of(uint8_t marker);
// "FixPos(5)", "Str8", "Reserved", ...
std::string marker_name(uint8_t marker);

// Error builders with the shared templates.
[[noreturn]] void throw_eof_marker();
[[noreturn]] void throw_eof_data();  // a length or number cut short
[[noreturn]] void throw_eof_body();  // the bytes of a str, bin or ext cut short
[[noreturn]] void throw_wrong_marker(uint8_t marker);
[[noreturn]] void throw_length_mismatch(uint64_t n);
[[noreturn]] void throw_invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void throw_invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void throw_invalid_length(uint64_t n, std::string_view expected);
[[noreturn]] void throw_missing_field(std::string_view name);
[[noreturn]] void throw_duplicate_field(std::string_view name);
[[noreturn]] void throw_unknown_variant(std::string_view name, std::span<const std::string_view> names);
[[noreturn]] void throw_depth_exceeded();
[[noreturn]] void throw_invalid_utf8(std::string_view bytes);
// "invalid length {n}, expected a sequence of at most {max} elements"
[[noreturn]] void throw_list_over_cap(uint64_t n, uint64_t max);
// "decoded message exceeds {budget} bytes"
[[noreturn]] void throw_over_budget(uint64_t budget);

// The "found" parts of invalid-type and invalid-value errors.
std::string found_integer(uint64_t v);
std::string found_integer(int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);
std::string found_bool(bool v);
// "unknown variant" list text: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

// What one value's head says: its kind, and for scalars their value, for the rest their length.
struct Head {
  uint8_t marker = 0;
  Kind kind = Kind::Nil;
  bool is_signed_form = false;  // 0xd0..0xd3 or a negative fixint
  uint64_t u = 0;               // unsigned value, or a str/bin/ext/array/map length
  int64_t i = 0;                // value of a signed form
  double f = 0;
  bool b = false;
};

class Reader {
 public:
  static constexpr uint32_t kDepthBudget = 1024;
  // Lists reserve at most this many bytes of elements before they arrive.
  static constexpr size_t kMaxReserveBytes = 1 << 20;

  // A reader of one message, with a budget of `size_budget` bytes for what it decodes to.
  explicit Reader(std::span<const uint8_t> data, uint32_t depth = kDepthBudget, uint64_t size_budget = kMaxDecodedBytes)
      : data_(data), depth_(depth), own_size_{size_budget, size_budget} {}
  // A reader of bytes that belong to `parent`'s message (held, or re-encoded): it spends the
  // parent's budget.
  Reader(std::span<const uint8_t> data, uint32_t depth, Reader& parent)
      : data_(data), depth_(depth), size_(parent.size_) {}
  // The reader only borrows its input: a temporary would dangle.
  Reader(std::vector<uint8_t>&&, uint32_t = kDepthBudget, uint64_t = kMaxDecodedBytes) = delete;
  Reader(std::vector<uint8_t>&&, uint32_t, Reader&) = delete;
  // Its budget may be its own: a copy would share it by accident.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  std::span<const uint8_t> data() const { return data_; }
  bool at_end() const { return pos_ >= data_.size(); }
  uint32_t depth() const { return depth_; }
  // Set on the reader that stands in for bin data read as a sequence of byte values: there a
  // byte is only ever an integer, never an enum index or an option.
  bool bytes_form() const { return bytes_form_; }
  void mark_bytes_form() { bytes_form_ = true; }

  // The next marker byte, not consumed.
  uint8_t peek() const {
    if (pos_ >= data_.size()) throw_eof_marker();
    return data_[pos_];
  }
  Kind peek_kind() const { return kind_of(peek()); }
  // Consumes the next value's head (marker, and the number or length that follows it). For
  // ext values the type byte is consumed too; the body is left for body().
  Head read_head();
  // Consumes n body bytes of a str, bin or ext.
  std::span<const uint8_t> body(uint64_t n);

  // Typed reads, each with the acceptance rules of its kind of field.
  uint64_t read_uint(uint64_t max, std::string_view type);
  int64_t read_sint(int64_t min, int64_t max, std::string_view type);
  uint8_t read_u8() { return static_cast<uint8_t>(read_uint(0xff, "u8")); }
  uint16_t read_u16() { return static_cast<uint16_t>(read_uint(0xffff, "u16")); }
  uint32_t read_u32() { return static_cast<uint32_t>(read_uint(0xffffffffULL, "u32")); }
  uint64_t read_u64() { return read_uint(~0ULL, "u64"); }
  int16_t read_i16() { return static_cast<int16_t>(read_sint(-32768, 32767, "i16")); }
  int32_t read_i32() { return static_cast<int32_t>(read_sint(-2147483648LL, 2147483647LL, "i32")); }
  bool read_bool();
  std::string read_string();
  // The string's bytes in place; valid UTF-8 (a str, or a bin holding UTF-8).
  std::string_view read_str_view();
  std::vector<uint8_t> read_bytes();
  // A fixed-size byte array (12 or 32 bytes).
  void read_fixed(std::span<uint8_t> out);
  // Consumes a nil and returns true, or leaves any other value and returns false.
  bool take_nil() {
    if (peek() == 0xc0) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Consumes the next value and throws the invalid-type error for it; the found part is
  // described from the value (a str with invalid UTF-8 throws the invalid-UTF-8 error instead).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Describes the next value for an error and consumes it.
  std::string describe_next();

  // Nesting budget: entering an array, map or ext takes one unit.
  void enter() {
    if (depth_ <= 1) throw_depth_exceeded();
    --depth_;
  }
  void leave() { ++depth_; }

  // Skips one well-formed value (within the nesting budget) and returns its bytes.
  std::span<const uint8_t> skip_value();

  // Counts `bytes` of decoded objects against the message's budget; over it, throws
  // OverLimitError and counts nothing.
  void charge(uint64_t bytes) {
    if (bytes > size_->left) throw_over_budget(size_->total);
    size_->left -= bytes;
  }
  // A whole list (bin data read as one): refused over `max` items, else its items' objects
  // charged at once, so nothing of a list that cannot be taken is built.
  void admit_list(uint64_t count, uint64_t max, size_t item_size) {
    if (count > max) throw_list_over_cap(count, max);
    charge(count * item_size);
  }
  // An array's header, as admit_list, returning the items admitted. A header that claims more
  // items than the input has bytes left cannot be complete, and fails where the input ends: its
  // items are admitted one by one as they come (admit_item), up to `max` all the same.
  uint64_t admit_items(uint64_t count, uint64_t max, size_t item_size) {
    if (count > data_.size() - pos_) return 0;
    admit_list(count, max, item_size);
    return count;
  }
  void admit_item(uint64_t i, uint64_t count, uint64_t max, size_t item_size) {
    if (i >= max) throw_list_over_cap(count, max);
    charge(item_size);
  }

  // Where reading stands: a value refused with OverLimitError can be stepped back over (its
  // partial objects are gone by then, so its charges are given back) and skipped.
  struct Mark {
    size_t pos = 0;
    uint32_t depth = 0;
    uint64_t size_left = 0;
  };
  Mark mark() const { return {pos_, depth_, size_->left}; }
  void rewind(const Mark& m) {
    pos_ = m.pos;
    depth_ = m.depth;
    size_->left = m.size_left;
  }

 private:
  uint64_t be(int n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t depth_;
  bool bytes_form_ = false;
  // The decoded-size budget of the message, shared with the readers of its held bytes.
  struct SizeBudget {
    uint64_t total = 0;
    uint64_t left = 0;
  };
  SizeBudget own_size_;
  SizeBudget* size_ = &own_size_;
};

// Elements to reserve for a list whose header claims `declared`.
template <class T>
size_t bounded_reserve(uint64_t declared) {
  size_t cap = Reader::kMaxReserveBytes / (sizeof(T) == 0 ? 1 : sizeof(T));
  return declared < cap ? static_cast<size_t>(declared) : cap;
}

}  // namespace qv::proto
