#pragma once
// Keyed field writers shared by the record writers of every message: the key as a string, then
// the value in its smallest form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

void write_string_field(Writer& w, std::string_view key, std::string_view value);
void write_bool_field(Writer& w, std::string_view key, bool value);
void write_u32_field(Writer& w, std::string_view key, uint32_t value);
void write_u64_field(Writer& w, std::string_view key, uint64_t value);
// The key, a list header, then each string in order.
void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values);

}  // namespace qv::proto
