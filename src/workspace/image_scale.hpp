#pragma once
// Scaling of decoded RGB images for thumbnails: the fit rule and a separable Lanczos-3 filter.
// Pure functions over pixel buffers; safe on any thread.
#include <cstdint>
#include <span>
#include <vector>

namespace qv::workspace {

// Interleaved 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size of `w` x `h` scaled to fit inside `bound` x `bound` with its aspect ratio kept:
// ratio min(bound / w, bound / h) in double, each side rounded half away from zero, at least 1.
// Both sides must be non-zero.
PixelSize fit_within(uint32_t w, uint32_t h, uint32_t bound);

// Resamples `src` (w * h * 3 bytes) to `out_w` x `out_h` with the three-lobe Lanczos filter,
// widened by the reduction factor when shrinking. All four sides must be non-zero.
std::vector<uint8_t> resize_lanczos3(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t out_w,
                                     uint32_t out_h);

}  // namespace qv::workspace
