/*
 * Exercises the layer that seals and opens frames, both through session state and through
 * stateless helpers. Frames are built with fixture keys that both ends share: app_frame seals
 * through a session and uses up its sequence numbers, while raw_frame seals by hand with a chosen
 * sequence, kind and payload. They then go to open_secure_frame, which tracks counters, or to
 * decrypt_secure_frame, which takes just the keys. In the per-direction arrays index 0 belongs to
 * CliToApp and index 1 to AppToCli.
 */
#include "link/secure_session.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "link/test_util.hpp"

namespace qv::link {
namespace secure_session_test {

using proto::DataFrame;
using proto::Heartbeat;
using proto::OuterFrame;
using proto::PlainMsg;
using testing::Fixture;
using testing::hex;
using testing::unhex;
using testing::unhex_array;

// The slot order matters: sealing uses keys[0] for CliToApp and keys[1] for AppToCli. Both ends of
// a test link call this, so what one seals the other can open.
SessionKeys fixture_keys() {
  SessionKeys k;
  k.keys[0] = unhex_array<32>(Fixture::cli_to_app_hex);
  k.keys[1] = unhex_array<32>(Fixture::app_to_cli_hex);
  return k;
}

SecureSession fixture_session() { return new_secure_session(std::string(Fixture::room), fixture_keys()); }

OuterFrame decode(std::span<const uint8_t> bytes) {
  auto f = proto::decode_outer_frame(bytes);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : OuterFrame{proto::PingFrame{}};
}

// The app's side: seals app_to_cli frames with the same keys.
OuterFrame app_frame(SecureSession& app, PlainMsg msg) {
  // Encoding takes the session's next AppToCli number, so successive calls on a new session yield
  // sequences 1, 2, 3 and so on.
  auto bytes = encode_secure_frame(app, Direction::AppToCli, std::move(msg));
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message());
  return decode(bytes.ok() ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
}

// A data frame sealed by hand with any kind name and payload.
OuterFrame raw_frame(uint64_t seq, std::string_view kind, std::vector<uint8_t> payload,
                     Direction d = Direction::AppToCli) {
  // No session takes part, so no counter moves and a test may pick any sequence, even UINT64_MAX.
  // Nonce and associated data come from the same direction, room and sequence as the frame's
  // fields, so the frame is authentic until a test alters one. The kind goes into the associated
  // data but not into the frame.
  DataFrame f;
  f.room_id = std::string(Fixture::room);
  f.direction = d;
  f.seq = seq;
  f.nonce = frame_nonce(d, seq);
  auto sealed = aead_seal(fixture_keys(), d, f.room_id, seq, kind, payload);
  EXPECT_TRUE(sealed.ok());
  f.ciphertext = *sealed;
  return f;
}

// MessagePack for a bare string: 0xa9 is 0xa0 plus the length 9. These 10 bytes and the 16-byte
// tag make 26 bytes of ciphertext.
const std::vector<uint8_t> kHeartbeat = {0xa9, 'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'};

TEST(SecureFrame, HeartbeatSealsToKnownBytes) {
  // Envelope bytes and ciphertext computed independently (Python, cryptography's ChaCha20Poly1305).
  SecureSession s = fixture_session();
  auto frame = encode_secure_frame(s, Direction::CliToApp, Heartbeat{});
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(hex(*frame),
            "81a46461746185a7726f6f6d5f6964b0726f6f6d2d41424344454647485f3132a9646972656374696f6eaa636c695f746f5f6170"
            "70a373657101a56e6f6e63659c6332613a0000000000000001aa63697068657274657874c41a4a3f335782ed849a774959d094eb"
            "60bf1b7b748ab4db724d5a8d");
  // Counters start at 1 and hold the next number to use: this frame took 1, so slot 0 reads 2
  // while the other direction stays put.
  EXPECT_EQ(s.next_send_seq[0], 2u);
  EXPECT_EQ(s.next_send_seq[1], 1u);
  auto second = decode(*encode_secure_frame(s, Direction::CliToApp, Heartbeat{}));
  EXPECT_EQ(std::get<DataFrame>(second).seq, 2u);
}

TEST(SecureFrame, OpensTheAppsHeartbeat) {
  SecureSession s = fixture_session();
  DataFrame f;
  f.room_id = std::string(Fixture::room);
  f.direction = Direction::AppToCli;
  // The session still expects 1, yet 7 is accepted because gaps are allowed. The expected number
  // then becomes 7 + 1 = 8.
  f.seq = 7;
  f.nonce = unhex_array<12>("6132633a0000000000000007");
  f.ciphertext = unhex("4e061f145aafbd0257b09600a71c557ae5cb3103fcf9879ac9b4");
  auto msg = open_secure_frame(s, Direction::AppToCli, f);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  ASSERT_TRUE(msg->has_value());
  EXPECT_TRUE(std::holds_alternative<Heartbeat>(**msg));
  EXPECT_EQ(s.next_recv_seq[1], 8u);
  EXPECT_TRUE(s.recv_synced[1]);
}

TEST(SecureFrame, AssociatedDataLayout) {
  // Room and kind vary in length, so a 4-byte big-endian count precedes them; without it, bytes
  // could move between fields and still give the same data. The direction needs no count since
  // both names are 10 bytes long.
  EXPECT_EQ(hex(secure_frame_aad("r1", Direction::AppToCli, 258, "heartbeat")),
            "71756f7276616e652f7631"  // version label
            "00000002"
            "7231"                  // room
            "6170705f746f5f636c69"  // app_to_cli
            "0000000000000102"      // sequence
            "00000009"
            "6865617274626561"
            "74");
  // With room and kind empty the fixed parts remain: 11 label + 4 + 10 direction + 8 sequence + 4
  // = 37 bytes.
  EXPECT_EQ(secure_frame_aad("", Direction::CliToApp, 0, "").size(), 37u);
  EXPECT_EQ(hex(frame_nonce(Direction::CliToApp, 0x0102030405060708)), "6332613a0102030405060708");
}

TEST(SecureFrame, SequencesMayJumpButNeverGoBack) {
  SecureSession app = fixture_session();
  SecureSession cli = fixture_session();
  std::vector<OuterFrame> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(app_frame(app, proto::ResizeAckV2{static_cast<uint64_t>(i)}));
  // frames[i] carries sequence i + 1, so this opens 1, 2 and 5. The jump to 5 gives up 3 and 4 for
  // good.
  for (size_t i : {0, 1, 4}) {
    auto r = open_secure_frame(cli, Direction::AppToCli, frames[i]);
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    EXPECT_EQ(std::get<proto::ResizeAckV2>(**r).resize_seq, i);
  }
  // Sequence 5 is a replay and 4 a late arrival. The second message still expects 6, so a refused
  // frame does not move the counter.
  for (size_t i : {4, 3}) {
    auto r = open_secure_frame(cli, Direction::AppToCli, frames[i]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected secure data sequence: got " + std::to_string(i + 1) + ", expected 6");
  }
}

TEST(SecureFrame, FailuresBeforeTheFirstGoodFrameAreDroppedUpTo128) {
  SecureSession s = fixture_session();
  OuterFrame bad = raw_frame(1, "heartbeat", kHeartbeat);
  std::get<DataFrame>(bad).ciphertext.back() ^= 1;
  // A dropped frame comes back as success without a message. Calls 1 to 128 use up the allowance,
  // and call 129 with the same frame returns the error.
  for (int i = 0; i < 128; ++i) {
    auto r = open_secure_frame(s, Direction::AppToCli, bad);
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_FALSE(r->has_value());
  }
  EXPECT_EQ(s.skipped[1], 128u);
  auto r = open_secure_frame(s, Direction::AppToCli, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to decrypt secure data frame");

  // After a good frame every failure is reported at once; the skip count stays.
  SecureSession synced = fixture_session();
  // Opening this frame ends the tolerant phase and moves the expected sequence to 2. The damaged
  // frame 2 then fails at once and leaves the counter there.
  ASSERT_TRUE(open_secure_frame(synced, Direction::AppToCli, raw_frame(1, "heartbeat", kHeartbeat)).ok());
  OuterFrame bad2 = raw_frame(2, "heartbeat", kHeartbeat);
  std::get<DataFrame>(bad2).ciphertext[0] ^= 1;
  EXPECT_FALSE(open_secure_frame(synced, Direction::AppToCli, bad2).ok());
  EXPECT_EQ(synced.next_recv_seq[1], 2u);
}

TEST(SecureFrame, OpenFailuresNameTheirCause) {
  // These four frames are sealed correctly and altered afterwards, so a single fault reaches the
  // check. The nonce can be recomputed from direction and sequence, hence its own message. The
  // room is not part of the nonce, so changing it shows up as a decryption failure.
  auto other_tag = raw_frame(3, "heartbeat", kHeartbeat);
  std::get<DataFrame>(other_tag).nonce = frame_nonce(Direction::CliToApp, 3);
  auto wrong_seq_nonce = raw_frame(3, "heartbeat", kHeartbeat);
  std::get<DataFrame>(wrong_seq_nonce).nonce = frame_nonce(Direction::AppToCli, 4);
  auto wrong_room = raw_frame(3, "heartbeat", kHeartbeat);
  std::get<DataFrame>(wrong_room).room_id = "another-room";
  auto short_ct = raw_frame(3, "heartbeat", kHeartbeat);
  std::get<DataFrame>(short_ct).ciphertext.resize(15);
  // 0x01 announces compressed data. The low bits of 0xff select DEFLATE's reserved block type 3,
  // so inflating fails on the first block.
  auto not_deflate = std::vector<uint8_t>{0x01, 0xff, 0xfe, 0xfd};

  // The frame has no field for the kind, so the receiver must find a name that makes the
  // associated data match; an unknown name looks the same as a damaged frame. In the last row 0x00
  // marks a stored payload and 0xc1 is a byte MessagePack never uses, so decryption succeeds and
  // decoding fails.
  struct Case {
    const char* name;
    OuterFrame frame;
    std::string message_start;
  } cases[] = {
      {"nonce of the other direction", other_tag, "secure data nonce does not match direction and sequence"},
      {"nonce of another sequence", wrong_seq_nonce, "secure data nonce does not match direction and sequence"},
      {"kind outside the table", raw_frame(3, "no_such_kind", kHeartbeat), "failed to decrypt secure data frame"},
      {"kind name not the payload's kind", raw_frame(3, "input_event_v2", kHeartbeat),
       "failed to decrypt secure data frame"},
      {"room id bound into the data", wrong_room, "failed to decrypt secure data frame"},
      {"shorter than the tag", short_ct, "failed to decrypt secure data frame"},
      {"bad DEFLATE after header", raw_frame(3, "terminal_patch_v2", not_deflate),
       "failed to decompress PlainMsg payload: "},
      {"payload that is no message", raw_frame(3, "terminal_patch_v2", {0x00, 0xc1}), "failed to decode PlainMsg"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_secure_frame(c.frame, fixture_keys());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << c.name;
  }
  // The payload may carry the stored-payload header or none at all.
  std::vector<uint8_t> stored = {0x00};
  // The bare form starts with 0xa9, which is neither the stored header 0x00 nor the compressed
  // header 0x01, so the first byte tells the forms apart.
  stored.insert(stored.end(), kHeartbeat.begin(), kHeartbeat.end());
  for (const auto& payload : {stored, kHeartbeat}) {
    auto r = decrypt_secure_frame(raw_frame(3, "heartbeat", payload), fixture_keys());
    ASSERT_TRUE(r.ok() && r->has_value());
  }
}

TEST(SecureFrame, OtherFramesAndOurOwnDirectionChangeNothing) {
  SecureSession s = fixture_session();
  SecureSession peer = fixture_session();
  // Validly sealed, but travelling the other way, since s listens for AppToCli. It is ignored and,
  // unlike a failed decryption, not counted in skipped.
  auto own = decode(*encode_secure_frame(peer, Direction::CliToApp, Heartbeat{}));
  const OuterFrame frames[] = {proto::PingFrame{}, proto::AckFrame{}, proto::PeerJoinedFrame{}, own};
  for (const auto& f : frames) {
    auto r = open_secure_frame(s, Direction::AppToCli, f);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(s.skipped, (std::array<uint32_t, 2>{0, 0}));
  EXPECT_EQ(s.next_recv_seq, (std::array<uint64_t, 2>{1, 1}));
}

TEST(SecureFrame, RekeyStartsBothDirectionsAgain) {
  SecureSession app = fixture_session();
  SecureSession cli = fixture_session();
  cli.compression = true;
  ASSERT_TRUE(encode_secure_frame(cli, Direction::CliToApp, Heartbeat{}).ok());
  ASSERT_TRUE(open_secure_frame(cli, Direction::AppToCli, app_frame(app, Heartbeat{})).ok());
  SessionKeys next = fixture_keys();
  std::swap(next.keys[0], next.keys[1]);
  // Nonces depend on direction and sequence alone, so starting again at 1 under unchanged keys
  // would repeat them. Compression is switched off too, and the caller has to enable it again.
  rekey_secure_session(cli, "new-room", next);
  EXPECT_EQ(cli.room_id, "new-room");
  EXPECT_EQ(cli.keys, next);
  EXPECT_FALSE(cli.compression);
  EXPECT_EQ(cli.next_send_seq, (std::array<uint64_t, 2>{1, 1}));
  EXPECT_EQ(cli.next_recv_seq, (std::array<uint64_t, 2>{1, 1}));
  EXPECT_EQ(cli.recv_synced, (std::array<bool, 2>{false, false}));

  SecureSession app2 = new_secure_session("new-room", next);
  auto r = open_secure_frame(cli, Direction::AppToCli, app_frame(app2, Heartbeat{}));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(std::get<DataFrame>(app_frame(app2, Heartbeat{})).seq, 2u);
}

// Stops after decryption, so the caller sees the header byte that decrypt_secure_frame would
// consume. The kind must be the one used for sealing, since the associated data contains it.
std::vector<uint8_t> opened_payload(const OuterFrame& f, std::string_view kind) {
  const auto& d = std::get<DataFrame>(f);
  auto p = aead_open(fixture_keys(), d.direction, d.room_id, d.seq, kind, d.ciphertext);
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : std::vector<uint8_t>{};
}

TEST(SecureFrame, CompressionSwitchDecidesTheHeader) {
  proto::InputEventV2 big;
  big.bytes.assign(4000, 'a');
  proto::InputEventV2 small;
  small.bytes.assign(3, 'a');
  SecureSession off = fixture_session();
  SecureSession on = fixture_session();
  on.compression = true;

  auto bare = decode(*encode_secure_frame(off, Direction::CliToApp, big));
  // With compression off there is no header: 0x81 opens the message itself, a MessagePack map of
  // one entry.
  EXPECT_EQ(opened_payload(bare, "input_event_v2")[0], 0x81);
  auto deflated = decode(*encode_secure_frame(on, Direction::CliToApp, big));
  EXPECT_EQ(opened_payload(deflated, "input_event_v2")[0], 0x01);
  EXPECT_LT(std::get<DataFrame>(deflated).ciphertext.size(), 200u);
  auto stored = decode(*encode_secure_frame(on, Direction::CliToApp, small));
  EXPECT_EQ(opened_payload(stored, "input_event_v2")[0], 0x00);

  // The receiver is given no compression setting; the payload itself is enough to restore the same
  // message.
  for (const auto& f : {bare, deflated}) {
    auto r = decrypt_secure_frame(f, fixture_keys());
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(std::get<proto::InputEventV2>(**r), big);
  }
}

// A session compresses frame after frame with the compressor it keeps, also across a re-key: each
// payload is exactly compress_payload's framing of the message's encoding.
TEST(SecureFrame, KeptCompressorFramesAsTheOneShotDoes) {
  SecureSession s = fixture_session();
  s.compression = true;
  const size_t sizes[] = {4000, 3, 70000, 600, 2000000, 5000};
  std::mt19937 rng(11);
  for (int round = 0; round < 2; ++round) {
    for (size_t n : sizes) {
      proto::InputEventV2 msg;
      msg.input_seq = n;
      // Half text, half noise, which deflates; all noise at 600 bytes, which is stored.
      for (size_t i = 0; i < n; ++i) {
        const bool noise = n == 600 || i % 2 == 1;
        msg.bytes.push_back(static_cast<uint8_t>(noise ? rng() : 'a' + i % 7));
      }
      // Half of the 2000000 bytes is noise that cannot shrink, which alone comes near the default
      // limit of 1 MiB, so the call allows 4u << 20 = 4194304 bytes.
      auto bytes = encode_secure_frame(s, Direction::CliToApp, msg, 4u << 20);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      auto encoded = proto::encode_plain_msg(msg);
      ASSERT_TRUE(encoded.ok());
      const auto expected = proto::compress_payload(*encoded, true);
      EXPECT_EQ(expected[0], n == 3 || n == 600 ? 0x00 : 0x01) << n;
      EXPECT_EQ(opened_payload(decode(*bytes), "input_event_v2"), expected)
          << "round " << round << ", " << n << " bytes";
    }
    // opened_payload uses the fixture keys, so the re-key hands back the same ones. It also clears
    // compression, which the next line restores.
    rekey_secure_session(s, std::string(Fixture::room), fixture_keys());
    s.compression = true;
  }
}

TEST(SecureFrame, EverySizeClassSealsToItsPredictionAndOpens) {
  // The envelope's bin header grows at 256 and 65536 bytes; a room id of 300 bytes does not fit
  // the envelope's stack room.
  const std::string long_room(300, 'r');
  for (const std::string& room : {std::string(Fixture::room), long_room}) {
    for (size_t n : {0u, 200u, 230u, 4000u, 4100u, 65500u, 70000u}) {
      for (bool compression : {false, true}) {
        SecureSession s = new_secure_session(room, fixture_keys());
        s.compression = compression;
        proto::InputEventV2 msg;
        msg.input_stream_id = "input-1";
        msg.input_seq = n;
        for (size_t i = 0; i < n; ++i) msg.bytes.push_back(static_cast<uint8_t>(i * 7 % 251));
        auto bytes = encode_secure_frame(s, Direction::CliToApp, msg);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        const OuterFrame frame = decode(*bytes);
        const auto& f = std::get<DataFrame>(frame);
        EXPECT_EQ(f.room_id, room);
        // The ciphertext length is not n: it includes the message's other fields and the tag, and
        // DEFLATE may shorten it. The prediction therefore takes the actual size.
        EXPECT_EQ(bytes->size(),
                  proto::predict_data_frame_len(room, Direction::CliToApp, 1, f.nonce, f.ciphertext.size()))
            << n << (compression ? " compressed" : "");
        auto opened = decrypt_secure_frame(f, s.keys);
        ASSERT_TRUE(opened.ok() && opened->has_value()) << room.size() << " " << n;
        EXPECT_EQ(std::get<proto::InputEventV2>(**opened), msg) << room.size() << " " << n;
      }
    }
  }
}

// Frames are sealed by OpenSSL where it offers the cipher and opened by libsodium: the two must
// agree at every length, across their block, tail and wide-vector paths.
TEST(SecureFrame, SealingAgreesWithTheReferenceAtEveryLength) {
  ASSERT_GE(sodium_init(), 0);
  const SessionKeys keys = fixture_keys();
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 114u, 255u, 256u, 257u, 511u, 512u, 513u, 1023u, 4097u, 65536u,
                   65539u, 1048577u}) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 131 + 7);
    // The key stays the same throughout the loop, so a sequence derived from n gives each length
    // its own nonce.
    const uint64_t seq = 1000 + n;
    std::vector<uint8_t> sealed(plain);
    // Sealing in place wants the plaintext in front and 16 spare bytes behind it for the tag.
    sealed.resize(n + kAeadTagLen);
    ASSERT_TRUE(aead_seal_in_place(keys, Direction::CliToApp, Fixture::room, seq, "terminal_patch_v2", sealed));
    const Nonce12 frame_n = frame_nonce(Direction::CliToApp, seq);
    const auto frame_aad = secure_frame_aad(Fixture::room, Direction::CliToApp, seq, "terminal_patch_v2");
    std::vector<uint8_t> want(n + kAeadTagLen);
    crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), nullptr, plain.data(), n, frame_aad.data(), frame_aad.size(),
                                              nullptr, frame_n.data(), keys.keys[0].data());
    ASSERT_EQ(sealed, want) << n << " bytes";
    auto opened = aead_open(keys, Direction::CliToApp, Fixture::room, seq, "terminal_patch_v2", sealed);
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST(SecureFrame, FrameLimitIsCheckedBeforeSealing) {
  SecureSession s = fixture_session();
  // Find the payload size whose envelope is exactly 1 MiB: the encoding's headers do not
  // change size in this range, so one measurement suffices.
  proto::InputEventV2 msg;
  msg.bytes.assign(1040000, 'x');
  auto plain = proto::encode_plain_msg(msg);
  ASSERT_TRUE(plain.ok());
  uint64_t frame_len = proto::predict_data_frame_len(s.room_id, Direction::CliToApp, 1,
                                                     frame_nonce(Direction::CliToApp, 1), plain->size() + 16);
  // Uncompressed, one more input byte makes the envelope one byte longer. If 1040000 bytes
  // measured 1040200, for instance, 8376 would be added to reach 1048576. The starting size must
  // stay below the limit because the difference is unsigned.
  msg.bytes.resize(msg.bytes.size() + (kMaxRelayFrameBytes - frame_len));

  proto::InputEventV2 over = msg;
  over.bytes.push_back('x');
  // The refusal comes before the counter moves, so the exact-size frame below still takes sequence
  // 1, the number used for the measurement.
  auto refused = encode_secure_frame(s, Direction::CliToApp, over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "encoded relay frame exceeds 1048576 bytes: 1048577");
  EXPECT_EQ(s.next_send_seq[0], 1u);

  auto exact = encode_secure_frame(s, Direction::CliToApp, msg);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxRelayFrameBytes);
  EXPECT_EQ(s.next_send_seq[0], 2u);
}

TEST(SecureFrame, SequenceOverflowIsAnError) {
  SecureSession s = fixture_session();
  // The counter must hold a successor after sending, and UINT64_MAX + 1 would wrap to 0, so the
  // frame is refused.
  s.next_send_seq[0] = UINT64_MAX;
  auto r = encode_secure_frame(s, Direction::CliToApp, Heartbeat{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sequence number overflow");

  SecureSession rx = fixture_session();
  // Properly sealed, but accepting it would leave no next number to expect. Although nothing has
  // been opened yet, this is returned as an error and not dropped, so skipped stays 0.
  auto last = open_secure_frame(rx, Direction::AppToCli, raw_frame(UINT64_MAX, "heartbeat", kHeartbeat));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "secure data sequence number overflow");
  EXPECT_EQ(rx.skipped[1], 0u);
}

}  // namespace secure_session_test
}  // namespace qv::link
