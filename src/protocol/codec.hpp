#pragma once
// Glue shared by the message codecs: entry points that turn a thrown DecodeError into a
// Result, writer errors into an Error, and the small field helpers every record uses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/record.hpp"
#include "base/result.hpp"

namespace qv::proto {

// Text of the error an encoder returns when a length does not fit MessagePack's headers.
inline constexpr std::string_view kWriterOverflow = "msgpack value too large to encode";

// Decodes one value from the start of `bytes` with `read`; bytes after it are ignored.
template <class F>
auto decode_value(std::span<const uint8_t> bytes, F&& read) -> Result<decltype(read(std::declval<Reader&>())), DecodeError> {
  try {
    Reader r(bytes);
    return read(r);
  } catch (const DecodeError& e) {
    return fail(e);
  }
}

// Runs `write` into a new byte vector.
template <class F>
Result<std::vector<uint8_t>> encode_value(F&& write) {
  std::vector<uint8_t> out;
  Writer w(out);
  write(w);
  if (w.failed()) return fail(std::string(kWriterOverflow));
  return out;
}

// Runs `write` against a counter; the writer's error when a length does not fit.
template <class F>
Result<void> count_value(EncodedLenCounter& c, F&& write) {
  Writer w(c);
  write(w);
  if (w.failed()) return fail(std::string(kWriterOverflow));
  return {};
}

// Runs `write` against a fresh counter: the length, or kLenFailure when it cannot be made.
template <class F>
uint64_t predict_value(F&& write) {
  EncodedLenCounter c;
  Writer w(c);
  write(w);
  return w.failed() ? kLenFailure : c.count;
}

// An optional value: nil is absent, anything else the inner value. In the byte form a byte
// cannot stand for an option, so it fails there.
template <class F>
auto read_opt(Reader& r, F&& read_inner) -> std::optional<decltype(read_inner(r))> {
  if (r.bytes_form() && r.peek_kind() == Kind::PosInt) {
    Head h = r.read_head();
    throw_invalid_type(found_integer(h.u), "option");
  }
  if (r.take_nil()) return std::nullopt;
  return read_inner(r);
}

// Writers of optional values: nil when absent.
inline void write_opt_str(Writer& w, const std::optional<std::string>& v) {
  if (v) w.str(*v); else w.nil();
}
inline void write_opt_uint(Writer& w, const std::optional<uint64_t>& v) {
  if (v) w.uint(*v); else w.nil();
}
inline void write_opt_sint(Writer& w, const std::optional<int32_t>& v) {
  if (v) w.sint(*v); else w.nil();
}

// Keyed fields, shared by the record writers of every message: the key as a string, then the
// value in its smallest form.
inline void write_string_field(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.str(value);
}
inline void write_bool_field(Writer& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}
inline void write_u32_field(Writer& w, std::string_view key, uint32_t value) {
  w.key(key);
  w.uint(value);
}
inline void write_u64_field(Writer& w, std::string_view key, uint64_t value) {
  w.key(key);
  w.uint(value);
}
// The key, then the value, or nil when absent.
inline void write_opt_string_field(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  write_opt_str(w, value);
}
inline void write_opt_uint_field(Writer& w, std::string_view key, const std::optional<uint64_t>& value) {
  w.key(key);
  write_opt_uint(w, value);
}
inline void write_opt_sint_field(Writer& w, std::string_view key, const std::optional<int32_t>& value) {
  w.key(key);
  write_opt_sint(w, value);
}
// The key, then the bytes as bin (the empty array when empty).
inline void write_bytes_field(Writer& w, std::string_view key, std::span<const uint8_t> value) {
  w.key(key);
  w.bytes(value);
}
// A list header, then each string in order.
inline void write_string_list(Writer& w, std::span<const std::string> values) {
  w.array_header(values.size());
  for (const auto& s : values) w.str(s);
}
inline void write_string_list_field(Writer& w, std::string_view key, std::span<const std::string> values) {
  w.key(key);
  write_string_list(w, values);
}

// A unit-only enum, read by any of its identifier forms.
template <class E>
E read_unit_enum(Reader& r, const EnumDesc& d) {
  return static_cast<E>(read_external_enum(r, d, [](size_t, Reader&) {}));
}

}  // namespace qv::proto
