/*
 * Puts single map entries, key then value, straight into the caller's Writer. No function here
 * opens a map or counts entries, so the caller must already have written a map header whose count
 * matches the calls it makes. An absent optional still takes up its entry, as nil, so that count
 * does not depend on the values.
 */
#include "protocol/workspace_request_fields.hpp"

namespace qv::proto {

void write_string_field(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.str(value);
}

void write_bool_field(Writer& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}

void write_u32_field(Writer& w, std::string_view key, uint32_t value) {
  w.key(key);
  w.uint(value);
}

void write_u64_field(Writer& w, std::string_view key, uint64_t value) {
  w.key(key);
  w.uint(value);
}

void write_opt_string_field(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.str(*value);
  } else {
    w.nil();
  }
}

void write_opt_uint_field(Writer& w, std::string_view key, std::optional<uint64_t> value) {
  w.key(key);
  if (value) {
    w.uint(*value);
  } else {
    w.nil();
  }
}

void write_opt_sint_field(Writer& w, std::string_view key, std::optional<int64_t> value) {
  w.key(key);
  if (value) {
    w.sint(*value);
  } else {
    w.nil();
  }
}

void write_bytes_field(Writer& w, std::string_view key, std::span<const uint8_t> value) {
  w.key(key);
  w.bytes(value);
}

void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values) {
  w.key(key);
  // The count goes out before the strings, so an empty list is a header of zero with nothing after
  // it.
  w.array_header(values.size());
  for (const auto& s : values) w.str(s);
}

}  // namespace qv::proto
