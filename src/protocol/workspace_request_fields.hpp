#pragma once
// Keyed field writers shared by the record writers of every message: the key as a string, then
// the value in its smallest form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

void write_string_field(Writer& w, std::string_view key, std::string_view value);
void write_bool_field(Writer& w, std::string_view key, bool value);
void write_u32_field(Writer& w, std::string_view key, uint32_t value);
void write_u64_field(Writer& w, std::string_view key, uint64_t value);
// The key, then the value, or nil when absent.
void write_opt_string_field(Writer& w, std::string_view key, const std::optional<std::string>& value);
void write_opt_uint_field(Writer& w, std::string_view key, std::optional<uint64_t> value);
void write_opt_sint_field(Writer& w, std::string_view key, std::optional<int64_t> value);
// The key, then the bytes as bin (the empty array when empty).
void write_bytes_field(Writer& w, std::string_view key, std::span<const uint8_t> value);
// The key, a list header, then each string in order.
void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values);

}  // namespace qv::proto
