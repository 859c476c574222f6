/*
 * Feeds hand-written MessagePack bytes to the reader and checks the values it returns, the bytes
 * it consumes and the exact wording of its errors. Inputs are hex strings turned into byte
 * vectors, and failing reads run through one helper that turns a thrown DecodeError into text. The
 * UTF-8 checker and repair function are tested here too, since string reads report their faults.
 * Further cases pin down the nesting limit shared by skipping and record reading, and show that a
 * huge declared count fails on the first absent byte.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/msgpack_reader.hpp"
#include "protocol/record.hpp"
#include "protocol/test_bytes.hpp"
#include "base/utf8.hpp"

using namespace qv::proto;
using qv::testing::hex;

namespace msgpack_reader_test {

// Runs a read against the bytes and returns the error text, or "" on success.
std::string error_of(const std::vector<uint8_t>& bytes, const std::function<void(Reader&)>& f) {
  // Only DecodeError is turned into text; an exception of another type leaves the helper and fails
  // the test. A case that expects "" therefore asserts that the read finished without throwing.
  try {
    Reader r(bytes);
    f(r);
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "";
}

TEST(MsgpackReader, ErrorTemplatesFromMinimalInputs) {
  auto u8 = [](Reader& r) { r.read_u8(); };
  auto u16 = [](Reader& r) { r.read_u16(); };
  auto i32 = [](Reader& r) { r.read_i32(); };
  auto str = [](Reader& r) { r.read_string(); };
  auto boolean = [](Reader& r) { r.read_bool(); };
  auto fixed12 = [](Reader& r) {
    uint8_t b[12];
    r.read_fixed(b);
  };
  // Truncation has two wordings: a missing fixed-width field, such as the second byte of cd01 or
  // the length after d9, gives "failed to fill whole buffer", while a payload shorter than its
  // declared length, such as a361, gives "unexpected end of file". Type errors split as well: a
  // string, bin, array, map or ext marker where a scalar is wanted is reported by marker name, but
  // nil, booleans, floats and integers are described by value. The last row must succeed: quotes,
  // tabs and newlines are legal string content.
  struct Case {
    const char* input;
    std::function<void(Reader&)> read;
    const char* error;
  } cases[] = {
      {"", u8, "IO error while reading marker: failed to fill whole buffer"},
      {"cd01", u16, "IO error while reading data: failed to fill whole buffer"},
      {"d9", str, "IO error while reading data: failed to fill whole buffer"},
      {"a361", str, "IO error while reading data: unexpected end of file"},
      {"c40361", [](Reader& r) { r.read_bytes(); }, "IO error while reading data: unexpected end of file"},
      {"c1", u8, "wrong msgpack marker Reserved"},
      {"c1", str, "wrong msgpack marker Reserved"},
      {"a3616263", u8, "wrong msgpack marker FixStr(3)"},
      {"c40100", u16, "wrong msgpack marker Bin8"},
      {"90", boolean, "wrong msgpack marker FixArray(0)"},
      {"82", i32, "wrong msgpack marker FixMap(2)"},
      {"d40100", u8, "wrong msgpack marker FixExt1"},
      {"c0", u8, "invalid type: unit value, expected u8"},
      {"c3", u16, "invalid type: boolean `true`, expected u16"},
      {"cb3ff8000000000000", u8, "invalid type: floating point `1.5`, expected u8"},
      {"cb3ff0000000000000", i32, "invalid type: floating point `1.0`, expected i32"},
      {"01", boolean, "invalid type: integer `1`, expected a boolean"},
      {"c0", str, "invalid type: unit value, expected a string"},
      {"05", str, "invalid type: integer `5`, expected a string"},
      {"91a0", str, "invalid type: sequence, expected a string"},
      {"80", str, "invalid type: map, expected a string"},
      {"cd0100", u8, "invalid value: integer `256`, expected u8"},
      {"ce00011170", u16, "invalid value: integer `70000`, expected u16"},
      {"ff", u8, "invalid value: integer `-1`, expected u8"},
      {"d2ffff7fff", [](Reader& r) { r.read_i16(); }, "invalid value: integer `-32769`, expected i16"},
      {"a1ff", str, "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a361e282", str, "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"c401ff", str, "invalid value: byte array, expected a string"},
      {"c40b"
       "0000000000000000000000",
       fixed12, "invalid length 11, expected an array of length 12"},
      {"9d"
       "00000000000000000000000000",
       fixed12, "array had incorrect length, expected 12"},
      {"93010203", fixed12, "invalid length 3, expected an array of length 12"},
      {"9c"
       "cd0100"
       "0000000000000000000000",
       fixed12, "invalid value: integer `256`, expected u8"},
      {"a0", fixed12, "invalid type: string \"\", expected an array of length 12"},
      {"a5612209620a", str, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(hex(c.input), c.read), c.error) << c.input;
  }
}

TEST(MsgpackReader, AcceptedForms) {
  // Any integer form that fits, signed forms included.
  for (const char* in : {"05", "cc05", "cd0005", "ce00000005", "cf0000000000000005", "d005", "d10005"}) {
    auto b = hex(in);
    Reader r(b);
    EXPECT_EQ(r.read_u8(), 5) << in;
  }
  // 0xdf read as a signed byte is 223 - 256 = -33, the first value too low for the one-byte
  // negative form.
  auto neg_in = hex("d0df");
  Reader neg(neg_in);
  EXPECT_EQ(neg.read_i32(), -33);
  // Strings from bin holding UTF-8; byte vectors from bin or from integer arrays.
  auto s_in = hex("c403e282ac");
  Reader s(s_in);
  EXPECT_EQ(s.read_string(), "\xe2\x82\xac");
  // In i3 the middle element cc80 takes two bytes for one value, so five bytes of input after
  // decoding leave three.
  auto i1 = hex("90"), i2 = hex("c400"), i3 = hex("9301cc8002");
  Reader b1(i1), b2(i2), b3(i3);
  EXPECT_TRUE(b1.read_bytes().empty());
  EXPECT_TRUE(b2.read_bytes().empty());
  EXPECT_EQ(b3.read_bytes(), (std::vector<uint8_t>{1, 0x80, 2}));
  // Fixed arrays: the first N bytes of longer bin data.
  auto f_in =
      hex("c40d"
          "0102030405060708090a0b0cff");
  // The header c40d declares 13 bytes for a 12-byte target. The surplus 0xff is dropped but still
  // consumed, which is why the reader must stand at the end; an integer array of 13 elements is an
  // error instead.
  Reader f(f_in);
  uint8_t nonce[12];
  f.read_fixed(nonce);
  EXPECT_EQ(nonce[11], 0x0c);
  EXPECT_TRUE(f.at_end());
}

TEST(MsgpackReader, Utf8Validation) {
  // The rejected rows cover surrogates (eda080 is U+D800), overlong forms (c080, e08080), values
  // above U+10FFFF (f4908080 is U+110000), a lone continuation byte and a cut character. f48fbfbf
  // is U+10FFFF itself and must pass.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},          {"41", true},        {"c3a9", true},    {"e282ac", true},
      {"f09f9880", true},  {"f48fbfbf", true},  {"eda080", false}, {"edbfbf", false},
      {"c080", false},     {"c1bf", false},     {"e08080", false}, {"f0808080", false},
      {"f4908080", false}, {"f5808080", false}, {"80", false},     {"e282", false},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    std::string_view sv(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(qv::check_utf8(sv).has_value(), !c.valid) << c.bytes;
  }
  // ASCII is stepped over eight bytes at a time: a fault or a character anywhere in longer
  // text, on either side of a word's edge, is still found where it is.
  for (size_t at = 0; at < 21; ++at) {
    // 21 bytes make two full words of eight and a tail of five, so the fault visits each position
    // of both words and of the tail.
    std::string text(21, 'a');
    text[at] = '\xff';
    auto fault = qv::check_utf8(text);
    ASSERT_TRUE(fault.has_value()) << at;
    EXPECT_EQ(fault->valid_up_to, at);
    EXPECT_EQ(fault->error_len, 1u) << at;
    text.replace(at, 1, "\xe2\x82\xac");
    EXPECT_FALSE(qv::check_utf8(text).has_value()) << at;
    // The new size works out to at + 2, which keeps e2 82 and drops the final ac. An error_len of
    // 0 marks a character cut off by the end of the text, as opposed to the 1 reported for the bad
    // byte above.
    text.resize(text.size() - (text.size() - at - 2));  // cut inside the character
    fault = qv::check_utf8(text);
    ASSERT_TRUE(fault.has_value()) << at;
    EXPECT_EQ(fault->valid_up_to, at);
    EXPECT_EQ(fault->error_len, 0u) << at;
  }
  // The literal is split because b is a hex digit and would otherwise be taken into the \xff
  // escape. The cut pair e2 82 becomes one replacement character, not two.
  EXPECT_EQ(qv::to_utf8_lossy("a\xff"
                              "b\xe2\x82"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // a0 cannot follow ed in valid UTF-8, so the three bytes are replaced one by one instead of as a
  // unit.
  EXPECT_EQ(qv::to_utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// Needs a depth of at least 1, because depth - 1 is converted to an unsigned size. A depth of 3
// gives 91 91 90.
std::vector<uint8_t> nested_arrays(int depth) {
  // depth containers in all: depth-1 one-element arrays around an empty one.
  std::vector<uint8_t> b(static_cast<size_t>(depth - 1), 0x91);
  b.push_back(0x90);
  return b;
}

TEST(MsgpackReader, NestingBudget) {
  auto skip = [](Reader& r) { r.skip_value(); };
  EXPECT_EQ(error_of(nested_arrays(1023), skip), "");
  EXPECT_EQ(error_of(nested_arrays(1024), skip), "depth limit exceeded");

  // Inside a record: its own map takes one unit, so 1022 more may be open under an unknown key.
  static constexpr FieldDesc fields[] = {{"a", Presence::Optional}};
  const RecordDesc desc{"struct T", fields};
  auto record = [&](Reader& r) { read_record(r, desc, [](size_t, Reader& rr) { rr.read_u8(); }); };
  // Builds a one-entry map whose key "z" is not in the descriptor, so the reader has to skip the
  // nested value while the record's map is still open.
  auto under_unknown_key = [](int depth) {
    auto b = hex("81a17a");
    auto inner = nested_arrays(depth);
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  EXPECT_EQ(error_of(under_unknown_key(1022), record), "");
  EXPECT_EQ(error_of(under_unknown_key(1023), record), "depth limit exceeded");
  // Ext values take from the budget too.
  auto deep_ext = nested_arrays(1023);
  // Turning the innermost empty array into a one-element array keeps 1023 arrays open, and the
  // one-byte ext value put inside it is the unit that goes over the limit.
  deep_ext.back() = 0x91;
  for (uint8_t x : hex("d40100")) deep_ext.push_back(x);
  EXPECT_EQ(error_of(deep_ext, skip), "depth limit exceeded");
}

TEST(MsgpackReader, SkipValueReturnsItsBytesAndChecksThem) {
  // The value is {a: nil, b: [[true], [false, nil], two bytes]}. The ff after it belongs to no
  // value, so both the returned span and the position must stop one byte short of the input's end.
  auto in =
      hex("82a161c0a16293 91c3 92c2c0 c4020102"
          "ff");
  Reader r(in);
  auto skipped = r.skip_value();
  EXPECT_EQ(skipped.size(), in.size() - 1);
  EXPECT_EQ(r.pos(), in.size() - 1);
  EXPECT_EQ(error_of(hex("8201"), [](Reader& rr) { rr.skip_value(); }),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(error_of(hex("91c1"), [](Reader& rr) { rr.skip_value(); }), "wrong msgpack marker Reserved");
  EXPECT_EQ(error_of(hex("c7050001"), [](Reader& rr) { rr.skip_value(); }),
            "IO error while reading data: unexpected end of file");
}

TEST(MsgpackReader, DeclaredCountsDoNotDriveAllocation) {
  // An array claiming 2^32-1 elements with none present fails at the first missing element.
  auto in = hex("ddffffffff");
  // Reserving space for the claimed count of 64-bit elements would take about 32 GiB, so storage
  // may grow only as elements are really read.
  EXPECT_EQ(error_of(in, [](Reader& r) { read_list<uint64_t>(r, [](Reader& rr) { return rr.read_u64(); }); }),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(error_of(in, [](Reader& r) { r.read_bytes(); }),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(error_of(hex("c6ffffffff"), [](Reader& r) { r.read_bytes(); }),
            "IO error while reading data: unexpected end of file");
}

TEST(MsgpackReader, FoundTexts) {
  EXPECT_EQ(found_string("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\"");
  // Floats are printed in full decimal notation without an exponent, and whole numbers keep a
  // trailing ".0" so that they cannot be mistaken for integers in an error text.
  EXPECT_EQ(found_float(1e20), "floating point `100000000000000000000.0`");
  EXPECT_EQ(found_float(-0.5), "floating point `-0.5`");
  EXPECT_EQ(found_float(1.5e-7), "floating point `0.00000015`");
  EXPECT_EQ(marker_name(0x05), "FixPos(5)");
  EXPECT_EQ(marker_name(0xe0), "FixNeg(-32)");
  EXPECT_EQ(marker_name(0xdf), "Map32");
  EXPECT_EQ(marker_name(0xc7), "Ext8");
}

}  // namespace msgpack_reader_test
