#pragma once
// Shared by the fuzz targets. A property that fails is a finding like a crash: the message says
// which one, libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#define QV_FUZZ_CHECK(cond, what)                                                                        \
  do {                                                                                                   \
    if (!(cond)) {                                                                                       \
      std::fprintf(stderr, "fuzz property failed: %s [%s] at %s:%d\n", what, #cond, __FILE__, __LINE__); \
      std::abort();                                                                                      \
    }                                                                                                    \
  } while (0)

namespace qv::fuzz {

// A decoder's accepted input, encoded again, must decode, and the second encoding must equal the
// first (encodings are canonical even when the input was not). The predicted length, when the
// codec has one, must be the encoding's length.
template <class Decode, class Encode, class Predict>
void check_round_trip(std::span<const uint8_t> input, Decode decode, Encode encode, Predict predict) {
  auto decoded = decode(input);
  if (!decoded) return;
  auto first = encode(*decoded);
  QV_FUZZ_CHECK(first.ok(), "a decoded value encodes again");
  QV_FUZZ_CHECK(predict(*decoded) == first->size(), "the predicted length is the encoded length");
  auto again = decode(std::span<const uint8_t>(*first));
  QV_FUZZ_CHECK(again.ok(), "an encoding decodes");
  auto second = encode(*again);
  QV_FUZZ_CHECK(second.ok() && *second == *first, "decode then encode reproduces the encoding");
}

}  // namespace qv::fuzz
