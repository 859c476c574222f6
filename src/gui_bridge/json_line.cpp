/*
 * Quotes text as a JSON string, checking all of it before the first byte is appended so that a
 * failure adds nothing.
 */
#include "gui_bridge/json_line.hpp"

#include "base/utf8.hpp"

namespace qv::gui_bridge {

Result<void> append_json_string(std::string& out, std::string_view text) {
  if (auto fault = check_utf8(text)) return fail("string is not valid UTF-8: " + fault->describe());
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return {};
}

}  // namespace qv::gui_bridge
