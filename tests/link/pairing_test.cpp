/*
 * Checks which app joins a pairing admits, in what order it refuses the others, and which session
 * keys come out. A test builds a context from shared fixture data, passes it joins together with a
 * time, and compares keys, error text or the count of admitted devices. The context remembers
 * devices and used salts between calls, so the order of the admit calls inside a test matters.
 * Further tests cover new sessions, deadline arithmetic and the filtering of other relay frames.
 */
#include "link/pairing.hpp"

#include <gtest/gtest.h>

#include "link/base64.hpp"
#include "link/test_util.hpp"

namespace qv::link {
namespace pairing_test {

using testing::Fixture;
using testing::hex;
using testing::unhex_array;

// The boundary itself counts as expired: a new device is admitted at kDeadline - 1 and refused at
// kDeadline.
constexpr uint64_t kDeadline = 1'000'000;

PairingContext fixture_context(std::optional<uint64_t> deadline = kDeadline) {
  auto token = Fixture::token();
  KeyPair kp{Fixture::cli_private(), unhex_array<32>(Fixture::cli_public_hex)};
  return PairingContext(deadline, std::string(Fixture::room), std::vector<uint8_t>(token.begin(), token.end()), kp,
                        Fixture::cli_salt());
}

// The app's join as the fixture's app would send it.
PeerJoined app_join() {
  PeerJoined p;
  p.role_is_app = true;
  p.device_pubkey = unhex_array<32>(Fixture::app_public_hex);
  p.pairing_token_proof = unhex_array<32>(Fixture::app_proof_hex);
  p.connection_salt = Fixture::app_salt();
  return p;
}

// A join of another (or the same) app key with its own salt and a valid proof.
PeerJoined signed_join(const Key32& pub, const Key32& salt) {
  auto token = Fixture::token();
  PeerJoined p;
  p.role_is_app = true;
  p.device_pubkey = pub;
  p.connection_salt = salt;
  // The proof covers the same key and salt that the join carries, so a test can vary both and
  // still pass the proof check.
  p.pairing_token_proof = pairing_token_proof(token, Fixture::room, kRoleApp, pub, salt);
  return p;
}

TEST(Admission, FixtureAppGetsTheKnownKeys) {
  PairingContext ctx = fixture_context();
  auto keys = ctx.admit(app_join(), kDeadline - 1);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(hex(keys->cli_to_app()), Fixture::cli_to_app_hex);
  EXPECT_EQ(hex(keys->app_to_cli()), Fixture::app_to_cli_hex);
  EXPECT_EQ(ctx.admitted_device_count(), 1u);
}

// Some cases have two defects, and the expected message shows which check comes first: role, proof
// present, salt present, proof valid, and last the key. Reordering the checks in admit makes this
// table fail.
TEST(Admission, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* name;
    PeerJoined peer;
    std::string_view message_start;
  };
  auto cli_role = app_join();
  cli_role.role_is_app = false;
  cli_role.pairing_token_proof.reset();  // the role is reported before the missing proof
  auto bare = app_join();
  bare.pairing_token_proof.reset();
  bare.connection_salt.reset();
  auto no_salt = app_join();
  no_salt.connection_salt.reset();
  auto other_salt = app_join();
  // The proof is still the one made for the app's own salt, so swapping the salt alone invalidates
  // it.
  other_salt.connection_salt = Fixture::cli_salt();
  auto cli_proof = app_join();
  cli_proof.pairing_token_proof =
      pairing_token_proof(Fixture::token(), Fixture::room, kRoleCli, cli_proof.device_pubkey, Fixture::app_salt());
  // The proof is made for this very key, so the join passes the proof check and is refused for the
  // key itself.
  auto zero_key = signed_join(Key32{}, Fixture::app_salt());
  auto zero_key_bad_proof = zero_key;
  (*zero_key_bad_proof.pairing_token_proof)[0] ^= 1;

  Case cases[] = {
      {"cli role", cli_role, "expected app peer, got Cli"},
      {"no proof, no salt", bare, "missing pairing token proof"},
      {"no salt", no_salt,
       "missing connection salt: the peer's join carried a pairing proof but no per-connection salt"},
      {"proof over another salt", other_salt, "invalid pairing token proof"},
      {"proof made for role cli", cli_proof, "invalid pairing token proof"},
      {"low-order key", zero_key, "peer public key is not contributory (low-order point)"},
      {"bad proof before low order", zero_key_bad_proof, "invalid pairing token proof"},
  };
  // One context serves the whole table, so a refusal that recorded a device would show in the
  // count after the loop.
  PairingContext ctx = fixture_context();
  for (const auto& c : cases) {
    auto r = ctx.admit(c.peer, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << c.name;
  }
  EXPECT_EQ(ctx.admitted_device_count(), 0u);
}

// The deadline limits new devices, while a device admitted in time may return later. The refused
// late join must also leave no trace, because the same join is then admitted with an earlier time.
TEST(Admission, DeadlineAdmitsOnlyKnownDevices) {
  PairingContext ctx = fixture_context();
  auto late = ctx.admit(app_join(), kDeadline);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "pairing expired; run quorvane again to show a new pairing QR code");
  ASSERT_TRUE(ctx.admit(app_join(), kDeadline - 1).ok());

