#pragma once
// Optional one-byte payload header: 0x00 stored, 0x01 raw DEFLATE; anything else is unframed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace qv::proto {

inline constexpr size_t kCompressThreshold = 256;
// Level 6 of libdeflate's 1 to 12 scale, which follows zlib's; any raw DEFLATE stream inflates
// at the app, and libdeflate makes it in about half zlib's time.
inline constexpr int kCompressLevel = 6;
inline constexpr size_t kMaxDecompressedPayload = 16u << 20;
inline constexpr size_t kInflateStep = 8192;

// Output room a PayloadCompressor keeps between payloads: what the largest payload a relay frame
// carries (1 MiB) needs, the compressor's worst case (about 1 KiB over the input there) and all.
// A larger payload's room is given back at the next smaller one.
inline constexpr size_t kKeptCompressRoom = (1u << 20) + (4u << 10);

std::vector<uint8_t> compress_payload(std::span<const uint8_t> payload, bool enabled);

// One sender's compressor: the stream compress_payload(payload, true) would frame, with the
// compressor and the output room kept from payload to payload. Made anew for each payload
// they cost more than compressing a terminal patch does (the compressor's tables, and an output
// buffer faulted in every time). The compressor is made at the first payload that is
// compressed, so a sender that never compresses holds none.
// Not thread-safe: one caller at a time (a secure session's, under that session's lock).
class PayloadCompressor {
 public:
  PayloadCompressor();
  ~PayloadCompressor();
  PayloadCompressor(PayloadCompressor&&) noexcept;
  PayloadCompressor& operator=(PayloadCompressor&&) noexcept;

  // The raw DEFLATE stream that compress_payload(payload, true) puts after its 0x01, or nothing
  // where it stores the payload (under 256 bytes, not shorter, or a compressor failure). The
  // bytes stay valid until the next call.
  std::optional<std::span<const uint8_t>> deflate_stream(std::span<const uint8_t> payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The payload without its framing: a view into the input for stored and unframed payloads,
// owned bytes for compressed ones.
class Payload {
 public:
  explicit Payload(std::span<const uint8_t> view) : view_(view) {}
  explicit Payload(std::vector<uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  Payload(Payload&& o) noexcept { *this = std::move(o); }
  Payload& operator=(Payload&& o) noexcept {
    bool owned = o.view_.data() == o.owned_.data() && !o.owned_.empty();
    owned_ = std::move(o.owned_);
    view_ = owned ? std::span<const uint8_t>(owned_) : o.view_;
    return *this;
  }
  std::span<const uint8_t> bytes() const { return view_; }
  bool is_copy() const { return !owned_.empty(); }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};

Result<Payload> decompress_payload(std::span<const uint8_t> payload);

}  // namespace qv::proto
