/*
 * Turns bytes into a short hex text in which a predicate can mask single bytes; the one-argument
 * form shows them all.
 */
#include "session/diag.hpp"

namespace qv::session {

std::string format_hex_preview(std::string_view bytes) {
  return format_hex_preview(bytes, [](std::size_t, unsigned char) { return true; });
}

std::string format_hex_preview(std::string_view bytes, const std::function<bool(std::size_t, unsigned char)>& shown) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t n = bytes.size() < 32 ? bytes.size() : 32;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    auto b = static_cast<unsigned char>(bytes[i]);
    if (shown(i, b)) {
      // High nibble first, so 0x1b reads "1B"; a masked byte keeps its two-character place.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += "..";
    }
  }
  if (bytes.size() > 32) out += " ...";
  return out;
}

}  // namespace qv::session
