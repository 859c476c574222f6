/*
 * Encodes integers, lengths and byte sequences in the smallest MessagePack form their value
 * allows. The integer and header paths pick a width and end in be() or byte(), and byte sequences
 * follow their header through raw(). Those sinks decide between vector, fixed buffer and counter,
 * so the width choices here hold for a count as well as for real output.
 */
#include "protocol/msgpack_writer.hpp"

#include <algorithm>

namespace qv::proto {

// Writes the marker and the low n bytes of v, highest first, as one item: v = 300 with n = 2 gives
// 0x01 0x2c after the marker.
void Writer::be(uint8_t marker, uint64_t v, int n) {
  put(static_cast<size_t>(n) + 1, [&](uint8_t* p) {
    p[0] = marker;
    for (int i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  });
}

void Writer::uint_slow(uint64_t v) {
  if (v < 256) {
    be(0xcc, v, 1);
  } else if (v < 65536) {
    be(0xcd, v, 2);
  } else if (v <= 0xffffffffULL) {
    be(0xce, v, 4);
  } else {
    be(0xcf, v, 8);
  }
}

void Writer::sint(int64_t v) {
  if (v >= 0) {
    uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // The low byte of the two's complement value is already the negative fixint: -1 gives 0xff and
    // -32 gives 0xe0.
    byte(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    // The cast keeps the two's complement bits and be() keeps the low ones, so -33 becomes 0xd0
    // 0xdf.
    be(0xd0, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    be(0xd1, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648LL) {
    be(0xd2, static_cast<uint64_t>(v), 4);
  } else {
    be(0xd3, static_cast<uint64_t>(v), 8);
  }
}

// A fix_limit of 0 rules out the one-byte form (bin), and an m8 of 0 the 8-bit length (arrays,
// maps): an array of 20 gets 0xdc 0x00 0x14.
void Writer::length_header(uint64_t n, uint8_t fix_base, uint8_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32) {
  if (n < fix_limit) {
    byte(static_cast<uint8_t>(fix_base + n));
  } else if (m8 != 0 && n < 256) {
    be(m8, n, 1);
  } else if (n < 65536) {
    be(m16, n, 2);
  } else {
    if (n > 0xffffffffULL) failed_ = true;
    be(m32, n, 4);
  }
}

void Writer::bytes(std::span<const uint8_t> b) {
  if (b.empty()) {
    byte(0x90);
    return;
  }
  bin_header(b.size());
  raw(b.data(), b.size());
}

void Writer::fixed_bytes(std::span<const uint8_t> b) {
  array_header(b.size());
  // The count is one byte per item plus one more for each value from 0x80 up, on top of the header
  // already counted.
  if (counting()) {
    uint64_t n = b.size();
    for (uint8_t x : b) n += x >= 0x80;
    counter_->count = sat_add(counter_->count, n);
    return;
  }
  // Each byte is one positive fixint, or 0xcc and the byte from 0x80 up. Keys and nonces are
  // short: their items are staged without a branch per byte and written in one piece.
  constexpr size_t kStaged = 32;  // bytes per piece: a key's worth
  for (size_t at = 0; at < b.size(); at += kStaged) {
    const size_t n = std::min(kStaged, b.size() - at);
    uint8_t tmp[2 * kStaged + 1];
    uint8_t* p = tmp;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = b[at + i];
      const bool wide = x >= 0x80;
      p[0] = wide ? uint8_t{0xcc} : x;
      // Written for narrow values too, which avoids a branch; p then moves by one only, and the
      // next item overwrites it. Bytes 0x05 0x90 become 0x05 0xcc 0x90.
      p[1] = x;
      p += 1 + static_cast<size_t>(wide);
    }
    raw(tmp, static_cast<size_t>(p - tmp));
  }
}

}  // namespace qv::proto
