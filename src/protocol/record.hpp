#pragma once
// Table-driven decoding of records (map, array and bin forms) and externally tagged enums.
// A record's decoder is its field table plus a callback that reads field i into the target.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.hpp"
#include "protocol/msgpack_reader.hpp"

namespace qv::proto {

enum class Presence : uint8_t {
  Required,   // missing key fails
  Optional,   // missing key reads as absent; still needed in the array form
  Defaulted,  // missing key or missing trailing array element takes the default
  Omitted,    // an optional whose key is left out when absent; read as Defaulted
};

// Whether a trailing array element may be missing.
constexpr bool may_be_left_out(Presence p) { return p == Presence::Defaulted || p == Presence::Omitted; }

struct FieldDesc {
  std::string_view name;
  Presence presence = Presence::Required;
};

struct RecordDesc {
  // "struct HelloV2" or "struct variant OuterFrame::Join".
  std::string_view expecting;
  std::span<const FieldDesc> fields;
};

// "struct HelloV2 with 2 elements" / "... with 1 element".
std::string array_form_expecting(const RecordDesc& d);

using FieldReader = FunctionRef<void(size_t field, Reader& r)>;

// Reads one record. The target holds its defaults beforehand; read_field fills field i.
// Returns the set of fields seen (bit i for field i).
uint64_t read_record(Reader& r, const RecordDesc& d, FieldReader read_field);

// Reads a map form: each key resolved to a field index by `resolve` (-1: the value is skipped),
// no field twice, then every required field present. Returns the set of fields seen.
uint64_t read_map_form(Reader& r, const RecordDesc& d, FunctionRef<int(Reader&)> resolve, FieldReader read_field);

// Throws the missing-field error for the first required field whose bit is not in `seen`.
void check_required_fields(const RecordDesc& d, uint64_t seen);

// Reads the elements of an array form, or of bin data as one unsigned integer per byte.
// Map keys are resolved by name (str or bin bytes) or unsigned index; -1 for unknown keys.
int resolve_field_key(Reader& r, const RecordDesc& d);

// Runs fn on a reader over bin data re-encoded as one unsigned integer per byte, so that a
// byte sequence can stand where an array of small integers is expected. The reader continues
// `parent`'s message: its depth and its budget.
void with_bytes_as_array(std::span<const uint8_t> bytes, Reader& parent, FunctionRef<void(Reader&)> fn);

enum class VariantKind : uint8_t { Unit, Newtype, Struct };

struct VariantDesc {
  std::string_view name;  // wire name
  VariantKind kind = VariantKind::Unit;
};

struct EnumDesc {
  std::string_view name;  // "OuterFrame"
  std::span<const VariantDesc> variants;
};

// The variant named by an identifier: a string, bin data holding the name, or an unsigned index.
size_t read_variant_identifier(Reader& r, const EnumDesc& d);

using VariantContentReader = FunctionRef<void(size_t variant, Reader& r)>;

// Reads an externally tagged enum. For newtype and struct variants, read_content reads the
// value (in map form only). Returns the variant index.
size_t read_external_enum(Reader& r, const EnumDesc& d, VariantContentReader read_content);

// Reads a list of at most `max` items: an array, or bin data as a list of byte values.
template <class T, class F>
std::vector<T> read_list(Reader& r, F&& read_elem, uint64_t max = kMaxListItems) {
  std::vector<T> out;
  Kind k = r.peek_kind();
  if (k == Kind::Array) {
    Head h = r.read_head();
    const uint64_t admitted = r.admit_items(h.u, max, sizeof(T));
    r.enter();
    out.reserve(bounded_reserve<T>(h.u));
    for (uint64_t i = 0; i < h.u; ++i) {
      if (i >= admitted) r.admit_item(i, h.u, max, sizeof(T));
      out.push_back(read_elem(r));
    }
    r.leave();
    return out;
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto bytes = r.body(h.u);
    r.admit_list(bytes.size(), max, sizeof(T));
    out.reserve(bytes.size());
    with_bytes_as_array(bytes, r, [&](Reader& sub) {
      for (size_t i = 0; i < bytes.size(); ++i) out.push_back(read_elem(sub));
    });
    return out;
  }
  r.fail_invalid_type("a sequence");
}

}  // namespace qv::proto
