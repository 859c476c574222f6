#include "gui_bridge/text.hpp"

#include <cstdint>

namespace qv::gui_bridge {

namespace {

struct Decoded {
  char32_t c;
  std::size_t len;
};

// One code point of valid UTF-8 at `i`.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  std::uint8_t lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0) return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
          4};
}

// Start of the code point that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = prev_start(text, end);
    if (!is_unicode_white_space(decode_at(text, start).c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = decode_at(text, i);
    if (!is_unicode_white_space(d.c)) break;
    i += d.len;
  }
  return trim_unicode_space_end(text.substr(i));
}

std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_tokens) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t token_start = std::string_view::npos;
  while (i < text.size() && out.size() < max_tokens) {
    auto d = decode_at(text, i);
    if (is_unicode_white_space(d.c)) {
      if (token_start != std::string_view::npos) {
        out.push_back(text.substr(token_start, i - token_start));
        token_start = std::string_view::npos;
      }
    } else if (token_start == std::string_view::npos) {
      token_start = i;
    }
    i += d.len;
  }
  if (token_start != std::string_view::npos && out.size() < max_tokens) out.push_back(text.substr(token_start));
  return out;
}

}  // namespace qv::gui_bridge
