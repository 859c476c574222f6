// Full lower-casing as listing and search compare names: beyond the simple per-character
// mapping, U+0130 becomes two characters and capital sigma depends on its neighbours.
#include <gtest/gtest.h>

#include "workspace/text_case.hpp"

namespace qv::workspace {
namespace text_case_test {

TEST(TextCase, FullLowercasing) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"README.Md", "readme.md"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                                        // Été
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                           // İ -> i + U+0307
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},          // ΟΔΟΣ -> οδος
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3-1", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82-1"},      // final before "-"
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.txt"},  // "." is case-ignorable
      {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},                          // ΑΣΑ: inside a word
      {"\xCE\xA3", "\xCF\x83"},                                                          // alone: nothing cased before
      {"a/\xCE\xA3", "a/\xCF\x83"},                                                      // "/" stops the look back
      {"bad\xFF", "bad\xFF"},                                                            // invalid bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_full(c.in), c.want) << c.in;
}

}  // namespace text_case_test
}  // namespace qv::workspace
