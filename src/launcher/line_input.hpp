#pragma once
// The editor of the launcher's two one-line inputs (project path, relay address).
#include <string>
#include <string_view>

#include "launcher/keys.hpp"

namespace qv::launcher {

// Applies one key to `text`: with Control, Ctrl+H deletes the last character, Ctrl+U empties the
// text, Ctrl+W deletes trailing white space and then the word before it, other keys do nothing;
// otherwise Alt or Super keys do nothing; Backspace deletes the last character (one scalar value);
// a character is appended unless it is a control character. Nothing else changes the text.
void edit_line_input(std::string& text, const KeyEvent& key);

// Pasted text as an input takes it: control characters (line breaks included) dropped.
std::string printable_paste(std::string_view pasted);

}  // namespace qv::launcher
