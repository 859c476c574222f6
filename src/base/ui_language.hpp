#pragma once
// The language of help texts, screens and notices. Error messages and log lines stay English.
#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace qv {

enum class UiLanguage { English, Chinese };

// True when the value's first two bytes are "zh" in any ASCII case.
bool is_chinese_locale(std::optional<std::string_view> value);

// LC_ALL, LC_MESSAGES, LANG: the first one set, valid UTF-8 and non-empty decides.
UiLanguage detect_ui_language(const Env& env);
inline UiLanguage detect_ui_language() { return detect_ui_language(Env::process()); }

// Picks the text of the language.
inline std::string_view pick(UiLanguage lang, std::string_view english, std::string_view chinese) {
  return lang == UiLanguage::Chinese ? chinese : english;
}

}  // namespace qv
