#pragma once
// ASCII text helpers for protocol words, environment values and digests: trimming, case folding
// and lower-case hex. Unicode-aware trimming is in utf8.hpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// ' ', \t, \n, \v, \f and \r.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` without ASCII spaces at either end.
std::string_view trim_ascii_space(std::string_view s);
// `s` with A-Z turned into a-z; every other byte as it is.
std::string to_lower_ascii(std::string_view s);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace qv
