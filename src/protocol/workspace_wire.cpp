/*
 * Decodes MessagePack values into scalars, lists, records and enums, picking the rules per call
 * from the flag in Src. Straight calls mostly go on to the reader or the general record helpers,
 * while buffered calls peek at the next kind first and apply their own checks. The flag is first
 * set in read_adjacent_map: a content met before its tag is skipped, its bytes are held, and a
 * second reader decodes them once the variant is known. The helpers advance one shared reader, so
 * each must consume exactly the value it was asked for, and bad input leaves by exception.
 */
#include "protocol/workspace_wire.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.hpp"

namespace qv::proto::ws {

namespace {

// Makes a view, not a copy: the result is usable only while the bytes behind the span live.
std::string_view chars(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool is_text_or_bytes(Kind k) { return k == Kind::Str || k == Kind::Bin; }

// Kinds a buffered number or bool field rejects as a wrong type (the straight road reports
// the marker instead).
bool is_container_or_text(Kind k) {
  return k == Kind::Str || k == Kind::Bin || k == Kind::Array || k == Kind::Map || k == Kind::Ext;
}

int match_field(const RecordDesc& d, std::string_view name) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (d.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Only fixint, uint8 and uint64 survive buffering as integer keys or indices.
bool buffered_index_form(uint8_t marker) { return marker <= 0x7f || marker == 0xcc || marker == 0xcf; }

}  // namespace

// On the buffered road str and bin keys are both matched by their bytes. An integer is a position:
// with 3 fields, 2 is the last field and 3 gives -1, an entry to ignore.
int resolve_key(Src s, const RecordDesc& d) {
  if (!s.buffered) return resolve_field_key(s.r, d);
  Kind k = s.r.peek_kind();
  if (is_text_or_bytes(k)) {
    Head h = s.r.read_head();
    return match_field(d, chars(s.r.body(h.u)));
  }
  if (k == Kind::PosInt) {
    uint8_t m = s.r.peek();
    // The marker decides, not the value: a 1 sent as uint16 (0xcd) is refused although it would be
    // in range.
    if (!buffered_index_form(m)) fail_type(s, "field identifier");
    Head h = s.r.read_head();
    return h.u < d.fields.size() ? static_cast<int>(h.u) : -1;
  }
  fail_type(s, "field identifier");
}

std::string sequence_length_expecting(size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

namespace {

void read_buffered_record(Src s, const RecordDesc& d, FieldReader read_field) {
  Kind k = s.r.peek_kind();
  if (k == Kind::Map) {
    read_map_form(
        s.r, d,
        [&](Reader& kr) {
          // The key reader is wrapped again with the flag set, otherwise keys would be resolved by
          // the straight rules.
          return resolve_key(Src{kr, true}, d);
        },
        read_field);
    return;
  }
  if (k == Kind::Array) {
    Head h = s.r.read_head();
    s.r.enter();
    for (size_t i = 0; i < d.fields.size(); ++i) {
      if (i < h.u) {
        // The callback gets the bare reader, so it has to carry the buffered flag itself. It must
        // consume one whole element, since the next field starts where it stops.
        read_field(i, s.r);
      } else if (!may_be_left_out(d.fields[i].presence)) {
        throw_invalid_length(i, array_form_expecting(d));
      }
    }
    // Checked after the fields, so a bad element is reported before the length. With 3 fields and
    // 5 elements, three are read and then the error names 5 against "3 elements in sequence".
    if (h.u > d.fields.size()) throw_invalid_length(h.u, sequence_length_expecting(d.fields.size()));
    s.r.leave();
    return;
  }
  fail_type(s, d.expecting);
}

}  // namespace

std::string describe(Src s) {
  if (s.buffered && s.r.peek_kind() == Kind::Str) {
    Head h = s.r.read_head();
    auto text = chars(s.r.body(h.u));
    if (!is_valid_utf8(text)) return "byte array";
    return found_string(text);
  }
  // 0xc1 is the one marker MessagePack never assigns, so there is no type to describe and a marker
  // error replaces the caller's type error.
  if (s.r.peek() == 0xc1) throw_wrong_marker(0xc1);
  return s.r.describe_next();
}

void fail_type(Src s, std::string_view expected) { throw_invalid_type(describe(s), expected); }

std::string read_string(Src s) {
  if (!s.buffered) return s.r.read_string();
  Kind k = s.r.peek_kind();
  if (is_text_or_bytes(k)) {
    Head h = s.r.read_head();
    auto text = chars(s.r.body(h.u));
    // A buffered bin passes as a string too, provided its bytes are UTF-8.
    if (!is_valid_utf8(text)) throw_invalid_value("byte array", "a string");
    s.r.charge(text.size());
    return std::string(text);
  }
  fail_type(s, "a string");
}

bool read_bool(Src s) {
  if (s.buffered && is_container_or_text(s.r.peek_kind())) fail_type(s, "a boolean");
  return s.r.read_bool();
}

uint64_t read_uint(Src s, uint64_t max, std::string_view type) {
  if (s.buffered && is_container_or_text(s.r.peek_kind())) fail_type(s, type);
  return s.r.read_uint(max, type);
}

int64_t read_sint(Src s, int64_t min, int64_t max, std::string_view type) {
  if (s.buffered && is_container_or_text(s.r.peek_kind())) fail_type(s, type);
  return s.r.read_sint(min, max, type);
}

std::vector<uint8_t> read_byte_string(Src s) {
  Kind k = s.r.peek_kind();
  if (k == Kind::Bin) {
    Head h = s.r.read_head();
    auto b = s.r.body(h.u);
    s.r.charge(b.size());
    return {b.begin(), b.end()};
  }
  if (k == Kind::Str && s.buffered) {
    // A str that is not UTF-8 was kept as bytes.
    size_t at = s.r.pos();
    Head h = s.r.read_head();
    auto b = s.r.body(h.u);
    if (!is_valid_utf8(chars(b))) {
      s.r.charge(b.size());
      return {b.begin(), b.end()};
    }
    // Back to the head, because describe reads the value again; without this the error would
    // describe whatever follows the string.
    s.r.seek(at);
    fail_type(s, "a sequence");
  }
  if (k == Kind::Array) {
    Head h = s.r.read_head();
    const uint64_t admitted = s.r.admit_items(h.u, kMaxDecodedBytes, 1);
    s.r.enter();
    std::vector<uint8_t> out;
    out.reserve(bounded_reserve<uint8_t>(h.u));
    for (uint64_t i = 0; i < h.u; ++i) {
      // Items past the count admitted up front are admitted one at a time as they are reached:
      // with 100 of 250 admitted, this runs for 100 to 249.
      if (i >= admitted) s.r.admit_item(i, h.u, kMaxDecodedBytes, 1);
      out.push_back(read_u8(s));
    }
    s.r.leave();
    return out;
  }
  fail_type(s, "a sequence");
}

void read_record(Src s, const RecordDesc& d, FieldReader read_field) {
  if (s.buffered) {
    read_buffered_record(s, d, read_field);
  } else {
    proto::read_record(s.r, d, read_field);
  }
}

void read_map_record(Src s, const RecordDesc& d, FieldReader read_field) {
  // Shuts out the array and byte forms that read_record would otherwise accept.
  if (s.r.peek_kind() != Kind::Map) fail_type(s, d.expecting);
  read_record(s, d, read_field);
}

std::vector<std::string> read_string_list(Src s) {
  return read_list<std::string>(s, [](Src e) { return read_string(e); });
}

size_t read_variant_id(Src s, const EnumDesc& d) {
  if (s.buffered) {
    Kind k = s.r.peek_kind();
    if (k == Kind::PosInt && !buffered_index_form(s.r.peek())) fail_type(s, "variant identifier");
    if (k == Kind::Str) {
      // Compared as bytes: a str that is not UTF-8 was kept as bytes.
      Head h = s.r.read_head();
      auto name = chars(s.r.body(h.u));
      std::vector<std::string_view> names;
      for (size_t i = 0; i < d.variants.size(); ++i) {
        if (d.variants[i].name == name) return i;
        names.push_back(d.variants[i].name);
      }
      // The list of names is complete here, as the loop returns early on a match. The received
      // name may not be UTF-8, hence the lossy conversion for the message.
      throw_unknown_variant(to_utf8_lossy(name), names);
    }
  }
  return read_variant_identifier(s.r, d);
}

size_t read_unit_enum(Src s, const EnumDesc& d) {
  Reader& r = s.r;
  // The one-entry map takes nothing from the nesting budget.
  if (!s.buffered) return read_external_enum(r, d, [](size_t, Reader&) {});
  Kind k = r.peek_kind();
  if (k == Kind::Str) {
    size_t save = r.pos();
    Head h = r.read_head();
    bool text = is_valid_utf8(chars(r.body(h.u)));
    // The look at the text consumed it; read_variant_id needs the head again.
    r.seek(save);
    if (text) return read_variant_id(s, d);
    // held as bytes: refused below
  } else if (k == Kind::Map) {
    Head h = r.read_head();
    if (h.u != 1) throw_invalid_value("map", "map with a single key");
    r.enter();
    size_t v = read_variant_id(s, d);
    uint8_t m = r.peek();
    // Nil (0xc0) or an empty fixmap (0x80) counts as unit. Both are a single byte, so reading the
    // head consumes the whole value.
    if (m == 0xc0 || m == 0x80) {
      r.read_head();
    } else {
      fail_type(s, "unit");
    }
    r.leave();
    return v;
  }
  fail_type(s, "string or map");
}

namespace {

enum class TagKey { Tag, Content, Other };

// Integer keys count in any width here, without the marker check of resolve_key: 0 is the tag, 1
// the content, anything higher is ignored.
TagKey classify_tag_key(Reader& r, const AdjacentDesc& d) {
  Kind k = r.peek_kind();
  if (is_text_or_bytes(k)) {
    Head h = r.read_head();
    auto name = chars(r.body(h.u));
    if (name == d.tag_key) return TagKey::Tag;
    if (name == d.content_key) return TagKey::Content;
    return TagKey::Other;
  }
  if (k == Kind::PosInt) {
    Head h = r.read_head();
    return h.u == 0 ? TagKey::Tag : h.u == 1 ? TagKey::Content : TagKey::Other;
  }
  r.fail_invalid_type(fmt::format("\"{}\", \"{}\", or other ignored fields", d.tag_key, d.content_key));
}

}  // namespace

AdjacentMapResult read_adjacent_map(Reader& r, const AdjacentDesc& d, FunctionRef<void(size_t v, Src s)> read_value) {
  Head h = r.read_head();
  r.enter();
  std::optional<size_t> kind;
  bool have_value = false;
  std::span<const uint8_t> held;
  uint32_t held_depth = 0;
  for (uint64_t e = 0; e < h.u; ++e) {
    TagKey key = classify_tag_key(r, d);
    if (key == TagKey::Other) {
      r.skip_value();
    } else if (key == TagKey::Tag) {
      if (kind) throw_duplicate_field(d.tag_key);
      kind = read_variant_identifier(r, d.variants);
      if (have_value) {
        // The main reader is already past the content, so a second one runs over the held bytes,
        // starting at the depth where the value stood.
        Reader sub(held, held_depth, r);
        read_value(*kind, Src{sub, true});
      }
    } else {
      if (have_value) throw_duplicate_field(d.content_key);
      if (kind) {
        read_value(*kind, Src{r, false});
      } else {
        held_depth = r.depth();
        held = r.skip_value();
      }
      // Set for a held content as well, so a second one is a duplicate even before the tag
      // arrives.
      have_value = true;
    }
  }
  r.leave();
  // Known only after the last entry; a content still held at this point is never decoded.
  if (!kind) throw_missing_field(d.tag_key);
  return {*kind, have_value};
}

void read_adjacent(Reader& r, const AdjacentDesc& d, FunctionRef<void(size_t v, Src s)> read_value,
                   FunctionRef<void(size_t v)> on_unit) {
  const size_t count = d.variants.variants.size();
  Kind k = r.peek_kind();
  if (k == Kind::Map) {
    AdjacentMapResult m = read_adjacent_map(r, d, read_value);
    if (!m.had_content) {
      // When unit_variant equals the variant count no variant matches it, so a missing content is
      // then an error for all of them.
      if (m.variant != d.unit_variant) throw_missing_field(d.content_key);
      on_unit(m.variant);
    }
    return;
  }
  if (k == Kind::Array) {
    Head h = r.read_head();
    if (h.u == 0) throw_invalid_length(0, d.expecting);
    r.enter();
    size_t kind = read_variant_identifier(r, d.variants);
    // Checked after the identifier, so an unknown variant is reported before the missing value.
    // Unlike the map form, the unit variant gets no exception here.
    if (h.u == 1) throw_invalid_length(1, d.expecting);
    read_value(kind, Src{r, false});
    if (h.u > 2) throw_length_mismatch(2);
    r.leave();
    return;
  }
  // Bytes are taken as integers, the first as variant index and the second as value, and every
  // path ends in an error. With 4 variants, 09 07 fails on the index, while 02 07 reports the
  // integer 7 against value_expecting[2], so that span needs an entry per variant.
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto b = r.body(h.u);
    if (b.empty()) throw_invalid_length(0, d.expecting);
    if (b[0] >= count) {
      throw_invalid_value(found_integer(uint64_t{b[0]}), fmt::format("variant index 0 <= i < {}", count));
    }
    if (b.size() == 1) throw_invalid_length(1, d.expecting);
    throw_invalid_type(found_integer(uint64_t{b[1]}), d.value_expecting[b[0]]);
  }
  r.fail_invalid_type(d.expecting);
}

}  // namespace qv::proto::ws
