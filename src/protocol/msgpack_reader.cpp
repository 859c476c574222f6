/*
 * Reads MessagePack values from a byte span and words the errors for input that does not fit.
 * read_head takes a marker with its number or length and moves pos_ past them; body then takes the
 * bytes that length announces, so string, binary and extension heads need a body call before the
 * next head is read. The typed readers check kind and range on top of these two, and skip_value
 * walks a whole value of whatever kind. Failures leave as exceptions, with pos_ wherever reading
 * had got to.
 */
#include "protocol/msgpack_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace qv::proto {

// The range tests run upwards, so each needs only its upper bound: 0x85 fails the first and is a
// Map by the second. PosInt and NegInt name the wire form, not the sign, as the markers 0xd0 to
// 0xd3 can carry 5 as well as -5.
Kind kind_of(uint8_t m) {
  if (m <= 0x7f) return Kind::PosInt;
  if (m <= 0x8f) return Kind::Map;
  if (m <= 0x9f) return Kind::Array;
  if (m <= 0xbf) return Kind::Str;
  if (m >= 0xe0) return Kind::NegInt;
  switch (m) {
    case 0xc0: return Kind::Nil;
    case 0xc1: return Kind::Reserved;
    case 0xc2:
    case 0xc3: return Kind::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Kind::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9: return Kind::Ext;
    case 0xca:
    case 0xcb: return Kind::Float;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return Kind::PosInt;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return Kind::NegInt;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Kind::Ext;
    case 0xd9:
    case 0xda:
    case 0xdb: return Kind::Str;
    case 0xdc:
    case 0xdd: return Kind::Array;
    default: return Kind::Map;  // 0xde, 0xdf
  }
}

// One-byte forms keep their value or length in the marker itself, so 0x93 reads FixArray(3) and
// 0xff reads FixNeg(-1).
std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<int8_t>(m)));
  // One name for each marker from 0xc0 to 0xdf, in marker order: 0xd9 is index 25, Str8. A name
  // added or moved would shift the ones after it.
  static const char* const names[] = {
      "Null",    "Reserved", "False",    "True", "Bin8",  "Bin16", "Bin32",   "Ext8",    "Ext16", "Ext32",   "F32",
      "F64",     "U8",       "U16",      "U32",  "U64",   "I8",    "I16",     "I32",     "I64",   "FixExt1", "FixExt2",
      "FixExt4", "FixExt8",  "FixExt16", "Str8", "Str16", "Str32", "Array16", "Array32", "Map16", "Map32"};
  return names[m - 0xc0];
}

void throw_eof_marker() { throw DecodeError("IO error while reading marker: failed to fill whole buffer"); }
// be() raises this for a number or length field that is cut off; a body shorter than its announced
// length gets the wording below.
void throw_eof_data() { throw DecodeError("IO error while reading data: failed to fill whole buffer"); }
void throw_eof_body() { throw DecodeError("IO error while reading data: unexpected end of file"); }
void throw_wrong_marker(uint8_t m) { throw DecodeError("wrong msgpack marker " + marker_name(m)); }
void throw_length_mismatch(uint64_t n) { throw DecodeError(fmt::format("array had incorrect length, expected {}", n)); }
void throw_invalid_type(std::string_view found, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", found, expected));
}
void throw_invalid_value(std::string_view found, std::string_view expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", found, expected));
}
void throw_invalid_length(uint64_t n, std::string_view expected) {
  throw DecodeError(fmt::format("invalid length {}, expected {}", n, expected));
}
void throw_list_over_cap(uint64_t n, uint64_t max) {
  // A different exception type from the malformed-input helpers, so a catcher can tell a message
  // that asks for too much from a broken one.
  throw OverLimitError(fmt::format("invalid length {}, expected a sequence of at most {} elements", n, max));
}
void throw_over_budget(uint64_t max) { throw OverLimitError(fmt::format("decoded message exceeds {} bytes", max)); }
void throw_missing_field(std::string_view name) { throw DecodeError(fmt::format("missing field `{}`", name)); }
void throw_duplicate_field(std::string_view name) { throw DecodeError(fmt::format("duplicate field `{}`", name)); }
void throw_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  throw DecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(names)));
}
void throw_depth_exceeded() { throw DecodeError("depth limit exceeded"); }
void throw_invalid_utf8(std::string_view bytes) {
  auto fault = check_utf8(bytes);
  throw DecodeError("string found to be invalid utf8: " + (fault ? fault->describe() : std::string()));
}

std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

