#pragma once
// The one MessagePack writer. It appends to a byte vector or only counts into an
// EncodedLenCounter; both run the same code, so a count always equals the encoding.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/saturating.hpp"

namespace qv::proto {

struct EncodedLenCounter {
  uint64_t count = 0;
};

// Byte sizes of items, as the writer produces them.
constexpr uint64_t uint_len(uint64_t v) {
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v <= 0xffffffffULL ? 5 : 9;
}
constexpr uint64_t sint_len(int64_t v) {
  if (v >= 0) return uint_len(static_cast<uint64_t>(v));
  return v >= -32 ? 1 : v >= -128 ? 2 : v >= -32768 ? 3 : v >= -2147483648LL ? 5 : 9;
}
constexpr uint64_t str_header_len(uint64_t n) { return n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }
constexpr uint64_t bin_header_len(uint64_t n) { return n < 256 ? 2 : n < 65536 ? 3 : 5; }
constexpr uint64_t array_header_len(uint64_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }
constexpr uint64_t map_header_len(uint64_t n) { return array_header_len(n); }
constexpr uint64_t str_len(uint64_t n) { return sat_add(str_header_len(n), n); }
// A byte vector: the empty array when empty, else bin.
constexpr uint64_t bytes_len(uint64_t n) { return n == 0 ? 1 : sat_add(bin_header_len(n), n); }

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(&out) {}
  explicit Writer(EncodedLenCounter& counter) : counter_(&counter) {}

  bool counting() const { return out_ == nullptr; }
  // Set when a length does not fit MessagePack's 32-bit headers; the encoding is then invalid.
  bool failed() const { return failed_; }

  // Small values and short strings are by far the most common: they stay inline.
  void uint(uint64_t v) {
    if (v < 128) {
      byte(static_cast<uint8_t>(v));
    } else {
      uint_slow(v);
    }
  }
  void sint(int64_t v);
  void boolean(bool v) { byte(v ? 0xc3 : 0xc2); }
  void nil() { byte(0xc0); }
  void str(std::string_view s) {
    if (s.size() < 32) {
      byte(static_cast<uint8_t>(0xa0 + s.size()));
    } else {
      length_header(s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
    }
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // A variable-length byte vector: bin data, or 0x90 when empty.
  void bytes(std::span<const uint8_t> b);
  // A fixed-size byte array (nonce, key): an array of integers.
  void fixed_bytes(std::span<const uint8_t> b);
  void array_header(uint64_t n);
  void map_header(uint64_t n);
  // 0x81 and the wire name: the head of a newtype or struct variant.
  void variant_head(std::string_view name) {
    byte(0x81);
    str(name);
  }
  void key(std::string_view name) { str(name); }

  void raw(const uint8_t* p, size_t n) {
    if (out_) {
      out_->insert(out_->end(), p, p + n);
    } else {
      counter_->count = sat_add(counter_->count, n);
    }
  }
  void byte(uint8_t b) {
    if (out_) {
      out_->push_back(b);
    } else {
      counter_->count = sat_add(counter_->count, 1);
    }
  }

 private:
  void uint_slow(uint64_t v);
  void be(uint8_t marker, uint64_t v, int n);
  void length_header(uint64_t n, uint8_t fix_base, uint8_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32);

  std::vector<uint8_t>* out_ = nullptr;
  EncodedLenCounter* counter_ = nullptr;
  bool failed_ = false;
};

}  // namespace qv::proto
