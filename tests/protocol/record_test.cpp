/*
 * Checks the record, enum and list decoders against MessagePack written by hand as hex, for the
 * decoded value as well as the exact error text. Descriptor tables give fields and variants in
 * index order, and a callback reads the content from the Reader it is handed, so it has to consume
 * exactly that value. `decode` and `enum_result` turn a DecodeError into plain data, which lets
 * tables hold good and bad input side by side.
 */
#include <gtest/gtest.h>

#include <optional>

#include "protocol/msgpack_writer.hpp"
#include "protocol/record.hpp"
#include "protocol/test_bytes.hpp"

using namespace qv::proto;
using qv::testing::hex;

namespace record_test {

// A record with every presence kind: a (u16, required), b (string, optional),
// c (bool, defaulted false), d (u8, required).
struct Sample {
  uint16_t a = 0;
  std::optional<std::string> b;
  bool c = false;
  uint8_t d = 0;
  bool operator==(const Sample&) const = default;
};

// Position here is the field's index: it is the integer key in a map, the place in an array and
// the case number in read_sample, so the order cannot change in one place alone.
constexpr FieldDesc kSampleFields[] = {
    {"a", Presence::Required}, {"b", Presence::Optional}, {"c", Presence::Defaulted}, {"d", Presence::Required}};
const RecordDesc kSample{"struct Sample", kSampleFields};

Sample read_sample(Reader& r) {
  Sample s;
  read_record(r, kSample, [&](size_t f, Reader& rr) {
    switch (f) {
      case 0: s.a = rr.read_u16(); break;
      // Nil has to be taken first, since a nil given to read_string would be a type error instead
      // of an absent value.
      case 1: s.b = rr.take_nil() ? std::nullopt : std::optional<std::string>(rr.read_string()); break;
      case 2: s.c = rr.read_bool(); break;
      // Reached for index 3 only: read_record skips integer keys past the last field, as the input
      // ending in 05c3 shows, so they do not overwrite `d`.
      default: s.d = rr.read_u8(); break;
    }
  });
  return s;
}

// Holds either a value with an empty error or no value with the error's text.
struct Outcome {
  std::optional<Sample> value;
  std::string error;
};

Outcome decode(const char* h) {
  auto bytes = hex(h);
  try {
    Reader r(bytes);
    return {read_sample(r), ""};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.text()};
  }
}

// An unknown entry has to be skipped whole. In the input starting 85, key z holds the nested map
// {x: []}; leaving part of it unread would make the next key come from inside that value.
TEST(RecordDecoder, MapArrayAndBinForms) {
  const Sample full{7, "x", true, 9};
  const Sample bare{7, std::nullopt, false, 9};
  struct Case {
    const char* input;
    Sample expected;
  } cases[] = {
      {"84a16107a162a178a163c3a16409", full},                            // map in declaration order
      {"84a16409a163c3a162a178a16107", full},                            // reverse order
      {"84 00 07 01 a178 02 c3 03 09", full},                            // keys by declaration index
      {"84 cc0007 cd0001a178 ce00000002c3 cf000000000000000309", full},  // any unsigned form
      {"82a16107a16409", bare},                                          // optional absent, default taken
      {"84c4016107 a162c0 a163c2 a16409", bare},                         // key as bin; optional as nil
      {"85a16107 a17a81a17890 c402ffff05 a16409 a162c0", bare},          // unknown keys skipped
      {"83a16107a16409 05c3", bare},                                     // index past the last field skipped
      {"9407a178c309", full},                                            // array form
      {"82a16107a16409ffff", bare},                                      // trailing bytes ignored
  };
  for (const auto& c : cases) {
    auto o = decode(c.input);
    EXPECT_EQ(o.error, "") << c.input;
    EXPECT_EQ(o.value, c.expected) << c.input;
  }
}

// The length in a too-short array's error is the index of the first missing field that has no
// default. `91 07` lacks b, which is optional but not defaulted, so it gives 1; `92 07 c0`
// supplies a and b, c has a default, and d at index 3 gives 3.
TEST(RecordDecoder, Errors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"81a16107", "missing field `d`"},
      {"80", "missing field `a`"},
      // Missing fields are reported after the whole map, so a later bad entry wins.
      {"82a16407a16101a0", ""},
      {"83a16107a164 09 a16107", "duplicate field `a`"},
      {"83a16107a16409 00 07", "duplicate field `a`"},
      {"81d00007", "invalid type: integer `0`, expected field identifier"},
      {"81ff07", "invalid type: integer `-1`, expected field identifier"},
      {"81c007", "invalid type: unit value, expected field identifier"},
      {"8190 07", "invalid type: sequence, expected field identifier"},
      {"81a17a82", "IO error while reading marker: failed to fill whole buffer"},
      {"81a17ac1", "wrong msgpack marker Reserved"},
      {"a3616263", "invalid type: string \"abc\", expected struct Sample"},
      {"c0", "invalid type: unit value, expected struct Sample"},
      {"91 07", "invalid length 1, expected struct Sample with 4 elements"},
      // The defaulted field at position 2 may be missing; d at 3 may not.
      {"92 07 c0", "invalid length 3, expected struct Sample with 4 elements"},
      {"95 07 c0 c2 09 00", "array had incorrect length, expected 4"},
      {"c401 07", "invalid length 1, expected struct Sample with 4 elements"},
      // Byte form: each byte is an unsigned integer, so a string field cannot come from one.
      {"c404 07 01 01 09", "invalid type: integer `1`, expected a string"},
      {"82a16107a164", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto o = decode(c.input);
    // An empty text marks input that must decode. In that row the map's count of two ends the
    // record before the trailing a0.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(o.value.has_value()) << c.input << ": " << o.error;
    } else {
      EXPECT_EQ(o.error, c.error) << c.input;
    }
  }
}