std::string found_integer(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// Floats print as plain decimals in their shortest round-trip digits, with ".0" when integral.
std::string found_float(double v) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v < 0 ? "-inf" : "inf";
  } else {
    s = fmt::format("{}", v);
    // fmt switches to an exponent for very large and very small values. The digits are then joined
    // without their point, and point counts how many of them stand before it once the exponent is
    // applied.
    auto e = s.find('e');
    if (e != std::string::npos) {
      int exp = std::stoi(s.substr(e + 1));
      std::string mant = s.substr(0, e);
      bool neg = !mant.empty() && mant[0] == '-';
      if (neg) mant.erase(0, 1);
      std::string digits;
      int point = 0;
      auto dot = mant.find('.');
      if (dot == std::string::npos) {
        digits = mant;
        point = static_cast<int>(mant.size());
      } else {
        digits = mant.substr(0, dot) + mant.substr(dot + 1);
        point = static_cast<int>(dot);
      }
      point += exp;
      std::string out;
      // 1.5e-07 has the digits 15 and point 1 - 7 = -6, so six zeros go in front: 0.00000015.
      if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
      } else if (point >= static_cast<int>(digits.size())) {
        // 1.25e+20 has the digits 125 and point 1 + 20 = 21, so 18 zeros follow.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
      } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
      }
      s = (neg ? "-" : "") + out;
    }
    // Reached by finite values only, so NaN and inf get no suffix; 2 becomes 2.0.
    if (s.find('.') == std::string::npos) s += ".0";
  }
  return fmt::format("floating point `{}`", s);
}

