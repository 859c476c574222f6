#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <optional>
#include <random>

#include "protocol/compression.hpp"
#include "protocol/test_bytes.hpp"

using namespace qv::proto;
using qv::testing::hex;

namespace compression_test {

// Bytes no compressor can shorten.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> p(n);
  for (auto& x : p) x = static_cast<uint8_t>(rng());
  return p;
}

// A raw DEFLATE stream of the input, made with zlib directly.
std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& in) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&s, in.size()) + 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The app's side: zlib inflating a raw DEFLATE stream whole; nothing when it is not exactly one
// complete stream.
std::optional<std::vector<uint8_t>> zlib_inflate(std::span<const uint8_t> stream) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t window[4096];
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = window;
    s.avail_out = sizeof window;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), window, window + (sizeof window - s.avail_out));
    if (rc == Z_BUF_ERROR && s.avail_out != 0) break;  // input ended before the stream did
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

std::vector<uint8_t> framed(uint8_t head, std::vector<uint8_t> body) {
  body.insert(body.begin(), head);
  return body;
}

std::string decompress_error(const std::vector<uint8_t>& in) {
  auto r = decompress_payload(in);
  return r ? "" : r.error().message();
}

TEST(Compression, CompressFollowsThresholdAndShorterRule) {
  std::vector<uint8_t> b255(255, 0);
  auto c = compress_payload(b255, true);
  ASSERT_EQ(c.size(), 256u);
  EXPECT_EQ(c[0], 0x00);

  std::vector<uint8_t> b256(256, 0);
  c = compress_payload(b256, true);
  EXPECT_EQ(c[0], 0x01);
  EXPECT_LT(c.size(), 20u);

  std::mt19937 rng(7);
  std::vector<uint8_t> noise(1000);
  for (auto& x : noise) x = static_cast<uint8_t>(rng());
  EXPECT_EQ(compress_payload(noise, true), framed(0x00, noise));

  std::vector<uint8_t> big(100000, 'a');
  EXPECT_EQ(compress_payload(big, false), framed(0x00, big));
  EXPECT_EQ(compress_payload({}, true), hex("00"));
}

TEST(Compression, DecompressFramesAndErrors) {
  EXPECT_EQ(decompress_payload({}).value().bytes().size(), 0u);
  EXPECT_EQ(decompress_payload(hex("00")).value().bytes().size(), 0u);
  EXPECT_EQ(decompress_error(hex("01")), "truncated DEFLATE stream");

  // Stored and unframed payloads come back as views of the input.
  for (const char* h : {"81a4", "02ff", "a9"}) {
    auto in = hex(h);
    auto r = decompress_payload(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes().data(), in.data()) << h;
    EXPECT_EQ(r->bytes().size(), in.size()) << h;
  }
  auto stored = hex("0081c0");
  auto rs = decompress_payload(stored);
  EXPECT_EQ(rs->bytes().data(), stored.data() + 1);
  EXPECT_FALSE(rs->is_copy());

  std::vector<uint8_t> msg(5000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 % 13);
  auto stream = raw_deflate(msg);
  auto ok = decompress_payload(framed(0x01, stream));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::vector<uint8_t>(ok->bytes().begin(), ok->bytes().end()), msg);

  auto trailing = framed(0x01, stream);
  trailing.push_back(0);
  EXPECT_EQ(decompress_error(trailing), "trailing bytes after DEFLATE stream");
  auto cut = framed(0x01, stream);
  cut.pop_back();
  EXPECT_EQ(decompress_error(cut), "truncated DEFLATE stream");
  EXPECT_EQ(decompress_error(hex("01ff")).rfind("invalid DEFLATE payload: ", 0), 0u);
}

TEST(Compression, SizeCapIsExactlySixteenMiB) {
  std::vector<uint8_t> zeros(kMaxDecompressedPayload, 0);
  auto exact = decompress_payload(framed(0x01, raw_deflate(zeros)));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->bytes().size(), kMaxDecompressedPayload);

  zeros.push_back(0);
  EXPECT_EQ(decompress_error(framed(0x01, raw_deflate(zeros))), "decompressed payload exceeds maximum allowed size");
}

TEST(Compression, RoundTripsAnyPayload) {
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    size_t n = rng() % 3 == 0 ? rng() % 300 : rng() % 20000;
    std::vector<uint8_t> p(n);
    int alphabet = 1 + static_cast<int>(rng() % 256);
    for (auto& x : p) x = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
    for (bool enabled : {false, true}) {
      auto framed_payload = compress_payload(p, enabled);
      auto back = decompress_payload(framed_payload);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(std::vector<uint8_t>(back->bytes().begin(), back->bytes().end()), p);
    }
  }
}

