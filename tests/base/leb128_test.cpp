/*
 * Encodes 64-bit values in groups of seven bits and decodes them again, then checks the zigzag
 * mapping that gives small negative steps small codes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/leb128.hpp"

namespace qv {
namespace leb128_test {

TEST(Leb128, WritesSevenBitsAByteLowFirstAndReadsThemBack) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // 300 is 2 * 128 + 44: the low group 0x2c goes first with the high bit set, 0xac, then 0x02. The
  // maximum needs ten bytes, nine groups for 63 bits and one for the last.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<std::uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t room[kMaxLeb128Bytes + 1] = {};
    std::uint8_t* end = put_leb128(room, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(room, end), c.bytes);
    std::vector<std::uint8_t> appended = {0xee};
    append_leb128(appended, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), c.bytes);
    // The reader moves p itself, which must stop exactly where the writer did.
    const std::uint8_t* p = room;
    EXPECT_EQ(get_leb128(p), c.value);
    EXPECT_EQ(p, end);
  }
}

TEST(Leb128, ZigzagKeepsSmallStepsEitherWaySmall) {
  const std::uint64_t minus_one = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(zigzag(0), 0u);
  EXPECT_EQ(zigzag(minus_one), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  EXPECT_EQ(zigzag(minus_one - 1), 3u);  // -2
  for (std::uint64_t d : {std::uint64_t{0}, std::uint64_t{1}, minus_one, std::uint64_t{1} << 63, minus_one >> 1})
    EXPECT_EQ(unzigzag(zigzag(d)), d);
}

}  // namespace leb128_test
}  // namespace qv
