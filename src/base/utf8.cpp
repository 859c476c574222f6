/*
 * Checks, decodes, repairs and trims UTF-8 on top of one classifier, step_at, which judges a
 * single sequence without reading past the end. Forward loops advance by the length it reports, so
 * a fault of length 0 must either stop the loop or be turned into the remaining length. Trimming
 * from the back steps over continuation bytes to a likely start, then decodes forward to confirm
 * it. escape_controls repairs before it escapes, so its escaping loop sees valid text only.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qv {

namespace {

// Length of the valid sequence at s[i], or the fault: error_len 1..3, or 0 for a cut-off end.
struct Step {
  size_t len;
  bool ok;
};

inline bool cont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Requires i < n. Bytes are judged left to right, and a fault covers just the part before the byte
// that broke the sequence: E2 82 41 gives length 2, so 41 is then read as a character of its own.
Step step_at(const unsigned char* s, size_t n, size_t i) {
  unsigned char b = s[i];
  if (b < 0x80) return {1, true};
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they get
  // width 0, as stray continuation bytes do.
  size_t width = (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3 : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
  if (width == 0) return {1, false};
  if (i + 1 >= n) return {0, false};
  unsigned char c1 = s[i + 1];
  if (width == 2) return cont(c1) ? Step{2, true} : Step{1, false};
  bool second_ok;
  if (width == 3) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    second_ok = (b == 0xe0) ? (c1 >= 0xa0 && c1 <= 0xbf) : (b == 0xed) ? (c1 >= 0x80 && c1 <= 0x9f) : cont(c1);
  } else {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
    // U+10FFFF.
    second_ok = (b == 0xf0) ? (c1 >= 0x90 && c1 <= 0xbf) : (b == 0xf4) ? (c1 >= 0x80 && c1 <= 0x8f) : cont(c1);
  }
  if (!second_ok) return {1, false};
  if (i + 2 >= n) return {0, false};
  if (!cont(s[i + 2])) return {2, false};
  if (width == 3) return {3, true};
  if (i + 3 >= n) return {0, false};
  if (!cont(s[i + 3])) return {3, false};
  return {4, true};
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Fault> check_utf8(std::string_view sv) {
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII: eight bytes at a time, then up to the first byte from 0x80 up.
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, s + i, 8);
      // A high bit in one of the eight bytes means non-ASCII; the byte loop below then finds
      // where.
      if (w & 0x8080808080808080ULL) break;
    }
    while (i < n && s[i] < 0x80) ++i;
    if (i >= n) break;
    Step st = step_at(s, n, i);
    if (!st.ok) return Utf8Fault{i, st.len};
    i += st.len;
  }
  return std::nullopt;
}

Utf8Unit utf8_unit_at(std::string_view sv, size_t i) {
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  Step st = step_at(s, sv.size(), i);
  // A cut-off end has length 0, which would leave a caller's loop standing still, so the rest of
  // the text is reported instead.
  if (!st.ok) return {st.len == 0 ? sv.size() - i : st.len, false};
  auto tail = [&](size_t k) { return static_cast<char32_t>(s[i + k] & 0x3f); };
  char32_t cp = s[i];
  switch (st.len) {
    case 2: cp = ((cp & 0x1f) << 6) | tail(1); break;
    // E2 82 AC: 0x2 << 12, 0x02 << 6 and 0x2c combine to U+20AC.
    case 3: cp = ((cp & 0x0f) << 12) | (tail(1) << 6) | tail(2); break;
    case 4: cp = ((cp & 0x07) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3); break;
    default: break;
  }
  return {st.len, true, cp};
}

std::string to_utf8_lossy(std::string_view sv) {
  if (is_valid_utf8(sv)) return std::string(sv);
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  std::string out;
  out.reserve(n + 8);
  size_t i = 0;
  while (i < n) {
    Step st = step_at(s, n, i);
    if (st.ok) {
      out.append(sv.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += st.len == 0 ? n - i : st.len;
    }
  }
  return out;
}

std::optional<std::pair<char32_t, std::size_t>> decode_utf8_char(std::string_view sv) {
  if (sv.empty()) return std::nullopt;
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  Step st = step_at(s, sv.size(), 0);
  if (!st.ok) return std::nullopt;
  const unsigned char lead = s[0];
  char32_t cp = st.len == 1 ? lead : st.len == 2 ? lead & 0x1F : st.len == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t i = 1; i < st.len; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return std::make_pair(cp, st.len);
}

size_t last_utf8_char_start(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = s.size() - 1;
  // Back over continuation bytes to the lead byte (at most three of them).
  while (i > 0 && s.size() - i < 4 && cont(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

bool pop_last_utf8_char(std::string& s) {
  if (s.empty()) return false;
  s.erase(last_utf8_char_start(s));
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (auto ch = decode_utf8_char(s)) {
    if (!is_unicode_white_space(ch->first)) break;
    s.remove_prefix(ch->second);
  }
  return trim_end_unicode_white_space(s);
}

std::string_view trim_end_unicode_white_space(std::string_view s) {
  // From the back: the last scalar value starts at the last byte that is not a continuation.
  while (!s.empty()) {
    const size_t i = last_utf8_char_start(s);
    auto ch = decode_utf8_char(s.substr(i));
    // Malformed text can put i on a byte that does not decode, or on a character shorter than the
    // rest, as in 41 80. Trimming stops there and keeps those bytes.
    if (!ch || ch->second != s.size() - i || !is_unicode_white_space(ch->first)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::vector<std::string> split_unicode_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  size_t i = 0;
  while (i < s.size()) {
    auto unit = utf8_unit_at(s, i);
    if (unit.valid && is_unicode_white_space(unit.code_point)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      // Invalid sequences stay in the word byte for byte; they never separate words.
      word.append(s.substr(i, unit.len));
    }
    i += unit.len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string escape_controls(std::string_view s, bool keep_line_feeds) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 0xc2 leads U+0080 to U+00BF, so it forces the closer look although only the C1 controls among
  // them are escaped. U+00A9, C2 A9, takes the slow path and comes out unchanged.
  auto is_plain = [](unsigned char b) { return b >= 0x20 && b != 0x7f && b != 0xc2; };
  // The common case, nothing to change, costs one scan and no second copy of the work.
  bool clean = true;
  for (unsigned char b : s) {
    if (!is_plain(b) && !(keep_line_feeds && b == '\n')) {
      clean = false;
      break;
    }
  }
  if (clean && is_valid_utf8(s)) return std::string(s);
  const std::string valid = to_utf8_lossy(s);
  std::string out;
  out.reserve(valid.size() + 16);
  auto escape = [&](unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (b < 0x20 || b == 0x7f) {
      escape(b);
    } else if (b == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C2 80..C2 9F (the text is valid here, so the second byte is >= 0x80).
      escape(static_cast<unsigned char>(valid[i + 1]));
      // The second byte is already part of the escape; without this step it would be written again
      // on its own, as invalid UTF-8.
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace qv