// One compressor through payloads of every kind, in an order where each could inherit something
// from the one before (a stream cut short, a room larger than the next needs): every stream is the
// one compress_payload frames, and a stored payload gives nothing.
TEST(Compression, KeptCompressorGivesTheOneShotStreams) {
  std::mt19937 rng(5);
  auto noise = [&](size_t n) { return random_bytes(rng, n); };
  auto text = [](size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("line of output\r\n"[i % 16] + (i / 4096) % 3);
    return p;
  };
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"text", text(5000)},
      {"noise, stored", noise(5000)},
      {"text after a cut stream", text(5000)},
      {"under the threshold", text(255)},
      {"at the threshold", std::vector<uint8_t>(256, 0)},
      {"larger than the kept room", text(kKeptCompressRoom + 4097)},
      {"small after a large room", text(300)},
      {"noise after a large room", noise(70000)},
      {"text again", text(70000)},
  };
  PayloadCompressor kept;
  for (const auto& [name, payload] : cases) {
    const auto expected = compress_payload(payload, true);
    auto stream = kept.deflate_stream(payload);
    if (expected[0] == 0x00) {
      EXPECT_FALSE(stream) << name;
      continue;
    }
    ASSERT_TRUE(stream) << name;
    EXPECT_EQ(framed(0x01, std::vector<uint8_t>(stream->begin(), stream->end())), expected) << name;
  }
  PayloadCompressor moved = std::move(kept);
  auto again = moved.deflate_stream(cases[0].second);
  ASSERT_TRUE(again);
  EXPECT_EQ(framed(0x01, std::vector<uint8_t>(again->begin(), again->end())), compress_payload(cases[0].second, true));
}

// Payloads of every sort, one-shot and through one kept compressor: what is sent compressed is
// strictly shorter than the payload and zlib inflates it to the payload; what is stored is the
// payload itself. Short and incompressible payloads are stored.
TEST(Compression, WhatIsSentInflatesWithZlib) {
  std::mt19937 rng(11);
  auto noise = [&](size_t n) { return random_bytes(rng, n); };
  auto text = [](size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("src/main.cpp:12: note\r\n"[i * 7 % 22 + i / 500 % 2]);
    return p;
  };
  auto half_noise = [&](size_t n) {
    auto p = text(n);
    auto tail = noise(n / 2);
    std::copy(tail.begin(), tail.end(), p.begin() + static_cast<ptrdiff_t>(n - n / 2));
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint8_t head;  // what must be sent: 0x00 stored, 0x01 compressed
  };
  const Case cases[] = {
      {"empty", {}, 0x00},
      {"one byte", {0x81}, 0x00},
      {"text under the threshold", text(255), 0x00},
      {"zeros at the threshold", std::vector<uint8_t>(256, 0), 0x01},
      {"text at the threshold", text(256), 0x01},
      {"noise at the threshold", noise(256), 0x00},
      {"text", text(5000), 0x01},
      {"noise", noise(5000), 0x00},
      {"half noise", half_noise(20000), 0x01},
      {"noise of several blocks", noise(300000), 0x00},
      {"text beyond the kept room", text(kKeptCompressRoom + 4097), 0x01},
      {"text after a large room", text(300), 0x01},
  };
  PayloadCompressor kept;
  for (const Case& c : cases) {
    const auto sent = compress_payload(c.payload, true);
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0], c.head) << c.name;
    const auto body = std::span<const uint8_t>(sent).subspan(1);
    if (sent[0] == 0x00) {
      EXPECT_TRUE(std::equal(body.begin(), body.end(), c.payload.begin(), c.payload.end())) << c.name;
    } else {
      EXPECT_LT(body.size(), c.payload.size()) << c.name;
      EXPECT_EQ(zlib_inflate(body), c.payload) << c.name;
    }
    const auto stream = kept.deflate_stream(c.payload);
    EXPECT_EQ(stream.has_value(), c.head == 0x01) << c.name;
    if (stream) {
      EXPECT_LT(stream->size(), c.payload.size()) << c.name;
      EXPECT_EQ(zlib_inflate(*stream), c.payload) << c.name;
    }
  }
}

// A stream only a few bytes shorter than its payload is still sent: the compressor is given the
// room it needs to finish such a stream (libdeflate refuses one that would end within its last
// bytes of room). Payloads of noise and a growing run of zeros cross from stored to compressed;
// the compressor itself, with room to spare, says how long each stream is.
TEST(Compression, StreamShorterByAFewBytesIsSent) {
  std::mt19937 rng(3);
  std::vector<uint8_t> noise(2000);
  for (auto& x : noise) x = static_cast<uint8_t>(rng());
  libdeflate_compressor* oracle = libdeflate_alloc_compressor(kCompressLevel);
  ASSERT_NE(oracle, nullptr);
  std::vector<uint8_t> room(libdeflate_deflate_compress_bound(oracle, noise.size() + 100));
  PayloadCompressor kept;
  int near = 0;
  for (size_t zeros = 0; zeros < 100; ++zeros) {
    std::vector<uint8_t> p = noise;
    p.resize(noise.size() + zeros, 0);
    const size_t len = libdeflate_deflate_compress(oracle, p.data(), p.size(), room.data(), room.size());
    ASSERT_GT(len, 0u);
    const bool shorter = len < p.size();
    if (shorter && p.size() - len <= 16) ++near;
    const auto sent = compress_payload(p, true);
    EXPECT_EQ(sent[0], shorter ? 0x01 : 0x00) << zeros << " zeros, stream of " << len;
    if (shorter) {
      EXPECT_EQ(zlib_inflate(std::span<const uint8_t>(sent).subspan(1)), p) << zeros;
    }
    EXPECT_EQ(kept.deflate_stream(p).has_value(), shorter) << zeros << " zeros, stream of " << len;
  }
  libdeflate_free_compressor(oracle);
  EXPECT_GE(near, 4) << "too few streams just shorter than their payload to test the edge";
}

}  // namespace compression_test
