#pragma once
// Strict UTF-8 validation (no surrogates, no overlongs, nothing above U+10FFFF) and lossy repair.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct Utf8Fault {
  size_t valid_up_to = 0;
  // Length of the bad sequence; 0 when the text ends inside a sequence.
  size_t error_len = 0;
  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string describe() const;
};

std::optional<Utf8Fault> check_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

// The unit at s[i] (i < s.size()): one valid character, or one maximal invalid sequence (what
// to_utf8_lossy turns into one U+FFFD; a cut-off sequence at the end runs to the end).
struct Utf8Unit {
  size_t len = 0;
  bool valid = false;
  char32_t code_point = 0xFFFD;  // of a valid unit
};
Utf8Unit utf8_unit_at(std::string_view s, size_t i);

// Replaces each maximal invalid sequence with U+FFFD; valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view s);

// Where the first byte from 0x80 up (not ASCII) is; nothing for ASCII text.
inline std::optional<size_t> find_non_ascii(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return std::nullopt;
}

// The scalar value at the front of `s` and its length in bytes; nothing when the front is not a
// complete, valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_char(std::string_view s);
// Writes the UTF-8 form of a scalar value to out[0..4) and returns its length (surrogates and
// values above U+10FFFF become U+FFFD). Inline: the screen encodes every printed character.
inline size_t encode_utf8(char32_t c, char* out) {
  if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) c = 0xfffd;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}
// Appends the UTF-8 form of a scalar value, as encode_utf8 writes it.
inline void append_utf8(std::string& out, char32_t c) {
  char b[4];
  out.append(b, encode_utf8(c, b));
}
// Where the last scalar value of valid UTF-8 text starts (0 for empty text).
std::size_t last_utf8_char_start(std::string_view s);
// Removes the last scalar value of valid UTF-8 text; false when the text is empty.
bool pop_last_utf8_char(std::string& s);

// C0 controls, DEL and C1 controls: U+0000..U+001F and U+007F..U+009F.
inline bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);
// `s` without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view s);
// `s` without White_Space characters at its end.
std::string_view trim_end_unicode_white_space(std::string_view s);
// The words of `s`: the pieces between runs of White_Space characters.
std::vector<std::string> split_unicode_white_space(std::string_view s);

// Text from files and peers made safe to show on a terminal: invalid UTF-8 replaced as above,
// then every C0 control, DEL and C1 control (U+0080..U+009F) written as "\u001b"-style escapes,
// so a stored path or a relay address cannot move the cursor or retitle the window. Line feeds
// stay when `keep_line_feeds` (multi-line messages). Everything else comes back unchanged.
std::string escape_controls(std::string_view s, bool keep_line_feeds = false);

}  // namespace qv