// The string in double quotes with backslash escapes.
std::string found_string(std::string_view str) {
  std::string s = "string \"";
  size_t i = 0;
  while (i < str.size()) {
    unsigned char c = static_cast<unsigned char>(str[i]);
    switch (c) {
      case '"':
        s += "\\\"";
        ++i;
        continue;
      case '\\':
        s += "\\\\";
        ++i;
        continue;
      case '\n':
        s += "\\n";
        ++i;
        continue;
      case '\r':
        s += "\\r";
        ++i;
        continue;
      case '\t':
        s += "\\t";
        ++i;
        continue;
      case 0:
        s += "\\0";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      s += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < str.size()) {
      unsigned char c2 = static_cast<unsigned char>(str[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9f) {  // C1 controls
        s += fmt::format("\\u{{{:x}}}", c2);
        i += 2;
        continue;
      }
    }
    // Bytes of other multibyte characters pass through one at a time, which leaves the character
    // whole.
    s += static_cast<char>(c);
    ++i;
  }
  s += '"';
  return s;
}

// Reads n bytes, most significant first: 0x01 0x02 gives 258. The length is checked before pos_
// moves, so a short field consumes nothing of itself.
uint64_t Reader::be(int n) {
  if (data_.size() - pos_ < static_cast<size_t>(n)) throw_eof_data();
  uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | data_[pos_ + static_cast<size_t>(k)];
  pos_ += static_cast<size_t>(n);
  return v;
}

// Consumes the marker and the fixed-size fields after it, but no body or items. h.u is then the
// number itself, the byte length of a string, binary or extension, the item count of an array, or
// the pair count of a map.
Head Reader::read_head() {
  Head h;
  h.marker = peek();
  ++pos_;
  uint8_t m = h.marker;
  h.kind = kind_of(m);
  switch (h.kind) {
    case Kind::PosInt:
      if (m <= 0x7f) {
        h.u = m;
      } else {
        // The markers 0xcc to 0xcf announce 1, 2, 4 and 8 bytes, so the distance from the first is
        // the power of two: 0xce reads 1 << 2 = 4. The other sized families below work the same
        // way.
        h.u = be(1 << (m - 0xcc));
      }
      break;
    case Kind::NegInt:
      h.is_signed_form = true;
      if (m >= 0xe0) {
        h.i = static_cast<int8_t>(m);
      } else {
        int n = 1 << (m - 0xd0);
        uint64_t raw = be(n);
        // The cast to the field's own width brings the sign back: the single byte 0xfe must become
        // -2, not 254.
        switch (n) {
          case 1: h.i = static_cast<int8_t>(raw); break;
          case 2: h.i = static_cast<int16_t>(raw); break;
          case 4: h.i = static_cast<int32_t>(raw); break;
          default: h.i = static_cast<int64_t>(raw); break;
        }
      }
      break;
    case Kind::Nil:
    case Kind::Reserved: break;
    case Kind::Bool: h.b = m == 0xc3; break;
    case Kind::Float:
      if (m == 0xca) {
        uint32_t raw = static_cast<uint32_t>(be(4));
        float f;
        std::memcpy(&f, &raw, 4);
        h.f = f;
      } else {
        uint64_t raw = be(8);
        std::memcpy(&h.f, &raw, 8);
      }
      break;
    case Kind::Str:
      if (m <= 0xbf) {
        h.u = m & 0x1f;
      } else {
        h.u = be(1 << (m - 0xd9));
      }
      break;
    case Kind::Bin: h.u = be(1 << (m - 0xc4)); break;
    case Kind::Array: h.u = m <= 0x9f ? (m & 0x0f) : be(m == 0xdc ? 2 : 4); break;
    case Kind::Map: h.u = m <= 0x8f ? (m & 0x0f) : be(m == 0xde ? 2 : 4); break;
    case Kind::Ext:
      if (m >= 0xd4 && m <= 0xd8) {
        // These five markers fix the length without a length field: 0xd7 means 1 << 3 = 8 bytes.
        h.u = 1u << (m - 0xd4);
      } else {
        h.u = be(1 << (m - 0xc7));
      }
      // The type byte is not counted in the length. Dropping it here leaves pos_ at the data, so
      // body(h.u) fits both extension forms.
      be(1);  // ext type
      break;
  }
  return h;
}

// Returns a view into the input, not a copy. n is compared in full width before it is narrowed to
// size_t, so a huge announced length throws instead of wrapping.
std::span<const uint8_t> Reader::body(uint64_t n) {
  if (data_.size() - pos_ < n) throw_eof_body();
  auto s = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return s;
}

static std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Consumes what it describes, though for an array or map only the head. The reader is then no
// longer at the start of a value, which suits a caller that throws next.
std::string Reader::describe_next() {
  Head h = read_head();
  switch (h.kind) {
    case Kind::PosInt: return found_integer(h.u);
    case Kind::NegInt: return h.i >= 0 ? found_integer(static_cast<uint64_t>(h.i)) : found_integer(h.i);
    case Kind::Nil: return "unit value";
    case Kind::Bool: return found_bool(h.b);
    case Kind::Float: return found_float(h.f);
    case Kind::Str: {
      auto text = as_chars(body(h.u));
      if (!is_valid_utf8(text)) throw_invalid_utf8(text);
      return found_string(text);
    }
    case Kind::Bin: body(h.u); return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: body(h.u); return "newtype struct";
    case Kind::Reserved: break;
  }
  throw_wrong_marker(h.marker);
}

void Reader::fail_invalid_type(std::string_view expected) {
  // 0xc1 is no type in MessagePack, so it is reported as a marker and not as a mismatch.
  if (peek() == 0xc1) throw_wrong_marker(0xc1);
  // A string with broken UTF-8 throws inside this call, and that error takes the place of the type
  // mismatch.
  std::string found = describe_next();
  throw_invalid_type(found, expected);
}

// Takes either integer form as long as the value fits: 0xd0 0x05 reads as 5, while 300 against a
// max of 255 is an invalid value. Nil, booleans and floats are invalid types; the other kinds are
// reported by marker.
uint64_t Reader::read_uint(uint64_t max, std::string_view type) {
  Head h = read_head();
  switch (h.kind) {
    case Kind::PosInt:
      if (h.u > max) throw_invalid_value(found_integer(h.u), type);
      return h.u;
    case Kind::NegInt:
      if (h.i < 0) throw_invalid_value(found_integer(h.i), type);
      if (static_cast<uint64_t>(h.i) > max) throw_invalid_value(found_integer(static_cast<uint64_t>(h.i)), type);
      return static_cast<uint64_t>(h.i);
    case Kind::Nil: throw_invalid_type("unit value", type);
    case Kind::Bool: throw_invalid_type(found_bool(h.b), type);
    case Kind::Float: throw_invalid_type(found_float(h.f), type);
    default: throw_wrong_marker(h.marker);
  }
}

int64_t Reader::read_sint(int64_t min, int64_t max, std::string_view type) {
  Head h = read_head();
  switch (h.kind) {
    case Kind::PosInt:
      // max must not be negative, as this cast would turn it into a huge bound. Comparing unsigned
      // also refuses values above the int64_t range before the cast below.
      if (h.u > static_cast<uint64_t>(max)) throw_invalid_value(found_integer(h.u), type);
      return static_cast<int64_t>(h.u);
    case Kind::NegInt:
      if (h.i < min || h.i > max) {
        throw_invalid_value(h.i >= 0 ? found_integer(static_cast<uint64_t>(h.i)) : found_integer(h.i), type);
      }
      return h.i;
    case Kind::Nil: throw_invalid_type("unit value", type);
    case Kind::Bool: throw_invalid_type(found_bool(h.b), type);
    case Kind::Float: throw_invalid_type(found_float(h.f), type);
    default: throw_wrong_marker(h.marker);
  }
}

// Only the two boolean markers count; the integers 0 and 1 are refused as a wrong type.
bool Reader::read_bool() {
  Head h = read_head();
  switch (h.kind) {
    case Kind::Bool: return h.b;
    case Kind::PosInt: throw_invalid_type(found_integer(h.u), "a boolean");
    case Kind::NegInt:
      throw_invalid_type(h.i >= 0 ? found_integer(static_cast<uint64_t>(h.i)) : found_integer(h.i), "a boolean");
    case Kind::Nil: throw_invalid_type("unit value", "a boolean");
    case Kind::Float: throw_invalid_type(found_float(h.f), "a boolean");
    default: throw_wrong_marker(h.marker);
  }
}

// Accepts a binary value as text too when its bytes are valid UTF-8. The view lies in the input
// and is not charged; read_string charges for the copy it makes.
std::string_view Reader::read_str_view() {
  Kind k = peek_kind();
  if (k == Kind::Str) {
    Head h = read_head();
    auto text = as_chars(body(h.u));
    if (!is_valid_utf8(text)) throw_invalid_utf8(text);
    return text;
  }
  if (k == Kind::Bin) {
    Head h = read_head();
    auto text = as_chars(body(h.u));
    if (!is_valid_utf8(text)) throw_invalid_value("byte array", "a string");
    return text;
  }
  fail_invalid_type("a string");
}

std::string Reader::read_string() {
  std::string_view text = read_str_view();
  // Charged before the string is made, so a refusal comes ahead of the allocation.
  charge(text.size());
  return std::string(text);
}

std::vector<uint8_t> Reader::read_bytes() {
  Kind k = peek_kind();
  if (k == Kind::Bin) {
    Head h = read_head();
    auto b = body(h.u);
    charge(b.size());
    return {b.begin(), b.end()};
  }
  if (k == Kind::Array) {
    Head h = read_head();
    // Bytes may also come as an array of small integers. The first admitted items are accounted
    // for here at the header, and each later one just before it is read.
    const uint64_t admitted = admit_items(h.u, kMaxDecodedBytes, 1);
    enter();
    std::vector<uint8_t> out;
    out.reserve(bounded_reserve<uint8_t>(h.u));
    for (uint64_t i = 0; i < h.u; ++i) {
      if (i >= admitted) admit_item(i, h.u, kMaxDecodedBytes, 1);
      out.push_back(read_u8());
    }
    leave();
    return out;
  }
  fail_invalid_type("byte array");
}

void Reader::read_fixed(std::span<uint8_t> out) {
  const size_t n = out.size();
  const std::string expected = fmt::format("an array of length {}", n);
  Kind k = peek_kind();
  if (k == Kind::Bin) {
    Head h = read_head();
    auto b = body(h.u);
    // A binary longer than n fills out from its first n bytes, while a longer array is refused
    // below.
    if (b.size() < n) throw_invalid_length(b.size(), expected);
    std::memcpy(out.data(), b.data(), n);
    return;
  }
  if (k == Kind::Array) {
    Head h = read_head();
    enter();
    for (size_t i = 0; i < n; ++i) {
      // i is the number of items found: three items for an array of four report length 3.
      if (i >= h.u) throw_invalid_length(i, expected);
      out[i] = read_u8();
    }
    // Compared after the first n items, so a bad item among them is reported before the excess.
    if (h.u > n) throw_length_mismatch(n);
    leave();
    return;
  }
  fail_invalid_type(expected);
}

// Steps over one complete value and returns its encoded bytes, marker included. It keeps its own
// stack of counts instead of recursing, so nesting does not deepen the call stack.
std::span<const uint8_t> Reader::skip_value() {
  const size_t start = pos_;
  // Items still to read in each open container; bounded by the nesting budget.
  std::vector<uint64_t> open;
  for (;;) {
    Head h = read_head();
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin: body(h.u); break;
      case Kind::Ext:
        // An extension holds no items but still takes one level of the nesting budget while its
        // body is read.
        enter();
        body(h.u);
        leave();
        break;
      case Kind::Array:
      case Kind::Map:
        enter();
        if (h.u > 0) {
          // A map of n pairs holds 2n values. Counts come from at most 32 bits, so the doubling
          // cannot overflow. An empty container is never pushed: it is already complete and counts
          // as one item of its parent.
          open.push_back(h.kind == Kind::Map ? h.u * 2 : h.u);
          continue;
        }
        leave();
        break;
      case Kind::Reserved: throw_wrong_marker(h.marker);
      default: break;
    }
    // One item done: close every container it completes.
    while (!open.empty() && --open.back() == 0) {
      // For [1, [2]] the outer count goes from 2 to 1 at the 1, then the inner array opens with 1.
      // The 2 completes the inner array, and closing that completes the outer one in the same
      // loop.
      open.pop_back();
      leave();
    }
    // Nothing open means the outermost value is done; a lone number gets here after one head.
    if (open.empty()) break;
  }
  return data_.subspan(start, pos_ - start);
}

}  // namespace qv::proto
