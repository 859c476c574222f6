#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "protocol/compression.hpp"
#include "protocol/test_bytes.hpp"

using namespace qv::proto;
using qv::testing::hex;

namespace {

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
  auto noise = [&](size_t n) {
    std::vector<uint8_t> p(n);
    for (auto& x : p) x = static_cast<uint8_t>(rng());
    return p;
  };
  auto text = [](size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("line of output\r\n"[i % 16] + (i / 4096) % 3);
    return p;
  };
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"text", text(5000)},
      {"noise, stored: deflate stops early", noise(5000)},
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

}  // namespace
