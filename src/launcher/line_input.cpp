/*
 * Edits one-line UTF-8 text at its end only, a whole character at a time, keeping no state between
 * calls.
 */
#include "launcher/line_input.hpp"

#include "base/utf8.hpp"

namespace qv::launcher {

namespace {

// Needs non-empty text, which delete_word checks first. A tail that does not decode counts as part
// of a word.
bool ends_in_white_space(const std::string& text) {
  auto ch = decode_utf8_char(std::string_view(text).substr(last_utf8_char_start(text)));
  return ch && is_unicode_white_space(ch->first);
}

// "ab cd  " becomes "ab cd" in the first loop and "ab " in the second; the space before the word
// stays.
void delete_word(std::string& text) {
  while (!text.empty() && ends_in_white_space(text)) pop_last_utf8_char(text);
  while (!text.empty() && !ends_in_white_space(text)) pop_last_utf8_char(text);
}

}  // namespace

void edit_line_input(std::string& text, const KeyEvent& k) {
  if (k.mods & kControl) {
    if (k.key != Key::Char) return;
    switch (k.ch) {
      case 'h':
      case 'H': pop_last_utf8_char(text); return;
      case 'u':
      case 'U': text.clear(); return;
      case 'w':
      case 'W': delete_word(text); return;
      default: return;
    }
  }
  if (k.mods & (kAlt | kSuper)) return;
  if (k.key == Key::Backspace) {
    pop_last_utf8_char(text);
  } else if (k.key == Key::Char && !is_control_char(k.ch)) {
    append_utf8(text, k.ch);
  }
}

std::string printable_paste(std::string_view pasted) {
  std::string out;
  while (!pasted.empty()) {
    auto ch = decode_utf8_char(pasted);
    // An undecodable byte has length one and is dropped, so each turn advances.
    const std::size_t len = ch ? ch->second : 1;
    if (ch && !is_control_char(ch->first)) out.append(pasted.substr(0, len));
    pasted.remove_prefix(len);
  }
  return out;
}

}  // namespace qv::launcher
