#pragma once
// Strict UTF-8 validation (no surrogates, no overlongs, nothing above U+10FFFF) and lossy repair.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Replaces each maximal invalid sequence with U+FFFD; valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view s);

}  // namespace qv
