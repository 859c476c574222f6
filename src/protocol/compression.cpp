/*
 * Frames payloads with a one-byte tag and takes the framing off again. libdeflate compresses a
 * payload in one call, while zlib inflates in small steps so that the size cap is checked as the
 * output grows. A payload that would not get shorter is stored, so framing adds at most one byte.
 */
#include "protocol/compression.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/byte_buffer.hpp"

namespace qv::proto {

namespace {

std::vector<uint8_t> stored(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Inflater {
  z_stream s{};
  bool ok = false;
  // Negative window bits select raw DEFLATE, with no zlib header or checksum; 15 is the largest
  // window, 32 KiB.
  Inflater() { ok = inflateInit2(&s, -15) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&s);
  }
};

}  // namespace

struct PayloadCompressor::State {
  libdeflate_compressor* c = nullptr;
  ByteBuffer out;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { libdeflate_free_compressor(c); }
};

PayloadCompressor::PayloadCompressor() = default;
PayloadCompressor::~PayloadCompressor() = default;
PayloadCompressor::PayloadCompressor(PayloadCompressor&&) noexcept = default;
PayloadCompressor& PayloadCompressor::operator=(PayloadCompressor&&) noexcept = default;

std::optional<std::span<const uint8_t>> PayloadCompressor::deflate_stream(std::span<const uint8_t> payload) {
  if (payload.size() < kCompressThreshold) return std::nullopt;
  if (!state_) state_ = std::make_unique<State>();
  State& st = *state_;
  if (st.c == nullptr) {
    st.c = libdeflate_alloc_compressor(kCompressLevel);
    // c stays null after a failed allocation, so this payload is stored and the next one tries
    // again.
    if (st.c == nullptr) return std::nullopt;
  }
  // libdeflate turns down a stream that would end in the last few bytes of its room, so a room
  // of one byte less than the input would store some payloads whose stream is shorter: it gets
  // its bound, which always fits, and the length is checked here.
  const size_t room = libdeflate_deflate_compress_bound(st.c, payload.size());
  size_for_overwrite(st.out, room, kKeptCompressRoom);
  const size_t n = libdeflate_deflate_compress(st.c, payload.data(), payload.size(), st.out.data(), room);
  if (n == 0 || n >= payload.size()) return std::nullopt;  // failure, or not shorter
  return std::span<const uint8_t>(st.out.data(), n);
}

std::vector<uint8_t> compress_payload(std::span<const uint8_t> payload, bool enabled) {
  if (!enabled) return stored(payload);
  PayloadCompressor c;
  auto stream = c.deflate_stream(payload);
  if (!stream) return stored(payload);
  // The stream is a view into c's buffer, so it is copied out before c goes.
  std::vector<uint8_t> out;
  out.reserve(1 + stream->size());
  out.push_back(0x01);
  out.insert(out.end(), stream->begin(), stream->end());
  return out;
}

Result<Payload> decompress_payload(std::span<const uint8_t> payload) {
  if (payload.empty()) return Payload(payload);
  if (payload[0] == 0x00) return Payload(payload.subspan(1));
  // With any other first byte the payload is unframed, and that byte belongs to its content.
  if (payload[0] != 0x01) return Payload(payload);

  auto input = payload.subspan(1);
  Inflater inf;
  if (!inf.ok) return fail("invalid DEFLATE payload: decoder could not start");
  std::vector<uint8_t> out;
  out.reserve(std::min(input.size(), kMaxDecompressedPayload));
  uint8_t window[kInflateStep];
  size_t consumed = 0;
  for (;;) {
    size_t unread = input.size() - consumed;
    inf.s.next_in = const_cast<Bytef*>(input.data() + consumed);
    inf.s.avail_in = static_cast<uInt>(std::min<size_t>(unread, 0xffffffffu));
    inf.s.next_out = window;
    inf.s.avail_out = sizeof window;
    // Z_FINISH tells zlib that no more input will come; output it still holds keeps arriving, one
    // window a round.
    int rc = inflate(&inf.s, unread == 0 ? Z_FINISH : Z_NO_FLUSH);
    size_t used = unread - inf.s.avail_in;
    size_t produced = sizeof window - inf.s.avail_out;
    if (rc == Z_NEED_DICT) return fail("invalid DEFLATE payload: stream needs a preset dictionary");
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      return fail(std::string("invalid DEFLATE payload: ") + (inf.s.msg ? inf.s.msg : "corrupt stream"));
    }
    // Checked before the append, so out never holds more than the cap: exactly 16777216 bytes
    // pass, one more fails.
    if (out.size() + produced > kMaxDecompressedPayload) {
      return fail("decompressed payload exceeds maximum allowed size");
    }
    out.insert(out.end(), window, window + produced);
    consumed += used;
    if (rc == Z_STREAM_END) {
      if (consumed == input.size()) return Payload(std::move(out));
      return fail("trailing bytes after DEFLATE stream");
    }
    // Z_BUF_ERROR is not fatal above, since it may only mean a full window. A round that neither
    // reads nor writes shows that the stream stopped before its end, and keeps the loop from
    // running forever.
    if (used == 0 && produced == 0) return fail("truncated DEFLATE stream");
  }
}

}  // namespace qv::proto
