#pragma once
// URL-safe base64 without padding, the only form keys, tokens and room ids use.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qv::link {

std::string base64url_encode(std::span<const uint8_t> bytes);

// Strict: no padding, no standard-alphabet characters, no non-zero unused bits, nothing after
// the last character.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace qv::link
