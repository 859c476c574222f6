/*
 * Decodes records and externally tagged enums from MessagePack, driven by descriptor tables, with
 * callbacks that read the actual values. read_record picks the map, array or bin form from the
 * next marker, and bin data goes through a temporary array of integers so that it shares the
 * positional path. Fields met are gathered in a 64-bit mask, bit i for field i, so a table can
 * have at most 64 fields. Input that fits no form ends in a throw.
 */
#include "protocol/record.hpp"

#include <fmt/format.h>

#include <cstring>

#include "protocol/msgpack_writer.hpp"
#include "base/utf8.hpp"

namespace qv::proto {

std::string array_form_expecting(const RecordDesc& d) {
  if (d.fields.size() == 1) return fmt::format("{} with 1 element", d.expecting);
  return fmt::format("{} with {} elements", d.expecting, d.fields.size());
}

void with_bytes_as_array(std::span<const uint8_t> bytes, Reader& parent, FunctionRef<void(Reader&)> fn) {
  std::vector<uint8_t> buf;
  // A byte below 128 encodes as itself and a larger one as 0xcc plus the byte, so twice the input
  // size is the upper bound.
  buf.reserve(bytes.size() * 2);
  Writer w(buf);
  for (uint8_t b : bytes) w.uint(b);
  Reader sub(buf, parent.depth(), parent);
  // The mark lets read_external_enum tell a byte value from a variant index, since both look like
  // a positive integer.
  sub.mark_bytes_form();
  fn(sub);
}

static int match_name(const RecordDesc& d, std::span<const uint8_t> name) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i].name;
    if (f.size() == name.size() && std::memcmp(f.data(), name.data(), name.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

int resolve_field_key(Reader& r, const RecordDesc& d) {
  uint8_t m = r.peek();
  Kind k = kind_of(m);
  if (k == Kind::Str || k == Kind::Bin) {
    Head h = r.read_head();
    return match_name(d, r.body(h.u));
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    // An index past the table counts as an unknown key, so read_map_form skips its value instead
    // of failing.
    return h.u < d.fields.size() ? static_cast<int>(h.u) : -1;
  }
  r.fail_invalid_type("field identifier");
}

// Walks the positional fields of an array or byte form holding `count` elements.
static void read_positional(Reader& r, const RecordDesc& d, uint64_t count, FieldReader& read_field, uint64_t& seen) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (i < count) {
      read_field(i, r);
      seen |= uint64_t{1} << i;
    } else if (!may_be_left_out(d.fields[i].presence)) {
      throw_invalid_length(i, array_form_expecting(d));
    }
  }
}

uint64_t read_map_form(Reader& r, const RecordDesc& d, FunctionRef<int(Reader&)> resolve, FieldReader read_field) {
  uint64_t seen = 0;
  Head h = r.read_head();
  r.enter();
  for (uint64_t e = 0; e < h.u; ++e) {
    int f = resolve(r);
    if (f < 0) {
      // The key is already consumed, so its value must go too, or the next resolve would take that
      // value for a key.
      r.skip_value();
      continue;
    }
    uint64_t bit = uint64_t{1} << f;
    // Checked before the value is read, so a repeated key can't overwrite a field already filled.
    if (seen & bit) throw_duplicate_field(d.fields[static_cast<size_t>(f)].name);
    seen |= bit;
    read_field(static_cast<size_t>(f), r);
  }
  r.leave();
  check_required_fields(d, seen);
  return seen;
}

void check_required_fields(const RecordDesc& d, uint64_t seen) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && d.fields[i].presence == Presence::Required) {
      throw_missing_field(d.fields[i].name);
    }
  }
}

uint64_t read_record(Reader& r, const RecordDesc& d, FieldReader read_field) {
  uint64_t seen = 0;
  Kind k = r.peek_kind();
  if (k == Kind::Map)
    return read_map_form(
        r, d, [&](Reader& kr) { return resolve_field_key(kr, d); }, read_field);
  if (k == Kind::Array) {
    Head h = r.read_head();
    r.enter();
    read_positional(r, d, h.u, read_field, seen);
    if (h.u > d.fields.size()) throw_length_mismatch(d.fields.size());
    r.leave();
    return seen;
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto bytes = r.body(h.u);
    // Bytes 05 c8 fill field 0 from the integer 5 and field 1 from 200.
    with_bytes_as_array(bytes, r, [&](Reader& sub) { read_positional(sub, d, bytes.size(), read_field, seen); });
    return seen;
  }
  r.fail_invalid_type(d.expecting);
}

static std::vector<std::string_view> variant_names(const EnumDesc& d) {
  std::vector<std::string_view> names;
  names.reserve(d.variants.size());
  for (const auto& v : d.variants) names.push_back(v.name);
  return names;
}

static size_t match_variant(const EnumDesc& d, std::string_view name) {
  for (size_t i = 0; i < d.variants.size(); ++i) {
    if (d.variants[i].name == name) return i;
  }
  auto names = variant_names(d);
  throw_unknown_variant(name, names);
}

size_t read_variant_identifier(Reader& r, const EnumDesc& d) {
  Kind k = r.peek_kind();
  if (k == Kind::Str) {
    return match_variant(d, r.read_str_view());
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto b = r.body(h.u);
    std::string_view name(reinterpret_cast<const char*>(b.data()), b.size());
    // Names are compared as raw bytes; only the error text needs conversion to UTF-8.
    for (size_t i = 0; i < d.variants.size(); ++i) {
      if (d.variants[i].name == name) return i;
    }
    auto names = variant_names(d);
    throw_unknown_variant(to_utf8_lossy(name), names);
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    if (h.u >= d.variants.size()) {
      throw_invalid_value(found_integer(h.u), fmt::format("variant index 0 <= i < {}", d.variants.size()));
    }
    return static_cast<size_t>(h.u);
  }
  r.fail_invalid_type("variant identifier");
}

size_t read_external_enum(Reader& r, const EnumDesc& d, VariantContentReader read_content) {
  if (r.bytes_form() && r.peek_kind() == Kind::PosInt) {
    Head h = r.read_head();
    throw_invalid_type(found_integer(h.u), fmt::format("enum {}", d.name));
  }
  if (r.peek_kind() == Kind::Map) {
    Head h = r.read_head();
    // The single key is the variant and its value the content, so no other entry count has a
    // meaning.
    if (h.u != 1) throw_length_mismatch(h.u);
    size_t v = read_variant_identifier(r, d);
    if (d.variants[v].kind == VariantKind::Unit) {
      uint8_t m = r.peek();
      // A unit variant in map form has no content, and nil (0xc0) is the only value accepted in
      // its place.
      if (m != 0xc0) {
        r.read_head();
        throw_wrong_marker(m);
      }
      r.take_nil();
    } else {
      read_content(v, r);
    }
    return v;
  }
  // A bare identifier carries no content, so it can select only a unit variant; the other kinds
  // are rejected once the name is resolved.
  size_t v = read_variant_identifier(r, d);
  switch (d.variants[v].kind) {
    case VariantKind::Unit: return v;
    case VariantKind::Newtype: throw_invalid_type("unit variant", "newtype variant");
    case VariantKind::Struct: throw_invalid_type("unit variant", "struct variant");
  }
  return v;
}

}  // namespace qv::proto
