#pragma once
// Copies of a few bytes without a library call: keys, short strings and short rows, copied by
// the million, where a call to memcpy costs more than the copy (a plain byte loop is turned
// into one by the compiler).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv {

// n < 32: at most two overlapping fixed-size copies.
inline void copy_short(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Any n: short ones as above, longer ones by memcpy.
inline void copy_bytes(void* dst, const void* src, size_t n) {
  if (n < 32) {
    copy_short(dst, src, n);
  } else {
    std::memcpy(dst, src, n);
  }
}

}  // namespace qv
