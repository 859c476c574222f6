#include "link/base64.hpp"

#include <sodium.h>

#include "base/utf8.hpp"
#include "link/sodium_init.hpp"

namespace qv::link {

std::string base64url_encode(std::span<const uint8_t> bytes) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's terminator
  return out;
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  ensure_sodium();
  // libsodium 1.0.18 takes every byte from 0x80 up for a digit.
  if (auto pos = find_non_ascii(text)) return fail("invalid base64 character at offset " + std::to_string(*pos));
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The decoder stops quietly at the first character it does not know; only a fully consumed
  // text is valid.
  if (rc != 0 || end != text.data() + text.size()) {
    size_t pos = end ? static_cast<size_t>(end - text.data()) : 0;
    if (rc == 0 && pos < text.size()) {
      return fail("invalid base64 character at offset " + std::to_string(pos));
    }
    return fail(std::string("invalid base64 text"));
  }
  out.resize(len);
  return out;
}

}  // namespace qv::link