  // The same app reconnects after the deadline with a new salt: admitted, with new keys.
  Key32 app_pub = unhex_array<32>(Fixture::app_public_hex);
  Key32 new_salt = testing::counting_bytes<32>(0xc0);
  auto again = ctx.admit(signed_join(app_pub, new_salt), kDeadline + 10);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(hex(again->cli_to_app()), Fixture::cli_to_app_hex);
  EXPECT_EQ(ctx.admitted_device_count(), 1u);

  // A new device after the deadline is refused.
  auto stranger = ctx.admit(signed_join(generate_key_pair().public_key, testing::counting_bytes<32>(0x10)), kDeadline);
  EXPECT_FALSE(stranger.ok());

  // Without a deadline the pairing never expires.
  PairingContext open = fixture_context(std::nullopt);
  EXPECT_TRUE(open.admit(app_join(), UINT64_MAX).ok());
}

// A salt that a newer one has replaced cannot be used again, whereas the salt in force may be
// repeated. The times 0 to 4 lie far below the deadline, so expiry plays no part.
TEST(Admission, ReplayedJoinCannotBringBackOldKeys) {
  PairingContext ctx = fixture_context();
  auto first = ctx.admit(app_join(), 0);
  ASSERT_TRUE(first.ok());
  // A reconnect of the same connection yields the keys in force: allowed.
  auto same = ctx.admit(app_join(), 1);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);

  Key32 app_pub = unhex_array<32>(Fixture::app_public_hex);
  auto second = ctx.admit(signed_join(app_pub, testing::counting_bytes<32>(0xc0)), 2);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);

  // The relay (or anyone who saw it) replays the first join: the old keys, whose sequence
  // numbers were already used, must not come back.
  auto replay = ctx.admit(app_join(), 3);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message(), "replayed app join: connection salt was already used in this pairing");
  // The refusal left the keys in force admissible.
  EXPECT_TRUE(ctx.admit(signed_join(app_pub, testing::counting_bytes<32>(0xc0)), 4).ok());
}

TEST(PairingSessionTest, FreshSessionsAreWellFormed) {
  for (int i = 0; i < 16; ++i) {
    PairingSession s = new_pairing_session("wss://relay.example", "shell");
    ASSERT_EQ(s.room.size(), 16u);
    // The cast is needed because std::isalnum is undefined for negative char values. These
    // characters also pass through the pairing URI unescaped.
    for (char c : s.room) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << s.room;
    EXPECT_EQ(s.token.size(), 16u);
    EXPECT_EQ(s.cli_public_key, x25519_public_key(s.cli_private_key));
    EXPECT_EQ(s.relay, "wss://relay.example");
    EXPECT_EQ(s.kind, "shell");
  }
  // The deadline lies 86400 after the start, so 100 gives 86500. Near the top of the range the sum
  // saturates at UINT64_MAX; wrapping would give a small value that counts as expired at once.
  EXPECT_EQ(pairing_deadline_from(100), 86500u);
  EXPECT_EQ(pairing_deadline_from(UINT64_MAX - 5), UINT64_MAX);
}

}  // namespace pairing_test
}  // namespace qv::link

namespace qv::link {
namespace pairing_test {

// The result has two layers: an error means a refused join, while success with an empty optional
// means the frame was not a join. Callers must check ok() before they look at the optional.
TEST(Admission, OnlyPeerJoinedFramesAreJudged) {
  PairingContext ctx = fixture_context();
  const proto::OuterFrame others[] = {proto::PingFrame{}, proto::PeerLeftFrame{}, proto::DataFrame{},
                                      proto::ErrorFrame{"x", std::nullopt}, proto::JoinAcceptedFrame{}};
  for (const auto& f : others) {
    auto r = admit_app_peer(ctx, f, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  proto::PeerJoinedFrame joined{proto::Role::App, unhex_array<32>(Fixture::app_public_hex),
                                unhex_array<32>(Fixture::app_proof_hex), Fixture::app_salt()};
  auto keys = admit_app_peer(ctx, joined, 0);
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(keys->has_value());
  EXPECT_EQ(hex((*keys)->app_to_cli()), Fixture::app_to_cli_hex);
  joined.role = proto::Role::Cli;
  auto refused = admit_app_peer(ctx, joined, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "expected app peer, got Cli");
}

}  // namespace pairing_test
}  // namespace qv::link
