/*
 * Converts hex text to bytes and back and makes counting byte patterns for tests.
 */
#pragma once
// Hex text for literal-byte tests: both directions, fixed-size arrays and counting patterns.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace qv::testing {

// Takes two digits at a time and drops an odd last one: "abc" gives the single byte ab.
inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Short input leaves zeros at the end; bytes past N are cut.
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view hex) {
  std::array<uint8_t, N> out{};
  auto v = unhex(hex);
  for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
  return out;
}

inline std::string hex(std::span<const uint8_t> bytes) { return to_hex(bytes); }

// Wraps past 255: first = 0xfe with N = 4 gives fe ff 00 01.
template <size_t N>
std::array<uint8_t, N> counting_bytes(uint8_t first) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

}  // namespace qv::testing
