#pragma once
// The one MessagePack writer. It appends to a byte vector or only counts into an
// EncodedLenCounter; both run the same code, so a count always equals the encoding.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/copy_short.hpp"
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
  // Writes into a buffer sized beforehand (by a prediction); writing past its end fails the
  // writer instead of growing anything. written() tells how far it got.
  explicit Writer(std::span<uint8_t> buffer)
      : base_(buffer.data()), cur_(buffer.data()), lim_(buffer.data() + buffer.size()), fixed_(true) {}

  bool counting() const { return out_ == nullptr && !fixed_; }
  // Set when a length does not fit MessagePack's 32-bit headers, or the fixed buffer is full;
  // the encoding is then invalid.
  bool failed() const { return failed_; }
  // Bytes written into a fixed buffer.
  size_t written() const { return static_cast<size_t>(cur_ - base_); }

  // Small values and short strings are by far the most common: they stay inline, and each
  // item is written in one step.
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
      put(1 + s.size(), [&](uint8_t* p) {
        p[0] = static_cast<uint8_t>(0xa0 + s.size());
        qv::copy_short(p + 1, s.data(), s.size());
      });
    } else {
      length_header(s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
      raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
  }
  // A variable-length byte vector: bin data, or 0x90 when empty.
  void bytes(std::span<const uint8_t> b);
  // The bin header of n > 0 bytes that follow it.
  void bin_header(uint64_t n) { length_header(n, 0, 0, 0xc4, 0xc5, 0xc6); }
  // A fixed-size byte array (nonce, key): an array of integers.
  void fixed_bytes(std::span<const uint8_t> b);
  void array_header(uint64_t n) {
    if (n < 16) {
      byte(static_cast<uint8_t>(0x90 + n));
    } else {
      length_header(n, 0x90, 16, 0, 0xdc, 0xdd);
    }
  }
  void map_header(uint64_t n) {
    if (n < 16) {
      byte(static_cast<uint8_t>(0x80 + n));
    } else {
      length_header(n, 0x80, 16, 0, 0xde, 0xdf);
    }
  }
  // 0x81 and the wire name: the head of a newtype or struct variant.
  void variant_head(std::string_view name) {
    if (name.size() < 32) {
      put(2 + name.size(), [&](uint8_t* p) {
        p[0] = 0x81;
        p[1] = static_cast<uint8_t>(0xa0 + name.size());
        qv::copy_short(p + 2, name.data(), name.size());
      });
    } else {
      byte(0x81);
      str(name);
    }
  }
  void key(std::string_view name) { str(name); }

  void raw(const uint8_t* p, size_t n) {
    if (fixed_) {
      if (uint8_t* d = take(n); d != nullptr && n != 0) std::memcpy(d, p, n);
    } else if (out_ != nullptr) {
      out_->insert(out_->end(), p, p + n);
    } else {
      counter_->count = sat_add(counter_->count, n);
    }
  }
  void byte(uint8_t b) {
    if (fixed_) {
      if (uint8_t* d = take(1)) *d = b;
    } else if (out_ != nullptr) {
      out_->push_back(b);
    } else {
      counter_->count = sat_add(counter_->count, 1);
    }
  }

  // Room for n bytes that the caller fills in place, the bulk path for an item whose length is
  // known beforehand: in the fixed buffer or at the end of the vector; nullptr when only
  // counting (the n bytes are counted) or when the fixed buffer is full (the writer failed).
  uint8_t* extend(size_t n) {
    if (fixed_) return take(n);
    if (out_ != nullptr) {
      const size_t at = out_->size();
      out_->resize(at + n);
      return out_->data() + at;
    }
    counter_->count = sat_add(counter_->count, n);
    return nullptr;
  }

  // Writes one item of n bytes that `fill` produces at a pointer: straight into a fixed
  // buffer, into the vector grown by n (measured: one resize and a fill beat a push and a
  // range insert, and staging the item for one insert), or only counted.
  template <class Fill>
  void put(size_t n, Fill&& fill) {
    if (fixed_) {
      if (uint8_t* d = take(n)) fill(d);
    } else if (out_ != nullptr) {
      const size_t at = out_->size();
      out_->resize(at + n);
      fill(out_->data() + at);
    } else {
      counter_->count = sat_add(counter_->count, n);
    }
  }

 private:
  // n bytes of the fixed buffer, or nullptr (and the writer failed) when they do not fit.
  uint8_t* take(size_t n) {
    if (n <= static_cast<size_t>(lim_ - cur_)) {
      uint8_t* p = cur_;
      cur_ += n;
      return p;
    }
    failed_ = true;
    cur_ = lim_;
    return nullptr;
  }
  void uint_slow(uint64_t v);
  void be(uint8_t marker, uint64_t v, int n);
  void length_header(uint64_t n, uint8_t fix_base, uint8_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32);

  std::vector<uint8_t>* out_ = nullptr;
  EncodedLenCounter* counter_ = nullptr;
  uint8_t* base_ = nullptr;
  uint8_t* cur_ = nullptr;
  uint8_t* lim_ = nullptr;
  bool fixed_ = false;
  bool failed_ = false;
};

}  // namespace qv::proto
