#pragma once
// Unsigned LEB128 (seven bits a byte, low bits first, the high bit on every byte but the last)
// and zigzag for signed steps, as the packed row and record forms store their numbers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// Bytes of the longest value: a uint64_t.
inline constexpr std::size_t kMaxLeb128Bytes = 10;

// Writes `v` at p, which has room for kMaxLeb128Bytes, and returns the byte after it.
inline std::uint8_t* put_leb128(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a value and moves p past it. Unchecked: only for bytes this process wrote itself.
inline std::uint64_t get_leb128(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// A wrapping difference as zigzag (small steps either way stay small), and back.
constexpr std::uint64_t zigzag(std::uint64_t delta) {
  return (delta << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(delta) >> 63);
}
constexpr std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (~(z & 1) + 1); }

}  // namespace qv
