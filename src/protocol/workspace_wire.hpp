#pragma once
// Decoding helpers shared by the workspace answer and event records.
//
// A value is read on one of two roads. Straight: from the received bytes, with the reader's own
// rules. Buffered: a value whose type was unknown when it arrived ("value" before "kind", the
// fields of a file preview) is skipped first and its byte range re-read later under the rules
// of a buffered value: integer keys only as fixint/uint8/uint64, no byte-string positional form,
// a str with invalid UTF-8 taken as bytes, non-numbers in number fields as invalid-type errors,
// "N elements in sequence" for too long arrays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/record.hpp"

namespace qv::proto::ws {

struct Src {
  Reader& r;
  bool buffered = false;
};

// Describes the next value for an error (buffered: a str with invalid UTF-8 is a byte array)
// and consumes its head.
std::string describe(Src s);
[[noreturn]] void fail_type(Src s, std::string_view expected);

std::string read_string(Src s);
bool read_bool(Src s);
uint64_t read_uint(Src s, uint64_t max, std::string_view type);
int64_t read_sint(Src s, int64_t min, int64_t max, std::string_view type);
inline uint8_t read_u8(Src s) { return static_cast<uint8_t>(read_uint(s, 0xff, "u8")); }
inline uint16_t read_u16(Src s) { return static_cast<uint16_t>(read_uint(s, 0xffff, "u16")); }
inline uint32_t read_u32(Src s) { return static_cast<uint32_t>(read_uint(s, 0xffffffffULL, "u32")); }
inline uint64_t read_u64(Src s) { return read_uint(s, ~0ULL, "u64"); }
inline int32_t read_i32(Src s) { return static_cast<int32_t>(read_sint(s, -2147483648LL, 2147483647LL, "i32")); }
// A byte string: bin data (buffered: any bytes value) or an array of u8.
std::vector<uint8_t> read_byte_string(Src s);

template <class F>
auto read_optional(Src s, F&& read) -> std::optional<decltype(read(s))> {
  if (s.r.take_nil()) return std::nullopt;
  return read(s);
}

// A record key: the field's index, or -1 for an entry to ignore. On the buffered road only a
// fixint, uint8 or uint64 is a position.
int resolve_key(Src s, const RecordDesc& d);
// What a too long held array should have held: "1 element in sequence", "3 elements in sequence".
std::string sequence_length_expecting(size_t n);

// A record in map or array form (straight road: bin data as the positional byte form).
void read_record(Src s, const RecordDesc& d, FieldReader read_field);
// A record of a struct variant that only comes as a map.
void read_map_record(Src s, const RecordDesc& d, FieldReader read_field);

// A list of at most `max` items: an array (straight road: bin data as one integer per byte).
template <class T, class F>
std::vector<T> read_list(Src s, F&& read_elem, uint64_t max = kMaxListItems) {
  if (!s.buffered)
    return proto::read_list<T>(
        s.r,
        [&](Reader& r) {
          return read_elem(Src{r, false});
        },
        max);
  std::vector<T> out;
  if (s.r.peek_kind() != Kind::Array) fail_type(s, "a sequence");
  Head h = s.r.read_head();
  const uint64_t admitted = s.r.admit_items(h.u, max, sizeof(T));
  s.r.enter();
  out.reserve(bounded_reserve<T>(h.u));
  for (uint64_t i = 0; i < h.u; ++i) {
    if (i >= admitted) s.r.admit_item(i, h.u, max, sizeof(T));
    out.push_back(read_elem(s));
  }
  s.r.leave();
  return out;
}

std::vector<std::string> read_string_list(Src s);

// A variant identifier: a name (str or bin) or an unsigned index. On the buffered road an
// index must have come as a fixint, uint8 or uint64.
size_t read_variant_id(Src s, const EnumDesc& d);

// A unit-only enumeration: a bare identifier, or a map of one entry whose key is the identifier.
size_t read_unit_enum(Src s, const EnumDesc& d);

// An adjacently tagged enum ({"kind", "value"}, [kind, value] or the byte form).
struct AdjacentDesc {
  const EnumDesc& variants;
  std::string_view expecting;  // "adjacently tagged enum WorkspaceResponse"
  size_t unit_variant;         // the variant without data, or variants.size() for none
  // What a bare integer offered as each variant's value is expected to be.
  std::span<const std::string_view> value_expecting;
  // The map form's keys (also taken as the positions 0 and 1).
  std::string_view tag_key = "kind";
  std::string_view content_key = "value";
};
// Reads the enum; read_value reads variant v's value (the unit variant's value too, when present).
void read_adjacent(Reader& r, const AdjacentDesc& d, FunctionRef<void(size_t v, Src s)> read_value,
                   FunctionRef<void(size_t v)> on_unit);

struct AdjacentMapResult {
  size_t variant = 0;
  bool had_content = false;
};
// The map form alone: other keys are skipped, a content that comes before the tag is held and read
// on the buffered road once the variant is known. Throws when the tag is missing; a missing content
// is left to the caller.
AdjacentMapResult read_adjacent_map(Reader& r, const AdjacentDesc& d, FunctionRef<void(size_t v, Src s)> read_value);

}  // namespace qv::proto::ws
