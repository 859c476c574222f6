// An opened payload before it is decoded: the optional one-byte header and raw DEFLATE.
#include <algorithm>

#include "fuzz_check.hpp"
#include "protocol/compression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::proto;
  auto payload = decompress_payload(std::span<const uint8_t>(data, size));
  if (!payload) return 0;
  const auto bytes = payload->bytes();
  QV_FUZZ_CHECK(bytes.size() <= kMaxDecompressedPayload, "decompression stays within its limit");
  // What came out goes back in with a header (stored or compressed) and out again unchanged.
  // (Without a header, bytes starting 0x00 or 0x01 would read as framed: that is the format.)
  std::vector<uint8_t> framed = compress_payload(bytes, true);
  auto again = decompress_payload(framed);
  QV_FUZZ_CHECK(again.ok(), "a framed payload decompresses");
  QV_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), again->bytes().begin(), again->bytes().end()),
                "framing then unframing keeps the bytes");
  return 0;
}
