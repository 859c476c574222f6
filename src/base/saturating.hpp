#pragma once
// Size arithmetic where 2^64-1 means "cannot be made": it absorbs every further step.
#include <cstdint>
#include <limits>

namespace qv {

inline constexpr uint64_t kLenFailure = std::numeric_limits<uint64_t>::max();

constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? kLenFailure : r;
}
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kLenFailure / b ? kLenFailure : a * b;
}

}  // namespace qv
