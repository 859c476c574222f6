/*
 * Pins the wire format of the outer frames: which bytes each kind encodes to, which looser
 * spellings still decode, and the exact text of each decoding error. Expected bytes are joined
 * from hex fragments and encoded strings, then compared with the encoder's output and decoded back
 * to an equal frame. A separate group checks that the data frame length predicted from its fields
 * matches the real encoding, including where a header grows. The last test covers the helpers that
 * classify and name relay error codes and roles.
 */
#include <gtest/gtest.h>

#include "protocol/outer_frame.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace outer_frame_test {

using testing::cat;
using testing::error_text;
using testing::hx;
using testing::ms;

std::vector<uint8_t> enc(const OuterFrame& f) { return testing::ok_bytes(encode_outer_frame(f)); }

// The array header dc 00 20 is needed because 32 elements exceed the 15 a one-byte header can
// hold; the whole value takes 35 bytes.
std::vector<uint8_t> zeros32() { return cat({hx("dc 00 20"), std::vector<uint8_t>(32, 0)}); }

TEST(OuterFrameEncode, LiteralBytes) {
  Nonce12 nonce{};
  // An element of 0x80 no longer fits in one byte and is written as cc 80, so the nonce takes 14
  // bytes instead of 13 and the literal shows both widths.
  nonce[11] = 0x80;
  DataFrame data{"r1", Direction::CliToApp, 1, nonce, {1, 2, 3}};
  DataFrame empty = data;
  empty.ciphertext.clear();
  JoinFrame join;
  join.room_id = "r1";
  join.role = Role::Cli;

  struct Case {
    const char* name;
    OuterFrame frame;
    std::vector<uint8_t> bytes;
  };
  // Absent optional values are treated in two ways. An error frame without a code leaves the key
  // out, so its map header drops from 82 to 81, while a join without proofs still writes its eight
  // keys and puts nil (c0) in the empty ones. Kinds without fields, such as ping, are a bare
  // string and not a one-entry map.
  const Case cases[] = {
      {"data", data,
       hx("81 a4 64 61 74 61 85 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa 63 6c 69 5f 74 6f "
          "5f 61 70 70 a3 73 65 71 01 a5 6e 6f 6e 63 65 9c 00 00 00 00 00 00 00 00 00 00 00 cc 80 aa 63 69 70 68 65 72 "
          "74 65 78 74 c4 03 01 02 03")},
      {"data with empty ciphertext", empty,
       hx("81 a4 64 61 74 61 85 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa 63 6c 69 5f 74 6f "
          "5f 61 70 70 a3 73 65 71 01 a5 6e 6f 6e 63 65 9c 00 00 00 00 00 00 00 00 00 00 00 cc 80 aa 63 69 70 68 65 72 "
          "74 65 78 74 90")},
      {"ack", AckFrame{"r1", Direction::AppToCli, 300},
       hx("81 a3 61 63 6b 83 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa 61 70 70 5f 74 6f 5f 63 "
          "6c 69 a3 73 65 71 cd 01 2c")},
      {"error with code", ErrorFrame{"full", RelayErrorCode::RateLimited},
       hx("81 a5 65 72 72 6f 72 82 a7 6d 65 73 73 61 67 65 a4 66 75 6c 6c a4 63 6f 64 65 ac 72 61 74 65 5f 6c 69 6d "
          "69 74 65 64")},
      {"error without code", ErrorFrame{"full", std::nullopt},
       hx("81 a5 65 72 72 6f 72 81 a7 6d 65 73 73 61 67 65 a4 66 75 6c 6c")},
      {"peer_left", PeerLeftFrame{Role::App}, hx("81 a9 70 65 65 72 5f 6c 65 66 74 81 a4 72 6f 6c 65 a3 61 70 70")},
      {"join_accepted", JoinAcceptedFrame{}, hx("ad 6a 6f 69 6e 5f 61 63 63 65 70 74 65 64")},
      {"ping", PingFrame{}, hx("a4 70 69 6e 67")},
      {"join without proofs", join,
       cat({hx("81"), ms("join"), hx("88"), ms("room_id"), ms("r1"), ms("role"), ms("cli"), ms("device_pubkey"),
            zeros32(), ms("pairing_token_proof"), hx("c0"), ms("relay_admission"), hx("c0"), ms("connection_salt"),
            hx("c0"), ms("supports_join_accepted"), hx("c2"), ms("app_join_intent"), ms("resume")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::to_hex(enc(c.frame)), testing::to_hex(c.bytes)) << c.name;
    auto back = decode_outer_frame(c.bytes);
    // The decode must succeed before the result is dereferenced, so this is an ASSERT: a failure
    // ends the test with the error text.
    ASSERT_TRUE(back.ok()) << c.name << ": " << error_text(back);
    EXPECT_EQ(*back, c.frame) << c.name;
  }
  // The two sizes differ by 4: three ciphertext bytes need a two-byte bin header (5 in all), while
  // an empty ciphertext is the single byte 90.
  EXPECT_EQ(enc(data).size(), 80u);
  EXPECT_EQ(enc(empty).size(), 76u);
  EXPECT_EQ(enc(AckFrame{"r1", Direction::AppToCli, 300}).size(), 45u);
}

TEST(OuterFrameEncode, ProgramJoinCarriesAllProofs) {
  JoinFrame join{"room", Role::Cli, {}, Key32{}, Key32{}, Key32{}, false, AppJoinIntent::Takeover};
  join.device_pubkey.fill(0x90);
  // The size terms below follow the wire order, key and value in turn, from the map header and the
  // name "join" to the intent "takeover", and add up to 316 bytes.
  auto bytes = enc(join);
  // Each 0x90 key byte takes two bytes; the three proofs are zero arrays.
  EXPECT_EQ(bytes.size(), 1 + 5 + 1 + 8 + 5 + 5 + 4 + 14 + (3 + 64) + 20 + 35 + 16 + 35 + 16 + 35 + 23 + 1 + 16 + 9u);
  auto back = decode_outer_frame(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, OuterFrame(join));
}

TEST(OuterFrameDecode, AcceptedFormsAndDefaults) {
  JoinFrame join_defaults;
  join_defaults.room_id = "r1";
  join_defaults.role = Role::App;
  PeerJoinedFrame peer;
  peer.role = Role::App;
  Key32 k{};
  k[0] = 7;
  // The matching input holds a bin of 33 bytes, 07 and then 32 zeros. Only the first 32 are kept,
  // which gives a key starting with 7.
  JoinFrame join_bin = join_defaults;
  join_bin.device_pubkey = k;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    OuterFrame want;
  };
  // Variants, field keys and enum values may each be given by position instead of by name: 81 04
  // selects data, and 0c is the last error code. Maps may list keys in a different order, leave
  // out those with defaults and carry unknown ones, whose values are skipped. The array form is
  // stricter: a join needs at least four elements there, so the first proof must be present as nil
  // although the map form can omit it.
  const Case cases[] = {
      {"join with the three required keys",
       cat({hx("81"), ms("join"), hx("83"), ms("room_id"), ms("r1"), ms("role"), ms("app"), ms("device_pubkey"),
            zeros32()}),
       join_defaults},
      {"join array of four", cat({hx("81"), ms("join"), hx("94"), ms("r1"), ms("app"), zeros32(), hx("c0")}),
       join_defaults},
      {"join keys by index, reversed, with an unknown key",
       cat({hx("81 00 84 02"), zeros32(), hx("01"), ms("app"), ms("zz"), hx("81 a1 61 c0 00"), ms("r1")}),
       join_defaults},
      {"32-byte values as bin, extra bytes ignored",
       cat({hx("81"), ms("join"), hx("83"), ms("room_id"), ms("r1"), ms("role"), ms("app"), ms("device_pubkey"),
            hx("c4 21 07"), std::vector<uint8_t>(32, 0)}),
       join_bin},
      {"role as a one-entry map", cat({hx("81"), ms("peer_left"), hx("81"), ms("role"), hx("81"), ms("app"), hx("c0")}),
       PeerLeftFrame{Role::App}},
      {"peer_joined without proof and salt",
       cat({hx("81"), ms("peer_joined"), hx("82"), ms("role"), ms("app"), ms("device_pubkey"), zeros32()}), peer},
      {"ping as a map with nil", hx("81 a4 70 69 6e 67 c0"), PingFrame{}},
      {"pong by index", hx("08"), PongFrame{}},
      {"variant name as bin", hx("c4 07 65 76 69 63 74 65 64"), EvictedFrame{}},
      {"data by index",
       cat({hx("81 04 85"), ms("room_id"), ms("r1"), ms("direction"), hx("01"), ms("seq"), hx("05"), ms("nonce"),
            hx("9c 00 00 00 00 00 00 00 00 00 00 00 00"), ms("ciphertext"), hx("90")}),
       DataFrame{"r1", Direction::AppToCli, 5, {}, {}}},
      {"error code by index", cat({hx("81"), ms("error"), hx("92"), ms("x"), hx("0c")}),
       ErrorFrame{"x", RelayErrorCode::AppSessionTaken}},
      {"error array of one", cat({hx("81"), ms("error"), hx("91"), ms("x")}), ErrorFrame{"x", std::nullopt}},
      {"trailing bytes ignored", hx("a4 70 69 6e 67 ff ff c1"), PingFrame{}},
  };
  for (const auto& c : cases) {
    auto r = decode_outer_frame(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(OuterFrameDecode, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Several rows depend on which check comes first. The thirteen-element nonce fails before the
  // missing ciphertext is noticed, and an empty map names the first required field. A frame map
  // with two entries is refused by the length wording with "expected 2". Index 10 is one past the
  // ten variants, and -1 is rejected as a type, not as a value out of range. Field-less variants
  // accept only nil as their value, so ping with true fails on the marker.
  const Case cases[] = {
      {"empty input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"join without device_pubkey",
       cat({hx("81"), ms("join"), hx("82"), ms("room_id"), ms("r1"), ms("role"), ms("app")}),
       "missing field `device_pubkey`"},
      {"join array of three", cat({hx("81"), ms("join"), hx("93"), ms("r1"), ms("app"), zeros32()}),
       "invalid length 3, expected struct variant OuterFrame::Join with 8 elements"},
      {"join array of nine",
       cat({hx("81"), ms("join"), hx("99"), ms("r1"), ms("app"), zeros32(), hx("c0 c0 c0 c2"), ms("resume"), hx("c0")}),
       "array had incorrect length, expected 8"},
      {"peer_left empty array", cat({hx("81"), ms("peer_left"), hx("90")}),
       "invalid length 0, expected struct variant OuterFrame::PeerLeft with 1 element"},
      {"empty data map", cat({hx("81"), ms("data"), hx("80")}), "missing field `room_id`"},
      {"ping with true", hx("81 a4 70 69 6e 67 c3"), "wrong msgpack marker True"},
      {"bare data", ms("data"), "invalid type: unit variant, expected struct variant"},
      {"map of two entries", cat({hx("82"), ms("ping"), hx("c0"), ms("pong"), hx("c0")}),
       "array had incorrect length, expected 2"},
      {"unknown name", ms("nope"),
       "unknown variant `nope`, expected one of `join`, `join_accepted`, `peer_joined`, `peer_left`, `data`, `ack`, "
       "`evicted`, `ping`, `pong`, `error`"},
      {"index 10", hx("0a"), "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"negative index", hx("ff"), "invalid type: integer `-1`, expected variant identifier"},
      {"unknown error code", cat({hx("81"), ms("error"), hx("82"), ms("message"), ms("x"), ms("code"), ms("oops")}),
       "unknown variant `oops`, expected one of `invalid_room_id`, `server_at_capacity`, `join_timeout`, "
       "`frame_too_large`, `invalid_join`, `join_room_role_mismatch`, `peer_not_registered`, `admission_rejected`, "
       "`join_notification_failed`, `heartbeat_timeout`, `rate_limited`, `room_expired`, `app_session_taken`"},
      {"role name unknown", cat({hx("81"), ms("peer_left"), hx("81"), ms("role"), ms("Cli")}),
       "unknown variant `Cli`, expected `cli` or `app`"},
      {"duplicate key", cat({hx("81"), ms("peer_left"), hx("82"), ms("role"), ms("app"), ms("role"), ms("app")}),
       "duplicate field `role`"},
      {"short bin key",
       cat({hx("81"), ms("join"), hx("83"), ms("room_id"), ms("r1"), ms("role"), ms("app"), ms("device_pubkey"),
            hx("c4 02 00 00")}),
       "invalid length 2, expected an array of length 32"},
      {"nonce of thirteen",
       cat({hx("81"), ms("data"), hx("85"), ms("room_id"), ms("r1"), ms("direction"), hx("00"), ms("seq"), hx("05"),
            ms("nonce"), hx("9d 00 00 00 00 00 00 00 00 00 00 00 00 00")}),
       "array had incorrect length, expected 12"},
      {"truncated string", hx("a4 70 69"), "IO error while reading data: unexpected end of file"},
      {"seq as a string", cat({hx("81"), ms("ack"), hx("93"), ms("r1"), hx("00"), ms("x")}),
       "wrong msgpack marker FixStr(1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(decode_outer_frame(c.bytes)), c.error) << c.name;
  }
}

TEST(OuterFrameDecode, BinFormOfAStructVariant) {
  // Bytes stand for positional integers: the room id cannot come from one.
  EXPECT_EQ(error_text(decode_outer_frame(cat({hx("81"), ms("ack"), hx("c4 03 01 02 03")}))),
            "invalid type: integer `1`, expected a string");
  // A role cannot come from a byte either.
  EXPECT_EQ(error_text(decode_outer_frame(cat({hx("81"), ms("peer_left"), hx("c4 01 00")}))),
            "invalid type: integer `0`, expected enum Role");
}

TEST(DataFramePrediction, MatchesEncodingAcrossSizeClasses) {
  Nonce12 zero{};
  // This is the fixed cost of a data frame: names, direction and headers with an empty room, a
  // one-byte seq, twelve one-byte nonce elements and the one-byte empty ciphertext.
  EXPECT_EQ(predict_data_frame_len("", Direction::CliToApp, 0, zero, 0), 73u);
  EXPECT_EQ(enc(DataFrame{"", Direction::CliToApp, 0, zero, {}}).size(), 73u);

  // Compares the prediction with a real encoding before returning it, so the differences taken
  // below are between sizes already known to match. The varying nonce byte sits at index 5.
  auto base = [&](std::string room, uint64_t seq, uint8_t last_nonce, size_t len) {
    Nonce12 n{};
    n[5] = last_nonce;
    DataFrame f{room, Direction::AppToCli, seq, n, std::vector<uint8_t>(len, 0xab)};
    uint64_t p = predict_data_frame_len(room, Direction::AppToCli, seq, n, len);
    EXPECT_EQ(p, enc(f).size()) << room.size() << " " << seq << " " << int(last_nonce) << " " << len;
    return p;
  };
  // One more room character adds a byte, and at 32 characters the string header also grows from
  // one byte to two, hence 2.
  EXPECT_EQ(base(std::string(32, 'r'), 1, 0, 10) - base(std::string(31, 'r'), 1, 0, 10), 2u);
  EXPECT_EQ(base("r", 128, 0, 10) - base("r", 127, 0, 10), 1u);
  EXPECT_EQ(base("r", 1, 0x80, 10) - base("r", 1, 0x7f, 10), 1u);
  // The step from 255 to 256 adds a data byte and widens the bin length from one byte to two.
  EXPECT_EQ(base("r", 1, 0, 256) - base("r", 1, 0, 255), 2u);
  // The result is not needed; the call is made for the comparison inside, with the widest seq and
  // a ciphertext whose length needs 32 bits.
  base("r", ~0ULL, 0xff, 70000);
  // The predictor takes only a length, so a ciphertext of 4 GiB can be tried without allocating
  // it. Its length no longer fits a 32-bit header, which must give the failure value.
  EXPECT_EQ(predict_data_frame_len("r", Direction::CliToApp, 0, zero, 1ULL << 32), kLenFailure);
}

TEST(RelayErrorCodes, RetryableClass) {
  int retryable = 0;
  // The loop relies on the codes running from 0 without gaps and on AppSessionTaken being the
  // last. A code added after it would not be counted until this bound is moved.
  for (int i = 0; i <= static_cast<int>(RelayErrorCode::AppSessionTaken); ++i) {
    retryable += is_retryable(static_cast<RelayErrorCode>(i));
  }
  EXPECT_EQ(retryable, 5);
  EXPECT_TRUE(is_retryable(RelayErrorCode::RateLimited));
  EXPECT_FALSE(is_retryable(RelayErrorCode::AppSessionTaken));
  // The display name is capitalised and differs from the wire name `cli`; decoding "Cli" is an
  // error.
  EXPECT_EQ(display_name(Role::Cli), "Cli");
  EXPECT_EQ(code_text(std::nullopt), "unknown");
  EXPECT_EQ(code_text(RelayErrorCode::JoinRoomRoleMismatch), "join_room_role_mismatch");
}

}  // namespace outer_frame_test
}  // namespace qv::proto
