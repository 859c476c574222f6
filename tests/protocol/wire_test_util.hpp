#pragma once
// Helpers for byte-exact codec tests: hex literals with spaces, and msgpack snippets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/result.hpp"

namespace qv::proto::testing {

// "81 a4 70 69" -> bytes; spaces ignored.
inline std::vector<uint8_t> hx(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  EXPECT_LT(hi, 0) << "odd hex digit count in " << text;
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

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

template <class T>
std::string error_text(const Result<T, DecodeError>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

}  // namespace qv::proto::testing
