/*
 * Derives the interface language from the first usable locale variable, judging it by its first
 * two bytes.
 */
#include "base/ui_language.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qv {

bool is_chinese_locale(std::optional<std::string_view> value) {
  if (!value || value->size() < 2) return false;
  return to_lower_ascii((*value)[0]) == 'z' && to_lower_ascii((*value)[1]) == 'h';
}

UiLanguage detect_ui_language(const Env& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env.get(name);
    if (!v || v->empty() || !qv::is_valid_utf8(*v)) continue;
    // Decides at once: LC_ALL=C gives English even when LANG is zh_CN.UTF-8.
    return is_chinese_locale(*v) ? UiLanguage::Chinese : UiLanguage::English;
  }
  return UiLanguage::English;
}

}  // namespace qv
