#pragma once
// Helpers for byte-exact codec tests: hex literals with spaces, and msgpack snippets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "base/result.hpp"
#include "protocol/test_bytes.hpp"

namespace qv::proto::testing {

// "81 a4 70 69" -> bytes; spaces ignored.
inline std::vector<uint8_t> hx(std::string_view text) { return qv::testing::hex(text); }

// "81 a4 70 69": bytes apart, to read failures easily.
inline std::string to_hex(const std::vector<uint8_t>& b) { return qv::testing::to_hex(b, " "); }

// A msgpack string value: header and bytes.
inline std::vector<uint8_t> ms(std::string_view s) {
  std::vector<uint8_t> out;
  if (s.size() < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 + s.size()));
  } else {
    out.push_back(0xd9);
    out.push_back(static_cast<uint8_t>(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Concatenation of byte pieces.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of an encode that must succeed; a failure fails the test and gives no bytes.
inline std::vector<uint8_t> ok_bytes(const Result<std::vector<uint8_t>>& r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

template <class T>
std::string error_text(const Result<T, DecodeError>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

}  // namespace qv::proto::testing
