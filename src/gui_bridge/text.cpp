/*
 * Trims and splits text at Unicode white space, one decoded character at a time, with malformed
 * bytes taken singly so that a scan always moves on. Results are views into the caller's text,
 * which must outlive them.
 */
#include "gui_bridge/text.hpp"

#include "base/utf8.hpp"

namespace qv::gui_bridge {

namespace {

// The scalar value at `i` and its length; a byte that does not decode counts as itself.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  if (auto d = decode_utf8_char(s.substr(i))) return *d;
  return {static_cast<unsigned char>(s[i]), 1};
}

}  // namespace

std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = last_utf8_char_start(text);
    if (!is_unicode_white_space(char_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_tokens) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t token_start = std::string_view::npos;
  // Stops at the token limit and drops the rest: "a b c" with a limit of 2 gives "a" and "b".
  while (i < text.size() && out.size() < max_tokens) {
    auto [c, len] = char_at(text, i);
    if (is_unicode_white_space(c)) {
      if (token_start != std::string_view::npos) {
        out.push_back(text.substr(token_start, i - token_start));
        token_start = std::string_view::npos;
      }
    } else if (token_start == std::string_view::npos) {
      token_start = i;
    }
    i += len;
  }
  // A token that runs to the end of the text has no space after it to close it in the loop.
  if (token_start != std::string_view::npos && out.size() < max_tokens) out.push_back(text.substr(token_start));
  return out;
}

}  // namespace qv::gui_bridge
