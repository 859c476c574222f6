// The thumbnail scaler: the fit rule and the Lanczos-3 filter's character.
#include <gtest/gtest.h>

#include <algorithm>

#include "workspace/image_scale.hpp"

namespace qv::workspace {
namespace image_scale_test {

TEST(ImageScale, FitsInsideTheBoundKeepingTheRatio) {
  struct Case {
    uint32_t w, h;
    PixelSize want;
  } cases[] = {
      {600, 400, {512, 341}},   {400, 600, {341, 512}},
      {4000, 3000, {512, 384}}, {1024, 5, {512, 3}},    // 2.5 rounds away from zero
      {1000, 1, {512, 1}},      {1, 100000, {1, 512}},  // never below 1
      {100, 50, {512, 256}},                            // a header that lied: scaled up
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.w, c.h, 512), c.want) << c.w << "x" << c.h;
}

std::vector<uint8_t> rgb(uint32_t w, uint32_t h, auto f) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px.push_back(f(x, y, c));
  return px;
}

TEST(ImageScale, FlatColourStaysExact) {
  const auto flat = rgb(37, 23, [](uint32_t, uint32_t, int c) { return uint8_t(40 + 70 * c); });
  for (auto [w, h] : {std::pair{11u, 7u}, std::pair{90u, 50u}, std::pair{37u, 1u}}) {
    const auto out = resize_lanczos3(flat, 37, 23, w, h);
    ASSERT_EQ(out.size(), size_t{w} * h * 3);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 40 + 70 * (i % 3)) << w << "x" << h << " at " << i;
  }
}

TEST(ImageScale, LobesRingAtAnEdgeAndWidenWhenShrinking) {
  // A step from 64 to 192, enlarged: a three-lobe filter over- and undershoots beside the edge,
  // which no box or bilinear filter does.
  const auto step = rgb(16, 1, [](uint32_t x, uint32_t, int) { return uint8_t(x < 8 ? 64 : 192); });
  const auto up = resize_lanczos3(step, 16, 1, 64, 1);
  EXPECT_LT(*std::min_element(up.begin(), up.end()), 64);
  EXPECT_GT(*std::max_element(up.begin(), up.end()), 192);
  EXPECT_EQ(up.front(), 64);
  EXPECT_EQ(up.back(), 192);

  // Alternating black and white columns shrunk tenfold: the widened filter averages them to grey;
  // sampling without widening would keep black or white.
  const auto stripes = rgb(1000, 1, [](uint32_t x, uint32_t, int) { return uint8_t(x % 2 ? 255 : 0); });
  const auto down = resize_lanczos3(stripes, 1000, 1, 100, 1);
  for (size_t i = 3; i + 3 < down.size(); ++i) EXPECT_NEAR(down[i], 128, 3) << i;
}

}  // namespace image_scale_test
}  // namespace qv::workspace
