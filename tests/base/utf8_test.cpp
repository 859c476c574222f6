/*
 * Checks that trimming takes whole white space characters off both ends of UTF-8 text, and that
 * appending and popping move by whole characters, even for code points that cannot be encoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace qv {
namespace utf8_test {

TEST(Utf8Text, TrimsTheWhiteSpacePropertyNotJustAscii) {
  EXPECT_EQ(trim_unicode_white_space(" \t\xE3\x80\x80query\xC2\xA0\n"), "query");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_white_space("  "), "");
  EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\xA8x\xC2\x85\xE2\x81\x9F"), "x");  // U+2028, U+0085, U+205F
  // Not White_Space: zero width space, BOM, and bytes that are no character.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // A lone A0 is not U+00A0 (C2 A0), and E3 80 is a cut-off U+3000, so only the plain spaces go.
  EXPECT_EQ(trim_unicode_white_space(" \xA0x\xE3\x80 "), "\xA0x\xE3\x80");
}

TEST(Utf8Text, CharactersComeAndGoWhole) {
  std::string s;
  // A surrogate and a value past U+10FFFF have no UTF-8 form; each is written as U+FFFD, EF BF BD.
  for (char32_t c : {U'a', U'é', U'中', U'🙂', char32_t(0xD800), char32_t(0x110000)}) append_utf8(s, c);
  EXPECT_EQ(s, "aé中🙂\xEF\xBF\xBD\xEF\xBF\xBD");
  std::vector<std::string> popped;
  while (!s.empty()) {
    const size_t at = last_utf8_char_start(s);
    popped.push_back(s.substr(at));
    EXPECT_TRUE(pop_last_utf8_char(s));
  }
  EXPECT_EQ(popped, (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD", "🙂", "中", "é", "a"}));
  EXPECT_FALSE(pop_last_utf8_char(s));
  EXPECT_TRUE(is_control_char(0x85));
  EXPECT_TRUE(is_control_char(0x7f));
  EXPECT_FALSE(is_control_char(0xa0));
}

}  // namespace utf8_test
}  // namespace qv
