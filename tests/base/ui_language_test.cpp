/*
 * Checks, one row per environment, that a usable LC_ALL or LC_MESSAGES wins over LANG, that a `zh`
 * start in either letter case means Chinese, and that nothing set means English.
 */
#include <gtest/gtest.h>

#include "base/ui_language.hpp"

namespace qv {
namespace ui_language_test {

TEST(UiLanguage, FirstUsableLocaleVariableDecides) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    UiLanguage want;
  };
  // An empty LC_ALL is passed over, but `C` is a real answer: it gives English although LANG says
  // zh_CN.
  const Case cases[] = {
      {{}, UiLanguage::English},
      {{{"LANG", "zh_CN.UTF-8"}}, UiLanguage::Chinese},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, UiLanguage::English},
      {{{"LC_ALL", ""}, {"LANG", "ZH_TW"}}, UiLanguage::Chinese},
      {{{"LC_MESSAGES", "en_US"}, {"LANG", "zh_CN.UTF-8"}}, UiLanguage::English},
      {{{"LC_MESSAGES", "zh"}, {"LANG", "en_US"}}, UiLanguage::Chinese},
      {{{"LANG", "z"}}, UiLanguage::English},
      {{{"LANG", "Zh"}}, UiLanguage::Chinese},
      // A value that is not UTF-8 is skipped like an unset one.
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "zh_CN"}}, UiLanguage::Chinese},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_ui_language(Env(c.vars)), c.want) << ::testing::PrintToString(c.vars);
  }
}

}  // namespace ui_language_test
}  // namespace qv
