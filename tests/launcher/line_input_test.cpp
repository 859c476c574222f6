/*
 * Checks how a single key event changes a line of text and what survives of pasted text. Each
 * table row gives the text before, the key and the text expected after; the loop edits a copy in
 * place through edit_line_input and compares. The second test passes raw bytes straight to
 * printable_paste.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/line_input.hpp"

namespace qv::launcher {
namespace line_input_test {

TEST(EditLineInput, AppliesOneKeyToTheText) {
  struct Case {
    std::string before;
    KeyEvent key;
    std::string after;
  };
  // Ctrl+W takes trailing white space together with the word before it but leaves the space ahead
  // of that word, so "one  two  " becomes "one  ".
  const std::vector<Case> cases = {
      {"ab", char_key('c'), "abc"},
      {"ab", char_key('C', kShift), "abC"},
      {"", char_key(U'中'), "中"},
      {"ab", char_key('q'), "abq"},  // list keys are plain text here
      {"ab", char_key(0x85), "ab"},  // C1 control
      {"ab", char_key(0x7f), "ab"},
      {"ab", char_key('x', kAlt), "ab"},
      {"ab", char_key('x', kSuper), "ab"},
      {"ab", key(Key::Backspace, kAlt), "ab"},
      {"aé", key(Key::Backspace), "a"},
      {"a🙂", key(Key::Backspace), "a"},
      {"", key(Key::Backspace), ""},
      {"é", char_key('h', kControl), ""},
      {"ab", char_key('H', kControl), "a"},
      {"ab", char_key('u', kControl), ""},
      {"ab", char_key('U', kControl | kShift), ""},
      {"one  two  ", char_key('w', kControl), "one  "},
      {"one", char_key('W', kControl), ""},
      {"", char_key('w', kControl), ""},
      {"a\u3000b\u2003", char_key('w', kControl), "a\u3000"},  // Unicode white space, not just ASCII
      {"ab", char_key('x', kControl), "ab"},
      {"ab", key(Key::Left), "ab"},
      {"ab", key(Key::Tab), "ab"},
      {"ab", key(Key::Delete), "ab"},
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    edit_line_input(text, c.key);
    EXPECT_EQ(text, c.after) << "before [" << c.before << "] key " << static_cast<int>(c.key.key) << " ch "
                             << static_cast<uint32_t>(c.key.ch) << " mods " << int(c.key.mods);
  }
}

TEST(EditLineInput, PasteKeepsOnlyPrintableText) {
  EXPECT_EQ(printable_paste("wss://relay.example.com\r\n"), "wss://relay.example.com");
  // Filtering goes by character, not by escape sequence: ESC is dropped but the printable "[2J"
  // after it stays. The bytes 0xc2 0x85 are U+0085 in UTF-8, a C1 control.
  EXPECT_EQ(printable_paste("a\tb\x1b[2J\x7f\xc2\x85 中"), "ab[2J 中");
  EXPECT_EQ(printable_paste("\xff"), "");
}

}  // namespace line_input_test
}  // namespace qv::launcher