// Bytes of a bin are values, not markers: cc becomes 204 rather than the start of a two-byte
// number. The surplus ff is dropped but still consumed, whereas a surplus array element is an
// error.
TEST(RecordDecoder, ByteFormIgnoresExtraBytes) {
  static constexpr FieldDesc fields[] = {{"x", Presence::Required}, {"y", Presence::Required}};
  const RecordDesc d{"struct Pair", fields};
  auto in = hex("c403 05 cc ff");
  Reader r(in);
  uint8_t x = 0, y = 0;
  read_record(r, d, [&](size_t f, Reader& rr) { (f == 0 ? x : y) = rr.read_u8(); });
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 0xcc);
  EXPECT_TRUE(r.at_end());
}

// An enum shaped like the relay envelope's head: unit, newtype and struct variants.
constexpr VariantDesc kVariants[] = {
    {"ping", VariantKind::Unit}, {"note", VariantKind::Newtype}, {"peer_left", VariantKind::Struct}};
const EnumDesc kEnum{"Frame", kVariants};

std::string enum_result(const char* h) {
  auto bytes = hex(h);
  try {
    Reader r(bytes);
    std::string content;
    // Runs for newtype content; a unit variant's nil is checked by the decoder itself, which is
    // why c3 after ping is reported as a wrong marker and not as a bad string.
    size_t v = read_external_enum(r, kEnum, [&](size_t, Reader& rr) { content = rr.read_string(); });
    return std::to_string(v) + (content.empty() ? "" : ":" + content);
  } catch (const DecodeError& e) {
    return e.text();
  }
}

// Whether an integer can name a variant depends on its wire form: 00 and the nine-byte cf form of
// zero are accepted, d000 is refused although it is zero too. The number in the length error is
// the map's own count, 2 or 0, while exactly one entry is needed.
TEST(EnumDecoder, FormsAndErrors) {
  struct Case {
    const char* input;
    const char* result;
  } cases[] = {
      {"a470696e67", "0"},
      {"c40470696e67", "0"},
      {"00", "0"},
      {"cf0000000000000000", "0"},
      {"81a470696e67c0", "0"},
      {"8101a3686921", "1:hi!"},
      {"81a46e6f7465a26869", "1:hi"},
      {"81a470696e67c3", "wrong msgpack marker True"},
      {"81a470696e6790", "wrong msgpack marker FixArray(0)"},
      {"82a470696e67c0a470696e67c0", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"a46e6f7465", "invalid type: unit variant, expected newtype variant"},
      {"a3626f62", "unknown variant `bob`, expected one of `ping`, `note`, `peer_left`"},
      {"a9706565725f6c656674", "invalid type: unit variant, expected struct variant"},
      {"03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"d000", "invalid type: integer `0`, expected variant identifier"},
      {"ff", "invalid type: integer `-1`, expected variant identifier"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"c2", "invalid type: boolean `false`, expected variant identifier"},
      {"a450494e47", "unknown variant `PING`, expected one of `ping`, `note`, `peer_left`"},
      {"c40270ff", "unknown variant `p\xef\xbf\xbd`, expected one of `ping`, `note`, `peer_left`"},
      {"a270ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_result(c.input), c.result) << c.input;

  std::string_view one[] = {"a"};
  std::string_view two[] = {"a", "b"};
  EXPECT_EQ(expected_one_of(one), "`a`");
  EXPECT_EQ(expected_one_of(two), "`a` or `b`");
}

TEST(ListDecoder, ArrayBinAndOtherForms) {
  auto read_u16s = [](const char* h) {
    auto b = hex(h);
    Reader r(b);
    return read_list<uint16_t>(r, [](Reader& rr) { return rr.read_u16(); });
  };
  // d005 is a signed form, accepted because 5 fits a u16. In the bin below, ff is the byte 255,
  // not the marker for -1.
  EXPECT_EQ(read_u16s("93 01 cd0100 d005"), (std::vector<uint16_t>{1, 256, 5}));
  EXPECT_EQ(read_u16s("c403 01 ff 02"), (std::vector<uint16_t>{1, 255, 2}));
  EXPECT_TRUE(read_u16s("c400").empty());
  try {
    read_u16s("a0");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.text(), "invalid type: string \"\", expected a sequence");
  }
}

}  // namespace record_test
