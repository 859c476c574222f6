#pragma once
// Optional one-byte payload header: 0x00 stored, 0x01 raw DEFLATE; anything else is unframed.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace qv::proto {

inline constexpr size_t kCompressThreshold = 256;
inline constexpr size_t kMaxDecompressedPayload = 16u << 20;
inline constexpr size_t kInflateStep = 8192;

std::vector<uint8_t> compress_payload(std::span<const uint8_t> payload, bool enabled);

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
