/*
 * Resizes interleaved RGB bytes in two one-dimensional passes and works out the size that fits a
 * square bound. For each axis make_taps precomputes which source indices feed each output index
 * and with what weight. The vertical pass blends whole source rows into a float buffer, and the
 * horizontal pass blends pixels of that buffer and rounds to bytes. Nothing is shared between
 * calls.
 */
#include "workspace/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::workspace {

namespace {

constexpr double kLobes = 3.0;

// The limit at 0 is returned directly, since the formula would divide 0 by 0 and spread NaN
// through the weights.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  if (x <= -kLobes || x >= kLobes) return 0.0;
  return sinc(x) * sinc(x / kLobes);
}

// For every output index along one axis: the first source index, how many follow, and their
// weights (normalised to sum 1), `stride` weights per output index.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;
  size_t stride = 0;
};

// Pixel centres sit at index + 0.5. For 1024 to 512, scale is 2, support 6 and stride 13; output
// 10 has centre 21 and takes sources 15 to 26, while output 0 has centre 1 and its range -5 to 6
// is clipped to 0 to 6.
Taps make_taps(uint32_t in, uint32_t out) {
  const double scale = static_cast<double>(in) / out;  // source pixels per output pixel
  const double filter_scale = std::max(scale, 1.0);    // shrinking widens the filter
  const double support = kLobes * filter_scale;
  Taps t;
  t.stride = static_cast<size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0.0f);
  std::vector<double> w(t.stride);
  for (uint32_t x = 0; x < out; ++x) {
    const double center = (x + 0.5) * scale;
    auto lo = static_cast<int64_t>(std::floor(center - support + 0.5));
    auto hi = static_cast<int64_t>(std::floor(center + support + 0.5));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, in);
    auto n = static_cast<size_t>(std::min<int64_t>(hi - lo, static_cast<int64_t>(t.stride)));
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((static_cast<double>(lo) + k + 0.5 - center) / filter_scale);
      sum += w[k];
    }
    float* dst = &t.weights[x * t.stride];
    // Dividing by the sum of the weights actually kept stops clipped edges from darkening and
    // leaves flat colour unchanged.
    const double norm = sum != 0.0 ? sum : 1.0;
    for (size_t k = 0; k < n; ++k) dst[k] = static_cast<float>(w[k] / norm);
    t.first[x] = static_cast<uint32_t>(lo);
    t.count[x] = static_cast<uint32_t>(n);
  }
  return t;
}

// The filter's negative lobes can push sums below 0 or above 255, so both ends are clamped before
// the cast. The negated test also sends NaN to 0.
uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

// Also enlarges: 100 x 50 in 512 gives 512 x 256. For 2000 x 1 the ratio is 0.256, so the height
// rounds to 0 and is raised to 1.
PixelSize fit_within(uint32_t w, uint32_t h, uint32_t bound) {
  const double ratio = std::min(static_cast<double>(bound) / w, static_cast<double>(bound) / h);
  auto side = [&](uint32_t s) {
    const double scaled = std::round(s * ratio);  // halves away from zero
    return static_cast<uint32_t>(std::max(scaled, 1.0));
  };
  return {side(w), side(h)};
}

std::vector<uint8_t> resize_lanczos3(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t out_w,
                                     uint32_t out_h) {
  const size_t in_row = static_cast<size_t>(w) * 3;
  const size_t out_row = static_cast<size_t>(out_w) * 3;

  // Vertical first, on whole interleaved rows: the inner loop runs along a row whatever the
  // channel, and a block of sums stays in registers while every tap adds to it.
  const Taps vt = make_taps(h, out_h);
  // Kept as unclamped floats so that rounding and clipping happen once, after the second pass.
  std::vector<float> mid(static_cast<size_t>(out_h) * in_row);
  constexpr size_t kBlock = 32;
  for (uint32_t y = 0; y < out_h; ++y) {
    float* dst = &mid[y * in_row];
    const float* wt = &vt.weights[y * vt.stride];
    const uint8_t* rows = &src[vt.first[y] * in_row];
    const uint32_t taps = vt.count[y];
    size_t i = 0;
    for (; i + kBlock <= in_row; i += kBlock) {
      float acc[kBlock] = {};
      for (uint32_t k = 0; k < taps; ++k) {
        const float wk = wt[k];
        const uint8_t* s = rows + k * in_row + i;
        for (size_t j = 0; j < kBlock; ++j) acc[j] += wk * static_cast<float>(s[j]);
      }
      std::copy_n(acc, kBlock, dst + i);
    }
    // The row's values left over from full blocks: a width of 100 gives 300 values, 288 in blocks
    // and 12 here.
    for (; i < in_row; ++i) {
      float acc = 0.0f;
      for (uint32_t k = 0; k < taps; ++k) acc += wt[k] * static_cast<float>(rows[k * in_row + i]);
      dst[i] = acc;
    }
  }

  const Taps ht = make_taps(w, out_w);
  std::vector<uint8_t> out(static_cast<size_t>(out_h) * out_row);
  for (uint32_t y = 0; y < out_h; ++y) {
    const float* row = &mid[y * in_row];
    uint8_t* dst = &out[y * out_row];
    for (uint32_t x = 0; x < out_w; ++x) {
      const float* wt = &ht.weights[x * ht.stride];
      const float* s = row + static_cast<size_t>(ht.first[x]) * 3;
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (uint32_t k = 0; k < ht.count[x]; ++k, s += 3) {
        r += wt[k] * s[0];
        g += wt[k] * s[1];
        b += wt[k] * s[2];
      }
      dst[x * 3 + 0] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace qv::workspace
