#pragma once
// Searches over how many items fit in one message or entry, at O(1) per trial.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/msgpack_writer.hpp"

namespace qv::mirror {

// Length of a record holding one list as a function of the list: `base` is the record with
// the list empty, less the empty list's one-byte header.
struct ListSizer {
  uint64_t base = 0;
  uint64_t len(uint64_t n_items, uint64_t items_len) const {
    return qv::sat_add(qv::sat_add(base, proto::array_header_len(n_items)), items_len);
  }
};

// p[i] is the saturated sum of v[0..i).
inline std::vector<uint64_t> prefix_sums(const std::vector<uint64_t>& v) {
  std::vector<uint64_t> p(v.size() + 1, 0);
  for (size_t i = 0; i < v.size(); ++i) p[i + 1] = qv::sat_add(p[i], v[i]);
  return p;
}

// Largest k in [1, n] with fits(k), for a predicate true up to some point; 0 when none.
template <class Fits>
size_t largest_fit(size_t n, Fits fits) {
  size_t lo = 1, hi = n, best = 0;
  while (lo <= hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace qv::mirror
