/*
 * Checks the MessagePack writer against literal bytes and compares its three sinks with each
 * other: a growing vector, a counter that only adds up lengths, and a buffer of fixed size. The
 * same operations are replayed on different sinks, so a length predicted by the counter must equal
 * what the vector receives, and a buffer of exactly that size must be filled without failure. The
 * rest covers lengths that do not fit a 32-bit header and a counter that stops at its failure
 * value instead of wrapping.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "protocol/msgpack_writer.hpp"
#include "protocol/test_bytes.hpp"

using qv::proto::EncodedLenCounter;
using qv::proto::Writer;
using qv::testing::hex;
using qv::testing::to_hex;

namespace msgpack_writer_test {

std::string written(const std::function<void(Writer&)>& f) {
  std::vector<uint8_t> out;
  Writer w(out);
  f(w);
  return to_hex(out);
}

TEST(MsgpackWriter, SmallestIntegerForms) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "cc80"},
               {255, "ccff"},
               {256, "cd0100"},
               {65535, "cdffff"},
               {65536, "ce00010000"},
               {4294967295ULL, "ceffffffff"},
               {4294967296ULL, "cf0000000100000000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { w.uint(c.v); }), c.hex) << c.v;
    EXPECT_EQ(qv::proto::uint_len(c.v), std::string(c.hex).size() / 2) << c.v;
  }
  // Non-negative values passed to sint take the unsigned forms: 200 becomes cc c8, not a signed
  // 16-bit value. Each negative row sits on a boundary, such as -32 in one byte against -33 in
  // two.
  struct SCase {
    int64_t v;
    const char* hex;
  } scases[] = {{-1, "ff"},       {-32, "e0"},        {-33, "d0df"},          {-128, "d080"},
                {-129, "d1ff7f"}, {-32768, "d18000"}, {-32769, "d2ffff7fff"}, {100, "64"},
                {200, "ccc8"}};
  for (const auto& c : scases) {
    EXPECT_EQ(written([&](Writer& w) { w.sint(c.v); }), c.hex) << c.v;
    EXPECT_EQ(qv::proto::sint_len(c.v), std::string(c.hex).size() / 2) << c.v;
  }
}

TEST(MsgpackWriter, StringBinAndContainerHeaders) {
  // Returns only the header, by cutting the n payload bytes off the end, and on the way checks
  // that str_len(n) counts header and payload together. For n = 32 the output is 34 bytes and the
  // header left is d920.
  auto str_head = [](size_t n) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.str(std::string(n, 'x'));
    EXPECT_EQ(out.size(), qv::proto::str_len(n));
    out.resize(out.size() - n);
    return to_hex(out);
  };
  EXPECT_EQ(str_head(0), "a0");
  EXPECT_EQ(str_head(31), "bf");
  EXPECT_EQ(str_head(32), "d920");
  EXPECT_EQ(str_head(255), "d9ff");
  EXPECT_EQ(str_head(256), "da0100");
  EXPECT_EQ(str_head(65536), "db00010000");

  // Empty bytes are written as an empty array (90) instead of an empty bin (c400); bin headers
  // start with the first byte of content.
  EXPECT_EQ(written([](Writer& w) { w.bytes({}); }), "90");
  EXPECT_EQ(written([](Writer& w) { w.bytes(hex("05")); }), "c40105");
  std::vector<uint8_t> big(256, 7);
  EXPECT_EQ(written([&](Writer& w) { w.bytes(big); }).substr(0, 6), "c50100");

  EXPECT_EQ(written([](Writer& w) { w.array_header(15); }), "9f");
  EXPECT_EQ(written([](Writer& w) { w.array_header(16); }), "dc0010");
  EXPECT_EQ(written([](Writer& w) { w.array_header(65536); }), "dd00010000");
  EXPECT_EQ(written([](Writer& w) { w.map_header(2); }), "82");
  EXPECT_EQ(written([](Writer& w) { w.map_header(65535); }), "deffff");
  EXPECT_EQ(written([](Writer& w) { w.map_header(65536); }), "df00010000");
  EXPECT_EQ(written([](Writer& w) {
              w.boolean(false);
              w.boolean(true);
              w.nil();
            }),
            "c2c3c0");
  EXPECT_EQ(written([](Writer& w) { w.str("ping"); }), "a470696e67");
  EXPECT_EQ(written([](Writer& w) { w.variant_head("data"); }), "81a464617461");
}

TEST(MsgpackWriter, FixedArraysAreIntegerArrays) {
  std::vector<uint8_t> nonce(12, 0x80);
  auto h = written([&](Writer& w) { w.fixed_bytes(nonce); });
  std::string expected = "9c";
  for (int i = 0; i < 12; ++i) expected += "cc80";
  EXPECT_EQ(h, expected);
  EXPECT_EQ(h.size() / 2, 25u);

  std::vector<uint8_t> key(32, 0);
  h = written([&](Writer& w) { w.fixed_bytes(key); });
  EXPECT_EQ(h, "dc0020" + std::string(64, '0'));
  EXPECT_EQ(h.size() / 2, 35u);

  // Bytes on both sides of 0x80, longer than a key.
  std::vector<uint8_t> mixed;
  // 0x28 is 40, the element count: twenty pairs of 7f, which takes one byte, and 80, which needs
  // the prefix cc.
  expected = "dc0028";
  for (int i = 0; i < 20; ++i) {
    mixed.insert(mixed.end(), {0x7f, 0x80});
    expected += "7fcc80";
  }
  EXPECT_EQ(written([&](Writer& w) { w.fixed_bytes(mixed); }), expected);
}

// Random sequences of every writer operation: the counter, from any starting value, adds
// exactly the written length.
TEST(MsgpackWriter, CounterEqualsWrittenLength) {
  // The fixed seed replays the same sequence on each run, so the round and operation printed on a
  // failure can be reached again.
  std::mt19937_64 rng(20261214);
  // Half of the draws come from the lengths where a header changes form, which uniform draws up to
  // 70000 would rarely hit. The result stays within 0 to max.
  auto pick_len = [&](uint64_t max) {
    static const uint64_t edges[] = {0, 1, 15, 16, 31, 32, 255, 256, 65535, 65536};
    if (rng() % 2) return edges[rng() % std::size(edges)] % (max + 1);
    return rng() % (max + 1);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> out;
    uint64_t start = rng() % 3 == 0 ? 19 : rng() % 1000;
    EncodedLenCounter counter{start};
    Writer a(out);
    Writer b(counter);
    int ops = static_cast<int>(rng() % 40) + 1;
    for (int i = 0; i < ops; ++i) {
      // Shifting a 64-bit draw by 0 to 63 spreads the values over the different encoded widths;
      // without it nearly all would need nine bytes. The signed shift keeps the sign, so small
      // negatives occur too.
      uint64_t shift = rng() % 64;
      uint64_t u = rng() >> shift;
      int64_t s = static_cast<int64_t>(rng()) >> shift;
      std::string text(pick_len(70000), 'q');
      std::vector<uint8_t> blob(pick_len(70000), 0x9a);
      std::vector<uint8_t> fixed(rng() % 2 ? 12 : 32);
      for (auto& x : fixed) x = static_cast<uint8_t>(rng());
      uint64_t n = pick_len(100000);
      // The operation and its arguments are drawn once, before the inner loop, so that both
      // writers get identical calls. Drawing inside the loop would let the two sinks drift apart.
      const uint64_t op = rng() % 9;
      for (Writer* w : {&a, &b}) {
        switch (op) {
          case 0: w->uint(u); break;
          case 1: w->sint(s); break;
          case 2: w->str(text); break;
          case 3: w->bytes(blob); break;
          case 4: w->fixed_bytes(fixed); break;
          case 5: w->array_header(n); break;
          case 6: w->map_header(n); break;
          // The name is capped at 40 bytes, which still crosses from the one-byte string header
          // (up to 31) to the two-byte one.
          case 7: w->variant_head(text.substr(0, 40)); break;
          default: w->boolean(u & 1); break;
        }
      }
      ASSERT_EQ(out.size() + start, counter.count) << "round " << round << " op " << i;
    }
  }
}

// The fixed-buffer sink writes what the vector sink writes, into a buffer sized beforehand; one
// byte short of room fails the writer instead of writing past the end.
TEST(MsgpackWriter, FixedBufferMatchesVectorAndFailsWhenFull) {
  const std::string long_text(300, 'z');
  const std::vector<uint8_t> blob(70000, 0x9a);
  const std::vector<uint8_t> nonce(12, 0x80);
  const std::function<void(Writer&)> ops[] = {
      [](Writer& w) { w.uint(4294967296ULL); },
      [](Writer& w) { w.sint(-129); },
      [](Writer& w) { w.variant_head("terminal_patch_v2"); },
      [&](Writer& w) { w.variant_head(long_text); },
      [&](Writer& w) { w.str(long_text); },
      [&](Writer& w) { w.bytes(blob); },
      [&](Writer& w) { w.fixed_bytes(nonce); },
      [](Writer& w) { w.map_header(65536); },
      [](Writer& w) { w.key("ciphertext"); },
  };
  std::vector<uint8_t> want;
  Writer v(want);
  for (const auto& op : ops) op(v);

  std::vector<uint8_t> buf(want.size(), 0);
  // With parentheses instead of braces this line would declare a function taking a span named buf.
  Writer f{std::span<uint8_t>(buf)};
  for (const auto& op : ops) op(f);
  EXPECT_FALSE(f.failed());
  EXPECT_EQ(f.written(), want.size());
  EXPECT_EQ(to_hex(buf), to_hex(want));

  // The vector is larger than the span given to the writer, so the marker byte 0xee at its end
  // shows a stray write. The operations fit until the last one, whose key needs 11 bytes and finds
  // only 10 left.
  std::vector<uint8_t> small(want.size() + 1, 0xee);
  Writer s{std::span<uint8_t>(small.data(), want.size() - 1)};
  for (const auto& op : ops) op(s);
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(small.back(), 0xee) << "wrote past the end of the buffer";
}

// MessagePack headers hold at most 32-bit lengths: a longer list is an encoding failure, which the
// encode entry points and predictors report instead of writing a wrong header.
TEST(MsgpackWriter, LengthsBeyondThirtyTwoBitsFail) {
  EncodedLenCounter c;
  Writer w(c);
  w.array_header(0xffffffffULL);
  EXPECT_FALSE(w.failed());
  w.map_header(0x100000000ULL);
  EXPECT_TRUE(w.failed());
  // The first writer has already failed, so the array case needs a fresh one to prove anything.
  EncodedLenCounter c2;
  Writer w2(c2);
  w2.array_header(0x100000000ULL);
  EXPECT_TRUE(w2.failed());
}

TEST(MsgpackWriter, CounterSaturates) {
  // Two units below the limit, the seven bytes of a six-letter string would pass it; the count
  // must stop at kLenFailure and stay there for later writes.
  EncodedLenCounter c{qv::kLenFailure - 2};
  Writer w(c);
  w.str("abcdef");
  EXPECT_EQ(c.count, qv::kLenFailure);
  w.uint(1);
  EXPECT_EQ(c.count, qv::kLenFailure);
  EXPECT_EQ(qv::sat_add(qv::kLenFailure, 0), qv::kLenFailure);
  // The true product is 2^66, which plain 64-bit arithmetic would wrap to 0, a length that looks
  // valid.
  EXPECT_EQ(qv::sat_mul(1ULL << 33, 1ULL << 33), qv::kLenFailure);
}

}  // namespace msgpack_writer_test
