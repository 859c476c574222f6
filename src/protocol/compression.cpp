#include "protocol/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace qv::proto {

namespace {

std::vector<uint8_t> stored(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Deflater {
  z_stream s{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&s);
  }
};

struct Inflater {
  z_stream s{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&s, -15) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&s);
  }
};

}  // namespace

std::vector<uint8_t> compress_payload(std::span<const uint8_t> payload, bool enabled) {
  if (!enabled || payload.size() < kCompressThreshold || payload.size() > 0xffffffffu) return stored(payload);
  Deflater d;
  if (!d.ok) return stored(payload);
  // Only a stream strictly shorter than the input is used, so the output never needs more room.
  std::vector<uint8_t> out(payload.size());
  out[0] = 0x01;
  d.s.next_in = const_cast<Bytef*>(payload.data());
  d.s.avail_in = static_cast<uInt>(payload.size());
  d.s.next_out = out.data() + 1;
  d.s.avail_out = static_cast<uInt>(payload.size() - 1);
  int rc = deflate(&d.s, Z_FINISH);
  if (rc != Z_STREAM_END) return stored(payload);  // failure, or not shorter than the input
  out.resize(1 + d.s.total_out);
  return out;
}

Result<Payload> decompress_payload(std::span<const uint8_t> payload) {
  if (payload.empty()) return Payload(payload);
  if (payload[0] == 0x00) return Payload(payload.subspan(1));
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
    int rc = inflate(&inf.s, unread == 0 ? Z_FINISH : Z_NO_FLUSH);
    size_t used = unread - inf.s.avail_in;
    size_t produced = sizeof window - inf.s.avail_out;
    if (rc == Z_NEED_DICT) return fail("invalid DEFLATE payload: stream needs a preset dictionary");
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      return fail(std::string("invalid DEFLATE payload: ") + (inf.s.msg ? inf.s.msg : "corrupt stream"));
    }
    if (out.size() + produced > kMaxDecompressedPayload) {
      return fail("decompressed payload exceeds maximum allowed size");
    }
    out.insert(out.end(), window, window + produced);
    consumed += used;
    if (rc == Z_STREAM_END) {
      if (consumed == input.size()) return Payload(std::move(out));
      return fail("trailing bytes after DEFLATE stream");
    }
    if (used == 0 && produced == 0) return fail("truncated DEFLATE stream");
  }
}

}  // namespace qv::proto
